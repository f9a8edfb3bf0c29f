// The machine's run control for the debugger, on the real image:
// breakpoints, steps and watchpoints stop where they should and leave the
// instruction count exact; peek and poke; an interrupt from another thread.
#include <gtest/gtest.h>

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

} // namespace
} // namespace tarvex::emu
