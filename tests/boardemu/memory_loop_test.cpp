// Counting loops over a word in memory, without the engine: which blocks
// are such loops, and how many of their passes certainly go on.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "cpu/memory_loop.h"

namespace tarvex::emu {
namespace {

using thumb::MemoryLoop;
using thumb::Term;
using Kind = Term::Kind;

constexpr uint32_t start = 0x90410000;

std::vector<uint8_t> bytes_of(const std::vector<uint16_t> &code) {
    std::vector<uint8_t> bytes;
    for (uint16_t h : code) {
        bytes.push_back(static_cast<uint8_t>(h));
        bytes.push_back(static_cast<uint8_t>(h >> 8));
    }
    return bytes;
}

// `code` with a b<cond> back to its start appended.
std::optional<MemoryLoop> loop_of(std::vector<uint16_t> code, unsigned cond) {
    const auto off = -static_cast<int32_t>(2 * code.size() + 4);
    code.push_back(static_cast<uint16_t>(0xD000 | cond << 8 | ((off >> 1) & 0xFF)));
    return thumb::memory_loop(bytes_of(code), start);
}

constexpr unsigned eq = 0, ne = 1, cs = 2, cc = 3, mi = 4, hi = 8, ls = 9, ge = 10, lt = 11,
                   gt = 12, le = 13;

// The pass of `while (i < n) { nop; i = i + 1; }` over a volatile counter
// as GCC builds it without optimisation: i at [r7, #12], n at [r7, #4].
const std::vector<uint16_t> gcc_pass = {0xBF00, 0x68FB, 0x3301, 0x60FB, 0x68FB, 0x687A,
                                        0x429A, 0xBF8C, 0x2301, 0x2300, 0xB2DB, 0x2B00};

TEST(MemoryLoop, LoopsOverACounterInMemoryAreRecognised) {
    struct Case {
        const char *what;
        std::vector<uint16_t> code;
        unsigned cond;
        MemoryLoop want;
    };
    const Case cases[] = {
        {"GCC's counting loop, the comparison made a 0/1 and tested",
         gcc_pass,
         ne,
         {7, 12, 1, {Kind::Word, 4, 0}, {Kind::Counter, 0, 1}, hi, 0, {}}},
        {"the same tested with beq: the opposite condition",
         gcc_pass,
         eq,
         {7, 12, 1, {Kind::Word, 4, 0}, {Kind::Counter, 0, 1}, ls, 0, {}}},
        {"SP-relative, compared against a bound in memory",
         {0x9800, 0x3001, 0x9000, 0x9901,
          0x4288}, // ldr r0,[sp]; adds; str; ldr r1,[sp,#4]; cmp r0,r1
         cc,
         {13, 0, 1, {Kind::Counter, 0, 1}, {Kind::Word, 4, 0}, cc, 0, {}}},
        {"counting down, subs setting the flags",
         {0x687B, 0x3B01, 0x607B}, // ldr r3,[r7,#4]; subs r3,#1; str r3,[r7,#4]
         ne,
         {7, 4, -1, {Kind::Counter, 0, 0}, {Kind::Constant, 0, 1}, ne, 0, {}}},
        {"a bound in a register the loop never writes, signed",
         {0x68BB, 0x1C5B, 0x60BB, 0x42A3}, // ldr r3,[r7,#8]; adds r3,r3,#1; str; cmp r3,r4
         lt,
         {7, 8, 1, {Kind::Counter, 0, 1}, {Kind::Register, 4, 0}, lt, 0, {}}},
        {"a register copy and a constant bound",
         {0x68BB, 0x3301, 0x60BB, 0x4619, 0x2964}, // ...; mov r1,r3; cmp r1,#100
         ls,
         {7, 8, 1, {Kind::Counter, 0, 1}, {Kind::Constant, 0, 100}, ls, 0, {}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto l = loop_of(c.code, c.cond);
        ASSERT_TRUE(l.has_value());
        MemoryLoop got = *l;
        EXPECT_EQ(got.instructions, c.code.size() + 1);
        ASSERT_EQ(got.pcs.size(), c.code.size() + 1);
        for (size_t i = 0; i < got.pcs.size(); ++i) {
            EXPECT_EQ(got.pcs[i], start + 2 * i);
        }
        got.instructions = 0;
        got.pcs.clear();
        EXPECT_EQ(got, c.want);
    }
}

// clang lays the same loop out as three blocks: the test and its exit, a
// branch to the body, the body and a branch back to the test.
TEST(MemoryLoop, ALoopOfBlocksJoinedByBranchesIsOnePass) {
    const std::vector<uint16_t> code = {
        0x9800, // start: ldr r0, [sp]
        0x9901, //        ldr r1, [sp, #4]
        0x4288, //        cmp r0, r1
        0xD205, //        bcs out (start + 20)
        0xE7FF, //        b body
        0xBF00, // body:  nop
        0x9800, //        ldr r0, [sp]
        0x3001, //        adds r0, #1
        0x9000, //        str r0, [sp]
        0xE7F5, //        b start
        0xE7FE, // out:   b .
    };
    const auto l = thumb::memory_loop(bytes_of(code), start);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(l->base, 13U);
    EXPECT_EQ(l->counter, 0U);
    EXPECT_EQ(l->step, 1);
    EXPECT_EQ(l->lhs, (Term{Kind::Counter, 0, 0}));
    EXPECT_EQ(l->rhs, (Term{Kind::Word, 4, 0}));
    EXPECT_EQ(l->cond, cc) << "goes on while bcs is not taken";
    EXPECT_EQ(l->instructions, 10U);
    EXPECT_EQ(l->pcs.back(), start + 18) << "the branch back";

    // The same code seen from its second block: its pass leaves the window
    // that starts there (back to the test before it).
    const std::vector<uint8_t> all = bytes_of(code);
    const std::vector<uint8_t> from_body(all.begin() + 10, all.end());
    EXPECT_FALSE(thumb::memory_loop(from_body, start + 10).has_value());
    // A second conditional branch in the pass.
    std::vector<uint16_t> two = code;
    two[4] = 0xD3FF; // bcc body
    EXPECT_FALSE(thumb::memory_loop(bytes_of(two), start).has_value());
    // A pass that never comes back within the window.
    const std::vector<uint16_t> away = {0x9800, 0x3001, 0x9000, 0xE7FE};
    EXPECT_FALSE(thumb::memory_loop(bytes_of(away), start).has_value());
}

TEST(MemoryLoop, AnythingElseIsNotOne) {
    struct Case {
        const char *what;
        std::vector<uint16_t> code;
        unsigned cond;
    };
    const Case cases[] = {
        {"stores to two words", {0x68FB, 0x3301, 0x60FB, 0x60BB, 0x2B00}, ne},
        {"moves its base", {0x68FB, 0x3301, 0x60FB, 0x3704, 0x2B00}, ne},
        {"writes the register it compares with", {0x68BB, 0x3301, 0x60BB, 0x3401, 0x42A3}, ne},
        {"counts by two", {0x68FB, 0x3302, 0x60FB, 0x2B40}, ne},
        {"stores nothing", {0x68FB, 0x3301, 0x2B40}, ne},
        {"stores what it did not load from the counter", {0x2305, 0x60FB, 0x2B40}, ne},
        {"compares two values of the counter", {0x68FB, 0x3301, 0x60FB, 0x68FA, 0x429A}, ne},
        {"branches on flags adds left", {0x68FB, 0x3301, 0x60FB}, ne},
        {"branches on a sign only", gcc_pass, mi},
        {"a wide instruction", {0x68FB, 0x3301, 0x60FB, 0xF1B3, 0x0F40}, ne},
        {"loads with a second base", {0x68FB, 0x3301, 0x60FB, 0x680A, 0x4293}, ne},
        {"a byte load", {0x68FB, 0x3301, 0x60FB, 0x7A3A, 0x4293}, ne},
        {"wfi, a hint and no IT", {0xBF30, 0x68FB, 0x3301, 0x60FB, 0x2B40}, ne},
        {"an IT block that adds", {0x68FB, 0x3301, 0x60FB, 0x2B40, 0xBF88, 0x3201, 0x2B40}, ne},
        {"an IT block that leaves 1 and 1",
         {0x68FB, 0x3301, 0x60FB, 0x2B40, 0xBF8C, 0x2201, 0x2201, 0x2A00},
         ne},
        {"an IT block whose two moves share one condition",
         {0x9B01, 0x3301, 0x9301, 0x2B0A, 0xBF04, 0x2201, 0x2200, 0x2A00},
         ne},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(loop_of(c.code, c.cond).has_value());
    }
    std::vector<uint16_t> elsewhere = gcc_pass;
    elsewhere.push_back(0xD1F0); // bne to 4 bytes before the start: the pass runs off the code
    EXPECT_FALSE(thumb::memory_loop(bytes_of(elsewhere), start).has_value())
        << "a branch elsewhere";
}

// The passes that go on, by brute force: each pass's comparison, in turn.
uint64_t brute(const MemoryLoop &l, uint32_t counter, uint32_t lhs, uint32_t rhs, uint64_t cap) {
    uint64_t j = 0;
    for (; j < cap; ++j) {
        const uint32_t c = counter + static_cast<uint32_t>(j) * static_cast<uint32_t>(l.step);
        const uint32_t x = l.lhs.kind == Kind::Counter ? c + lhs : lhs;
        const uint32_t y = l.rhs.kind == Kind::Counter ? c + rhs : rhs;
        if (!thumb::holds(l.cond, x, y)) {
            break;
        }
    }
    return j;
}

TEST(MemoryLoop, PassesGoingOnMatchRunningThemAroundEveryEdge) {
    // Counter values and bounds around 0, the signed edge and the top,
    // where the counter wraps and where the comparison turns.
    const uint32_t points[] = {0,          1,          2,          100,
                               0x7FFFFF00, 0x7FFFFFFF, 0x80000000, 0x80000001,
                               0xFFFFFF00, 0xFFFFFFFE, 0xFFFFFFFF};
    const int32_t offsets[] = {-300, -2, -1, 0, 1, 2, 299, 300};
    constexpr uint64_t cap = 600;
    uint64_t checked = 0;
    for (unsigned cond : {eq, ne, cs, cc, hi, ls, ge, lt, gt, le}) {
        for (int32_t step : {1, -1}) {
            for (bool left : {true, false}) {
                for (uint32_t add : {0U, 1U}) {
                    MemoryLoop l;
                    l.step = step;
                    l.cond = cond;
                    const Term counter{Kind::Counter, 0, add};
                    const Term bound{Kind::Word, 4, 0};
                    l.lhs = left ? counter : bound;
                    l.rhs = left ? bound : counter;
                    for (uint32_t p : points) {
                        for (int32_t o : offsets) {
                            const uint32_t b = p + static_cast<uint32_t>(o);
                            const uint32_t lhs = left ? add : b;
                            const uint32_t rhs = left ? b : add;
                            ASSERT_EQ(thumb::passes_going_on(l, p, lhs, rhs, cap),
                                      brute(l, p, lhs, rhs, cap))
                                << "cond " << cond << " step " << step << " counter 0x" << std::hex
                                << p << " bound 0x" << b << (left ? " counter left" : " right");
                            ++checked;
                        }
                    }
                }
            }
        }
    }
    EXPECT_EQ(checked, 10U * 2 * 2 * 2 * 11 * 8);
    // Far from the bound: the answer is the distance, not the cap of a
    // brute force.
    MemoryLoop l;
    l.step = 1;
    l.cond = hi;
    l.lhs = {Kind::Word, 4, 0};
    l.rhs = {Kind::Counter, 0, 1};
    EXPECT_EQ(thumb::passes_going_on(l, 0, 62'913'600, 1, UINT64_MAX), 62'913'599U);
    EXPECT_EQ(thumb::passes_going_on(l, 0, 62'913'600, 1, 1000), 1000U) << "never past the cap";
}

} // namespace
} // namespace tarvex::emu
