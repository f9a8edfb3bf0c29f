// The emulated chip from real ARM code: small images built in the
// repository (tests/boardemu/images), each exercising one behaviour.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include "machine/machine.h"
#include "observe/coverage.h"
#include "observe/report.h"
#include "observe/waveform.h"
#include "same_hits.h"

namespace tarvex::emu {
namespace {

Image test_image(const std::string &name) {
    const char *dir = std::getenv("FIRMWARE_DIR");
    return load_image(std::string(dir != nullptr ? dir : ".") + "/test-images/" + name + ".elf");
}

// What the engine cannot do is said in the chip's terms, never the engine's.
TEST(ChipImage, EngineStopsAreReportedInTheChipsTerms) {
    struct Case {
        const char *image;
        StopReason reason;
        const char *message;
    };
    const Case cases[] = {
        {"emu_wfi", StopReason::Asleep, "wfi/wfe with nothing that can wake it"},
        {"emu_svc", StopReason::Fault, "supervisor call `svc #3` at 0x9040002"},
        {"emu_bkpt", StopReason::Fault, "breakpoint `bkpt #7` at 0x9040002"},
        {"emu_return", StopReason::Fault, "return to 0xFFFFFFFE, the value LR holds at reset"},
        {"emu_fetch_periph", StopReason::Fault,
         "instruction fetch from 0x40020000 (GPIOA.MODER): peripheral space is execute-never"},
    };
    for (const Case &c : cases) {
        Machine m(test_image(c.image));
        const Stop s = m.boot();
        EXPECT_EQ(stop_name(s.reason), std::string(stop_name(c.reason))) << c.image;
        EXPECT_NE(s.message.find(c.message), std::string::npos) << c.image << ": " << s.message;
        if (s.message.find("` at ") != std::string::npos) {
            EXPECT_NE(s.message.find(" (main)"), std::string::npos) << s.message;
        }
        EXPECT_EQ(s.message.find("UC_ERR"), std::string::npos) << s.message;
        EXPECT_EQ(s.message.find("unicorn"), std::string::npos) << s.message;
    }
}

// The firmware's 216 MHz set-up completes, and every time figure after the
// switch runs on the new clock.
TEST(ChipImage, ClockSwitchChangesTheTimeBase) {
    Machine m(test_image("emu_clock216"));
    const Stop s = m.boot();
    ASSERT_EQ(s.reason, StopReason::Idle) << s.message;
    EXPECT_EQ(m.read32(m.symbol("failed_at")), 0U) << "a ready flag never set";
    const auto &changes = m.time_base().changes();
    ASSERT_EQ(changes.size(), 2U);
    EXPECT_DOUBLE_EQ(changes[1].hz, 216e6);
    const uint64_t at = changes[1].cycle;
    EXPECT_GT(at, 0U);
    EXPECT_DOUBLE_EQ(m.seconds(), static_cast<double>(at) / 16e6 +
                                      static_cast<double>(m.instructions() - at) / 216e6);
    bool reported = false;
    for (const auto &e : timeline(m)) {
        reported = reported || (e.instruction == at && e.text == "RCC: core clock 216 MHz (PLL)");
    }
    EXPECT_TRUE(reported);
    EXPECT_NE(text_report(m, s).find("time estimated at 16 MHz, then 216 MHz"), std::string::npos);
}

// The VCD written while the run goes on, with nothing kept, is the one
// written from every kept change; its times follow the clock the firmware
// switched to, as the timeline's do.
TEST(ChipImage, StreamedVcdFollowsTheClockSwitch) {
    const Image image = test_image("emu_clock216");
    Machine streamed(image);
    streamed.board().levels().keep_all(false);
    streamed.reset();
    std::ostringstream live;
    VcdWriter w(live, streamed);
    streamed.board().levels().on_change = [&w](const LevelChange &c) { w.change(c); };
    ASSERT_EQ(streamed.run().reason, StopReason::Idle);
    w.finish();
    EXPECT_TRUE(streamed.board().levels().changes().empty()) << "the changes went to the file only";

    Machine kept(image);
    ASSERT_EQ(kept.boot().reason, StopReason::Idle);
    std::ostringstream whole;
    write_vcd(whole, kept);
    EXPECT_EQ(live.str(), whole.str());

    // The blue LED (VCD id '#') lights after the million passes at 216 MHz.
    ASSERT_FALSE(kept.board().levels().changes().empty());
    const LevelChange &lit = kept.board().levels().changes().back();
    ASSERT_EQ(lit.level, Level::High);
    const uint64_t at = kept.time_base().changes().at(1).cycle;
    const auto us = static_cast<uint64_t>(static_cast<double>(at) / 16.0 +
                                          static_cast<double>(lit.instruction - at) / 216.0);
    const std::string &v = live.str();
    const size_t on = v.rfind("\n1#\n");
    ASSERT_NE(on, std::string::npos) << v;
    const size_t stamp = v.rfind("\n#", on);
    ASSERT_NE(stamp, std::string::npos) << v;
    EXPECT_EQ(std::stoull(v.substr(stamp + 2)), us) << v.substr(stamp);
}

TEST(ChipImage, CycleCounterAndSysTickCountOneCycleAnInstruction) {
    Machine m(test_image("emu_counters"));
    ASSERT_EQ(m.boot().reason, StopReason::Idle);
    // Between the two reads of each: ten nops and the other counter's read.
    EXPECT_EQ(m.read32(m.symbol("cyccnt_delta")), 12U);
    EXPECT_EQ(m.read32(m.symbol("systick_delta")), 12U);
    EXPECT_EQ(m.read32(m.symbol("countflag")) & 1U, 0U) << "far from a wrap";
}

TEST(ChipImage, SoftwareResetRestartsWithRamKept) {
    Machine m(test_image("emu_sysreset"));
    const Stop s = m.boot();
    ASSERT_EQ(s.reason, StopReason::Idle) << s.message;
    EXPECT_EQ(m.read32(m.symbol("boot_count_seen")), 2U);
    ASSERT_EQ(m.events().size(), 1U);
    EXPECT_EQ(m.events()[0].text, "software reset (SCB.AIRCR SYSRESETREQ)");
}

} // namespace
} // namespace tarvex::emu

