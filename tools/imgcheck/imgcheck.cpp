/*
 * Turns a raw or ELF boot image into one flat byte vector and tests that vector against a fixed
 * layout. read_image yields the bytes plus whatever the section headers and symbols tell, and
 * check walks the layout from offset 0 upwards, adding decoded records and broken rules to a
 * Report. Broken rules are collected and do not end the walk; InputError is kept for input that
 * cannot be judged. A sound reset vector gives the entry offset from which data_copy can work out
 * where the image should end. text_report and json_report only format the finished Report.
 */
#include "imgcheck.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <elf.h>
#include <fmt/format.h>

#include "elf_file.h"

namespace tarvex::imgcheck {

namespace {

// The layout: image offsets and sizes the boot loader relies on.
constexpr uint32_t prefix_size = 8;
// The kernel header fills 8 + 24 = 32 bytes, so it ends exactly at 0x20, where the vector table
// starts. The 113 vectors take 452 bytes and end at 0x1E4.
constexpr uint32_t kernel_offset = 8;
constexpr uint32_t kernel_size = 24;
constexpr uint32_t vectors_offset = 0x20;
constexpr uint32_t vector_count = 113;
constexpr uint32_t exam_offset = 0x1000;
constexpr uint32_t exam_half = 0x1000;
constexpr uint32_t userland_offset = 0x10000;
constexpr uint32_t userland_size = 108;
// 0x10000 + 108 gives 0x1006C, so the first instruction has to be at address 0x9041006C.
constexpr uint32_t code_offset = userland_offset + userland_size;

// The magics are written as word_at reads them, low byte first: 0xDEC00DF0 stands in the file as
// F0 0D C0 DE.
constexpr uint32_t kernel_magic = 0xDEC00DF0;
constexpr uint32_t userland_magic = 0xDEC0EDFE;
constexpr uint32_t omega_magic = 0xEFBEADDE;
constexpr uint32_t upsilon_magic = 0x55707369;

constexpr uint32_t ram_start = 0x20000000;
// One past the last RAM byte. It is a valid initial stack pointer, because the stack grows down
// from it, but data_copy does not take it for a RAM address.
constexpr uint32_t ram_end = 0x20040000;

// Largest image accepted from an ELF file: the flash behind the image base.
constexpr uint32_t max_image = 4U << 20;

std::string hex32(uint32_t v) {
    return fmt::format("0x{:08X}", v);
}

// The little-endian word at off, if the bytes hold all four of it.
std::optional<uint32_t> word_at(const std::vector<uint8_t> &b, uint32_t off) {
    // Comparing off with the size first keeps the subtraction from wrapping. Testing off + 4
    // against the size instead could overflow for an offset near 4 GiB, and data_copy can pass
    // such offsets from literal arithmetic.
    if (off > b.size() || b.size() - off < 4) {
        return std::nullopt;
    }
    uint32_t w = 0;
    // Copied rather than read through a cast pointer, since off need not be a multiple of 4.
    std::memcpy(&w, b.data() + off, 4);
    return w;
}

// Applies single rules to the image. The methods that test a rule add a finding and carry on, and
// those that decode a field return text for the record even when the rule is broken. Both the
// bytes and the report are held by reference, so they must outlive the checker.
class Checker {
public:
    Checker(const std::vector<uint8_t> &b, Report &r)
        : m_b(b)
        , m_r(r) {}

    std::optional<uint32_t> word(uint32_t off) const { return word_at(m_b, off); }

    void fail(uint32_t off, std::string rule, std::string found, std::string expected) {
        m_r.findings.push_back({off, std::move(rule), std::move(found), std::move(expected)});
    }

