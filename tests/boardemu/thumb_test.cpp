// Thumb decoding without the engine: block shapes from hand-assembled code.
#include <gtest/gtest.h>

#include <array>

#include <vector>

#include "cpu/thumb.h"

namespace tarvex::emu {
namespace {

constexpr uint32_t base = 0x90400100;

thumb::Block decode(const std::vector<uint16_t> &hws) {
    std::vector<uint8_t> bytes;
    for (uint16_t h : hws) {
        bytes.push_back(static_cast<uint8_t>(h));
        bytes.push_back(static_cast<uint8_t>(h >> 8));
    }
    return thumb::decode(bytes, base);
}

// bne back to the block start from the halfword at index i.
uint16_t bne_to_start(size_t i) {
    const auto off = static_cast<int32_t>(base) - static_cast<int32_t>(base + 2 * i + 4);
    return static_cast<uint16_t>(0xD100 | ((off >> 1) & 0xFF));
}

TEST(Thumb, CountedDelayLoopsAreRecognisedAndNothingElse) {
    struct Case {
        const char *what;
        std::vector<uint16_t> code; // the last halfword is filled with a bne to the start
        int reg;
        uint32_t step;
    };
    const Case cases[] = {
        {"subs r0, #1; bne", {0x3801, 0}, 0, 1},
        {"subs r3, r3, #2 (T1); bne", {0x1E9B, 0}, 3, 2},
        {"movw r1, #0x1234 in the body", {0xF241, 0x2134, 0x3801, 0}, 0, 1},
        {"nop in the body", {0xBF00, 0x3A04, 0}, 2, 4},
        {"movw writes the counter itself", {0xF241, 0x2034, 0x3801, 0}, -1, 0},
        {"an add in the body changes state", {0x3101, 0x3801, 0}, -1, 0},
        {"a load in the body", {0x6801, 0x3801, 0}, -1, 0},
        {"subs by zero never ends", {0x3800, 0}, -1, 0},
        {"subs r1, r2, #1 is no countdown", {0x1E51, 0}, -1, 0},
    };
    for (const Case &c : cases) {
        std::vector<uint16_t> code = c.code;
        code.back() = bne_to_start(code.size() - 1);
        const thumb::Block b = decode(code);
        EXPECT_EQ(b.countdown, c.reg) << c.what;
        if (c.reg >= 0) {
            EXPECT_EQ(b.step, c.step) << c.what;
        }
    }
    // The branch has to close the loop on the block itself.
    EXPECT_EQ(decode({0x3801, 0xD1FC}).countdown, -1) << "bne elsewhere";
    EXPECT_EQ(decode({0x3801, 0xE7FC}).countdown, -1) << "an unconditional b";
}

TEST(Thumb, BlockShapes) {
    const thumb::Block idle = decode({0xBF00, 0xE7FD}); // nop; b to the nop
    EXPECT_TRUE(idle.idle);
    EXPECT_EQ(idle.instructions, 2U);
    EXPECT_FALSE(decode({0x3001, 0xE7FD}).idle) << "adds r0, #1; b: not idle";
    EXPECT_TRUE(decode({0xF7FF, 0xBFFE}).idle) << "b.w to itself";

    // movs r0, #0; ldr r1, [r0]; vadd.f32 s0, s0, s1 (cp10); str r1, [r0]
    const thumb::Block m = decode({0x2000, 0x6801, 0xEE30, 0x0A20, 0x6001});
    EXPECT_EQ(m.instructions, 4U);
    EXPECT_TRUE(m.memory);
    EXPECT_EQ(m.memory_count, 2U);
    EXPECT_EQ(m.first_memory, 2U);
    EXPECT_EQ(m.first_memory_index, 1U);
    EXPECT_EQ(m.last_memory, 9U);
    EXPECT_EQ(m.fp_insn, base + 4);
    EXPECT_TRUE(m.single[1]);
    EXPECT_FALSE(m.single[2]);
    EXPECT_EQ(m.index[4], 3U) << "the str is the fourth instruction";

    EXPECT_TRUE(thumb::is_memory(0xE8BD)) << "ldm.w / pop.w";
    EXPECT_FALSE(thumb::is_single_access(0xE8BD));
    EXPECT_TRUE(thumb::is_single_access(0xF8D2)) << "ldr.w";
    EXPECT_TRUE(thumb::is_memory(0xB500)) << "push";
    EXPECT_FALSE(thumb::is_fpu(0xEE10, 0x0F10)) << "mrc p15 is no FPU instruction";
}

// Instructions the core traps on: the 32-bit LDM with its load bit set was
// once missed, and STREXB taken for an STM.
TEST(Thumb, TrappingInstructionsAreFoundAndNothingElse) {
    using thumb::Trap;
    struct Case {
        const char *what;
        uint16_t hw1, hw2;
        Trap trap;
    };
    const Case cases[] = {
        {"ldm r0, {r1, r2}", 0xC806, 0, Trap::Multiple16},
        {"stm.w r1, {r2, r3}", 0xE881, 0x000C, Trap::Multiple32},
        {"ldm.w r1, {r2, r3}", 0xE891, 0x000C, Trap::Multiple32},
        {"ldmdb r1, {r2, r3}", 0xE911, 0x000C, Trap::Multiple32},
        {"push.w {r4, lr}", 0xE92D, 0x4010, Trap::None},
        {"pop.w {r4, pc}", 0xE8BD, 0x8010, Trap::None},
        {"strexb r2, r3, [r1]", 0xE8C1, 0x3F42, Trap::None},
        {"tbb [r0, r1]", 0xE8D0, 0xF001, Trap::None},
        {"ldrd r2, r3, [r0]", 0xE9D0, 0x2300, Trap::Dual},
        {"strd r2, r3, [r0, #8]", 0xE9C0, 0x2302, Trap::Dual},
        {"ldrd r2, r3, [pc, #8]", 0xE9DF, 0x2302, Trap::None},
        {"ldrex r1, [r0]", 0xE850, 0x1F00, Trap::None},
        {"sdiv r0, r1, r2", 0xFB91, 0xF0F2, Trap::Divide},
        {"udiv r0, r1, r2", 0xFBB1, 0xF0F2, Trap::Divide},
        {"mla r0, r1, r2, r3", 0xFB01, 0x3002, Trap::None},
        {"ldr r0, [r1]", 0x6808, 0, Trap::None},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(thumb::trap_kind(c.hw1, c.hw2), c.trap) << c.what;
    }
}

// The halfword and word loads and stores that CCR.UNALIGN_TRP traps, with
// the address each forms; bytes, hints and the aligned 16-bit literal load
// are not among them.
TEST(Thumb, SingleAccessesAndTheirAddresses) {
    std::array<uint32_t, 16> r{};
    for (uint32_t i = 0; i < r.size(); ++i) {
        r[i] = 0x20000000 + 0x100 * i;
    }
    r[3] = 6; // an index
    const uint32_t pc = 0x90400102;
    struct Case {
        const char *what;
        uint16_t hw1, hw2;
        unsigned size; // 0: not one of them
        bool load;
        uint32_t addr;
    };
    const Case cases[] = {
        {"ldr r1, [r0, #4]", 0x6841, 0, 4, true, 0x20000004},
        {"strh r1, [r2, #6]", 0x80D1, 0, 2, false, 0x20000206},
        {"str r2, [sp, #8]", 0x9202, 0, 4, false, 0x20000D08},
        {"ldrh r1, [r0, r3]", 0x5AC1, 0, 2, true, 0x20000006},
        {"ldrb r1, [r0, r3]", 0x5CC1, 0, 0, false, 0},
        {"ldrb r1, [r0]", 0x7801, 0, 0, false, 0},
        {"ldr r1, [pc, #4]", 0x4901, 0, 0, false, 0},
        {"ldr.w r1, [r0, #5]", 0xF8D0, 0x1005, 4, true, 0x20000005},
        {"strh.w r1, [r0, #2]", 0xF8A0, 0x1002, 2, false, 0x20000002},
        {"ldrsh.w r1, [r0, #-3]", 0xF930, 0x1C03, 2, true, 0x1FFFFFFD},
        {"ldr r1, [r0], #4", 0xF850, 0x1B04, 4, true, 0x20000000},
        {"ldrh.w r1, [r0, #1]!", 0xF830, 0x1F01, 2, true, 0x20000001},
        {"str.w r1, [r0, r3, lsl #2]", 0xF840, 0x1023, 4, false, 0x20000018},
        {"ldr.w r1, [pc, #-3]", 0xF85F, 0x1003, 4, true, 0x90400101},
        {"ldrb.w r1, [r0, #1]", 0xF890, 0x1001, 0, false, 0},
        {"pld [r0]", 0xF890, 0xF000, 0, false, 0},
        {"ldrsb.w r1, [r0]", 0xF990, 0x1000, 0, false, 0},
        {"ldrd r2, r3, [r0]", 0xE9D0, 0x2300, 0, false, 0},
    };
    for (const Case &c : cases) {
        const auto a = thumb::single_access(c.hw1, c.hw2);
        ASSERT_EQ(a.has_value(), c.size != 0) << c.what;
        if (!a) {
            continue;
        }
        EXPECT_EQ(a->size, c.size) << c.what;
        EXPECT_EQ(a->load, c.load) << c.what;
        const uint32_t rn = a->rn == 15 ? (pc + 4) & ~3U : r.at(a->rn);
        const uint32_t rm = a->rm >= 0 ? r.at(static_cast<size_t>(a->rm)) : 0;
        EXPECT_EQ(thumb::access_address(*a, rn, rm), c.addr) << c.what;
    }
}

// The IT state the emulator follows between instructions: each condition
// against the flags, and the block's length from its mask.
TEST(Thumb, ItBlocksAreFollowedAndTheirConditionsHold) {
    constexpr uint32_t z = 1U << 30, n = 1U << 31, v = 1U << 28;
    struct Case {
        const char *what;
        uint8_t it;
        uint32_t flags;
        bool runs;
    };
    const Case cases[] = {
        {"outside an IT block", 0x00, 0, true},  {"eq with Z", 0x08, z, true},
        {"eq without Z", 0x08, 0, false},        {"ne with Z", 0x18, z, false},
        {"gt, N == V, no Z", 0xC8, n | v, true}, {"gt with Z", 0xC8, z, false},
        {"lt, N != V", 0xB8, n, true},           {"al", 0xE8, 0, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(thumb::executes(c.it, c.flags), c.runs) << c.what;
    }
    // ite eq: eq, then ne, then out of the block.
    uint8_t it = thumb::it_after(0, 0xBF0C, false);
    EXPECT_EQ(it >> 4, 0x0U);
    it = thumb::it_after(it, 0x6841, false);
    EXPECT_EQ(it >> 4, 0x1U);
    EXPECT_EQ(thumb::it_after(it, 0xF8D0, true), 0U);
    // it, itt, ittt, itttt: one to four instructions.
    const std::pair<uint16_t, int> lengths[] = {{0xBF08, 1}, {0xBF04, 2}, {0xBF02, 3}, {0xBF01, 4}};
    for (const auto &[insn, length] : lengths) {
        int inside = 0;
        for (it = thumb::it_after(0, insn, false); it != 0;
             it = thumb::it_after(it, 0xBF00, false)) {
            ++inside;
        }
        EXPECT_EQ(inside, length) << std::hex << insn;
    }
    EXPECT_EQ(thumb::it_after(0, 0xBF00, false), 0U) << "nop is no IT";
}

// Where the stack guard looks: every way a block can lower SP. subw (a
// plain binary immediate) was once missed.
TEST(Thumb, InstructionsThatLowerSpAreFound) {
    struct Case {
        const char *what;
        uint16_t hw1, hw2;
        bool lowers;
    };
    const Case cases[] = {
        {"push {r4, lr}", 0xB510, 0, true},
        {"sub sp, #16", 0xB084, 0, true},
        {"mov sp, r7", 0x46BD, 0, true},
        {"sub.w sp, sp, #16", 0xF1AD, 0x0D10, true},
        {"subw sp, sp, #4000", 0xF6AD, 0x7DA0, true},
        {"str r0, [sp, #-4]!", 0xF84D, 0x0D04, true},
        {"push.w {r4-r11, lr}", 0xE92D, 0x4FF0, true},
        {"vpush {d8}", 0xED2D, 0x8B02, true},
        {"add sp, #16", 0xB004, 0, false},
        {"add.w r0, sp, #8", 0xF10D, 0x0008, false},
        {"ldr r0, [sp, #4]", 0x9801, 0, false},
        {"cmp r0, #1", 0x2801, 0, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(thumb::lowers_sp(c.hw1, c.hw2, thumb::is_wide(c.hw1)), c.lowers) << c.what;
    }
}

} // namespace
} // namespace tarvex::emu
