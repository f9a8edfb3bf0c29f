// The image checker on the real image and on a table of broken copies,
// each breaking one rule.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

#include <elf.h>

#include "elf_file.h"
#include "imgcheck.h"

namespace tarvex::imgcheck {
namespace {

std::string dir() {
    const char *d = std::getenv("FIRMWARE_DIR");
    return d != nullptr ? d : ".";
}

const std::vector<uint8_t> &good_bin() {
    static const auto b = elf::read_file(dir() + "/firmware.bin");
    return b;
}

void put32(std::vector<uint8_t> &b, size_t off, uint32_t v) {
    std::memcpy(b.data() + off, &v, 4);
}

TEST(ImgcheckGood, RealImageHoldsEveryRule) {
    const Report r = check(good_bin(), "firmware.bin");
    EXPECT_TRUE(r.ok()) << text_report(r);
    EXPECT_EQ(r.records.size(), 6U);
    const Report e =
        check(image_bytes(elf::read_file(dir() + "/firmware.elf"), "firmware.elf"), "firmware.elf");
    EXPECT_TRUE(e.ok()) << text_report(e);
    EXPECT_EQ(e.size, r.size) << "the ELF's load image is the bin";
}

TEST(ImgcheckGood, ReportDecodesTheRecords) {
    const std::string t = text_report(check(good_bin(), "firmware.bin"));
    for (const char *want :
         {"\"0.0.0\"", "\"plim\"", "0x2003FFF8", "(Thumb)", "\"Kestrop\"",
          "0x20000AE8, 60000 bytes", "4096 of 4096 bytes 0xFF", "0x79827178", "All rules hold."}) {
        EXPECT_NE(t.find(want), std::string::npos) << want << " in:\n" << t;
    }
}

struct Broken {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> damage;
    uint32_t offset;  // where the finding must point
    const char *rule; // substring of the finding's rule
};

TEST(ImgcheckBroken, EachRuleBrokenOnce) {
    const Broken cases[] = {
        {"prefix byte", [](auto &b) { b[3] = 0x00; }, 3, "signed-payload prefix"},
        {"kernel header marker", [](auto &b) { b[8] = 0x00; }, 8, "kernel header m_header"},
        {"kernel footer differs from header", [](auto &b) { put32(b, 28, 0x12345678); }, 28,
         "kernel header m_footer"},
        {"kernel version without NUL", [](auto &b) { std::memset(b.data() + 12, 'A', 8); }, 12,
         "kernel header m_version"},
        {"kernel patch level padding", [](auto &b) { b[27] = 'x'; }, 27, "m_patchLevel padding"},
        {"stack pointer outside RAM", [](auto &b) { put32(b, 0x20, 0x10000000); }, 0x20,
         "initial stack pointer"},
        {"stack pointer misaligned", [](auto &b) { put32(b, 0x20, 0x2003FFF4); }, 0x20,
         "initial stack pointer"},
        {"reset vector without Thumb bit",
         [](auto &b) { b[0x24] = static_cast<uint8_t>(b[0x24] & ~1U); }, 0x24, "Thumb bit"},
        {"reset vector outside the code", [](auto &b) { put32(b, 0x24, 0x90400101); }, 0x24,
         "reset vector target"},
        {"a used vector 2", [](auto &b) { put32(b, 0x28, 0x90410001); }, 0x28, "unused vectors"},
        {"gap behind the vector table", [](auto &b) { b[0x800] = 1; }, 0x800,
         "gap behind the vector table"},
        {"exam-mode area first half", [](auto &b) { b[0x1FFF] = 0; }, 0x1FFF,
         "exam-mode area, first half"},
        {"exam-mode area second half", [](auto &b) { b[0x2000] = 0xFF; }, 0x2000,
         "exam-mode area, second half"},
        {"gap before the userland header", [](auto &b) { b[0xFFFF] = 0xAA; }, 0xFFFF,
         "gap before the userland header"},
        {"userland marker", [](auto &b) { put32(b, 0x10000, 0); }, 0x10000,
         "userland header m_header"},
        {"userland footer", [](auto &b) { put32(b, 0x10024, 0); }, 0x10024, "m_footer"},
        {"omega footer", [](auto &b) { put32(b, 0x1004C, 0xEFBEADDF); }, 0x1004C,
         "m_omegaMagicFooter"},
        {"upsilon header", [](auto &b) { put32(b, 0x10050, 0); }, 0x10050, "m_upsilonMagicHeader"},
        {"user name without NUL", [](auto &b) { std::memset(b.data() + 0x1003C, 'K', 16); },
         0x1003C, "m_username"},
        {"upsilon version not text", [](auto &b) { b[0x10054] = 0x07; }, 0x10054,
         "m_UpsilonVersion"},
    };
    for (const Broken &c : cases) {
        auto b = good_bin();
        c.damage(b);
        const Report r = check(b, "broken.bin");
        ASSERT_EQ(r.findings.size(), 1U) << c.name << ":\n" << text_report(r);
        EXPECT_EQ(r.findings[0].offset, c.offset) << c.name;
        EXPECT_NE(r.findings[0].rule.find(c.rule), std::string::npos)
            << c.name << ": " << r.findings[0].rule;
        EXPECT_NE(text_report(r).find("1 rule broken"), std::string::npos) << c.name;
    }
}

TEST(ImgcheckBroken, TruncatedImagesReportWhatIsMissing) {
    struct Case {
        size_t size;
        const char *rule;
    };
    for (const Case &c : {Case{0x10050, "userland header m_upsilonMagicHeader"},
                          Case{0x1006C, "code behind the userland header"},
                          Case{0x2800, "exam-mode area, second half"}}) {
        std::vector<uint8_t> b(good_bin().begin(),
                               good_bin().begin() + static_cast<std::ptrdiff_t>(c.size));
        const Report r = check(b, "cut.bin");
        EXPECT_FALSE(r.ok()) << c.size;
        bool found = false;
        for (const auto &f : r.findings) {
            found = found || f.rule.find(c.rule) != std::string::npos;
        }
        EXPECT_TRUE(found) << "size 0x" << std::hex << c.size << ":\n" << text_report(r);
    }
}

TEST(ImgcheckInput, FilesThatHoldNoImage) {
    auto elf = elf::read_file(dir() + "/firmware.elf");
    auto x86 = elf;
    const uint16_t em_x86_64 = 62;
    std::memcpy(x86.data() + 18, &em_x86_64, 2);
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        const char *message;
    };
    const Case cases[] = {
        {"empty file", {}, "empty file"},
        {"ELF for another machine", x86, "another machine"},
        {"text file", std::vector<uint8_t>(300, 'a'), "not a boot image"},
        {"truncated ELF", std::vector<uint8_t>(elf.begin(), elf.begin() + 64), "ELF"},
    };
    for (const Case &c : cases) {
        try {
            (void)check(image_bytes(c.bytes, "input"), "input");
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const InputError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.name << ": " << e.what();
        }
    }
}

// Found by the fuzzer: a text field holding bytes that are not UTF-8 made
// the JSON report throw. Text fields are shown escaped.
TEST(ImgcheckInput, NonAsciiTextFieldKeepsTheReportsValid) {
    auto b = good_bin();
    b[0x1003D] = 0xC3; // inside the user name
    b[0x1003E] = 0x28;
    const Report r = check(b, "utf8.bin");
    ASSERT_EQ(r.findings.size(), 1U);
    EXPECT_NE(text_report(r).find("\"K\\xC3(trop\""), std::string::npos) << text_report(r);
    EXPECT_NO_THROW((void)json_report(r).dump());
}

TEST(ImgcheckInput, RandomDamageNeverCrashes) {
    std::mt19937 rng(7);
    const auto elf = elf::read_file(dir() + "/firmware.elf");
    for (int round = 0; round < 200; ++round) {
        auto b = (round % 2 == 0) ? good_bin() : elf;
        for (int i = 0; i < 8; ++i) {
            b[rng() % b.size()] = static_cast<uint8_t>(rng());
        }
        b.resize(rng() % b.size() + 1);
        try {
            (void)text_report(check(image_bytes(b, "random"), "random"));
        } catch (const InputError &) {
        }
    }
}

} // namespace
} // namespace tarvex::imgcheck
