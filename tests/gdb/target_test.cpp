// The board as a GDB target: each fault class stops with GDB's signal for
// it, the fault's message as console text, and the PC at the faulting
// instruction. Tiny hand-assembled programs in a raw image.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <unicorn/unicorn.h>

#include "gdb/description.h"
#include "gdb/machine_target.h"
#include "gdb/session.h"
#include "observe/report.h"

namespace tarvex::gdb {
namespace {

constexpr uint32_t code_offset = 0x200;
constexpr uint32_t code_addr = emu::image_base + code_offset;

// MOVW/MOVT of a 32-bit constant into rd.
std::vector<uint16_t> load(unsigned rd, uint32_t value) {
    std::vector<uint16_t> out;
    for (const auto &[op, imm] :
         {std::pair<uint16_t, uint32_t>{0xF240, value & 0xFFFF}, {0xF2C0, value >> 16}}) {
        out.push_back(static_cast<uint16_t>(op | ((imm >> 11) & 1U) << 10 | ((imm >> 12) & 0xFU)));
        out.push_back(static_cast<uint16_t>(((imm >> 8) & 7U) << 12 | rd << 8 | (imm & 0xFFU)));
    }
    return out;
}

emu::Image raw_image(const std::vector<uint16_t> &code) {
    std::vector<uint8_t> img(code_offset + 2 * code.size(), 0);
    const uint32_t sp = 0x2003FFF8;
    const uint32_t reset = code_addr + 1;
    std::memcpy(img.data() + 0x20, &sp, 4);
    std::memcpy(img.data() + 0x24, &reset, 4);
    std::memcpy(img.data() + code_offset, code.data(), 2 * code.size());
    return emu::image_from_bytes(img, "test.bin");
}

TEST(MachineTargetFaults, EachClassStopsWithItsSignalAtTheInstruction) {
    constexpr uint16_t ldr_r1_r0 = 0x6801;
    constexpr uint16_t str_r1_r0 = 0x6001;
    constexpr uint16_t branch_self = 0xE7FE;
    struct Case {
        const char *what;
        std::vector<uint16_t> setup; // runs first; the faulting instruction follows
        std::vector<uint16_t> insn;
        Signal signal;
        const char *message;
    } cases[] = {
        {"undefined instruction", {0xBF00}, {0xDE00}, Signal::Ill, "undefined instruction"},
        {"FPU while CPACR leaves it off",
         {0xBF00},
         {0xEEB7, 0x0A00},
         Signal::Ill,
         "floating-point instruction"},
        {"write to flash", load(0, emu::image_base), {str_r1_r0}, Signal::Segv, "flash"},
        {"read of nothing", load(0, 0x30000000), {ldr_r1_r0}, Signal::Segv, "nothing is mapped"},
        {"unaligned peripheral read",
         load(0, emu::rcc_base + emu::rcc_ahb1enr + 1),
         {ldr_r1_r0},
         Signal::Bus,
         "unaligned"},
    };
    for (const auto &c : cases) {
        std::vector<uint16_t> code = c.setup;
        const uint32_t at = code_addr + 2 * static_cast<uint32_t>(code.size());
        code.insert(code.end(), c.insn.begin(), c.insn.end());
        code.push_back(branch_self);
        emu::Machine m(raw_image(code));
        MachineTarget t(m);
        const StopEvent e = t.resume(false);
        EXPECT_EQ(e.signal, c.signal) << c.what;
        EXPECT_NE(e.console.find(c.message), std::string::npos) << c.what << ": " << e.console;
        EXPECT_EQ(m.reg(UC_ARM_REG_PC) & ~1U, at) << c.what;
    }
}

TEST(MachineTargetFaults, SettledThenInterrupted) {
    emu::Machine m(raw_image({0xBF00, 0xE7FE}));
    MachineTarget t(m);
    StopEvent e = t.resume(false);
    EXPECT_EQ(e.signal, Signal::Trap);
    EXPECT_EQ(e.console, "settled: idle loop at 0x90400202\n");
    // From the idle loop a continue waits for the interrupt.
    t.interrupt();
    e = t.resume(false);
    EXPECT_EQ(e.signal, Signal::Int);
    EXPECT_EQ(m.reg(UC_ARM_REG_PC) & ~1U, code_addr + 2);
}

// With a breakpoint on the idle loop the core settled in, the next
// continue stops there at once instead of waiting for an interrupt.
TEST(MachineTargetFaults, BreakpointOnTheIdleLoopStopsAContinue) {
    emu::Machine m(raw_image({0xBF00, 0xE7FE}));
    MachineTarget t(m);
    ASSERT_EQ(t.resume(false).console, "settled: idle loop at 0x90400202\n");
    ASSERT_TRUE(t.insert_point(PointType::Software, code_addr + 2, 2));
    // Waiting instead would wait for ever: an interrupt ends it after a while.
    std::atomic<bool> back{false};
    std::thread late([&] {
        for (int i = 0; i < 100 && !back; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!back) {
            t.interrupt();
        }
    });
    const StopEvent e = t.resume(false);
    back = true;
    late.join();
    EXPECT_EQ(e.signal, Signal::Trap) << "not waiting for an interrupt";
    EXPECT_EQ(m.reg(UC_ARM_REG_PC) & ~1U, code_addr + 2);
}

// Each system register reaches the engine's register of its name, one at a
// time (P, p) and all at once (G, g).
TEST(MachineTargetRegisters, SystemRegistersRoundTripByName) {
    struct Case {
        const char *name;
        int engine;
        uint32_t value; // kept whole by the register
    };
    // CONTROL last: SPSEL, the thread on PSP, privileged or not (nPRIV hides
    // nothing from the debugger).
    for (const uint32_t control : {2U, 3U}) {
        SCOPED_TRACE(fmt::format("CONTROL {}", control));
        const Case cases[] = {
            {"msp", UC_ARM_REG_MSP, 0x20001000},    {"psp", UC_ARM_REG_PSP, 0x20002000},
            {"primask", UC_ARM_REG_PRIMASK, 1},     {"basepri", UC_ARM_REG_BASEPRI, 0xA0},
            {"faultmask", UC_ARM_REG_FAULTMASK, 1}, {"control", UC_ARM_REG_CONTROL, control}};
        const auto &regs = cortex_m7_registers();
        const auto index = [&](const char *name) {
            const auto it = std::find_if(regs.begin(), regs.end(), [&](const Register &r) {
                return std::string_view(r.name) == name;
            });
            return static_cast<size_t>(it - regs.begin());
        };
        const auto hex = [](uint32_t v) {
            return fmt::format("{:02x}{:02x}{:02x}{:02x}", v & 0xFF, (v >> 8) & 0xFF,
                               (v >> 16) & 0xFF, v >> 24);
        };
        for (bool all : {false, true}) {
            SCOPED_TRACE(all ? "G, g" : "P, p");
            emu::Machine m(raw_image({0xBF00, 0xE7FE}));
            MachineTarget t(m);
            ASSERT_EQ(t.resume(false).signal, Signal::Trap); // settled in its idle loop
            Session s(t);
            std::string g = s.handle("g").packets.at(0);
            for (const Case &c : cases) {
                const size_t n = index(c.name);
                ASSERT_LT(n, regs.size()) << c.name;
                if (all) {
                    g.replace(8 * n, 8, hex(c.value)); // the 32-bit registers come first
                } else {
                    EXPECT_EQ(s.handle(fmt::format("P{:x}={}", n, hex(c.value))).packets.at(0),
                              "OK");
                }
            }
            if (all) {
                ASSERT_EQ(s.handle("G" + g).packets.at(0), "OK");
            }
            const std::string back = s.handle("g").packets.at(0);
            for (const Case &c : cases) {
                const size_t n = index(c.name);
                EXPECT_EQ(m.reg(c.engine), c.value) << c.name;
                EXPECT_EQ(s.handle(fmt::format("p{:x}", n)).packets.at(0), hex(c.value)) << c.name;
                EXPECT_EQ(back.substr(8 * n, 8), hex(c.value)) << c.name;
            }
        }
    }
}

// The FP state a hard-float firmware leaves (fp_frame.elf: the thread's
// S0-S15 and FPSCR restored by its last return, then its HardFault with
// the thread's FP state reserved, not yet written, FPCA clear in the
// handler) reads the same through GDB's registers and memory and in the
// --json report.
TEST(MachineTargetRegisters, FpStateAsTheJsonReportShowsIt) {
    const char *dir = std::getenv("FIRMWARE_DIR");
    ASSERT_NE(dir, nullptr) << "FIRMWARE_DIR not set";
    emu::Machine m(emu::load_image(std::string(dir) + "/exception-images/fp_frame.elf"));
    MachineTarget t(m);
    ASSERT_EQ(t.resume(false).signal, Signal::Trap); // settled in its idle loop
    const nlohmann::json json = emu::json_report(m, {})["fp"];
    ASSERT_TRUE(json.is_object());
    const auto &regs = cortex_m7_registers();
    const auto index = [&](std::string_view name) {
        const auto it = std::find_if(regs.begin(), regs.end(),
                                     [&](const Register &r) { return r.name == name; });
        return static_cast<size_t>(it - regs.begin());
    };
    const auto word = [](const std::vector<uint8_t> &b, size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    };
    const uint32_t values = m.symbol("thread_values");
    for (unsigned d = 0; d < 16; ++d) {
        SCOPED_TRACE(d);
        const auto bytes = t.read_register(index(fmt::format("d{}", d)));
        ASSERT_EQ(bytes.size(), 8U);
        for (unsigned half = 0; half < 2; ++half) {
            const unsigned n = 2 * d + half;
            EXPECT_EQ(word(bytes, size_t{4} * half), json["s"][n].get<uint32_t>()) << "s" << n;
            if (n < 16) {
                EXPECT_EQ(json["s"][n].get<uint32_t>(), m.read32(values + 4 * n)) << "s" << n;
            }
        }
    }
    EXPECT_EQ(word(t.read_register(index("fpscr")), 0), json["fpscr"].get<uint32_t>());
    EXPECT_EQ(json["fpscr"].get<uint32_t>(), m.read32(values + 64));
    EXPECT_EQ((word(t.read_register(index("control")), 0) & 4U) != 0, json["fpca"].get<bool>());
    EXPECT_FALSE(json["fpca"].get<bool>());
    EXPECT_EQ(word(t.read_memory(0xE000EF34, 4), 0), json["fpccr"].get<uint32_t>()); // FPCCR
    EXPECT_EQ(word(t.read_memory(0xE000EF38, 4), 0), json["fpcar"].get<uint32_t>()); // FPCAR
    EXPECT_TRUE(json["lazy_pending"].get<bool>());
    EXPECT_EQ(json["fpcar"].get<uint32_t>(), m.reg(UC_ARM_REG_MSP) + 0x20) << "the HardFault frame";
}

// GDB reads only what the memory map lists: every block the bus maps
// (FLASH, PWR and DWT were left out, so `x` said "Cannot access memory"),
// in order and without overlaps, as GDB requires.
TEST(MachineTargetMemoryMap, ListsEveryModelledBlock) {
    emu::Machine m(raw_image({0xE7FE}));
    MachineTarget t(m);
    const std::string xml = t.memory_map();
    struct Range {
        uint64_t start, end;
    };
    std::vector<Range> listed;
    for (size_t at = xml.find("<memory "); at != std::string::npos;
         at = xml.find("<memory ", at + 1)) {
        unsigned long long start = 0;
        unsigned long long length = 0;
        ASSERT_EQ(std::sscanf(xml.c_str() + xml.find("start=", at),
                              "start=\"%llx\" length=\"%llx\"", &start, &length),
                  2)
            << xml.substr(at, 80);
        listed.push_back({start, start + length});
    }
    for (size_t i = 1; i < listed.size(); ++i) {
        EXPECT_GE(listed[i].start, listed[i - 1].end) << "regions out of order or overlapping";
    }
    const auto covered = [&](uint64_t a) {
        return std::any_of(listed.begin(), listed.end(),
                           [a](const Range &r) { return a >= r.start && a < r.end; });
    };
    for (const auto &map : m.board().bus().mappings()) {
        EXPECT_TRUE(covered(map.base) && covered(uint64_t{map.base} + map.size - 1))
            << fmt::format("0x{:08X} +0x{:X}", map.base, map.size);
    }
    for (const uint32_t a : {emu::flash_if_base, emu::pwr_base, emu::dwt_base, emu::scs_base,
                             emu::image_base, emu::ram_base}) {
        EXPECT_TRUE(covered(a)) << fmt::format("0x{:08X}", a);
        EXPECT_FALSE(t.read_memory(a, 4).empty()) << fmt::format("0x{:08X}", a);
    }
    EXPECT_FALSE(covered(0x30000000)); // nothing there
}

// Breakpoints and watchpoints are capped (each is a hook every translation
// looks through; 100,000 took the server minutes), with an error past the
// cap that leaves the others as they were; a detach takes them all.
TEST(MachineTargetPoints, CappedWithAnErrorPastTheCap) {
    emu::Machine m(raw_image({0xE7FE}));
    MachineTarget t(m);
    Session session(t);
    const auto ask = [&](const std::string &p) { return session.handle(p).packets.at(0); };
    constexpr size_t cap = emu::DebugControl::max_points;
    struct Kind {
        const char *type;
        uint32_t base;
        unsigned len;
    };
    for (const Kind &k : {Kind{"0", emu::flash_base, 2}, {"2", emu::ram_base, 4}}) {
        for (size_t i = 0; i < cap; ++i) {
            ASSERT_EQ(ask(fmt::format("Z{},{:x},{}", k.type, k.base + k.len * i, k.len)), "OK")
                << k.type << " #" << i;
        }
        const std::string past = fmt::format("Z{},{:x},{}", k.type, k.base + k.len * cap, k.len);
        EXPECT_EQ(ask(past).substr(0, 1), "E") << past;
        // One out, and there is room for one more.
        EXPECT_EQ(ask(fmt::format("z{},{:x},{}", k.type, k.base, k.len)), "OK");
        EXPECT_EQ(ask(past), "OK");
    }
    EXPECT_TRUE(m.has_breakpoint(emu::flash_base + 2));
    t.detach();
    EXPECT_FALSE(m.has_breakpoint(emu::flash_base + 2));
    EXPECT_EQ(ask(fmt::format("Z0,{:x},2", emu::flash_base)), "OK");
}

// Regression: a debugger write to RAM that had run as code was not seen by
// the next run (the translation of the old code stayed).
TEST(MachineTargetMemory, WriteOverCodeThatRanIsWhatRunsNext) {
    emu::Machine m(raw_image({0xE7FE}));
    MachineTarget t(m);
    constexpr uint32_t at = emu::ram_base + 0x1000;
    const auto run_at = [&](const std::vector<uint8_t> &code) {
        EXPECT_TRUE(t.write_memory(at, code));
        EXPECT_EQ(t.read_memory(at, 2), code);
        t.write_register(15, {static_cast<uint8_t>(at), static_cast<uint8_t>(at >> 8),
                              static_cast<uint8_t>(at >> 16), static_cast<uint8_t>(at >> 24)});
        return t.resume(false);
    };
    EXPECT_NE(run_at({0xFE, 0xE7}).console.find("settled"), std::string::npos); // b .
    t.monitor("reset");
    EXPECT_EQ(run_at({0x00, 0xDE}).signal, Signal::Ill); // udf
}

// A debugger's read of SysTick shows the counter at this instant (it
// stayed at what the last access saw: CVR 0 over 37 steps, COUNTFLAG
// clear while the core's next load read it set), and clears nothing.
TEST(MachineTargetMemory, SysTickReadsAreOfThisInstantWithoutSideEffects) {
    constexpr uint32_t csr = emu::scs_base + emu::systick_offset;
    std::vector<uint16_t> code = load(0, csr);
    code.insert(code.end(), 40, 0xBF00);       // nop
    code.insert(code.end(), {0x6801, 0xE7FE}); // ldr r1, [r0]; b .
    emu::Machine m(raw_image(code));
    MachineTarget t(m);
    const auto word = [&](uint32_t addr) {
        const auto b = t.read_memory(addr, 4);
        return b.size() == 4 ? static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16) |
                                   static_cast<uint32_t>(b[3]) << 24
                             : 0xDEADBEEF;
    };
    ASSERT_TRUE(t.write_memory(csr + 4, {10, 0, 0, 0})); // RVR: a wrap every 11 cycles
    ASSERT_TRUE(t.write_memory(csr, {5, 0, 0, 0}));      // on, on the core clock
    std::set<uint32_t> counts;
    for (int i = 0; i < 44; ++i) {
        counts.insert(word(csr + 8));
        ASSERT_EQ(t.resume(true).signal, Signal::Trap);
    }
    EXPECT_GT(counts.size(), 5U) << "the count did not move";
    const uint32_t flag = 1U << 16;
    EXPECT_EQ(word(csr) & flag, flag);
    EXPECT_EQ(word(csr) & flag, flag) << "the read cleared COUNTFLAG";
    EXPECT_EQ(word(csr + 8), word(csr + 8)) << "no time passes between two reads";
    t.resume(true);
    EXPECT_EQ(m.reg(UC_ARM_REG_R1) & flag, flag) << "the core's load saw it too";
}

// The flash as GDB's load programs it: erase whole blocks to 0xFF, write
// only into erased bytes or bytes that hold the value already.
TEST(MachineTargetFlash, ProgrammerRules) {
    emu::Machine m(raw_image({0xE7FE}));
    MachineTarget t(m);
    constexpr uint32_t block = emu::flash_block;
    constexpr uint32_t last = emu::flash_base + emu::flash_size - block;
    struct Erase {
        uint32_t addr, len;
        bool ok;
    } erases[] = {
        {emu::image_base, block, true}, {emu::image_base + 2, block, false},
        {emu::image_base, 100, false},  {emu::image_base, 0, false},
        {emu::ram_base, block, false},  {last, block, true},
        {last, 2 * block, false},       {emu::flash_base, block, true},
    };
    for (const auto &e : erases) {
        EXPECT_EQ(t.flash_erase(e.addr, e.len), e.ok) << fmt::format("0x{:08X}+{}", e.addr, e.len);
    }
    EXPECT_EQ(t.read_memory(emu::image_base, block), std::vector<uint8_t>(block, 0xFF));
    EXPECT_EQ(t.read_memory(emu::trap_addr, 2), (std::vector<uint8_t>{0xFE, 0xE7}))
        << "the emulator's return trap went with the erase";
    struct Write {
        uint32_t addr;
        std::vector<uint8_t> bytes;
        bool ok;
    } writes[] = {
        {emu::image_base, {1, 2, 3}, true},
        {emu::image_base, {1, 2, 3}, true},  // the same again
        {emu::image_base + 2, {3, 4}, true}, // a byte the same, one erased
        {emu::image_base, {0, 2}, false},    // 1 -> 0: not erased
        {emu::ram_base, {1}, false},
        {last + block - 1, {1, 2}, false}, // past the end of flash
    };
    for (const auto &w : writes) {
        EXPECT_EQ(t.flash_write(w.addr, w.bytes), w.ok) << fmt::format("0x{:08X}", w.addr);
    }
    EXPECT_EQ(t.read_memory(emu::image_base, 5), (std::vector<uint8_t>{1, 2, 3, 4, 0xFF}));
    EXPECT_EQ(t.read_memory(last + block - 1, 1), std::vector<uint8_t>{0xFF});
}

// An image loaded over the running one is what runs: its reset vector,
// its code (not the translation of what flash held before) and the checks
// its instructions need (an FPU instruction while CPACR leaves the FPU
// off faults).
TEST(MachineTargetFlash, LoadedImageRunsAfterRestart) {
    constexpr uint16_t branch_self = 0xE7FE;
    constexpr uint16_t udf = 0xDE00;
    const std::vector<uint16_t> vmov_s0_r0 = {0xEE00, 0x0A10};
    struct Case {
        const char *what;
        std::vector<uint16_t> code; // at code_addr + 4, the new reset entry
        Signal signal;
        const char *message;
    } cases[] = {
        {"undefined instruction", {udf}, Signal::Ill, "undefined instruction"},
        {"FPU instruction", vmov_s0_r0, Signal::Ill, "floating-point instruction"},
    };
    for (const auto &c : cases) {
        emu::Machine m(raw_image({branch_self, branch_self, branch_self, branch_self}));
        MachineTarget t(m);
        ASSERT_NE(t.resume(false).console.find("settled"), std::string::npos) << c.what;
        std::vector<uint8_t> img(code_offset + 4 + 2 * c.code.size() + 2, 0xFF);
        const uint32_t sp = 0x2003FFF0;
        const uint32_t reset = code_addr + 4 + 1;
        std::memcpy(img.data() + 0x20, &sp, 4);
        std::memcpy(img.data() + 0x24, &reset, 4);
        std::memcpy(img.data() + code_offset, &branch_self, 2);
        std::memcpy(img.data() + code_offset + 4, c.code.data(), 2 * c.code.size());
        std::memcpy(img.data() + img.size() - 2, &branch_self, 2);
        ASSERT_TRUE(t.flash_erase(emu::image_base, emu::flash_block)) << c.what;
        ASSERT_TRUE(t.flash_write(emu::image_base, img)) << c.what;
        t.flash_done();
        t.restart();
        EXPECT_EQ(m.reg(UC_ARM_REG_PC) & ~1U, code_addr + 4) << c.what;
        EXPECT_EQ(m.reg(UC_ARM_REG_SP), sp) << c.what;
        const StopEvent e = t.resume(false);
        EXPECT_EQ(e.signal, c.signal) << c.what;
        EXPECT_NE(e.console.find(c.message), std::string::npos) << c.what << ": " << e.console;
    }
}

// A load that rewrites the idle loop the core ran and sits in (`b .` ->
// `udf`): what runs next is the new code, not the old translation, after
// a restart or where the core sat, with vFlashDone or without it.
TEST(MachineTargetFlash, RewrittenCodeThatRanIsWhatRuns) {
    for (const bool done : {true, false}) {
        for (const bool restart : {true, false}) {
            emu::Machine m(raw_image({0xBF00, 0xE7FE}));
            MachineTarget t(m);
            ASSERT_NE(t.resume(false).console.find("settled"), std::string::npos);
            std::vector<uint8_t> now = t.read_memory(emu::image_base, emu::flash_block);
            ASSERT_TRUE(t.flash_erase(emu::image_base, emu::flash_block));
            now[code_offset + 2] = 0x00;
            now[code_offset + 3] = 0xDE;
            ASSERT_TRUE(t.flash_write(emu::image_base, now));
            if (done) {
                t.flash_done();
            }
            if (restart) {
                t.restart();
            }
            EXPECT_EQ(t.resume(false).signal, Signal::Ill)
                << "done " << done << ", restart " << restart;
            EXPECT_EQ(m.reg(UC_ARM_REG_PC) & ~1U, code_addr + 2);
        }
    }
}

// The firmware loaded again as GDB loads it (its segments into erased
// blocks) boots as it did, with its symbols; a load that changes a byte of
// code drops them, as they would name code that is gone.
TEST(MachineTargetFlash, SameImageAgainKeepsItsSymbols) {
    const char *dir = std::getenv("FIRMWARE_DIR");
    ASSERT_NE(dir, nullptr) << "FIRMWARE_DIR not set";
    const emu::Image image = emu::load_image(std::string(dir) + "/firmware.elf");
    emu::Machine fresh(image);
    const uint64_t settles_after =
        fresh.boot().reason == emu::StopReason::Idle ? fresh.instructions() : 0;
    ASSERT_NE(settles_after, 0U);
    emu::Machine m(image);
    MachineTarget t(m);
    ASSERT_NE(t.resume(false).console.find("settled"), std::string::npos);
    const auto load = [&](uint8_t flip) {
        // Every block first, then the segments (two may share a block).
        for (const auto &c : image.chunks) {
            const uint32_t first = c.addr & ~(emu::flash_block - 1);
            const uint32_t end =
                (c.addr + static_cast<uint32_t>(c.bytes.size()) + emu::flash_block - 1) &
                ~(emu::flash_block - 1);
            ASSERT_TRUE(t.flash_erase(first, end - first));
        }
        for (const auto &c : image.chunks) {
            std::vector<uint8_t> bytes = c.bytes;
            bytes.back() ^= flip;
            ASSERT_TRUE(t.flash_write(c.addr, bytes));
        }
        t.flash_done();
        t.restart();
    };
    load(0);
    EXPECT_TRUE(m.has_symbols());
    ASSERT_EQ(t.resume(false).console, "settled: idle loop in main_entry\n");
    EXPECT_EQ(m.instructions(), settles_after);
    load(1);
    EXPECT_FALSE(m.has_symbols());
}

} // namespace
} // namespace tarvex::gdb