namespace tarvex::emu {
namespace {

// A counted delay loop is counted, not run: the same instruction count,
// registers, hit counts and coverage as running every pass, at the end and
// when the budget stops it inside.
TEST(ChipImage, CountedDelayLoopIsExactAtTheEndAndAtTheBudget) {
    const Image image = test_image("bench_delay");
    for (uint64_t budget : {200'000'000ULL, 1'000'001ULL, 7'777'777ULL}) {
        SCOPED_TRACE(budget);
        Options o;
        o.max_instructions = budget;
        o.coverage = true;
        Options each = o;
        each.count_loops = false;
        Machine skipped(image, o);
        Machine run(image, each);
        const uint32_t loop = skipped.symbol("delay_loop") & ~1U;
        skipped.watch(loop);
        run.watch(loop);
        const Stop a = skipped.boot();
        const Stop b = run.boot();
        ASSERT_EQ(a.reason, b.reason);
        ASSERT_EQ(a.reason, budget == 200'000'000ULL ? StopReason::Idle : StopReason::Budget);
        EXPECT_EQ(a.pc, b.pc);
        EXPECT_EQ(skipped.instructions(), run.instructions());
        EXPECT_EQ(skipped.reg(UC_ARM_REG_R0), run.reg(UC_ARM_REG_R0));
        EXPECT_EQ(skipped.hits(loop), run.hits(loop));
        EXPECT_GT(run.hits(loop), 100'000U) << "the loop really ran";
        if (budget == 200'000'000ULL) {
            EXPECT_EQ(skipped.hits(loop), 10'000'000U);
        }
        // Every block's runs and branch outcomes, the loop's among them.
        expect_same_hits(*skipped.hit_map(), *run.hit_map());
    }
}

// A firmware that toggles a pin for a long time: the timeline keeps its
// first writes and counts the rest, the VCD gets every change as it comes
// and the machine holds none of them.
TEST(ChipImage, LongBlinkKeepsTheLogBoundedAndStreamsEveryChange) {
    Options o;
    o.max_instructions = 10'000'000;
    Machine m(test_image("bench_blink"), o);
    m.board().levels().keep_all(false);
    m.reset();
    std::ostringstream vcd;
    VcdWriter w(vcd, m);
    uint64_t changes = 0;
    m.board().levels().on_change = [&](const LevelChange &c) {
        ++changes;
        w.change(c);
    };
    const Stop s = m.run();
    ASSERT_EQ(s.reason, StopReason::Budget);
    w.finish();

    uint64_t writes = 0;
    for (const auto &[addr, n] : m.register_counts()) {
        writes += n.writes;
    }
    const uint64_t toggles = m.register_counts().at(0x40020414).writes;
    EXPECT_GT(toggles, Machine::writes_kept);
    EXPECT_EQ(m.writes().size(), Machine::writes_kept);
    EXPECT_EQ(m.writes().size() + m.writes_not_kept(), writes) << "no write is a plain repeat";
    EXPECT_NE(text_report(m, s).find("later ones are only counted"), std::string::npos);

    EXPECT_TRUE(m.board().levels().changes().empty());
    EXPECT_EQ(m.board().levels().led_changes().size(), LevelLog::led_changes_kept)
        << "the LED's colours are kept up to their bound";
    EXPECT_EQ(changes, toggles + 1) << "each toggle, and the pin becoming an output";
    // The green LED's id is '"': its value lines after the initial dump.
    const std::string text = vcd.str();
    const size_t dumped = text.find("$end\n", text.find("$dumpvars"));
    ASSERT_NE(dumped, std::string::npos);
    std::istringstream in(text.substr(dumped));
    uint64_t green_lines = 0;
    for (std::string line; std::getline(in, line);) {
        green_lines += line == "0\"" || line == "1\"" ? 1U : 0U;
    }
    EXPECT_EQ(green_lines, changes);
}

// The picture of a long blink keeps the first changes only and ends where
// they do, saying how far the run went: its memory does not grow with the
// run (a 10^9-instruction blink held 1.2 GB).
TEST(ChipImage, LongBlinkPictureKeepsItsFirstChanges) {
    Options o;
    o.max_instructions = 10'000'000;
    Machine m(test_image("bench_blink"), o);
    uint64_t changes = 0;
    uint64_t first_dropped = 0;
    m.reset();
    m.board().levels().on_change = [&](const LevelChange &c) {
        if (++changes == LevelLog::changes_kept + 1) {
            first_dropped = c.instruction;
        }
    };
    ASSERT_EQ(m.run().reason, StopReason::Budget);
    const LevelLog &log = m.board().levels();
    ASSERT_GT(changes, LevelLog::changes_kept);
    EXPECT_EQ(log.changes().size(), LevelLog::changes_kept);
    EXPECT_EQ(log.changes_not_kept(), changes - LevelLog::changes_kept);
    EXPECT_EQ(log.first_not_kept(), first_dropped);
    std::ostringstream svg;
    write_svg(svg, m);
    // Drawn to the first change not kept, well before the run's end.
    ASSERT_LT(m.seconds_at(first_dropped), m.seconds() * 0.9);
    EXPECT_EQ(svg.str().find(fmt::format("pins over {} ", format_time(m.seconds()))),
              std::string::npos);
    EXPECT_NE(
        svg.str().find(fmt::format("the first {} level changes only: the run went on to {} "
                                   "with {} more",
                                   group_digits(LevelLog::changes_kept), format_time(m.seconds()),
                                   group_digits(changes - LevelLog::changes_kept))),
        std::string::npos);
}

// A register-polling run of any length keeps its log bounded: the last
// accesses and the counts, not every access.
TEST(ChipImage, PollingLogStaysBounded) {
    Options o;
    o.max_instructions = 3'000'000;
    o.recent_accesses = 1000;
    Machine m(test_image("bench_spin"), o);
    ASSERT_EQ(m.boot().reason, StopReason::Budget);
    const auto &counts = m.register_counts();
    ASSERT_EQ(counts.count(0x40020010), 1U);
    EXPECT_GT(counts.at(0x40020010).reads, 500'000U);
    EXPECT_LT(m.accesses().size(), 2000U);
    EXPECT_GE(m.accesses().size(), 1000U);
    EXPECT_EQ(m.accesses().back().addr, 0x40020010U) << "the last access is kept";
    EXPECT_EQ(m.writes().size(), 1U) << "the one clock enable";
}

} // namespace
} // namespace tarvex::emu

namespace tarvex::emu {
namespace {

// A breakpoint inside a counted delay loop stops on its first pass: the
// loop is not counted past it.
TEST(ChipImage, BreakpointInACountedLoopIsHit) {
    Machine m(test_image("bench_delay"));
    m.reset();
    const uint32_t loop = m.symbol("delay_loop") & ~1U;
    m.add_breakpoint(loop);
    Stop s = m.run();
    ASSERT_EQ(s.reason, StopReason::Breakpoint) << s.message;
    EXPECT_EQ(s.pc, loop);
    const uint32_t first = m.reg(UC_ARM_REG_R0);
    ASSERT_EQ(m.step().reason, StopReason::Step); // off the breakpoint, as a debugger does
    s = m.run();
    ASSERT_EQ(s.reason, StopReason::Breakpoint) << s.message;
    EXPECT_EQ(m.reg(UC_ARM_REG_R0), first - 1) << "one pass between two stops";
}

} // namespace
} // namespace tarvex::emu

namespace tarvex::emu {
namespace {

// The block hook only counts a block that needs nothing more, and makes
// the rest of its entry once a hook inside it looks. Stack tracking takes
// every block through the full path instead: the two agree on every stop
// of the budget (slices of every length, many ending inside runs of such
// blocks), on every peripheral access's instruction and pc, on each
// exception's instruction, and on the core at the end.
TEST(ChipImage, BlocksOnlyCountedAgreeWithTheFullPath) {
    struct Case {
        const char *image; // a test image, or the firmware
        bool count_loops;
        uint64_t length; // instructions run in all
    };
    const Case cases[] = {
        {"bench_alu", true, 3'000'000},  // ALU blocks, no memory
        {"bench_copy", true, 3'000'000}, // RAM loads and stores
        {"bench_poll", true, 3'000'000}, // one exact peripheral load a pass
        {"bench_tick", true, 3'000'000}, // a SysTick every 1,000 instructions
        {"firmware", false, 26'000'000}, // the boot, every pass of its waits run
    };
    const uint64_t slices[] = {1, 2, 3, 5, 7'919, 999'983, 13, 104'729};
    const char *dir = std::getenv("FIRMWARE_DIR");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.image);
        const Image image =
            std::string(c.image) == "firmware"
                ? load_image(std::string(dir != nullptr ? dir : ".") + "/firmware.elf")
                : test_image(c.image);
        Options lean;
        lean.count_loops = c.count_loops;
        Options full = lean;
        full.track_stack = true;
        Machine a(image, lean);
        Machine b(image, full);
        a.reset();
        b.reset();
        size_t stops = 0;
        for (size_t i = 0; a.instructions() < c.length; ++i) {
            const uint64_t slice = slices[i % std::size(slices)];
            const Stop x = a.run_for(slice);
            const Stop y = b.run_for(slice);
            ASSERT_EQ(x.reason, y.reason) << "slice " << i;
            ASSERT_EQ(x.pc, y.pc) << "slice " << i;
            ASSERT_EQ(a.instructions(), b.instructions()) << "slice " << i;
            ++stops;
            if (x.reason != StopReason::Budget) {
                break;
            }
        }
        EXPECT_GT(stops, 20U);
        for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) {
            EXPECT_EQ(a.reg(r), b.reg(r)) << "register " << r;
        }
        EXPECT_EQ(a.reg(UC_ARM_REG_SP), b.reg(UC_ARM_REG_SP));
        const auto &xs = a.accesses();
        const auto &ys = b.accesses();
        ASSERT_EQ(xs.size(), ys.size());
        for (size_t i = 0; i < xs.size(); ++i) {
            ASSERT_EQ(xs[i].instruction, ys[i].instruction) << "access " << i;
            ASSERT_EQ(xs[i].pc, ys[i].pc) << "access " << i;
            ASSERT_EQ(xs[i].addr, ys[i].addr) << "access " << i;
            ASSERT_EQ(xs[i].value, ys[i].value) << "access " << i;
        }
        const auto &xe = a.exception_events();
        const auto &ye = b.exception_events();
        ASSERT_EQ(xe.size(), ye.size());
        for (size_t i = 0; i < xe.size(); ++i) {
            ASSERT_EQ(xe[i].instruction, ye[i].instruction) << "exception event " << i;
            ASSERT_EQ(xe[i].pc, ye[i].pc) << "exception event " << i;
        }
        EXPECT_EQ(a.exception_entries(), b.exception_entries());
    }
}

} // namespace
} // namespace tarvex::emu
