// Busy waits: the number of loop passes is what the firmware fixes.
#include "firmware_fixture.h"

#include <unicorn/unicorn.h>

namespace tarvex::test {
namespace {

class Wait : public Firmware {};

TEST_F(Wait, PassCountsOfBothWaits) {
    struct Case {
        const char *fn;
        uint32_t arg;
        uint64_t passes;
    };
    const Case cases[] = {
        {"us_wait", 0, 0}, {"us_wait", 1, 1},   {"us_wait", 100, 100},        {"us_wait", 255, 255},
        {"ms_wait", 0, 0}, {"ms_wait", 1, 960}, {"ms_wait", 2000, 1'920'000},
    };
    fresh();
    const uint32_t nop = wait_nop();
    m->watch(nop);
    for (const Case &c : cases) {
        const uint64_t before = m->hits(nop);
        call(c.fn, {c.arg});
        EXPECT_EQ(m->hits(nop) - before, c.passes) << c.fn << "(" << c.arg << ")";
    }
    EXPECT_EQ(access_count(), 0U) << "a wait touches no register";
}

TEST_F(Wait, ArgumentsAreTruncatedToTheirWidth) {
    // us_wait takes 8 bits and ms_wait 16: a caller's wider value wraps.
    struct Case {
        const char *fn;
        uint32_t arg;
        uint64_t passes;
    };
    const Case cases[] = {
        {"us_wait", 0x105, 5},
        {"us_wait", 0xFFFFFF00, 0},
        {"ms_wait", 0x10002, 1'920},
        {"ms_wait", 0xFFFF0000, 0},
    };
    fresh();
    const uint32_t nop = wait_nop();
    m->watch(nop);
    for (const Case &c : cases) {
        const uint64_t before = m->hits(nop);
        call(c.fn, {c.arg});
        EXPECT_EQ(m->hits(nop) - before, c.passes) << c.fn << "(0x" << std::hex << c.arg << ")";
    }
}

// The longest wait: 62,913,600 passes, and the 32-bit counter must not
// overflow on the way (65535 * 960 fits). Counting hits of the loop's nop
// would call out of the engine 63 million times; every pass costs the same
// instructions, so two short waits give the cost of a pass and the long one
// must cost exactly its passes more.
TEST_F(Wait, LongestMillisecondWaitEnds) {
    fresh();
    const auto one = m->call("ms_wait", {1});
    const auto two = m->call("ms_wait", {2});
    ASSERT_EQ(one.stop.reason, StopReason::Returned) << stop_name(one.stop.reason);
    ASSERT_EQ(two.stop.reason, StopReason::Returned) << stop_name(two.stop.reason);
    ASSERT_GT(two.instructions, one.instructions);
    ASSERT_EQ((two.instructions - one.instructions) % 960, 0U);
    const uint64_t per_pass = (two.instructions - one.instructions) / 960;
    const uint64_t fixed = one.instructions - 960 * per_pass;

    const auto c = m->call("ms_wait", {65535}, 2'000'000'000);
    ASSERT_EQ(c.stop.reason, StopReason::Returned) << stop_name(c.stop.reason);
    EXPECT_EQ(c.instructions, fixed + per_pass * 62'913'600U);
}

// Where the wait loop's shape allows, its passes are counted, not run. The
// boot then ends, or stops at the budget inside the wait, exactly as
// running every pass leaves it: instructions, registers, the whole of RAM,
// the pins and the log of register writes.
TEST(WaitCounted, BootEndsAsRunningEveryPass) {
    for (uint64_t budget : {UINT64_MAX / 4, uint64_t{3'000'001}, uint64_t{17'000'000}}) {
        SCOPED_TRACE(budget);
        Options o;
        o.max_instructions = budget;
        Options each = o;
        each.count_loops = false;
        Machine counted(firmware_image(), o);
        Machine run(firmware_image(), each);
        const Stop a = counted.boot();
        const Stop b = run.boot();
        ASSERT_EQ(a.reason, b.reason) << a.message;
        ASSERT_EQ(a.reason, budget == UINT64_MAX / 4 ? StopReason::Idle : StopReason::Budget);
        // Where the engine halts after a budget stop asked for in a block's
        // hook differs with the hook's path (clang's three-block wait), so
        // the stop address is compared at the end only; the instructions
        // counted, the registers and RAM at every stop.
        if (a.reason == StopReason::Idle) {
            EXPECT_EQ(a.pc, b.pc);
        }
        EXPECT_EQ(counted.instructions(), run.instructions());
        for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) {
            EXPECT_EQ(counted.reg(r), run.reg(r)) << "r" << r - UC_ARM_REG_R0;
        }
        for (int r : {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_XPSR}) {
            EXPECT_EQ(counted.reg(r), run.reg(r)) << "register " << r;
        }
        EXPECT_TRUE(counted.read(ram_base, ram_size) == run.read(ram_base, ram_size));
        EXPECT_EQ(counted.board().led_colour(), run.board().led_colour());
        ASSERT_EQ(counted.writes().size(), run.writes().size());
        for (size_t i = 0; i < run.writes().size(); ++i) {
            EXPECT_EQ(counted.writes()[i].instruction, run.writes()[i].instruction) << i;
            EXPECT_EQ(counted.writes()[i].addr, run.writes()[i].addr) << i;
            EXPECT_EQ(counted.writes()[i].after, run.writes()[i].after) << i;
        }
        EXPECT_EQ(run.passes_counted(), 0U);
    }
}

} // namespace
} // namespace tarvex::test
