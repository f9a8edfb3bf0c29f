// Thumb decoding without the engine: instruction classes and block shapes
// from hand-assembled code.
#include <gtest/gtest.h>

#include <array>

#include <vector>

#include "cpu/thumb.h"

namespace tarvex::emu {
namespace {

using namespace thumb;

constexpr uint32_t base = 0x90400100;

std::vector<uint8_t> bytes(const std::vector<uint16_t> &hws) {
    std::vector<uint8_t> out;
    for (uint16_t h : hws) {
        out.push_back(static_cast<uint8_t>(h));
        out.push_back(static_cast<uint8_t>(h >> 8));
    }
    return out;
}

Decoder &decoder() {
    static Decoder d;
    return d;
}

std::vector<Insn> insns(const std::vector<uint16_t> &hws, uint32_t at = base) {
    return decoder().block(bytes(hws), at);
}

Insn one(uint16_t hw1, uint16_t hw2 = 0, uint32_t at = base) {
    return decoder().one(bytes({hw1, hw2}), at);
}

thumb::Block decode(const std::vector<uint16_t> &hws) {
    return shape(insns(hws), base, static_cast<uint32_t>(2 * hws.size()));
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

    EXPECT_FALSE(m.lowers_sp);
    EXPECT_EQ(m.cond_target, 0U);

    // push {lr}; cmp r0, #0; beq back to the push: a block that ends in a
    // conditional branch, and one that ends in a wfi.
    const thumb::Block br = decode({0xB500, 0x2800, 0xD0FC});
    EXPECT_EQ(br.cond_target, base);
    EXPECT_TRUE(br.lowers_sp);
    EXPECT_TRUE(br.memory);
    EXPECT_FALSE(br.single[0]) << "push is no one-register access";
    EXPECT_TRUE(decode({0xBF00, 0xBF30}).wfi);
    EXPECT_FALSE(decode({0xBF30, 0xBF00}).wfi) << "the wfi is not last";
    EXPECT_EQ(decode({0xD0FE, 0xBF00}).cond_target, 0U) << "the branch is not last";
}

// What the machine asks of single instructions: the classes of each,
// decoded by Capstone. The hand-written masks these replaced let the 32-bit
// LDM with its load bit, LDMDB and STREXB through.
TEST(Thumb, InstructionClasses) {
    struct Case {
        const char *what;
        uint16_t hw1, hw2;
        uint32_t size;
        uint32_t flags; // of fpu, load, store, single, multiple, dual, divide, it, nop,
                        // wfi, wfe, bkpt, svc, udf, invalid
    };
    const Case cases[] = {
        {"vadd.f32 s0, s0, s1", 0xEE30, 0x0A20, 4, fpu},
        {"vldr s0, [pc, #8]", 0xED9F, 0x0A02, 4, fpu | load},
        {"vstr d0, [r0]", 0xED80, 0x0B00, 4, fpu | store},
        {"vpush {d8}", 0xED2D, 0x8B02, 4, fpu | store},
        {"vpop {d8}", 0xECBD, 0x8B02, 4, fpu | load},
        {"vmrs APSR_nzcv, fpscr", 0xEEF1, 0xFA10, 4, fpu},
        {"vmov s0, r0", 0xEE00, 0x0A10, 4, fpu},
        {"mrc p15 is no FPU instruction", 0xEE10, 0x0F10, 4, 0},
        {"ldr r1, [r0]", 0x6801, 0, 2, load | single},
        {"strb r1, [r0, r3]", 0x54C1, 0, 2, store | single},
        {"ldr.w r1, [r2]", 0xF8D2, 0x1000, 4, load | single},
        {"push {lr}", 0xB500, 0, 2, store},
        {"pop.w {r4, pc}", 0xE8BD, 0x8010, 4, load},
        {"ldm r0, {r1, r2}", 0xC806, 0, 2, load | multiple},
        {"stm.w r1, {r2, r3}", 0xE881, 0x000C, 4, store | multiple},
        {"ldm.w r1, {r2, r3}", 0xE891, 0x000C, 4, load | multiple},
        {"ldmdb r1, {r2, r3}", 0xE911, 0x000C, 4, load | multiple},
        {"push.w {r4, lr}", 0xE92D, 0x4010, 4, store},
        {"strexb r2, r3, [r1]", 0xE8C1, 0x3F42, 4, store},
        {"ldrex r1, [r0]", 0xE850, 0x1F00, 4, load},
        {"tbb [r0, r1]", 0xE8D0, 0xF001, 4, load},
        {"ldrd r2, r3, [r0]", 0xE9D0, 0x2300, 4, load | dual},
        {"strd r2, r3, [r0, #8]", 0xE9C0, 0x2302, 4, store | dual},
        {"ldrd r2, r3, [pc, #8]", 0xE9DF, 0x2302, 4, load},
        {"pld [r0]: a hint, no access", 0xF890, 0xF000, 4, 0},
        {"sdiv r0, r1, r2", 0xFB91, 0xF0F2, 4, divide},
        {"udiv r0, r1, r2", 0xFBB1, 0xF0F2, 4, divide},
        {"mla r0, r1, r2, r3", 0xFB01, 0x3002, 4, 0},
        {"ite eq", 0xBF0C, 0, 2, it},
        {"nop", 0xBF00, 0, 2, nop},
        {"wfi", 0xBF30, 0, 2, wfi},
        {"wfe", 0xBF20, 0, 2, wfe},
        {"bkpt #0", 0xBE00, 0, 2, bkpt},
        {"svc #1", 0xDF01, 0, 2, svc},
        {"udf #0", 0xDE00, 0, 2, udf},
        {"udf.w #0", 0xF7F0, 0xA000, 4, udf},
        {"an undefined 32-bit encoding", 0xFFFF, 0xFFFF, 4, invalid},
    };
    constexpr uint32_t asked = fpu | load | store | single | multiple | dual | divide | it | nop |
                               wfi | wfe | bkpt | svc | udf | invalid;
    for (const Case &c : cases) {
        const Insn in = one(c.hw1, c.hw2);
        EXPECT_EQ(in.flags & asked, c.flags) << c.what;
        EXPECT_EQ(in.size, c.size) << c.what;
        EXPECT_EQ(in.addr, base) << c.what;
    }
}

// Branches with their targets: conditional ones are what coverage counts,
// unconditional ones to the block itself make an idle loop.
TEST(Thumb, BranchesAndTheirTargets) {
    struct Case {
        const char *what;
        uint16_t hw1, hw2;
        uint32_t flags; // of branch, cond_branch
        uint32_t target;
    };
    const Case cases[] = {
        {"b to itself", 0xE7FE, 0, branch, base},
        {"b.w forward", 0xF000, 0xB800, branch, base + 4},
        {"bl: a call, no branch", 0xF7FF, 0xFFFE, 0, base},
        {"beq.w back", 0xF43F, 0xAFFE, branch | cond_branch, base},
        {"bne back", 0xD1FC, 0, branch | cond_branch, base - 4},
        {"cbz forward", 0xB108, 0, branch | cond_branch, base + 6},
        {"cbnz with the high offset bit", 0xB9F8, 0, branch | cond_branch, base + 0x42},
        {"tbb [pc, r1]: no direct target", 0xE8DF, 0xF001, 0, 0},
        {"bx lr", 0x4770, 0, 0, 0},
        {"isb (the space of b<c>.w)", 0xF3BF, 0x8F6F, 0, 0},
    };
    for (const Case &c : cases) {
        const Insn in = one(c.hw1, c.hw2);
        EXPECT_EQ(in.flags & (branch | cond_branch), c.flags) << c.what;
        EXPECT_EQ(in.target, c.target) << c.what;
    }
    EXPECT_EQ(one(0xD0FE).cond, 0U) << "beq";
    EXPECT_EQ(one(0xD8FE).cond, 8U) << "bhi";
    EXPECT_EQ(one(0xE7FE).cond, 14U) << "b";
}

// The image scan for checked instructions finds them at every halfword
// position, the second halfword of another instruction too (code reached
// in its middle runs from there), and only there.
TEST(Thumb, ScanFindsCheckedInstructionsAtEveryHalfword) {
    // ldr r0, [r1]; vadd.f32 s0, s0, s1; ldm.w r1, {r2, r3}; movs r0, #0xE9;
    // sdiv r0, r1, r2; a 32-bit literal pool word that holds an ldmdb
    const std::vector<uint8_t> code =
        bytes({0x6808, 0xEE30, 0x0A20, 0xE891, 0x000C, 0x20E9, 0xFB91, 0xF0F2, 0xE911, 0x000C});
    const auto at = [&](uint32_t flags) {
        std::vector<uint32_t> out;
        for (const Insn &in : decoder().scan(code, base, flags)) {
            out.push_back(in.addr - base);
        }
        return out;
    };
    EXPECT_EQ(at(fpu), (std::vector<uint32_t>{2}));
    EXPECT_EQ(at(multiple | dual | divide), (std::vector<uint32_t>{6, 12, 16}));
    EXPECT_EQ(at(divide), (std::vector<uint32_t>{12}));
    // The second halfword of the vadd (0x0A20) is a movs, of the sdiv
    // (0xF0F2) the start of a 32-bit encoding with the ldmdb's first
    // halfword: neither is found.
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
        const Insn in = one(c.hw1, c.hw2, pc);
        ASSERT_EQ(alignment_checked(in), c.size != 0) << c.what;
        if (c.size == 0) {
            continue;
        }
        const MemOperand &a = in.mem;
        EXPECT_EQ(a.size, c.size) << c.what;
        EXPECT_EQ(in.is(load), c.load) << c.what;
        EXPECT_EQ(in.is(store), !c.load) << c.what;
        const uint32_t rn = a.base == 15 ? (pc + 4) & ~3U : r.at(static_cast<size_t>(a.base));
        const uint32_t rm = a.index >= 0 ? r.at(static_cast<size_t>(a.index)) : 0;
        EXPECT_EQ(access_address(a, rn, rm), c.addr) << c.what;
    }
    // ldrd r2, r3, [r0, #-8]! and its post-indexed form: the address a
    // dual's alignment is checked at.
    EXPECT_EQ(access_address(one(0xE960, 0x2302).mem, 0x100, 0), 0xF8U);
    EXPECT_EQ(access_address(one(0xE8E0, 0x2302).mem, 0x100, 0), 0x100U);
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
    // ite eq; ldr; ldr; ldr.w: eq, then ne, then out of the block, as
    // followed one instruction after the other and as decoded in one run.
    const std::vector<Insn> ite = insns({0xBF0C, 0x6841, 0x6841, 0xF8D0, 0x1000});
    ASSERT_EQ(ite.size(), 4U);
    uint8_t it = it_after(0, ite[0]);
    EXPECT_EQ(it >> 4, 0x0U);
    EXPECT_EQ(ite[1].cond, 0x0U);
    it = it_after(it, ite[1]);
    EXPECT_EQ(it >> 4, 0x1U);
    EXPECT_EQ(ite[2].cond, 0x1U);
    EXPECT_EQ(it_after(it, ite[2]), 0U);
    EXPECT_EQ(ite[3].cond, 14U);
    EXPECT_EQ(it_after(0xC8, 0xBF0C, false), 0x0CU) << "the halfword form sets it too";
    // An IT at the end of one run conditions nothing of the next.
    insns({0xBF08});
    EXPECT_EQ(insns({0x6841})[0].cond, 14U);
    EXPECT_EQ(one(0x6841).cond, 14U);
    // it, itt, ittt, itttt: one to four instructions.
    const std::pair<uint16_t, int> lengths[] = {{0xBF08, 1}, {0xBF04, 2}, {0xBF02, 3}, {0xBF01, 4}};
    const Insn nop = one(0xBF00);
    for (const auto &[insn, length] : lengths) {
        int inside = 0;
        for (it = it_after(0, one(insn)); it != 0; it = it_after(it, nop)) {
            ++inside;
        }
        EXPECT_EQ(inside, length) << std::hex << insn;
    }
    EXPECT_EQ(it_after(0, nop), 0U) << "nop is no IT";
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
        {"stmdb sp!, {r0, r1}", 0xE92D, 0x0003, true},
        {"strd r2, r3, [sp, #-8]!", 0xE96D, 0x2302, true},
        {"add sp, r0", 0x4485, 0, true},
        {"sub.w sp, sp, r0", 0xEBAD, 0x0D00, true},
        {"ldr.w sp, [r0]", 0xF8D0, 0xD000, true},
        {"add sp, #16", 0xB004, 0, false},
        {"add.w sp, sp, #8", 0xF10D, 0x0D08, false},
        {"pop {r4}", 0xBC10, 0, false},
        {"vpop {d8}", 0xECBD, 0x8B02, false},
        {"ldr r0, [sp], #4", 0xF85D, 0x0B04, false},
        {"mov r7, sp", 0x466F, 0, false},
        {"add.w r0, sp, #8", 0xF10D, 0x0008, false},
        {"ldr r0, [sp, #4]", 0x9801, 0, false},
        {"cmp r0, #1", 0x2801, 0, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(one(c.hw1, c.hw2).is(lowers_sp), c.lowers) << c.what;
    }
}

} // namespace
} // namespace tarvex::emu
