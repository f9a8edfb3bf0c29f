// The machine's run control for the debugger, on the real image:
// breakpoints, steps and watchpoints stop where they should and leave the
// instruction count exact; peek and poke; an interrupt from another thread.
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <thread>

#include <unicorn/unicorn.h>

#include "machine/machine.h"

namespace tarvex::emu {
namespace {

constexpr uint32_t gpiob_odr = gpio_base + gpio_stride * PB + ODR;

class RunControl : public ::testing::Test {
protected:
    void SetUp() override {
        const char *dir = std::getenv("FIRMWARE_DIR");
        ASSERT_NE(dir, nullptr) << "FIRMWARE_DIR not set";
        image = load_image(std::string(dir) + "/firmware.elf");
        Machine plain(image);
        const Stop s = plain.boot();
        ASSERT_EQ(s.reason, StopReason::Idle);
        boot_instructions = plain.instructions();
    }
    // Runs m to the first pass of a wait at its IT block, count_passes's
    // `ite hi` (cmp r2, r3; ite hi; movhi r3, #1; movls r3, #0; uxtb r3, r3).
    static void run_to_ite(Machine &m, uint32_t &ite) {
        const uint32_t fn = m.symbol("_ZN12_GLOBAL__N_112count_passesEm") & ~1U;
        for (uint32_t a = fn; a < fn + 0x40 && ite == 0; a += 2) {
            ite = m.read16(a) == 0xBF8C ? a : 0;
        }
        ASSERT_NE(ite, 0U) << "no `ite hi` in count_passes";
        m.add_breakpoint(ite);
        ASSERT_EQ(m.run().reason, StopReason::Breakpoint);
        m.remove_breakpoint(ite);
    }
    Image image;
    uint64_t boot_instructions = 0;
};

// Regression: a stop in the middle of a block had the whole block counted,
// so every stop on the way made the boot look longer.
TEST_F(RunControl, StopsOnTheWayLeaveTheCountExact) {
    Machine m(image);
    const uint32_t bp = m.symbol("set_led_green") & ~1U;
    // An address inside a block: the instruction after ms_wait's call.
    const uint32_t mid = m.symbol("ms_wait") & ~1U;
    m.add_breakpoint(bp);
    m.add_breakpoint(mid + 2);
    Stop s = m.run();
    ASSERT_EQ(s.reason, StopReason::Breakpoint);
    EXPECT_EQ(s.pc, mid + 2);
    EXPECT_EQ((m.reg(UC_ARM_REG_PC) & ~1U), mid + 2);
    uint64_t before = m.instructions();
    for (int i = 0; i < 20; ++i) {
        s = m.step();
        ASSERT_EQ(s.reason, StopReason::Step);
        EXPECT_EQ(m.instructions(), ++before);
    }
    m.remove_breakpoint(mid + 2);
    s = m.run();
    ASSERT_EQ(s.reason, StopReason::Breakpoint);
    EXPECT_EQ(s.pc, bp);
    EXPECT_EQ(s.function, "set_led_green");
    EXPECT_EQ(m.run().reason, StopReason::Breakpoint); // still there: no skipping
    m.remove_breakpoint(bp);
    s = m.run();
    EXPECT_EQ(s.reason, StopReason::Idle);
    EXPECT_EQ(m.instructions(), boot_instructions);
}

TEST_F(RunControl, StepOfTheIdleLoopGoesOnceRound) {
    Machine m(image);
    const Stop idle = m.boot();
    m.set_reg(UC_ARM_REG_PC, idle.pc | 1U);
    const Stop s = m.step();
    EXPECT_EQ(s.reason, StopReason::Step);
    EXPECT_EQ(s.pc, idle.pc);
    EXPECT_EQ(m.instructions(), boot_instructions + 1);
}

// Regression: a step at an IT ran the instruction after it too, and the
// next step lost the block's state (`movls` ran as `movs` although HI held,
// so a wait stepped through ended at once).
TEST_F(RunControl, StepsThroughAnItBlockOneInstructionEach) {
    Options o;
    o.count_loops = false;
    Machine m(image, o);
    uint32_t ite = 0;
    ASSERT_NO_FATAL_FAILURE(run_to_ite(m, ite));
    ASSERT_GT(m.reg(UC_ARM_REG_R2), m.reg(UC_ARM_REG_R3)); // HI holds
    const uint32_t flags = m.reg(UC_ARM_REG_XPSR) & 0xF0000000U;
    const uint64_t before = m.instructions();
    struct After {
        uint32_t pc, r3;
    };
    for (const After &want : {After{ite + 2, 0}, {ite + 4, 1}, {ite + 6, 1}, {ite + 8, 1}}) {
        ASSERT_EQ(m.step().reason, StopReason::Step);
        EXPECT_EQ(m.reg(UC_ARM_REG_PC) & ~1U, want.pc);
        EXPECT_EQ(m.reg(UC_ARM_REG_R3), want.r3) << "at 0x" << std::hex << want.pc;
        EXPECT_EQ(m.reg(UC_ARM_REG_XPSR) & 0xF0000000U, flags) << "the flags moved";
    }
    EXPECT_EQ(m.instructions(), before + 4);
}

// Regression: every step of an IT block made its translation again (the
// engine drops a translation with a stop in it when the run ends), and so
// did every step before it in the same block, on every pass of a wait:
// about 1 KB of the engine's code buffer per step. Once round the loop a
// few times (the block watch settles a block over its first runs), the
// steps that follow drop no code, and a run after them goes on to the idle
// loop without stopping where the steps did.
TEST_F(RunControl, SteppingRoundAWaitAgainDropsNoCode) {
    Options o;
    o.count_loops = false;
    Machine m(image, o);
    uint32_t ite = 0;
    ASSERT_NO_FATAL_FAILURE(run_to_ite(m, ite));
    const auto pass = [&] {
        size_t steps = 0;
        do {
            ASSERT_EQ(m.step().reason, StopReason::Step);
            ASSERT_LT(++steps, 100U) << "the wait ended";
        } while ((m.reg(UC_ARM_REG_PC) & ~1U) != ite);
    };
    for (int i = 0; i < 4; ++i) {
        pass();
    }
    const uint64_t drops = m.code_drops();
    for (int i = 0; i < 20; ++i) {
        pass();
    }
    EXPECT_EQ(m.code_drops(), drops);
    const Stop s = m.run();
    EXPECT_EQ(s.reason, StopReason::Idle);
    EXPECT_EQ(m.instructions(), boot_instructions);
}

// A step whose translation ends at its stop by itself, at the end of an
// engine page, with the IT block going on past it: the step stops there
// all the same, and the instructions after it run under the block's
// conditions. Code in RAM, the page boundary after each instruction in
// turn, each placement stepped through twice (the second time on the
// translations the first made).
TEST_F(RunControl, StepsThroughAnItBlockAcrossAPage) {
    // cmp r0, r0; itet eq; mov r1, #1; movne r2, #2; moveq r3, #3; b .
    const std::vector<uint16_t> code = {0x4280, 0xBF0A, 0x2101, 0x2202, 0x2303, 0xE7FE};
    for (uint32_t k = 1; k < code.size(); ++k) {
        const uint32_t at = ram_base + 0x2000 - 2 * k; // the boundary after instruction k
        SCOPED_TRACE("page boundary after instruction " + std::to_string(k));
        Machine m(image);
        m.reset();
        for (size_t i = 0; i < code.size(); ++i) {
            m.write16(at + 2 * static_cast<uint32_t>(i), code[i]);
        }
        for (int round = 0; round < 2; ++round) {
            for (const int r : {UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3}) {
                m.set_reg(r, 0);
            }
            m.set_reg(UC_ARM_REG_PC, at | 1U);
            const uint64_t before = m.instructions();
            for (uint32_t i = 1; i < code.size(); ++i) {
                ASSERT_EQ(m.step().reason, StopReason::Step) << "step " << i;
                ASSERT_EQ(m.reg(UC_ARM_REG_PC) & ~1U, at + 2 * i) << "step " << i;
                EXPECT_EQ(m.reg(UC_ARM_REG_R1), i >= 3 ? 1U : 0U) << "step " << i;
                EXPECT_EQ(m.reg(UC_ARM_REG_R2), 0U) << "step " << i;
                EXPECT_EQ(m.reg(UC_ARM_REG_R3), i >= 5 ? 3U : 0U) << "step " << i;
            }
            EXPECT_EQ(m.instructions(), before + code.size() - 1);
        }
    }
}

// A step runs one instruction and nothing else: stepping through the
// start of the boot (IT blocks, calls, returns, loads to the PC, the first
// waits) leaves the core and RAM as an uninterrupted run does, compared
// wherever that run enters a function (a breakpoint on every one).
TEST(Lockstep, SteppingMatchesAnUninterruptedRun) {
    const char *dirs = std::getenv("FIRMWARE_DIRS");
    ASSERT_NE(dirs, nullptr) << "FIRMWARE_DIRS not set";
    const std::string list = dirs;
    constexpr uint64_t span = 40000;
    const int regs[] = {
        UC_ARM_REG_R0,   UC_ARM_REG_R1,      UC_ARM_REG_R2,      UC_ARM_REG_R3,
        UC_ARM_REG_R4,   UC_ARM_REG_R5,      UC_ARM_REG_R6,      UC_ARM_REG_R7,
        UC_ARM_REG_R8,   UC_ARM_REG_R9,      UC_ARM_REG_R10,     UC_ARM_REG_R11,
        UC_ARM_REG_R12,  UC_ARM_REG_SP,      UC_ARM_REG_LR,      UC_ARM_REG_PC,
        UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_CONTROL};
    for (size_t at = 0; at <= list.size();) {
        const size_t colon = std::min(list.find(':', at), list.size());
        const std::string elf = list.substr(at, colon - at) + "/firmware.elf";
        at = colon + 1;
        SCOPED_TRACE(elf);
        Options o;
        o.count_loops = false;
        const Image image = load_image(elf);
        Machine stepped(image, o);
        o.max_instructions = span; // a run that stops nowhere ends the comparison
        Machine ran(image, o);
        for (const auto &sym : image.elf->symbols()) {
            if (sym.type == 2 /* STT_FUNC */ && sym.value != 0) {
                ran.add_breakpoint(sym.value & ~1U);
            }
        }
        // And after each IT block: each pass of a wait is compared.
        const elf::Section *text = image.elf->section(".text");
        ASSERT_NE(text, nullptr);
        const auto half = [&](uint32_t a) {
            return static_cast<uint16_t>(text->bytes.at(a) | text->bytes.at(a + 1) << 8);
        };
        for (uint32_t a = 0; a + 12 <= text->bytes.size(); a += 2) {
            const uint16_t h = half(a);
            if ((h & 0xFF00) != 0xBF00 || (h & 0xF) == 0) {
                continue;
            }
            uint32_t next = a + 2;
            for (int n = 4 - std::countr_zero(h & 0xFU); n > 0; --n) {
                next += (half(next) >> 11U) >= 0x1DU ? 4U : 2U;
            }
            ran.add_breakpoint(text->addr + next);
        }
        size_t compared = 0;
        while (ran.instructions() < span) { // into the first wait
            // Off the breakpoint it stopped at as GDB goes on: one step
            // (never an IT block's) with the breakpoint out.
            const uint32_t here = ran.reg(UC_ARM_REG_PC) & ~1U;
            if (ran.has_breakpoint(here)) {
                ran.remove_breakpoint(here);
                ASSERT_EQ(ran.step().reason, StopReason::Step);
                ran.add_breakpoint(here);
            }
            const Stop stop = ran.run();
            if (stop.reason == StopReason::Budget) {
                break;
            }
            ASSERT_EQ(stop.reason, StopReason::Breakpoint);
            while (stepped.instructions() < ran.instructions()) {
                const Stop s = stepped.step();
                ASSERT_EQ(s.reason, StopReason::Step)
                    << stop_name(s.reason) << " at 0x" << std::hex << s.pc;
            }
            ASSERT_EQ(stepped.instructions(), ran.instructions())
                << "a step ran more than one instruction before 0x" << std::hex
                << (ran.reg(UC_ARM_REG_PC) & ~1U);
            for (size_t r = 0; r < std::size(regs); ++r) {
                ASSERT_EQ(stepped.reg(regs[r]), ran.reg(regs[r]))
                    << "register #" << r << " (r0 ... control) at instruction "
                    << ran.instructions() << ", pc 0x" << std::hex << ran.reg(UC_ARM_REG_PC);
            }
            if (++compared % 32 == 0) {
                ASSERT_EQ(stepped.read(ram_base, ram_size), ran.read(ram_base, ram_size))
                    << "RAM at instruction " << ran.instructions();
            }
        }
        EXPECT_GE(compared, 10U);
    }
}

// Runs that a budget ends stop where stepping gets to in as many
// instructions, with the same core: a budget of one (each run one block,
// the block after a stop neither run nor counted until the next run), and
// single runs to budgets that end inside the start-up's calls. Every pass
// of every loop is run, so each block the budget meets is one the engine
// runs. (Repeated one-block runs on the clang image once counted a block
// without running it; a run to 596 on the GCC image was 3 instructions off
// stepping in keyboard_init.)
TEST(Lockstep, BudgetStopsMatchStepping) {
    const char *dirs = std::getenv("FIRMWARE_DIRS");
    ASSERT_NE(dirs, nullptr) << "FIRMWARE_DIRS not set";
    const std::string list = dirs;
    const int regs[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                        UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                        UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                        UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_XPSR};
    struct Case {
        uint64_t budget;
        int runs; // runs of that budget, one after another
    };
    const Case cases[] = {{1, 1500}, {596, 1}, {613, 1}, {1000, 2}};
    for (size_t at = 0; at <= list.size();) {
        const size_t colon = std::min(list.find(':', at), list.size());
        const std::string elf = list.substr(at, colon - at) + "/firmware.elf";
        at = colon + 1;
        const Image image = load_image(elf);
        for (const Case &c : cases) {
            SCOPED_TRACE(elf + ", budget " + std::to_string(c.budget));
            Options o;
            o.count_loops = false;
            Machine stepped(image, o);
            stepped.reset();
            o.max_instructions = c.budget;
            Machine ran(image, o);
            ran.reset();
            for (int run = 0; run < c.runs; ++run) {
                const Stop stop = ran.run();
                ASSERT_EQ(stop.reason, StopReason::Budget) << "run " << run;
                ASSERT_GE(ran.instructions(), c.budget * static_cast<uint64_t>(run + 1));
                while (stepped.instructions() < ran.instructions()) {
                    const Stop s = stepped.step();
                    ASSERT_EQ(s.reason, StopReason::Step)
                        << stop_name(s.reason) << " at 0x" << std::hex << s.pc;
                }
                ASSERT_EQ(stepped.instructions(), ran.instructions()) << "run " << run;
                ASSERT_EQ(stepped.reg(UC_ARM_REG_PC) | 1U, ran.reg(UC_ARM_REG_PC) | 1U)
                    << "run " << run << " at instruction " << ran.instructions();
                for (size_t r = 0; r < std::size(regs); ++r) {
                    ASSERT_EQ(stepped.reg(regs[r]), ran.reg(regs[r]))
                        << "register #" << r << " (r0 ... xpsr) after run " << run << ", pc 0x"
                        << std::hex << ran.reg(UC_ARM_REG_PC);
                }
            }
        }
    }
}

TEST_F(RunControl, WatchpointsStopAfterTheAccess) {
    struct Case {
        const char *what;
        std::string symbol; // or empty: addr
        uint32_t addr;
        uint32_t len;
        WatchKind kind;
    } cases[] = {
        {"RAM write", "GPIOB_state", 0, 2, WatchKind::Write},
        {"RAM access", "GPIOB_state", 0, 2, WatchKind::Access},
        {"one byte of a wider variable", "GPIOB_state", 0, 1, WatchKind::Write},
        {"peripheral register", "", gpiob_odr, 4, WatchKind::Write},
    };
    for (const auto &c : cases) {
        Machine m(image);
        const uint32_t addr = c.symbol.empty() ? c.addr : m.symbol(c.symbol);
        ASSERT_TRUE(m.add_watchpoint(addr, c.len, c.kind)) << c.what;
        m.reset();
        // The start-up code's zero fill of .bss comes first for the RAM
        // variable; then the LED's pin is set.
        Stop s = m.run();
        for (int i = 0; i < 8 && s.function == "memset_custom"; ++i) {
            ASSERT_EQ(s.reason, StopReason::Watchpoint) << c.what;
            s = m.run();
        }
        ASSERT_EQ(s.reason, StopReason::Watchpoint) << c.what;
        EXPECT_EQ(s.function, "set_output_pin") << c.what;
        EXPECT_EQ(s.data_addr, addr) << c.what;
        if (c.kind == WatchKind::Write) {
            EXPECT_EQ(m.peek(addr, 1).at(0), 0x20) << c.what; // done when it stops
        }
        m.remove_watchpoint(addr, c.len, c.kind);
        s = m.run();
        EXPECT_EQ(s.reason, StopReason::Idle) << c.what;
        EXPECT_EQ(m.instructions(), boot_instructions) << c.what;
    }
}

TEST_F(RunControl, WatchpointsOnlyOnRamAndPeripherals) {
    Machine m(image);
    EXPECT_FALSE(m.add_watchpoint(image_base, 4, WatchKind::Read));
    EXPECT_FALSE(m.add_watchpoint(0x30000000, 4, WatchKind::Write));
    EXPECT_FALSE(m.add_watchpoint(ram_base + ram_size - 2, 4, WatchKind::Write));
}

TEST_F(RunControl, PeekHasNoSideEffects) {
    Machine m(image);
    m.boot();
    const size_t logged = m.accesses().size();
    const auto moder = m.peek(gpio_base + gpio_stride * PB, 8);
    EXPECT_EQ(moder, (std::vector<uint8_t>{0x81, 0x05, 0, 0, 0, 0, 0, 0}));
    // IDR of the columns: pulled up, so high.
    const auto idr = m.peek(gpio_base + gpio_stride * PC + IDR, 1);
    EXPECT_EQ(idr.at(0) & 0x3F, 0x3F);
    EXPECT_EQ(m.accesses().size(), logged);
    EXPECT_TRUE(m.warnings().empty());
    // Reads stop where the mapped memory ends.
    EXPECT_EQ(m.peek(ram_base + ram_size - 2, 8).size(), 2U);
    EXPECT_TRUE(m.peek(0x30000000, 4).empty());
    EXPECT_EQ(m.peek(scs_base + 0xD88, 4).size(), 4U);
}

TEST_F(RunControl, PokeRefusesFlashAndWritesPeripheralsAsTheBus) {
    Machine m(image);
    m.boot();
    const auto before = m.peek(image_base, 4);
    EXPECT_FALSE(m.poke(image_base, {1, 2, 3, 4}));
    EXPECT_EQ(m.peek(image_base, 4), before);
    EXPECT_FALSE(m.poke(ram_base + ram_size - 1, {1, 2}));
    EXPECT_EQ(m.board().led_colour(), "green");
    ASSERT_TRUE(m.poke(gpiob_odr, {0x11, 0, 0, 0})); // red and blue
    EXPECT_EQ(m.board().led_colour(), "red+blue");
    ASSERT_TRUE(m.poke(m.symbol("GPIOB_state"), {0x34, 0x12}));
    EXPECT_EQ(m.read16(m.symbol("GPIOB_state")), 0x1234);
}

TEST_F(RunControl, InterruptFromAnotherThread) {
    // Every pass of the wait runs: counted, it would end before the
    // interrupt comes.
    Options o;
    o.count_loops = false;
    Machine m(image, o);
    m.boot();
    std::thread t([&m] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        m.interrupt();
    });
    // A minute of waiting: far longer than the test.
    const auto c = m.call("ms_wait", {60000}, UINT64_MAX / 4);
    t.join();
    EXPECT_EQ(c.stop.reason, StopReason::Interrupted);
    EXPECT_NE(c.stop.function.find("count_passes"), std::string::npos);
    EXPECT_FALSE(m.take_interrupt()); // consumed by the stop
}

// A store that switches the FPU on in the middle of a block (the semihosting
// self-test's start-up writes CPACR, then dsb and isb) stops the run at the
// block after it, counted once: a stop from inside the store left the core
// at the store, made it again, and counted the rest of its block twice (a
// budget of one from reset stopped at the store with the count at 6, where
// stepping reaches 0x904001b2).
TEST(Lockstep, BudgetStopsAfterAStoreToCpacrMatchStepping) {
    const char *dir = std::getenv("FIRMWARE_DIR");
    ASSERT_NE(dir, nullptr) << "FIRMWARE_DIR not set";
    const Image image = load_image(std::string(dir) + "/semihosting-images/selftest.elf");
    Machine stepped(image);
    stepped.reset();
    Options o;
    o.max_instructions = 1;
    Machine ran(image, o);
    ran.reset();
    for (int run = 0; run < 40; ++run) {
        ASSERT_EQ(ran.run().reason, StopReason::Budget) << "run " << run;
        while (stepped.instructions() < ran.instructions()) {
            ASSERT_EQ(stepped.step().reason, StopReason::Step);
        }
        ASSERT_EQ(stepped.instructions(), ran.instructions()) << "run " << run;
        ASSERT_EQ(stepped.reg(UC_ARM_REG_PC) | 1U, ran.reg(UC_ARM_REG_PC) | 1U)
            << "run " << run << " at instruction " << ran.instructions();
    }
}

} // namespace
} // namespace tarvex::emu
