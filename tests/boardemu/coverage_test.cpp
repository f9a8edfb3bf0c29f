// Coverage internals that the firmware image does not reach on its own:
// every encoding of a conditional branch, and tracefiles that are not ours.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "observe/coverage.h"

namespace tarvex::emu {
namespace {

struct Encoding {
    const char *what;
    uint32_t pc;
    uint16_t hw1;
    uint16_t hw2;
    std::optional<CondBranch> expected;
};

class DecodeBranch : public ::testing::TestWithParam<Encoding> {};

TEST_P(DecodeBranch, TargetAndWidth) {
    const Encoding &e = GetParam();
    thumb::Decoder d;
    const uint8_t code[] = {static_cast<uint8_t>(e.hw1), static_cast<uint8_t>(e.hw1 >> 8),
                            static_cast<uint8_t>(e.hw2), static_cast<uint8_t>(e.hw2 >> 8)};
    const auto b = cond_branch(d.one(code, e.pc));
    ASSERT_EQ(b.has_value(), e.expected.has_value()) << e.what;
    if (b) {
        EXPECT_EQ(b->addr, e.expected->addr) << e.what;
        EXPECT_EQ(b->size, e.expected->size) << e.what;
        EXPECT_EQ(b->target, e.expected->target) << e.what;
    }
}

// Encodings as GNU as emits them (the wide ones with their targets).
INSTANTIATE_TEST_SUITE_P(
    Thumb, DecodeBranch,
    ::testing::Values(
        Encoding{"beq to itself (T1, negative)", 0x1000, 0xD0FE, 0, CondBranch{0x1000, 2, 0x1000}},
        Encoding{"bne forward (T1)", 0x1000, 0xD103, 0, CondBranch{0x1000, 2, 0x100A}},
        Encoding{"bls back (T1, cond 9)", 0x1000, 0xD9F3, 0, CondBranch{0x1000, 2, 0x0FEA}},
        Encoding{"beq.w far forward (T3)", 0x100, 0xF03F, 0x877E, CondBranch{0x100, 4, 0x40000}},
        Encoding{"bne.w back (T3)", 0x104, 0xF47F, 0xAF7C, CondBranch{0x104, 4, 0x0}},
        Encoding{"bhi.w back (T3)", 0x108, 0xF63F, 0xAFFA, CondBranch{0x108, 4, 0x100}},
        Encoding{"cbz", 0x10C, 0xB130, 0, CondBranch{0x10C, 2, 0x11C}},
        Encoding{"cbnz with the high offset bit", 0x10E, 0xBBBF, 0, CondBranch{0x10E, 2, 0x180}},
        Encoding{"udf (T1 condition 1110)", 0x1000, 0xDE00, 0, std::nullopt},
        Encoding{"svc (T1 condition 1111)", 0x1000, 0xDF00, 0, std::nullopt},
        Encoding{"b (T2, unconditional)", 0x1000, 0xE7FE, 0, std::nullopt},
        Encoding{"b.w (T4, unconditional)", 0x114, 0xF7FF, 0xBF74, std::nullopt},
        Encoding{"msr (T3 space, condition 1110)", 0x110, 0xF380, 0x8800, std::nullopt},
        Encoding{"isb (T3 space, condition 1110)", 0x118, 0xF3BF, 0x8F6F, std::nullopt},
        Encoding{"bl (T1 space of wide branches)", 0x1000, 0xF000, 0xF800, std::nullopt},
        Encoding{"push (near cbz)", 0x1000, 0xB580, 0, std::nullopt},
        Encoding{"it eq (near cbz)", 0x1000, 0xBF08, 0, std::nullopt}));

// The block hook's record: taken and not taken from the block that follows
// a block ending in a conditional branch, nothing across a new run.
TEST(HitMap, OutcomesFromTheFollowingBlock) {
    HitMap h;
    // 0x100: cmp r0, #0 ; beq 0x10A   then 0x104 (fall through) and 0x10A (target)
    const uint32_t branch = h.slot(0x100, 4, 0x10A);
    const uint32_t fall = h.slot(0x104, 2, 0);
    const uint32_t target = h.slot(0x10A, 2, 0);
    EXPECT_EQ(h.slot(0x100, 4, 0x10A), branch); // one record a block
    for (const uint32_t next : {fall, target, target, branch}) {
        h.enter(branch);
        h.enter(next);
    }
    h.enter(branch);
    h.cut(); // the run ended: the next block is no successor
    h.enter(target);
    const BlockHits &b = h.blocks()[branch];
    EXPECT_EQ(b.target, 0x10AU);
    EXPECT_EQ(b.count, 6U);
    EXPECT_EQ(b.taken, 2U);
    EXPECT_EQ(b.not_taken, 1U);
    EXPECT_EQ(h.blocks()[fall].target, 0U); // ends in no branch
}

Tracefile parse(const std::string &text) {
    std::istringstream in(text);
    return read_lcov(in, "t.info");
}

TEST(Tracefile, MergeSumsWhatLcovSums) {
    Tracefile a = parse("TN:one\nSF:/s/a.cpp\nFN:3,f\nFNDA:2,f\nBRDA:4,0,0,-\nBRDA:4,0,1,-\n"
                        "DA:3,2\nDA:4,0\nend_of_record\n");
    a.merge(parse("TN:two\nSF:/s/a.cpp\nFN:3,f\nFN:9,g\nFNDA:1,f\nFNDA:0,g\nBRDA:4,0,0,5\n"
                  "BRDA:4,0,1,0\nDA:3,1,checksum\nDA:4,5\nDA:9,0\nend_of_record\n"
                  "SF:/s/b.cpp\nDA:1,1\nend_of_record\n"));
    const FileCoverage &f = a.files.at("/s/a.cpp");
    EXPECT_EQ(f.lines, (std::map<unsigned, uint64_t>{{3, 3}, {4, 5}, {9, 0}}));
    EXPECT_EQ(f.functions.at("f").count, 3U);
    EXPECT_EQ(f.functions.at("g").line, 9U);
    EXPECT_EQ(f.branches.at({4, 0, 0}), 5U);
    EXPECT_EQ(f.branches.at({4, 0, 1}), 0U); // ran, never taken: not "-"
    EXPECT_EQ(a.files.at("/s/b.cpp").lines.at(1), 1U);
    EXPECT_EQ(a.test, ""); // runs of two tests
    // Hit branches are the taken ones: one that ran, never taken, is not.
    std::ostringstream out;
    write_lcov(out, a);
    EXPECT_NE(out.str().find("BRDA:4,0,1,0\nBRF:2\nBRH:1\n"), std::string::npos) << out.str();
}

// A sum past 2^64 - 1 would wrap to a small count, or to 0: a line that
// ran, reported as never run.
TEST(Tracefile, CountsSaturateInsteadOfWrapping) {
    const std::string max = "18446744073709551615";
    Tracefile a = parse("SF:a\nFN:1,f\nFNDA:" + max + ",f\nBRDA:1,0,0," + max + "\nDA:1," + max +
                        "\nDA:1,1\nend_of_record\n");
    a.merge(parse("SF:a\nFN:1,f\nFNDA:1,f\nBRDA:1,0,0,1\nDA:1,1\nend_of_record\n"));
    const FileCoverage &f = a.files.at("a");
    EXPECT_EQ(f.lines.at(1), UINT64_MAX);
    EXPECT_EQ(f.functions.at("f").count, UINT64_MAX);
    EXPECT_EQ(f.branches.at({1, 0, 0}), UINT64_MAX);
    std::ostringstream out;
    write_lcov(out, a);
    EXPECT_NE(out.str().find("DA:1," + max + "\nLF:1\nLH:1\n"), std::string::npos) << out.str();
}

TEST(Tracefile, MalformedInputNamesTheLine) {
    const struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"DA:1,1\n", "t.info:1: record outside a source file"},
        {"SF:a\nDA:x,1\nend_of_record\n", "t.info:2: expected DA:LINE,COUNT"},
        {"SF:a\nDA:1,-3\nend_of_record\n", "t.info:2: expected DA:LINE,COUNT"},
        {"SF:a\nFNDA:1,f\nend_of_record\n", "t.info:2: FNDA of a function without FN"},
        {"SF:a\nBRDA:1,0,0\nend_of_record\n", "t.info:2: expected BRDA"},
        {"SF:a\nBRDA:1,0,0,x\nend_of_record\n", "t.info:2: expected BRDA"},
        {"SF:a\nSF:b\n", "t.info:2: a new source file inside a record"},
        {"end_of_record\n", "t.info:1: end of a record that never began"},
        {"SF:a\nDA:1,1\n", "t.info: the last record has no end_of_record"},
        {"SF:a\ngarbage\n", "t.info:2: not a tracefile record"},
    };
    for (const auto &c : cases) {
        try {
            parse(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const CoverageError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << e.what() << "\nexpected: " << c.message;
        }
    }
}

TEST(Coverage, RawImageNeedsTheElf) {
    const char *dir = std::getenv("FIRMWARE_DIR");
    ASSERT_NE(dir, nullptr);
    const Image raw = load_image(std::string(dir) + "/firmware.bin");
    try {
        coverage(raw, HitMap{});
        ADD_FAILURE() << "coverage of a raw image";
    } catch (const CoverageError &e) {
        EXPECT_NE(std::string(e.what()).find("coverage needs the ELF"), std::string::npos)
            << e.what();
    }
}

} // namespace
} // namespace tarvex::emu