    // A range that must hold one byte value throughout: one finding for the
    // whole range, at its first wrong byte.
    void fill(uint32_t from, uint32_t to, uint8_t value, const std::string &rule) {
        // An image that ends early gets one finding for the missing part, and the bytes that are
        // there are still compared. With 0x800 bytes and the range 0x1E4-0x1000, the finding is at
        // 0x800 and the scan then covers 0x1E4-0x800.
        if (to > m_b.size()) {
            fail(static_cast<uint32_t>(std::min<size_t>(m_b.size(), from)), rule,
                 fmt::format("the image ends at 0x{:X}", m_b.size()),
                 fmt::format("0x{:02X} up to 0x{:X}", value, to));
            // Taking the larger of from and the size leaves an empty range when the image ends
            // before from, so the loop below never indexes past the bytes.
            to = static_cast<uint32_t>(std::max<size_t>(from, m_b.size()));
        }
        size_t wrong = 0;
        uint32_t first = 0;
        for (uint32_t off = from; off < to; ++off) {
            if (m_b[off] != value) {
                if (wrong++ == 0) {
                    first = off;
                }
            }
        }
        // wrong also guards first, which means nothing until a wrong byte has been seen.
        if (wrong != 0) {
            fail(first, rule,
                 fmt::format("0x{:02X} ({} wrong bytes in 0x{:X}-0x{:X})", m_b[first], wrong, from,
                             to),
                 fmt::format("0x{:02X}", value));
        }
    }

    // "4096 of 4096 bytes 0xFF": what a fill holds, for the report.
    std::string count(uint32_t from, uint32_t to, uint8_t value) const {
        // The total printed is the length of the whole range, while n counts only bytes that
        // exist: a 5-byte image of 0xFF gives "5 of 8 bytes 0xFF" for the prefix.
        size_t n = 0;
        for (uint32_t off = from; off < to && off < m_b.size(); ++off) {
            n += m_b[off] == value ? 1U : 0U;
        }
        return fmt::format("{} of {} bytes 0x{:02X}", n, to - from, value);
    }

    // A fixed marker word.
    std::string marker(uint32_t off, uint32_t expect, const std::string &rule) {
        const auto w = word(off);
        if (!w) {
            fail(off, rule, "missing (the image ends first)", hex32(expect));
            return "missing";
        }
        // A wrong marker is reported, yet its value is still returned, so the record shows what
        // the file really holds.
        if (*w != expect) {
            fail(off, rule, hex32(*w), hex32(expect));
        }
        return hex32(*w);
    }

