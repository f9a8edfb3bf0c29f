// Going back in a run: the history's snapshots and replays give the state
// a forward run had at the same instruction count, reverse-continue finds
// the last write a forward run made, and the memory bound holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unicorn/unicorn.h>

#include "gdb/machine_target.h"
#include "images.h"
#include "machine/history.h"
#include "machine/machine.h"
#include "observe/waveform.h"

namespace tarvex::emu {
namespace {

struct Core {
    std::vector<uint32_t> regs;
    std::vector<uint8_t> ram;
    uint64_t instructions = 0;
    std::string leds;
    bool operator==(const Core &) const = default;
};

Core core(Machine &m) {
    Core c;
    for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) {
        c.regs.push_back(m.reg(r));
    }
    for (int r : {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR}) {
        c.regs.push_back(m.reg(r));
    }
    c.ram = m.peek(ram_base, ram_size);
    c.instructions = m.instructions();
    c.leds = m.board().led_colour();
    return c;
}

// States a forward run had where its slices ended and after single steps
// come back the same from the history, wherever they lie between its
// snapshots.
TEST(History, GoingBackGivesTheStateTheRunHad) {
    const auto list = images();
    ASSERT_FALSE(list.empty()) << "FIRMWARE_DIRS not set";
    for (const auto &elf : list) {
        SCOPED_TRACE(elf);
        Machine m(load_image(elf));
        m.reset();
        History h(m, {.every = 400'000, .bytes = size_t{64} << 20});
        std::vector<Core> seen{core(m)};
        for (const uint64_t slice : {3'000U, 300'000U, 1'100'000U, 2'500'000U, 3'000'000U}) {
            // In pieces that end at the snapshots, as a debugger's run goes.
            for (const uint64_t end = m.instructions() + slice; m.instructions() < end;) {
                ASSERT_EQ(m.run_for(std::min(end - m.instructions(), h.until_next())).reason,
                          StopReason::Budget);
                h.note();
            }
            seen.push_back(core(m));
            for (int i = 0; i < 3; ++i) {
                m.step();
                seen.push_back(core(m));
            }
            h.note();
        }
        ASSERT_GT(h.snapshots(), 5U);
        // Backwards, then forwards again, each from where the last left.
        for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
            ASSERT_TRUE(h.go_to(it->instructions));
            EXPECT_TRUE(core(m) == *it) << "at " << it->instructions;
        }
        for (const Core &c : seen) {
            ASSERT_TRUE(h.go_to(c.instructions));
            EXPECT_TRUE(core(m) == c) << "at " << c.instructions;
        }
    }
}

// Console input is read from outside once: a semihosting program that
// echoes what it is typed, gone back across its reads (to its last read,
// to the start) and run forward again, ends as it did the first time, with
// the same bytes read and the console asked for none of them again; going
// back prints nothing.
TEST(History, ConsoleInputIsReadOnce) {
    const char *dir = std::getenv("FIRMWARE_DIR");
    ASSERT_NE(dir, nullptr) << "FIRMWARE_DIR not set";
    Machine m(load_image(std::string(dir) + "/semihosting-images/selftest.elf"));
    m.semihost().set_cmdline("selftest echo");
    const std::string typed = "one\ntwo\nend\n";
    size_t asked = 0;
    m.semihost().read_input = [&]() -> std::optional<uint8_t> {
        const size_t i = asked++;
        return i < typed.size() ? std::optional(static_cast<uint8_t>(typed[i])) : std::nullopt;
    };
    std::string printed;
    m.semihost().on_output = [&](Semihost::Stream, std::string_view text) { printed += text; };
    m.reset();
    gdb::MachineTarget target(m, History::Limits{.every = 1'000});
    const uint32_t read = m.symbol("_read") & ~1U;
    std::optional<Core> end;
    for (const bool at_read : {false, true, false}) {
        SCOPED_TRACE(at_read ? "from the last read" : "from the start");
        const size_t was = printed.size();
        if (at_read) {
            ASSERT_TRUE(target.insert_point(gdb::PointType::Software, read, 2));
            ASSERT_EQ(target.reverse(false).point, gdb::PointType::Software);
            ASSERT_TRUE(target.remove_point(gdb::PointType::Software, read, 2));
        } else if (end) {
            ASSERT_TRUE(target.reverse(false).history_begin);
        }
        EXPECT_EQ(printed.size(), was) << "printed going back";
        const gdb::StopEvent e = target.resume(false);
        ASSERT_NE(e.console.find("exit status 0"), std::string::npos) << e.console;
        EXPECT_EQ(asked, typed.size()) << "the console was asked again";
        const std::string echoed = m.semihost().output(Semihost::Stream::Out);
        EXPECT_NE(echoed.find("echo: one\necho: two\necho: end\n"), std::string::npos) << echoed;
        if (end) {
            EXPECT_TRUE(core(m) == *end);
        }
        end = core(m);
    }
}

TEST(History, MemoryStaysInItsBound) {
    const auto list = images();
    ASSERT_FALSE(list.empty()) << "FIRMWARE_DIRS not set";
    Machine m(load_image(list.front()));
    m.reset();
    const size_t bound = size_t{4} * ram_size;
    History h(m, {.every = 100'000, .bytes = bound});
    for (int i = 0; i < 200; ++i) {
        m.run_for(h.until_next());
        h.note();
        ASSERT_LE(h.bytes(), bound);
    }
    EXPECT_GT(h.begin(), 0U) << "the oldest snapshots went";
    EXPECT_FALSE(h.go_to(h.begin() - 1));
    const Core now = core(m);
    ASSERT_TRUE(h.go_to(h.begin()));
    ASSERT_TRUE(h.go_to(now.instructions));
    EXPECT_TRUE(core(m) == now);
}

// A replay runs what the observers have already heard: going back tells
// the access trace, the level log's listener and the exception listener
// (the web page's activity, the waveform) nothing. The toggling image changes
// levels, the SysTick image takes exceptions.
TEST(History, ReplaysAreHeardByNoObserver) {
    const auto list = images();
    ASSERT_FALSE(list.empty()) << "FIRMWARE_DIRS not set";
    const std::string dir = list.front().substr(0, list.front().rfind('/'));
    std::array<size_t, 3> all{};
    for (const std::string &elf :
         {dir + "/test-images/bench_toggle.elf", dir + "/exception-images/systick.elf"}) {
        SCOPED_TRACE(elf);
        Machine m(load_image(elf));
        m.reset();
        History h(m, {.every = 20'000, .bytes = size_t{64} << 20});
        std::array<size_t, 3> heard{}; // accesses, level changes, exceptions
        m.on_access = [&](const Access &) { ++heard[0]; };
        m.board().levels().on_change = [&](const LevelChange &) { ++heard[1]; };
        m.on_exception([&](const ExceptionEvent &) { ++heard[2]; });
        while (m.instructions() < 200'000) {
            m.run_for(h.until_next());
            h.note();
        }
        const auto before = heard;
        ASSERT_TRUE(h.go_to(h.begin() + 1));
        ASSERT_TRUE(h.go_to(199'000));
        EXPECT_EQ(heard, before) << "accesses, level changes, exceptions";
        for (size_t i = 0; i < all.size(); ++i) {
            all.at(i) += heard.at(i);
        }
    }
    EXPECT_GT(all[0], 0U);
    EXPECT_GT(all[1], 0U);
    EXPECT_GT(all[2], 0U);
}

// The store that set GPIOB_state last in the boot, found backwards, is the
// one a forward run with the watchpoint saw last; and the start of history
// answers a step back with its own stop.
TEST(History, ReverseContinueFindsTheLastStore) {
    const auto list = images();
    ASSERT_FALSE(list.empty()) << "FIRMWARE_DIRS not set";
    for (const auto &elf : list) {
        SCOPED_TRACE(elf);
        const Image image = load_image(elf);
        Machine forward(image);
        forward.reset();
        const uint32_t state = forward.symbol("GPIOB_state");
        ASSERT_TRUE(forward.add_watchpoint(state, 2, WatchKind::Write));
        uint64_t last = 0;
        for (Stop s = forward.run(); s.reason == StopReason::Watchpoint; s = forward.run()) {
            last = forward.instructions();
        }
        ASSERT_NE(last, 0U);

        Machine m(image);
        m.reset();
        gdb::MachineTarget target(m, History::Limits{.every = 3'000'000});
        ASSERT_TRUE(target.reversible());
        const gdb::StopEvent end = target.resume(false);
        ASSERT_NE(end.console.find("settled"), std::string::npos);
        ASSERT_TRUE(target.insert_point(gdb::PointType::Write, state, 2));
        const gdb::StopEvent e = target.reverse(false);
        ASSERT_TRUE(e.point.has_value());
        EXPECT_EQ(*e.point, gdb::PointType::Write);
        EXPECT_EQ(e.data_addr, state);
        EXPECT_EQ(m.instructions(), last - 1) << "the state before the store";
        EXPECT_EQ(m.function_at(m.reg(UC_ARM_REG_PC)), "set_output_pin");
        // The store itself, one step on.
        const uint16_t before = m.read16(state);
        ASSERT_EQ(target.resume(true).point, gdb::PointType::Write);
        EXPECT_NE(m.read16(state), before);

        EXPECT_TRUE(target.remove_point(gdb::PointType::Write, state, 2));
        const gdb::StopEvent begin = target.reverse(false);
        EXPECT_TRUE(begin.history_begin);
        EXPECT_EQ(m.instructions(), 0U);
        EXPECT_TRUE(target.reverse(true).history_begin);
    }
}

// A program that stores a counter to one page on every pass and, besides,
// 5 to a word of another page twice: at its start and, the same value
// again, at pass `again` of `passes`; then it settles in `b .`.
constexpr uint32_t same_word = ram_base + 0x10000;
constexpr uint32_t counter_word = ram_base + 0x20000;
constexpr uint32_t passes = 60'000;
constexpr uint32_t again = 40'000;

Image same_value_program() {
    auto load = [](unsigned rd, uint32_t value) {
        std::vector<uint16_t> v;
        for (const auto &[op, imm] :
             {std::pair{0xF240U, value & 0xFFFFU}, {0xF2C0U, value >> 16}}) {
            v.push_back(
                static_cast<uint16_t>(op | ((imm >> 11) & 1U) << 10 | ((imm >> 12) & 0xFU)));
            v.push_back(static_cast<uint16_t>(((imm >> 8) & 7U) << 12 | rd << 8 | (imm & 0xFFU)));
        }
        return v;
    };
    std::vector<uint16_t> code;
    for (const auto &[rd, value] :
         {std::pair{0U, same_word}, {1U, 5U}, {2U, counter_word}, {4U, again}, {5U, passes}}) {
        const auto v = load(rd, value);
        code.insert(code.end(), v.begin(), v.end());
    }
    const auto loop = static_cast<uint16_t>(code.size() + 2);
    code.insert(code.end(), {
                                0x2300, // movs r3, #0
                                0x6001, // str r1, [r0]
                                0x3301, // loop: adds r3, #1
                                0x6013, // str r3, [r2]
                                0x42A3, // cmp r3, r4
                                0xD100, // bne skip
                                0x6001, // str r1, [r0]: the value it holds
                                0x42AB, // skip: cmp r3, r5
                            });
    code.push_back(static_cast<uint16_t>(0xD100U | ((loop - code.size() - 2) & 0xFFU))); // bne loop
    code.push_back(0xE7FE);                                                              // b .
    std::vector<uint8_t> bytes(0x200 + 2 * code.size(), 0);
    const uint32_t sp = ram_base + ram_size - 8;
    const uint32_t reset = image_base + 0x201;
    std::memcpy(bytes.data() + 0x20, &sp, 4);
    std::memcpy(bytes.data() + 0x24, &reset, 4);
    std::memcpy(bytes.data() + 0x200, code.data(), 2 * code.size());
    return image_from_bytes(bytes, "same-value");
}

// The count after the last write a forward run sees to [addr, addr + 4)
// (0: none).
uint64_t last_write(const Image &image, uint32_t addr) {
    Machine m(image);
    m.reset();
    EXPECT_TRUE(m.add_watchpoint(addr, 4, WatchKind::Write));
    uint64_t last = 0;
    for (Stop s = m.run(); s.reason == StopReason::Watchpoint; s = m.run()) {
        last = m.instructions();
    }
    return last;
}

// Spans between snapshots that no store reached are passed over: a store of
// the value the word held already, a word on a page other stores write and
// a word nothing writes each give the stop a forward run gives.
TEST(History, ReverseContinueFindsAStoreOfTheSameValue) {
    const Image image = same_value_program();
    struct Case {
        const char *what;
        uint32_t addr;
        bool written;
    } cases[] = {{"the same value again", same_word, true},
                 {"the counter", counter_word, true},
                 {"beside the counter", counter_word + 4, false},
                 {"a page nothing writes", ram_base + 0x30000, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t last = last_write(image, c.addr);
        ASSERT_EQ(last != 0, c.written);
        Machine m(image);
        m.reset();
        gdb::MachineTarget target(m, History::Limits{.every = 10'000});
        ASSERT_NE(target.resume(false).console.find("settled"), std::string::npos);
        ASSERT_GT(target.history()->snapshots(), 30U);
        ASSERT_TRUE(target.insert_point(gdb::PointType::Write, c.addr, 4));
        const gdb::StopEvent e = target.reverse(false);
        if (!c.written) {
            EXPECT_TRUE(e.history_begin);
            EXPECT_EQ(m.instructions(), 0U);
            continue;
        }
        EXPECT_EQ(e.point, gdb::PointType::Write);
        EXPECT_EQ(m.instructions(), last - 1) << "the state before the store";
    }
}

// Back to a snapshot's count and on from there (a register written): the
// snapshot taken there still knows the stores before it.
TEST(History, ReverseContinueAfterAChangeAtASnapshot) {
    const Image image = same_value_program();
    const uint64_t last = last_write(image, same_word);
    Machine m(image);
    m.reset();
    gdb::MachineTarget target(m, History::Limits{.every = 10'000});
    ASSERT_NE(target.resume(false).console.find("settled"), std::string::npos);
    // The first snapshot after the second store.
    const auto &kept = target.history()->kept();
    const auto after = std::find_if(kept.begin(), kept.end(),
                                    [&](const Snapshot &s) { return s.instruction > last; });
    ASSERT_NE(after, kept.end());
    const uint64_t at = after->instruction;
    ASSERT_TRUE(target.history()->go_to(at));
    target.write_register(7, target.read_register(7));
    ASSERT_TRUE(target.insert_point(gdb::PointType::Write, same_word, 4));
    const gdb::StopEvent e = target.reverse(false);
    EXPECT_EQ(e.point, gdb::PointType::Write);
    EXPECT_EQ(m.instructions(), last - 1);
}

} // namespace
} // namespace tarvex::emu

namespace tarvex::gdb {
namespace {

// A continue from the idle loop waits, time passing as the wall clock's,
// and is cut short again and again (the web page stops it for each frame it
// shows): the history keeps no snapshot for that time, since a replay
// counts it again, and going back over it and forward again gives the
// same machine.
TEST(History, IdleTimeIsReplayedNotKept) {
    const auto list = emu::images();
    ASSERT_FALSE(list.empty()) << "FIRMWARE_DIRS not set";
    emu::Machine m(emu::load_image(list.front()));
    m.reset();
    MachineTarget t(m);
    ASSERT_NE(t.resume(false).console.find("settled"), std::string::npos);
    const uint64_t settled = m.instructions();
    const uint32_t idle = m.reg(UC_ARM_REG_PC);
    const size_t kept = t.history()->snapshots();
    for (int i = 0; i < 20; ++i) {
        std::thread cut([&t] {
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            t.interrupt();
        });
        EXPECT_EQ(t.resume(false).signal, Signal::Int);
        cut.join();
    }
    const uint64_t now = m.instructions();
    ASSERT_GT(now, settled);
    EXPECT_EQ(t.history()->snapshots(), kept);

    EXPECT_EQ(t.reverse(true).signal, Signal::Trap);
    EXPECT_EQ(m.instructions(), now - 1);
    EXPECT_EQ(m.reg(UC_ARM_REG_PC), idle);
    const uint32_t pin = m.symbol("set_output_pin") & ~1U;
    ASSERT_TRUE(t.insert_point(PointType::Software, pin, 2));
    const StopEvent hit = t.reverse(false);
    EXPECT_EQ(hit.point, PointType::Software);
    EXPECT_EQ(m.reg(UC_ARM_REG_PC) & ~1U, pin);
    ASSERT_TRUE(t.remove_point(PointType::Software, pin, 2));
    ASSERT_NE(t.resume(false).console.find("settled"), std::string::npos);
    EXPECT_EQ(m.instructions(), settled);
}

// The levels a VCD ends with, each pin's last value (the reader of the
// file's value changes, in their order).
std::map<std::string, char> last_values(const std::string &vcd) {
    std::map<std::string, std::string> names;
    std::map<std::string, char> last;
    std::istringstream in(vcd);
    for (std::string tok; in >> tok;) {
        if (tok == "$var") {
            std::string type, width, id, name;
            in >> type >> width >> id >> name;
            names[id] = name;
        } else if (tok.size() > 1 && names.count(tok.substr(1)) != 0) {
            last[names[tok.substr(1)]] = tok[0];
        }
    }
    return last;
}

// A waveform written while a debugger goes back: running the past again
// writes nothing (the file is the one run forward once gives), and after a
// key pressed in the past the file ends at the new run's levels, noted.
TEST(History, WaveformIsWrittenOnce) {
    const auto list = emu::images();
    ASSERT_FALSE(list.empty()) << "FIRMWARE_DIRS not set";
    const emu::Image image = emu::load_image(list.front());
    auto session = [&](bool key) {
        emu::Machine m(image);
        m.reset();
        std::ostringstream out;
        emu::VcdWriter vcd(out, m);
        m.board().levels().on_change = [&vcd](const emu::LevelChange &c) { vcd.change(c); };
        MachineTarget t(m);
        EXPECT_NE(t.resume(false).console.find("settled"), std::string::npos);
        EXPECT_TRUE(t.reverse(false).history_begin);
        if (key) {
            t.monitor("press 4,3");
        }
        EXPECT_NE(t.resume(false).console.find("settled"), std::string::npos);
        vcd.finish();
        std::map<std::string, char> levels;
        for (const auto &p : emu::Board::wired_pins()) {
            const emu::Level l = m.board().levels().level(p);
            levels[emu::signal_name(p)] = l == emu::Level::High  ? '1'
                                          : l == emu::Level::Low ? '0'
                                                                 : 'z';
        }
        return std::pair{out.str(), levels};
    };
    emu::Machine once(image);
    once.reset();
    std::ostringstream plain;
    emu::VcdWriter vcd(plain, once);
    once.board().levels().on_change = [&vcd](const emu::LevelChange &c) { vcd.change(c); };
    MachineTarget t(once);
    ASSERT_NE(t.resume(false).console.find("settled"), std::string::npos);
    vcd.finish();

    const auto [again, levels] = session(false);
    EXPECT_EQ(again, plain.str());
    const auto [changed, pressed] = session(true);
    EXPECT_NE(pressed.at("col3_PC3"), last_values(plain.str()).at("col3_PC3"));
    EXPECT_EQ(last_values(changed), pressed);
    EXPECT_NE(changed.find("$comment the past was changed"), std::string::npos);
    // Time stamps never go back.
    uint64_t last = 0;
    std::istringstream in(changed);
    for (std::string tok; in >> tok;) {
        if (tok.size() > 1 && tok[0] == '#' &&
            tok.find_first_not_of("0123456789", 1) == std::string::npos) {
            EXPECT_GE(std::stoull(tok.substr(1)), last) << tok;
            last = std::stoull(tok.substr(1));
        }
    }
}

} // namespace
} // namespace tarvex::gdb
