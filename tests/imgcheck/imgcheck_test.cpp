// The image checker on the real image and on a table of broken copies,
// each breaking one rule.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <regex>

#include <elf.h>

#include "elf_file.h"
#include "imgcheck.h"

namespace tarvex::imgcheck {
namespace {

std::string dir() {
    const char *d = std::getenv("FIRMWARE_DIR");
    return d != nullptr ? d : ".";
}

// Read on first use and kept for all tests. Callers take a copy before they damage it; the plain
// auto at the call sites makes that copy.
const std::vector<uint8_t> &good_bin() {
    static const auto b = elf::read_file(dir() + "/firmware.bin");
    return b;
}

// The raw bytes of the file, not a parsed form, so that a test can break single header fields.
const std::vector<uint8_t> &good_elf() {
    static const auto e = elf::read_file(dir() + "/firmware.elf");
    return e;
}

// Writes in the host's byte order, which must be little-endian to match the image. There is no
// bounds check: off + 4 must not exceed the size.
void put32(std::vector<uint8_t> &b, size_t off, uint32_t v) {
    std::memcpy(b.data() + off, &v, 4);
}

uint32_t get32(const std::vector<uint8_t> &b, size_t off) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

// The real ELF file's headers, to break one of them in place.
Elf32_Ehdr ehdr(const std::vector<uint8_t> &e) {
    // Copied out instead of cast in place, because the byte buffer promises neither the alignment
    // nor the type of the struct.
    Elf32_Ehdr h;
    std::memcpy(&h, e.data(), sizeof h);
    return h;
}

// Returns the file offset of the section's header, not of its contents, so callers can add
// offsetof and patch a field in place. An unknown name throws, so a misspelt one cannot lead to
// damage at some other place.
size_t section_header(const std::vector<uint8_t> &e, const std::string &name) {
    const Elf32_Ehdr h = ehdr(e);
    Elf32_Shdr strtab;
    // Section names are not in the headers. Each header holds an offset into one string table,
    // whose own header is the entry numbered e_shstrndx.
    std::memcpy(&strtab, e.data() + h.e_shoff + h.e_shstrndx * sizeof(Elf32_Shdr), sizeof strtab);
    for (size_t i = 0; i < h.e_shnum; ++i) {
        const size_t off = h.e_shoff + i * sizeof(Elf32_Shdr);
        Elf32_Shdr sh;
        std::memcpy(&sh, e.data() + off, sizeof sh);
        if (name == reinterpret_cast<const char *>(e.data() + strtab.sh_offset + sh.sh_name)) {
            return off;
        }
    }
    throw std::runtime_error("no section " + name);
}

// The file offset of an image offset, through the load segment holding it.
size_t file_offset(const std::vector<uint8_t> &e, uint32_t image_offset) {
    const Elf32_Ehdr h = ehdr(e);
    for (size_t i = 0; i < h.e_phnum; ++i) {
        Elf32_Phdr ph;
        std::memcpy(&ph, e.data() + h.e_phoff + i * sizeof(Elf32_Phdr), sizeof ph);
        const uint32_t at = image_base + image_offset;
        // The comparison with p_paddr comes first, so the difference cannot wrap. The limit is the
        // size in the file, not in memory, since only bytes that are present can be patched. Image
        // offset 0x24 is looked up as 0x90400024.
        if (ph.p_type == PT_LOAD && at >= ph.p_paddr && at - ph.p_paddr < ph.p_filesz) {
            return ph.p_offset + (at - ph.p_paddr);
        }
    }
    throw std::runtime_error("image offset outside every segment");
}

uint32_t symbol(const std::string &name) {
    // Parsed once from the undamaged file, so the damage functions can ask for addresses whatever
    // state their own copy is in.
    static const auto f = elf::File::parse(good_elf());
    return f.address_of(name);
}

// The first zero halfword of the code, as a reset handler that lands on fill.
uint32_t zero_in_code(const std::vector<uint8_t> &b) {
    // Begins right behind the userland header and moves by two, the alignment of Thumb
    // instructions. The result is even, so a caller adds 1 to get a vector with the Thumb bit set.
    for (uint32_t off = 0x1006C; off + 2 <= b.size(); off += 2) {
        if (b[off] == 0 && b[off + 1] == 0) {
            return off;
        }
    }
    throw std::runtime_error("no zero halfword in the code");
}

TEST(ImgcheckGood, RealImageHoldsEveryRule) {
    const Report r = check(good_bin(), "firmware.bin");
    EXPECT_TRUE(r.ok()) << text_report(r);
    EXPECT_EQ(r.records.size(), 6U);
    // The same rules by the other route: read_image takes the load image out of the ELF file
    // first.
    const Report e =
        check(read_image(elf::read_file(dir() + "/firmware.elf"), "firmware.elf"), "firmware.elf");
    EXPECT_TRUE(e.ok()) << text_report(e);
    EXPECT_EQ(e.size, r.size) << "the ELF's load image is the bin";
}

// A full descending stack may start at the end of RAM: the first push
// lands below it.
TEST(ImgcheckGood, StackPointerAtTheTopOfRam) {
    auto b = good_bin();
    // Offset 0x20 is the first vector, the initial stack pointer. This value is the upper limit;
    // the broken cases below try 0x20040008, just above it.
    put32(b, 0x20, 0x20040000);
    const Report r = check(b, "top.bin");
    EXPECT_TRUE(r.ok()) << text_report(r);
}

TEST(ImgcheckGood, ReportDecodesTheRecords) {
    const std::string t = text_report(check(good_bin(), "firmware.bin"));
    // Only fragments are looked for, so the report's layout may change as long as these values
    // still appear.
    for (const char *want :
         {"\"0.0.0\"", "\"plim\"", "0x2003FFF8", "(Thumb)", "\"Kestrop\"",
          "0x20000AE8, 60000 bytes", "4096 of 4096 bytes 0xFF", "0x79827178", "All rules hold."}) {
        EXPECT_NE(t.find(want), std::string::npos) << want << " in:\n" << t;
    }
}

// damage works on a fresh copy of the good image. offset counts from the start of the image, not
// of flash.
struct Broken {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> damage;
    uint32_t offset;  // where the finding must point
    const char *rule; // substring of the finding's rule
};

TEST(ImgcheckBroken, EachRuleBrokenOnce) {
    // Each case breaks one rule and keeps the others. The stack pointers 0x1FFFFFF8 and 0x20040008
    // are multiples of eight but out of range; 0x2003FFF4 and 0x2003FFFC are in range but
    // misaligned. The wrong reset vectors keep the Thumb bit, so only their target is at fault:
    // 0x90400101 points into the vector table. The text cases fill a field to its last byte and
    // leave the marker behind it intact. Without symbols a vector at main_entry is not reported at
    // 0x24 but under the load image rule, at that function's offset.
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
        {"stack pointer above RAM", [](auto &b) { put32(b, 0x20, 0x20040008); }, 0x20,
         "initial stack pointer"},
        {"stack pointer just below RAM", [](auto &b) { put32(b, 0x20, 0x1FFFFFF8); }, 0x20,
         "initial stack pointer"},
        {"stack pointer misaligned", [](auto &b) { put32(b, 0x20, 0x2003FFF4); }, 0x20,
         "initial stack pointer"},
        {"stack pointer 4 below the top of RAM", [](auto &b) { put32(b, 0x20, 0x2003FFFC); }, 0x20,
         "initial stack pointer"},
        {"reset vector without Thumb bit",
         [](auto &b) { b[0x24] = static_cast<uint8_t>(b[0x24] & ~1U); }, 0x24, "Thumb bit"},
        {"reset vector outside the code", [](auto &b) { put32(b, 0x24, 0x90400101); }, 0x24,
         "reset vector target"},
        {"reset vector past the image",
         [](auto &b) { put32(b, 0x24, (image_base + static_cast<uint32_t>(b.size()) + 2) | 1U); },
         0x24, "reset vector target"},
        {"reset vector on fill", [](auto &b) { put32(b, 0x24, image_base + zero_in_code(b) + 1); },
         0x24, "reset vector target"},
        {"reset vector at a function other than start",
         [](auto &b) { put32(b, 0x24, symbol("main_entry") | 1U); },
         (symbol("main_entry") & ~1U) - image_base, "load image"},
        {"a used vector 2", [](auto &b) { put32(b, 0x28, 0x90410001); }, 0x28, "unused vectors"},
        {"gap behind the vector table", [](auto &b) { b[0x800] = 1; }, 0x800,
         "gap behind the vector table"},
        {"gap right behind the last vector", [](auto &b) { b[0x1E4] = 1; }, 0x1E4,
         "gap behind the vector table"},
        {"gap at 0x1FF", [](auto &b) { b[0x1FF] = 0x80; }, 0x1FF, "gap behind the vector table"},
        {"exam-mode area first half", [](auto &b) { b[0x1FFF] = 0; }, 0x1FFF,
         "exam-mode area, first half"},
        {"exam-mode area second half", [](auto &b) { b[0x2000] = 0xFF; }, 0x2000,
         "exam-mode area, second half"},
        {"gap before the userland header", [](auto &b) { b[0xFFFF] = 0xAA; }, 0xFFFF,
         "gap before the userland header"},
        {"userland marker", [](auto &b) { put32(b, 0x10000, 0); }, 0x10000,
         "userland header m_header"},
        {"userland footer", [](auto &b) { put32(b, 0x10024, 0); }, 0x10024, "m_footer"},
        {"omega header", [](auto &b) { put32(b, 0x10028, 0xEFBEADDF); }, 0x10028,
         "m_omegaMagicHeader"},
        {"omega footer", [](auto &b) { put32(b, 0x1004C, 0xEFBEADDF); }, 0x1004C,
         "m_omegaMagicFooter"},
        {"upsilon header", [](auto &b) { put32(b, 0x10050, 0); }, 0x10050, "m_upsilonMagicHeader"},
        {"upsilon footer", [](auto &b) { put32(b, 0x10068, 0x55707368); }, 0x10068,
         "m_upsilonMagicFooter"},
        {"user name without NUL", [](auto &b) { std::memset(b.data() + 0x1003C, 'K', 16); },
         0x1003C, "m_username"},
        {"upsilon version not text", [](auto &b) { b[0x10054] = 0x07; }, 0x10054,
         "m_UpsilonVersion"},
        {"fill where the code begins", [](auto &b) { b[0x1006C] = b[0x1006D] = 0; }, 0x1006C,
         "code behind the userland header"},
        {"cut at 67,000 bytes", [](auto &b) { b.resize(67000); }, 67000, "load image (truncated)"},
        {"last byte of .data cut", [](auto &b) { b.pop_back(); },
         static_cast<uint32_t>(good_bin().size() - 1), "load image (truncated)"},
        {"zeros behind the image", [](auto &b) { b.resize(b.size() + 4); },
         static_cast<uint32_t>(good_bin().size()), "load image (trailing bytes)"},
    };
    for (const Broken &c : cases) {
        auto b = good_bin();
        c.damage(b);
        const Report r = check(b, "broken.bin");
        // Exactly one finding also shows that a single fault causes no follow-up reports. Fatal,
        // because findings[0] is read next.
        ASSERT_EQ(r.findings.size(), 1U) << c.name << ":\n" << text_report(r);
        EXPECT_EQ(r.findings[0].offset, c.offset) << c.name;
        EXPECT_NE(r.findings[0].rule.find(c.rule), std::string::npos)
            << c.name << ": " << r.findings[0].rule;
        EXPECT_NE(text_report(r).find("1 rule broken"), std::string::npos) << c.name;
    }
}

// What only the ELF file tells: where .text lies and which function is
// start. Each case breaks one header or word of the real ELF file.
TEST(ImgcheckBroken, ElfRulesBrokenOnce) {
    // found is matched against the text of the finding, so it can pin what was seen or what was
    // expected.
    struct Case {
        const char *name;
        std::function<void(std::vector<uint8_t> &)> damage;
        uint32_t offset;
        const char *rule;
        const char *found;
        // The default lets a case that leaves the count out expect a single finding.
        size_t findings = 1; // a moved .text also leaves start outside it
    };
    const Case cases[] = {
        {"reset vector at main_entry",
         [](auto &e) {
             // The vector has to be patched where its segment lies in the file, since image offset
             // 0x24 is not file offset 0x24. Unlike in the raw image, the symbols are at hand
             // here, so the finding points at the vector itself and names start.
             const uint32_t v = symbol("main_entry") | 1U;
             std::memcpy(e.data() + file_offset(e, 0x24), &v, 4);
         },
         0x24, "reset vector target", "expected start"},
        {".text moved by 0x1000",
         [](auto &e) {
             // Only the address in the section header changes; the code and its segment stay where
             // they are. 0x9041006C + 0x1000 gives the 0x9041106C that the finding must name.
             const size_t sh = section_header(e, ".text");
             put32(e, sh + offsetof(Elf32_Shdr, sh_addr),
                   get32(e, sh + offsetof(Elf32_Shdr, sh_addr)) + 0x1000);
         },
         0x1006C, "code behind the userland header", "found .text at 0x9041106C", 2},
        {".text removed",
         [](auto &e) {
             const Elf32_Ehdr h = ehdr(e);
             Elf32_Shdr strtab;
             std::memcpy(&strtab, e.data() + h.e_shoff + h.e_shstrndx * sizeof(Elf32_Shdr),
                         sizeof strtab);
             // sh_name is the offset of the name in the string table, and the + 1 below skips its
             // dot. The letter is changed only after the lookup, which would no longer find .text
             // afterwards.
             const size_t name =
                 get32(e, section_header(e, ".text") + offsetof(Elf32_Shdr, sh_name));
             e[strtab.sh_offset + name + 1] = 'T'; // ".Text": no section holds the code
         },
         0x1006C, "code behind the userland header", "found no .text section"},
    };
    for (const Case &c : cases) {
        auto e = good_elf();
        c.damage(e);
        const Report r = check(read_image(e, "broken.elf"), "broken.elf");
        ASSERT_EQ(r.findings.size(), c.findings) << c.name << ":\n" << text_report(r);
        // The last finding is the one described by the case. With two findings, the one about
        // start comes before it.
        const Finding &f = r.findings.back();
        EXPECT_EQ(f.offset, c.offset) << c.name;
        EXPECT_NE(f.rule.find(c.rule), std::string::npos) << c.name << ": " << f.rule;
        // Both halves are joined so that one substring can match either of them, such as "expected
        // start" or "found .text at 0x9041106C".
        const std::string line = "found " + f.found + ", expected " + f.expected;
        EXPECT_NE(line.find(c.found), std::string::npos) << c.name << ": " << line;
    }
}

// .text moved in a real link: zero fill behind the userland header, the
// code and the reset vector 0x1000 further on.
TEST(ImgcheckBroken, CodeMovedBehindFill) {
    auto b = good_bin();
    // Everything from the first code byte on moves up by 0x1000. The reset vector at 0x24 lies
    // before the insertion and stays in place, so its value is raised by the same amount to keep
    // pointing at start.
    b.insert(b.begin() + 0x1006C, 0x1000, 0);
    put32(b, 0x24, get32(b, 0x24) + 0x1000);
    const Report r = check(b, "moved.bin");
    // The move may break further rules, so the number of findings is left open. The first one must
    // name the cause.
    ASSERT_FALSE(r.findings.empty());
    EXPECT_EQ(r.findings[0].offset, 0x1006CU) << text_report(r);
    EXPECT_EQ(r.findings[0].rule, "code behind the userland header") << text_report(r);
}

TEST(ImgcheckBroken, TruncatedImagesReportWhatIsMissing) {
    struct Case {
        size_t size;
        const char *rule;
    };
    // The first two cuts fall exactly where the missing part would begin: 0x10050 is the third
    // userland record and 0x1006C the code. 0x2800 falls in the middle of the second half of the
    // exam-mode area, so a part that is only partly there must be reported too.
    for (const Case &c : {Case{0x10050, "userland header m_upsilonMagicHeader"},
                          Case{0x1006C, "code behind the userland header"},
                          Case{0x2800, "exam-mode area, second half"}}) {
        std::vector<uint8_t> b(good_bin().begin(),
                               good_bin().begin() + static_cast<std::ptrdiff_t>(c.size));
        const Report r = check(b, "cut.bin");
        EXPECT_FALSE(r.ok()) << c.size;
        bool found = false;
        for (const auto &f : r.findings) {
            // A cut may break several rules at once, so the wanted one may stand anywhere in the
            // list.
            found = found || f.rule.find(c.rule) != std::string::npos;
        }
        EXPECT_TRUE(found) << "size 0x" << std::hex << c.size << ":\n" << text_report(r);
    }
}

// A 40-byte file reported the code as "0x9041006C-0x90400028".
TEST(ImgcheckBroken, RangesInMessagesRunUpwards) {
    // 40 is 0x28, so the file stops right behind the reset vector and its end address is
    // 0x90400028.
    const std::vector<uint8_t> b(good_bin().begin(), good_bin().begin() + 40);
    const std::string t = text_report(check(b, "40.bin"));
    const std::regex range("0x([0-9A-F]+)-0x([0-9A-F]+)");
    for (auto it = std::sregex_iterator(t.begin(), t.end(), range); it != std::sregex_iterator();
         ++it) {
        // The two groups are the ends of a range without their 0x prefix, hence base 16. Equal
        // ends are accepted.
        EXPECT_LE(std::stoul((*it)[1], nullptr, 16), std::stoul((*it)[2], nullptr, 16))
            << it->str() << " in:\n"
            << t;
    }
    // Pins the wording used in place of a range when the image stops before the part in question.
    EXPECT_NE(t.find("the image ends at 0x90400028, before it"), std::string::npos) << t;
}

TEST(ImgcheckInput, FilesThatHoldNoImage) {
    // The variable may share its name with the namespace: in front of :: only namespaces, types
    // and templates are looked up.
    auto elf = elf::read_file(dir() + "/firmware.elf");
    auto x86 = elf;
    const uint16_t em_x86_64 = 62;
    // Bytes 18 and 19 are e_machine, behind the 16 identification bytes and the two of e_type. The
    // rest stays a valid ARM file, so only the machine can be the reason for rejection.
    std::memcpy(x86.data() + 18, &em_x86_64, 2);
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        const char *message;
    };
    // The truncated ELF keeps its 52-byte file header, but the tables that header refers to are
    // cut off. The last case is one byte larger than 4 MiB.
    const Case cases[] = {
        {"empty file", {}, "empty file"},
        {"ELF for another machine", x86, "another machine"},
        {"text file", std::vector<uint8_t>(300, 'a'), "not a boot image"},
        {"truncated ELF", std::vector<uint8_t>(elf.begin(), elf.begin() + 64), "ELF"},
        {"raw file larger than the flash", std::vector<uint8_t>((4U << 20) + 1, 0xFF),
         "more than the"},
    };
    for (const Case &c : cases) {
        // Only InputError counts as a proper rejection. Any other exception leaves the test body
        // and fails it, and a normal return reaches the failure below.
        try {
            (void)check(read_image(c.bytes, "input"), "input");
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
    // 0xC3 opens a two-byte UTF-8 sequence, and 0x28, an opening parenthesis, cannot continue it.
    // They replace the "es" of "Kestrop", so the text report must show K, the escaped byte and
    // then "(trop".
    b[0x1003D] = 0xC3; // inside the user name
    b[0x1003E] = 0x28;
    const Report r = check(b, "utf8.bin");
    ASSERT_EQ(r.findings.size(), 1U);
    EXPECT_NE(text_report(r).find("\"K\\xC3(trop\""), std::string::npos) << text_report(r);
    EXPECT_NO_THROW((void)json_report(r).dump());
}

TEST(ImgcheckInput, RandomDamageNeverCrashes) {
    // A fixed seed, and a generator whose output the standard defines, give the same damage on
    // every run and platform, so a failing round can be repeated.
    std::mt19937 rng(7);
    const auto elf = elf::read_file(dir() + "/firmware.elf");
    for (int round = 0; round < 200; ++round) {
        // Even rounds damage the raw image and odd ones the ELF file, so both ways into read_image
        // are tried.
        auto b = (round % 2 == 0) ? good_bin() : elf;
        for (int i = 0; i < 8; ++i) {
            b[rng() % b.size()] = static_cast<uint8_t>(rng());
        }
        // Cuts to a length between 1 and the full size. The empty file has a case of its own
        // above.
        b.resize(rng() % b.size() + 1);
        // Findings, a clean report and an InputError are all acceptable here. Any other exception
        // fails the test.
        try {
            (void)text_report(check(read_image(b, "random"), "random"));
        } catch (const InputError &) {
        }
    }
}

} // namespace
} // namespace tarvex::imgcheck