    // A text field: ASCII, NUL-terminated within the field, NUL-padded.
    std::string text(uint32_t off, uint32_t width, const std::string &rule) {
        // The whole field must be present. After this test, p[0] to p[width - 1] can be read
        // without further checks.
        if (off > m_b.size() || m_b.size() - off < width) {
            fail(off, rule, "missing (the image ends first)",
                 fmt::format("text in {} bytes", width));
            return "missing";
        }
        const uint8_t *p = m_b.data() + off;
        // The search is limited to the field, so a missing NUL cannot make the text run on into
        // the next field.
        const auto *nul = static_cast<const uint8_t *>(std::memchr(p, 0, width));
        if (nul == nullptr) {
            fail(off, rule, fmt::format("no NUL in the {} bytes", width),
                 "text ending with NUL inside the field");
            return "<unterminated>";
        }
        const auto len = static_cast<uint32_t>(nul - p);
        // Shown escaped: a report (and its JSON) must stay valid text
        // whatever bytes the file holds.
        std::string s;
        bool reported = false;
        for (uint32_t i = 0; i < len; ++i) {
            const bool printable = p[i] >= 0x20 && p[i] <= 0x7E;
            // Only the first unprintable byte of a field becomes a finding, so a field full of
            // garbage does not flood the report. Each one still appears escaped in the text.
            if (!printable && !reported) {
                fail(off + i, rule, fmt::format("byte 0x{:02X}", p[i]), "printable ASCII");
                reported = true;
            }
            // Quotes and backslashes are escaped too, though they break no rule. Otherwise a
            // literal \x41 in the file would look the same as an escaped byte.
            if (printable && p[i] != '"' && p[i] != '\\') {
                s += static_cast<char>(p[i]);
            } else {
                s += fmt::format("\\x{:02X}", p[i]);
            }
        }
        // Starts at the terminating NUL, which passes, and stops at the first non-zero byte after
        // it. An empty text is accepted if the whole field is zero.
        for (uint32_t i = len; i < width; ++i) {
            if (p[i] != 0) {
                fail(off + i, rule + " padding", fmt::format("0x{:02X}", p[i]),
                     "0x00 after the text");
                break;
            }
        }
        return fmt::format("\"{}\"", s);
    }

private:
    const std::vector<uint8_t> &m_b;
    Report &m_r;
};

// False also when the image ends before the word, because an empty optional never equals a value.
bool has_marker(const std::vector<uint8_t> &b, uint32_t off, uint32_t value) {
    return word_at(b, off) == value;
}

std::optional<uint16_t> half_at(const std::vector<uint8_t> &b, uint32_t off) {
    if (off > b.size() || b.size() - off < 2) {
        return std::nullopt;
    }
    // The shift binds tighter than the OR, so bytes 03 48 give 0x4803, the low byte first as Thumb
    // code is stored.
    return static_cast<uint16_t>(b[off] | b[off + 1] << 8);
}

// The .data copy of the start-up code: the flash address it copies from and
// the number of bytes, read from the constants the reset handler loads
// before it calls anything that could be main (PC-relative literals, as GCC
// writes them, or MOVW/MOVT pairs, as clang does). The first flash address
// is the source; the first two RAM addresses are the ends of .data.
struct DataCopy {
    uint32_t source = 0;
    uint32_t size = 0;
};

// Walks the code in a straight line from entry, an image offset, without following branches. It
// stops at 64 instructions, at the end of the image, at the lowest literal seen, or as soon as one
// flash and two RAM addresses are known. Gives nothing if any of the three was not found.
std::optional<DataCopy> data_copy(const std::vector<uint8_t> &b, uint32_t entry) {
    constexpr int max_instructions = 64;
    std::optional<uint32_t> flash;
    std::vector<uint32_t> ram;
    uint32_t pool = UINT32_MAX; // the lowest literal seen: the code ends there
    // The low half last loaded into each register by MOVW, kept until a MOVT to the same register
    // completes the address.
    uint32_t low[16] = {};
    // Sorts a loaded constant by address range. value_or keeps the first flash address, the size
    // test keeps the first two RAM addresses, and values outside both ranges are dropped.
    auto constant = [&](uint32_t v) {
        if (v >= image_base && v - image_base < max_image) {
            flash = flash.value_or(v);
        } else if (v >= ram_start && v < ram_end && ram.size() < 2) {
            ram.push_back(v);
        }
    };
    uint32_t pc = entry;
    for (int n = 0; n < max_instructions && pc < pool && !(flash && ram.size() == 2); ++n) {
        const auto hw1 = half_at(b, pc);
        if (!hw1) {
            break;
        }
        if ((*hw1 & 0xF800) == 0x4800) { // LDR Rt, [PC, #imm8*4]
            // In Thumb code PC reads as the instruction's address plus 4, rounded down to a word.
            // Image offsets can stand in for addresses because image_base is a multiple of 4. For
            // 0x4803 at 0x1006C the literal is at 0x10070 + 3 * 4 = 0x1007C.
            const uint32_t lit = ((pc + 4) & ~3U) + (*hw1 & 0xFFU) * 4;
            // Literals are data, so the walk must not decode them as instructions. Lowering pool
            // to the nearest one makes the loop condition stop in front of it.
            pool = std::min(pool, lit);
            if (const auto w = word_at(b, lit)) {
                constant(*w);
            }
            pc += 2;
            continue;
        }
        // A first half-word below 0xE800 is a complete 16-bit instruction; from there up it opens
        // a 32-bit one. Stepping by the wrong length would put all later decoding out of step.
        if ((*hw1 & 0xF800) < 0xE800) {
            pc += 2;
            continue;
        }
        const auto hw2 = half_at(b, pc + 2);
        if (!hw2) {
            break;
        }
        // The 16-bit immediate is scattered over both half-words: four bits, one bit, three bits
        // and eight bits, from the top down. The pair 0xF241 0x2034 gives 0x1000, 0, 0x200 and
        // 0x34, together 0x1234.
        const uint32_t imm16 = (*hw1 & 0xFU) << 12 | ((*hw1 >> 10) & 1U) << 11 |
                               ((*hw2 >> 12) & 7U) << 8 | (*hw2 & 0xFFU);
        const uint32_t rd = (*hw2 >> 8) & 0xFU;
        // The mask leaves out bit 10 and the low four bits, which belong to the immediate and vary
        // from one instruction to the next.
        if ((*hw1 & 0xFBF0) == 0xF240) { // MOVW
            low[rd] = imm16;
        } else if ((*hw1 & 0xFBF0) == 0xF2C0) { // MOVT
            // The address is complete only here: a low half of 0x0400 followed by MOVT 0x2000
            // gives 0x20000400.
            constant(imm16 << 16 | low[rd]);
        } else if ((*hw1 & 0xFF7F) == 0xF85F) { // LDR.W Rt, [PC, #+-imm12]
            const uint32_t base = (pc + 4) & ~3U;
            const uint32_t imm = *hw2 & 0xFFFU;
            // Bit 7 of the first half-word selects adding or subtracting the offset. A subtraction
            // that wraps gives a huge offset, which word_at turns down.
            const uint32_t lit = (*hw1 & 0x80U) != 0 ? base + imm : base - imm;
            pool = std::min(pool, lit);
            if (const auto w = word_at(b, lit)) {
                constant(*w);
            }
        }
        pc += 4;
    }
    if (!flash || ram.size() < 2) {
        return std::nullopt;
    }
    // The two ends may be loaded in either order, so the size is their distance: 0x20000400 and
    // 0x20000000 both ways give 0x400.
    return DataCopy{*flash, ram[0] > ram[1] ? ram[0] - ram[1] : ram[1] - ram[0]};
}

} // namespace

// Anything without the ELF magic is taken as a raw image, and it is left to check to decide
// whether it is one. An ELF file is first measured, with every segment that has file bytes checked
// against the flash range, and only then copied.
Image read_image(const std::vector<uint8_t> &file, const std::string &name) {
    Image img;
    if (file.empty()) {
        throw InputError(name + ": empty file");
    }
    // The length test comes first because memcmp reads four bytes.
    if (file.size() < 4 || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
        if (file.size() > max_image) {
            throw InputError(
                fmt::format("{}: {} bytes, more than the {} bytes of flash an image can fill", name,
                            file.size(), max_image));
        }
        img.bytes = file;
        return img;
    }
    elf::File f;
    try {
        f = elf::File::parse(file, name);
    } catch (const elf::Error &e) {
        // Parser errors are passed on as InputError, so callers of read_image need only one type
        // for an unusable ELF file.
        throw InputError(e.what());
    }
    if (f.machine() != EM_ARM) {
        throw InputError(fmt::format("{}: ELF file for another machine (e_machine {}), not Arm",
                                     name, f.machine()));
    }
    uint32_t end = 0;
    for (const auto &s : f.segments()) {
        // Segments without file bytes, such as one holding only .bss, put nothing into flash and
        // may have any address.
        if (s.filesz == 0) {
            continue;
        }
        // The tests run in this order so that no subtraction wraps: the address is at or above the
        // base, its offset is at most 4 MiB, and only then is the size compared with the room
        // left.
        if (s.paddr < image_base || s.paddr - image_base > max_image ||
            s.filesz > max_image - (s.paddr - image_base)) {
            throw InputError(
                fmt::format("{}: segment loaded at {} lies outside the flash image at {}", name,
                            hex32(s.paddr), hex32(image_base)));
        }
        end = std::max(end, s.paddr - image_base + s.filesz);
    }
    // Every segment counted above has at least one byte, so zero means that there was none.
    if (end == 0) {
        throw InputError(name + ": ELF file with nothing to load");
    }
    img.elf = true;
    // Gaps between segments become zeros. The buffer reaches to the highest segment end, so the
    // copies below fit as long as a segment's bytes number no more than its filesz.
    img.bytes.assign(end, 0);
    for (const auto &s : f.segments()) {
        if (s.filesz != 0) {
            std::copy(s.bytes.begin(), s.bytes.end(), img.bytes.begin() + (s.paddr - image_base));
        }
    }
    if (const auto *text = f.section(".text")) {
        img.text_addr = text->addr;
        img.text_size = text->size;
    }
    // With no symbols at all, start and load_end stay unset, and check falls back on address
    // ranges and on the reset handler's own code.
    if (!f.symbols().empty()) {
        // A symbol table without `start` is an entry the boot loader cannot
        // be shown to reach: 0 never matches a Thumb reset vector.
        const auto *s = f.symbol("start");
        img.start = s != nullptr ? s->value | 1U : 0;
        const auto *data_flash = f.symbol("_data_section_start_flash");
        const auto *data = f.section(".data");
        if (data_flash != nullptr && data_flash->value >= image_base) {
            // Both terms give an offset from image_base: a load address of 0x90420000 and 0x400
            // bytes of .data end the image at 0x20400. No .data section counts as zero bytes.
            img.load_end = data_flash->value - image_base + (data != nullptr ? data->size : 0);
        }
    }
    return img;
}

// Runs the rules section by section, so one damaged part does not hide faults in the next. Only an
// image that is empty or lacks both header magics is refused outright.
Report check(const Image &img, const std::string &name) {
    const std::vector<uint8_t> &b = img.bytes;
    if (b.empty()) {
        throw InputError(name + ": empty file");
    }
    // Either magic is enough to go on, so an image with one damaged header gets a report naming
    // the damage rather than a refusal.
    if (!has_marker(b, kernel_offset, kernel_magic) &&
        !has_marker(b, userland_offset, userland_magic)) {
        throw InputError(
            fmt::format("{}: not a boot image: no kernel header at offset 0x{:X} and no "
                        "userland header at offset 0x{:X}",
                        name, kernel_offset, userland_offset));
    }
    Report r;
    r.source = name;
    r.size = b.size();
    Checker c(b, r);
    std::optional<uint32_t> entry; // image offset of a sound reset handler

    // Prefix.
    c.fill(0, prefix_size, 0xFF, "signed-payload prefix");
    r.records.push_back(
        {"Signed-payload prefix", 0, prefix_size, {{"Bytes", c.count(0, prefix_size, 0xFF)}}});

    // Kernel header.
    {
        Record k{"Kernel header", kernel_offset, kernel_size, {}};
        const std::string head = c.marker(kernel_offset, kernel_magic, "kernel header m_header");
        const std::string foot =
            c.marker(kernel_offset + 20, kernel_magic, "kernel header m_footer");
        k.fields.push_back({"Magic (header, footer)", head + ", " + foot});
        k.fields.push_back({"Version", c.text(kernel_offset + 4, 8, "kernel header m_version")});
        k.fields.push_back(
            {"Patch level", c.text(kernel_offset + 12, 8, "kernel header m_patchLevel")});
        r.records.push_back(k);
    }

    // Vector table.
    {
        Record v{"Vector table", vectors_offset, vector_count * 4, {}};
        const auto sp = c.word(vectors_offset);
        const auto reset = c.word(vectors_offset + 4);
        // Gives a single finding for the missing pair. The fill check further down still reports
        // where the image ends.
        if (!sp || !reset) {
            c.fail(vectors_offset, "vector table", "missing (the image ends first)", "113 entries");
        } else {
            if (*sp < ram_start || *sp > ram_end || *sp % 8 != 0) {
                c.fail(vectors_offset, "initial stack pointer", hex32(*sp),
                       "an 8-byte aligned address in RAM 0x20000000-0x20040000");
            }
            const uint32_t code_start = image_base + code_offset;
            const auto image_end = static_cast<uint32_t>(image_base + b.size());
            // Bit 0 marks Thumb state and is not part of the address, so the range tests and the
            // entry offset use the value without it.
            const uint32_t target = *reset & ~1U;
            if ((*reset & 1U) == 0) {
                c.fail(vectors_offset + 4, "reset vector Thumb bit", hex32(*reset), "bit 0 set");
            }
            bool aimed = false;
            // A reset vector that differs from start ends the matter with one finding. A matching
            // one still goes through the range tests below, as the symbol itself could lie outside
            // the code.
            if (img.start && *reset != *img.start) {
                c.fail(vectors_offset + 4, "reset vector target", hex32(*reset),
                       *img.start != 0 ? fmt::format("start, {}", hex32(*img.start))
                                       : std::string("start (the symbols have none)"));
            } else if (img.text_addr) {
                // Subtracting the section start before comparing with its size avoids the overflow
                // that address plus size could cause. The target must also lie before the end of
                // the bytes present.
                aimed = target >= *img.text_addr && target - *img.text_addr < img.text_size &&
                        target < image_end;
                if (!aimed) {
                    c.fail(vectors_offset + 4, "reset vector target", hex32(*reset),
                           fmt::format("inside .text, {}-{}", hex32(*img.text_addr),
                                       hex32(*img.text_addr + img.text_size)));
                }
            } else {
                aimed = target >= code_start && target < image_end;
                if (!aimed) {
                    c.fail(vectors_offset + 4, "reset vector target", hex32(*reset),
                           image_end <= code_start
                               ? fmt::format(
                                     "inside the code from {} (the image ends at {}, before it)",
                                     hex32(code_start), hex32(image_end))
                               : fmt::format("inside the code, {}-{}", hex32(code_start),
                                             hex32(image_end)));
                }
            }
            // An address in range may still point at zero fill. value_or treats a half-word cut
            // off by the end of the image the same way.
            if (aimed && half_at(b, target - image_base).value_or(0) == 0) {
                c.fail(vectors_offset + 4, "reset vector target",
                       fmt::format("{}, which holds 0x0000", hex32(*reset)),
                       "an instruction of the code, not fill");
            } else if (aimed) {
                // Set only for a target that passed every test but the Thumb bit, so data_copy
                // never starts from a handler already reported as misplaced.
                entry = target - image_base;
            }
            v.fields.push_back({"Initial stack pointer", hex32(*sp)});
            v.fields.push_back(
                {"Reset handler", fmt::format("{} ({})", hex32(*reset),
                                              (*reset & 1U) != 0 ? "Thumb" : "no Thumb bit")});
        }
        // Entries 0 and 1 are the stack pointer and the reset handler. The other 111 run from 0x28
        // to 0x1E4 and must be zero.
        c.fill(vectors_offset + 8, vectors_offset + vector_count * 4, 0x00, "unused vectors 2-112");
        v.fields.push_back(
            {"Entries 2-112", c.count(vectors_offset + 8, vectors_offset + vector_count * 4, 0)});
        r.records.push_back(v);
    }

    // Gaps and the exam-mode area.
    c.fill(vectors_offset + vector_count * 4, exam_offset, 0x00, "gap behind the vector table");
    c.fill(exam_offset, exam_offset + exam_half, 0xFF, "exam-mode area, first half");
    c.fill(exam_offset + exam_half, exam_offset + 2 * exam_half, 0x00,
           "exam-mode area, second half");
    r.records.push_back(
        {"Exam-mode area",
         exam_offset,
         2 * exam_half,
         {{"First half (ones)", c.count(exam_offset, exam_offset + exam_half, 0xFF)},
          {"Second half", c.count(exam_offset + exam_half, exam_offset + 2 * exam_half, 0x00)}}});
    c.fill(exam_offset + 2 * exam_half, userland_offset, 0x00, "gap before the userland header");

    // Userland header.
    {
        const uint32_t u = userland_offset;
        Record h{"Userland header", u, userland_size, {}};
        h.fields.push_back({"Magic (header, footer)",
                            c.marker(u, userland_magic, "userland header m_header") + ", " +
                                c.marker(u + 36, userland_magic, "userland header m_footer")});
        h.fields.push_back({"Expected Epsilon version",
                            c.text(u + 4, 8, "userland header m_expectedEpsilonVersion")});
        const auto storage = c.word(u + 12);
        const auto storage_size = c.word(u + 16);
        // The storage and external-apps words are decoded for the reader but held to no rule. If
        // the image ends before them the field is left out, and the footer marker reports the end.
        if (storage && storage_size) {
            h.fields.push_back(
                {"RAM storage", fmt::format("{}, {} bytes", hex32(*storage), *storage_size)});
        }
        for (const auto &[label, off] :
             {std::pair<const char *, uint32_t>{"External apps flash", 20},
              {"External apps RAM", 28}}) {
            const auto from = c.word(u + off);
            const auto to = c.word(u + off + 4);
            if (from && to) {
                h.fields.push_back({label, fmt::format("{} - {}", hex32(*from), hex32(*to))});
            }
        }
        h.fields.push_back(
            {"Omega magic (header, footer)",
             c.marker(u + 40, omega_magic, "userland header m_omegaMagicHeader") + ", " +
                 c.marker(u + 76, omega_magic, "userland header m_omegaMagicFooter")});
        h.fields.push_back({"Omega version", c.text(u + 44, 16, "userland header m_omegaVersion")});
        h.fields.push_back({"User name", c.text(u + 60, 16, "userland header m_username")});
        h.fields.push_back(
            {"Upsilon magic (header, footer)",
             c.marker(u + 80, upsilon_magic, "userland header m_upsilonMagicHeader") + ", " +
                 c.marker(u + 104, upsilon_magic, "userland header m_upsilonMagicFooter")});
        h.fields.push_back(
            {"Upsilon version", c.text(u + 84, 16, "userland header m_UpsilonVersion")});
        if (const auto os = c.word(u + 100)) {
            h.fields.push_back({"OS type", hex32(*os)});
        }
        r.records.push_back(h);
    }

    // The code, right behind the userland header: the ELF says where .text
    // lies; in a .bin, fill there means the code was moved or is missing.
    if (b.size() <= code_offset) {
        c.fail(static_cast<uint32_t>(std::min<size_t>(b.size(), code_offset)),
               "code behind the userland header", fmt::format("the image ends at 0x{:X}", b.size()),
               fmt::format("code from 0x{:X}", code_offset));
    } else {
        // An ELF file must name .text at the exact address. The zero test is reached when that
        // address is right, or for a raw image, where it is the only evidence.
        if (img.elf && !img.text_addr) {
            c.fail(code_offset, "code behind the userland header", "no .text section",
                   fmt::format(".text at {}", hex32(image_base + code_offset)));
        } else if (img.text_addr && *img.text_addr != image_base + code_offset) {
            c.fail(code_offset, "code behind the userland header",
                   fmt::format(".text at {}", hex32(*img.text_addr)),
                   fmt::format(".text at {}", hex32(image_base + code_offset)));
        } else if (half_at(b, code_offset) == 0) {
            c.fail(code_offset, "code behind the userland header", "0x0000 (fill)",
                   fmt::format("the first instruction at 0x{:X}", code_offset));
        }
        r.records.push_back({"Code and data",
                             code_offset,
                             static_cast<uint32_t>(b.size() - code_offset),
                             {{"From", fmt::format("offset 0x{:X} ({})", code_offset,
                                                   hex32(image_base + code_offset))},
                              {"Bytes", std::to_string(b.size() - code_offset)}}});
    }

    // The load image ends with .data's initial values, which the start-up
    // code copies to RAM: the file must hold them all, and nothing behind
    // them (the boot loader takes the whole file as the image).
    std::optional<uint32_t> load_end = img.load_end;
    // The symbols take precedence; the reset handler's code is read only without them. With no
    // entry either, the length goes unchecked, but a finding on the vector table has then been
    // made already.
    if (!load_end && entry) {
        if (const auto copy = data_copy(b, *entry)) {
            load_end = copy->source - image_base + copy->size;
        } else {
            c.fail(*entry, "load image",
                   "no .data copy in the reset handler (not the start-up code?)",
                   "the start-up code, copying .data from flash");
        }
    }
    // Equality is the only length that passes. If the load image ends at 0x20400, a file of
    // 0x20000 bytes is truncated and one of 0x20500 has 0x100 bytes too many.
    if (load_end && *load_end > b.size()) {
        c.fail(static_cast<uint32_t>(b.size()), "load image (truncated)",
               fmt::format("the file ends at 0x{:X}", b.size()),
               fmt::format("the load image up to 0x{:X}", *load_end));
    } else if (load_end && *load_end < b.size()) {
        c.fail(*load_end, "load image (trailing bytes)",
               fmt::format("{} bytes behind its end at 0x{:X}", b.size() - *load_end, *load_end),
               "the file ending with the .data load image");
    }
    // Rules are not tested strictly by offset: the kernel footer at 28 comes before the version at
    // 12. Findings with the same offset may end up in either order.
    std::sort(r.findings.begin(), r.findings.end(),
              [](const Finding &a, const Finding &f) { return a.offset < f.offset; });
    return r;
}

std::string text_report(const Report &r) {
    std::string out =
        fmt::format("Image: {} ({} bytes at {})\n", r.source, r.size, hex32(image_base));
    for (const auto &rec : r.records) {
        out += fmt::format("\n{} (offset 0x{:X}, {} bytes):\n", rec.name, rec.offset, rec.size);
        for (const auto &[k, v] : rec.fields) {
            out += fmt::format("  {:<32} {}\n", k + ":", v);
        }
    }
    if (r.ok()) {
        out += "\nAll rules hold.\n";
    } else {
        out += fmt::format("\n{} rule{} broken:\n", r.findings.size(),
                           r.findings.size() == 1 ? "" : "s");
        for (const auto &f : r.findings) {
            out += fmt::format("  offset 0x{:05X}: {}: found {}, expected {}\n", f.offset, f.rule,
                               f.found, f.expected);
        }
    }
    return out;
}

// Each record's fields become an object keyed by label, so labels must differ within a record or
// the later value replaces the earlier. The object sorts its keys, and the order of the fields in
// the image is not kept.
nlohmann::json json_report(const Report &r) {
    nlohmann::json j;
    j["file"] = r.source;
    j["size"] = r.size;
    j["ok"] = r.ok();
    // Created as an array so that a report without entries shows [] instead of null; findings
    // below needs the same.
    j["records"] = nlohmann::json::array();
    for (const auto &rec : r.records) {
        nlohmann::json fields = nlohmann::json::object();
        for (const auto &[k, v] : rec.fields) {
            fields[k] = v;
        }
        j["records"].push_back(
            {{"name", rec.name}, {"offset", rec.offset}, {"size", rec.size}, {"fields", fields}});
    }
    j["findings"] = nlohmann::json::array();
    for (const auto &f : r.findings) {
        j["findings"].push_back(
            {{"offset", f.offset}, {"rule", f.rule}, {"found", f.found}, {"expected", f.expected}});
    }
    return j;
}

} // namespace tarvex::imgcheck
