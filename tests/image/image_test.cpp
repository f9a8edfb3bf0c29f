// Layout tests of a built image: firmware.elf, firmware.bin and
// firmware.hex, read as the boot loader and a flashing tool would see them.
// The build folder comes from the environment (FIRMWARE_DIR), so the same
// tests run on the image of every toolchain.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include <elf.h>

#include "elf_file.h"

namespace {

using tarvex::elf::File;

// Load addresses minus this value give offsets into firmware.bin: 0x90401000 is byte 0x1000 of the
// file.
constexpr uint32_t image_base = 0x90400000;

std::string firmware_dir() {
    const char *dir = std::getenv("FIRMWARE_DIR");
    return dir != nullptr ? dir : ".";
}

// Assembled byte by byte, so the result does not depend on the host's byte order. Each byte is
// widened to uint32_t before its shift, because a top byte of 0x80 or more shifted as an int would
// reach the sign bit. at() throws past the end, so a short image fails the test instead of reading
// foreign memory.
uint32_t le32(const std::vector<uint8_t> &b, size_t off) {
    return static_cast<uint32_t>(b.at(off)) | static_cast<uint32_t>(b.at(off + 1)) << 8 |
           static_cast<uint32_t>(b.at(off + 2)) << 16 | static_cast<uint32_t>(b.at(off + 3)) << 24;
}

// A range outside the buffer records a failure and returns an empty vector, so the caller's
// comparison fails as well. ADD_FAILURE is used because the ASSERT macros return without a value
// and only compile in void functions.
std::vector<uint8_t> slice(const std::vector<uint8_t> &b, size_t off, size_t len) {
    if (off + len > b.size()) {
        ADD_FAILURE() << "slice " << off << "+" << len << " outside " << b.size() << " bytes";
        return {};
    }
    return {b.begin() + static_cast<std::ptrdiff_t>(off),
            b.begin() + static_cast<std::ptrdiff_t>(off + len)};
}

// Byte strings as they must stand in the image.
std::vector<uint8_t> bytes(std::initializer_list<int> list) {
    // The list holds ints so that callers can pass computed values without narrowing casts. Only
    // the low eight bits of each are kept.
    std::vector<uint8_t> v;
    for (int x : list) {
        v.push_back(static_cast<uint8_t>(x));
    }
    return v;
}
// Lowest byte first, as the image stores its words: 0xDEC0EDFE becomes FE ED C0 DE.
std::vector<uint8_t> word(uint32_t w) {
    return bytes({int(w & 0xFF), int(w >> 8 & 0xFF), int(w >> 16 & 0xFF), int(w >> 24)});
}
// A fixed-width text field: the characters of s, then zeros up to the field size. text("0.0.0", 8)
// gives five characters and three zeros. The copy leaves out the terminator and has no bound of
// its own, so s must not be longer than the field.
std::vector<uint8_t> text(const char *s, size_t field) {
    std::vector<uint8_t> v(field, 0);
    std::memcpy(v.data(), s, std::strlen(s));
    return v;
}
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (const auto &p : parts) {
        v.insert(v.end(), p.begin(), p.end());
    }
    return v;
}

// Both files are loaded once, before the first test of the suite, and shared by all of its tests.
// The pointers are to const, so no test can change what the next one sees.
class Image : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        elf = new File(File::load(firmware_dir() + "/firmware.elf"));
        bin = new std::vector<uint8_t>(tarvex::elf::read_file(firmware_dir() + "/firmware.bin"));
    }
    static void TearDownTestSuite() {
        delete elf;
        delete bin;
    }
    // For a Thumb function the value keeps bit 0 set, so it is the address plus one. Clear the bit
    // before using it as an offset into the image.
    static uint32_t sym(const char *name) { return elf->address_of(name); }
    static const File *elf;
    static const std::vector<uint8_t> *bin;
};
const File *Image::elf = nullptr;
const std::vector<uint8_t> *Image::bin = nullptr;

TEST_F(Image, IsAnArmExecutableEnteredAtStart) {
    EXPECT_EQ(elf->machine(), EM_ARM);
    EXPECT_EQ(elf->type(), ET_EXEC);
    // Both sides carry the Thumb bit, so the entry point must match including bit 0.
    EXPECT_EQ(elf->entry(), sym("start"));
    EXPECT_EQ(sym("start") & 1U, 1U) << "start must be Thumb code";
}

TEST_F(Image, BinIsExactlyTheLoadImageUpToTheDataByte) {
    // From the image base to the last byte of the .data load image: never a
    // file that runs on to RAM addresses.
    const uint32_t data_flash = sym("_data_section_start_flash");
    // The length comes from the run addresses and is added to the load address, since .data is
    // stored in flash but its end is only marked in RAM. With the symbol values checked further
    // down, this is 0x200003C5 - 0x200003C4 = 1 byte.
    const uint32_t data_len = sym("_data_section_end_ram") - sym("_data_section_start_ram");
    // Fatal, because back() below needs a file that is not empty.
    ASSERT_EQ(bin->size(), data_flash + data_len - image_base);
    EXPECT_LT(bin->size(), 0x20000U);
    // gpio_b's initial value, the port index of port B, is the last byte.
    EXPECT_EQ(bin->back(), 0x01);
}

TEST_F(Image, EveryByteOfTheBinIsPartOfASection) {
    // No byte of the raw image is fill that objcopy invented between
    // sections: each belongs to some section's contents, at its load address.
    std::vector<bool> covered(bin->size(), false);
    for (const auto &sec : elf->sections()) {
        // These sections put nothing into the raw image: those that are not allocated, such as
        // symbol tables, those without file contents, such as .bss, and empty ones.
        if ((sec.flags & SHF_ALLOC) == 0 || sec.type == SHT_NOBITS || sec.size == 0) {
            continue;
        }
        const tarvex::elf::Segment *seg = nullptr;
        for (const auto &candidate : elf->segments()) {
            // The section is matched by run address, with the segment's end excluded. Its header
            // holds no load address, so the segment has to supply it.
            if (sec.addr >= candidate.vaddr && sec.addr < candidate.vaddr + candidate.memsz) {
                seg = &candidate;
            }
        }
        ASSERT_NE(seg, nullptr) << sec.name << " is in no load segment";
        // The section lies as far behind the segment's load address as behind its run address. The
        // vector table runs at 0x20000200 and loads at 0x90400020, so a byte at 0x20000210 loads
        // at 0x90400030, which is image offset 0x30.
        const uint32_t lma = seg->paddr + (sec.addr - seg->vaddr);
        // Must hold before the subtraction below: in unsigned arithmetic a lower address would
        // wrap to a huge offset.
        ASSERT_GE(lma, image_base) << sec.name << " loads outside the flash image";
        const size_t off = lma - image_base;
        // Keeps the unchecked indexing in the loop below inside both bin and covered.
        ASSERT_LE(off + sec.size, bin->size()) << sec.name;
        for (size_t i = 0; i < sec.size; ++i) {
            EXPECT_EQ((*bin)[off + i], sec.bytes[i]) << sec.name << " at image offset " << off + i;
            covered[off + i] = true;
        }
    }
    for (size_t i = 0; i < covered.size(); ++i) {
        // Fatal, so that a gap is reported once, at its first byte, and not once for each byte in
        // it.
        ASSERT_TRUE(covered[i]) << "image offset 0x" << std::hex << i << " is in no section";
    }
}

TEST_F(Image, PrefixIsEightBytesOfFF) {
    EXPECT_EQ(slice(*bin, 0, 8), std::vector<uint8_t>(8, 0xFF));
}

TEST_F(Image, KernelHeaderByteForByte) {
    const auto expected =
        cat({word(0xDEC00DF0), text("0.0.0", 8), text("plim", 8), word(0xDEC00DF0)});
    // 4 + 8 + 8 + 4 bytes. Checking the expectation itself catches a wrong field width before the
    // image gets the blame.
    ASSERT_EQ(expected.size(), 24U);
    EXPECT_EQ(slice(*bin, 8, 24), expected);
}

TEST_F(Image, VectorTableHoldsStackPointerResetAndZeros) {
    // The same address as _stack_start: eight bytes below 0x20040000.
    EXPECT_EQ(le32(*bin, 0x20), 0x2003FFF8U);
    EXPECT_EQ(le32(*bin, 0x24), sym("start") | 1U);
    // The table has 113 words, which is the 452 bytes of InitialisationVector. Entries 0 and 1 are
    // checked above; the last one, 112, lies at 0x20 + 4 * 112 = 0x1E0, so the table ends at
    // 0x1E4.
    for (size_t entry = 2; entry < 113; ++entry) {
        EXPECT_EQ(le32(*bin, 0x20 + 4 * entry), 0U) << "vector " << entry;
    }
    // The symbol gives the address in RAM, while the words above were read at the table's load
    // offset 0x20.
    EXPECT_EQ(sym("InitialisationVector"), 0x20000200U) << "run address";
}

TEST_F(Image, FillsOfTheExamModeBufferAndTheGapBeforeTheUserlandHeader) {
    struct Range {
        size_t from, to;
        uint8_t value;
    };
    // Each range excludes its end and begins where the one before it stopped, so no byte between
    // the vector table and the userland header goes unchecked. The first start is 0x20 + 452 =
    // 0x1E4.
    const Range ranges[] = {
        {0x001E4, 0x01000, 0x00}, // behind the vector table up to the exam-mode area
        {0x01000, 0x02000, 0xFF}, // ones
        {0x02000, 0x03000, 0x00}, // second half of the area: zero, not 0xFF
        {0x03000, 0x10000, 0x00}, // up to the userland header
    };
    for (const auto &r : ranges) {
        // Mismatches are counted so that a wrong fill gives one failure for the range, not
        // thousands.
        size_t wrong = 0;
        for (size_t i = r.from; i < r.to; ++i) {
            wrong += (*bin)[i] != r.value ? 1U : 0U;
        }
        EXPECT_EQ(wrong, 0U) << std::hex << "0x" << r.from << "..0x" << r.to << " must be 0x"
                             << int(r.value);
    }
    EXPECT_EQ(sym("ones"), 0x90401000U);
}

TEST_F(Image, UserlandHeaderByteForByte) {
    // Three records stand back to back, each framed by its own marker word at both ends: 40 bytes
    // at 0x10000, 40 at 0x10028 and 28 at 0x10050. That makes 108 bytes, so the code begins at
    // 0x1006C. A changed field width moves everything behind it.
    const auto expected = cat({
        word(0xDEC0EDFE),
        text("0.0.1", 8),
        word(0x20000AE8),
        word(60000),
        word(0xFFFFFFFF),
        word(0xFFFFFFFF),
        word(0xFFFFFFFF),
        word(0xFFFFFFFF),
        word(0xDEC0EDFE),
        word(0xEFBEADDE),
        text("0.0.2", 16),
        text("Kestrop", 16),
        word(0xEFBEADDE),
        word(0x55707369),
        text("0.0.3", 16),
        word(0x79827178),
        word(0x55707369),
    });
    ASSERT_EQ(expected.size(), 108U);
    EXPECT_EQ(slice(*bin, 0x10000, 108), expected);
    // Marker words as they read in a hex dump.
    EXPECT_EQ(slice(*bin, 0x10000, 4), bytes({0xFE, 0xED, 0xC0, 0xDE}));
    // These literals do not pass through word(), so a byte-order mistake in that helper could not
    // hide here. 0xEFBEADDE stored lowest byte first reads DE AD BE EF.
    EXPECT_EQ(slice(*bin, 0x10028, 4), bytes({0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(slice(*bin, 0x10050, 4), bytes({0x69, 0x73, 0x70, 0x55}));
    EXPECT_EQ(slice(*bin, 0x10064, 4), bytes({0x78, 0x71, 0x82, 0x79}));
}

TEST_F(Image, CodeStartsDirectlyBehindTheUserlandHeader) {
    const auto *textsec = elf->section(".text");
    ASSERT_NE(textsec, nullptr);
    // The image base plus 0x10000 plus the 108 bytes of the header.
    EXPECT_EQ(textsec->addr, 0x9041006CU);
    EXPECT_GT(textsec->size, 0U);
}

TEST_F(Image, ConstantsAndDataAtTheEnd) {
    const auto *rodata = elf->section(".rodata");
    ASSERT_NE(rodata, nullptr);
    const auto *textsec = elf->section(".text");
    EXPECT_EQ(rodata->addr, textsec->addr + textsec->size) << "no gap behind the code";
    // Only the library's constants and ExamModeBufferSize, word padded.
    EXPECT_EQ(rodata->size, 8U);
    const size_t roff = rodata->addr - image_base;
    // The constants are read in place from flash, so their symbol minus the image base is directly
    // their offset in the file.
    EXPECT_EQ((*bin)[sym("number_of_rows") - image_base], 9);
    EXPECT_EQ((*bin)[sym("number_of_columns") - image_base], 6);
    // The size is searched for by value, not through a symbol, so it may stand in either of the
    // two words of .rodata.
    bool found_size_word = false;
    for (size_t off = roff; off + 4 <= roff + rodata->size; off += 4) {
        found_size_word = found_size_word || le32(*bin, off) == 4096;
    }
    EXPECT_TRUE(found_size_word) << "ExamModeBufferSize (4096) as a word in .rodata";
    // With the next check this closes the chain: code, constants, .init_array and the .data load
    // image follow each other without a gap. As .init_array is empty, the load image of .data
    // begins right where .rodata ends.
    EXPECT_EQ(sym("_init_array_start"), rodata->addr + rodata->size);
    EXPECT_EQ(sym("_data_section_start_flash"), sym("_init_array_end"));
}

TEST_F(Image, LinkerSymbolsAndLayoutConstants) {
    // The values depend on each other, so a change to one usually moves others. The table in RAM
    // is 0x200003C4 - 0x20000200 = 452 bytes long, .data begins at its end, and .bss at the next
    // multiple of four behind the single byte of .data. The stack area begins where the heap ends,
    // and 0x20038000 + STACK_SIZE = 0x20040000, eight bytes above _stack_start.
    const std::map<std::string, uint32_t> fixed = {
        {"_isr_vector_table_start_flash", 0x90400020},
        {"_isr_vector_table_start_ram", 0x20000200},
        {"_isr_vector_table_end_ram", 0x200003C4},
        {"_exam_mode_buffer_start", 0x90401000},
        {"_exam_mode_buffer_end", 0x90403000},
        {"_data_section_start_ram", 0x200003C4},
        {"_data_section_end_ram", 0x200003C5},
        {"_bss_section_start_ram", 0x200003C8},
        {"_heap_end", 0x20038000},
        {"_stack_end", 0x20038000},
        {"_stack_start", 0x2003FFF8},
        {"SIGNED_PAYLOAD_LENGTH", 8},
        {"FIRST_FLASH_SECTOR_SIZE", 0x1000},
        {"USERLAND_OFFSET", 0x10000},
        {"STACK_SIZE", 0x8000},
        {"_Min_Leftover_RAM", 0x400},
    };
    for (const auto &[name, value] : fixed) {
        // Looked up as a whole symbol because the binding is checked too. For constants such as
        // STACK_SIZE the symbol's value is the number itself, not the address of something holding
        // it.
        const auto *s = elf->symbol(name);
        ASSERT_NE(s, nullptr) << name;
        EXPECT_EQ(s->value, value) << name;
        EXPECT_EQ(s->bind, STB_GLOBAL) << name;
    }
    EXPECT_EQ(sym("_init_array_start"), sym("_init_array_end")) << ".init_array is empty";
    EXPECT_EQ(sym("_heap_start"), sym("_bss_section_end_ram"));
}

TEST_F(Image, RamLayout) {
    EXPECT_EQ(sym("gpio_b"), 0x200003C4U);
    const uint32_t bss_start = sym("_bss_section_start_ram");
    const uint32_t bss_end = sym("_bss_section_end_ram");
    for (const char *name : {"GPIOA_state", "GPIOB_state", "GPIOC_state", "GPIOD_state",
                             "GPIOE_state", "staticStorageArea"}) {
        EXPECT_GE(sym(name), bss_start) << name;
        EXPECT_LT(sym(name), bss_end) << name;
    }
    // The same number as the address word in the userland header, so .bss growing past it would
    // overlap that area.
    EXPECT_LE(bss_end, 0x20000AE8U) << "below the storage area the userland header announces";
    const auto *stack = elf->section(".stack");
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(stack->addr, 0x20038000U);
    // STACK_SIZE less eight bytes, so the section ends at 0x2003FFF8, exactly the initial stack
    // pointer.
    EXPECT_EQ(stack->size, 0x7FF8U);
    for (const char *nobits : {".bss", ".heap", ".stack"}) {
        ASSERT_NE(elf->section(nobits), nullptr) << nobits;
        EXPECT_EQ(elf->section(nobits)->type, uint32_t{SHT_NOBITS})
            << nobits << " takes no image bytes";
    }
}

TEST_F(Image, SymbolLinkage) {
    // Plain C names for the reset handler and every library and application
    // function; the start-up unit's byte loops keep their C++ names.
    for (const char *name :
         {"start", "main_entry", "set_output_pin", "read_input_pin", "enable_gpio_x_rcc", "us_wait",
          "ms_wait", "led_init", "set_led_red", "set_led_green", "set_led_blue", "set_led_all",
          "keyboard_init", "activate_row", "keyboard_scan", "tarvex_init"}) {
        const auto *s = elf->symbol(name);
        ASSERT_NE(s, nullptr) << name << " must have a plain, undecorated name";
        EXPECT_EQ(s->type, STT_FUNC) << name;
        EXPECT_EQ(s->bind, STB_GLOBAL) << name;
    }
    // The C++ names encode the parameters: 13 is the length of the name, and Pv, PKv, i and j
    // stand for void *, const void *, int and unsigned int. Changing a parameter type therefore
    // changes the symbol and fails this test.
    for (const char *name : {"_Z13memcpy_customPvPKvj", "_Z13memset_customPvij"}) {
        const auto *s = elf->symbol(name);
        ASSERT_NE(s, nullptr) << name;
        EXPECT_EQ(s->type, STT_FUNC) << name;
    }
    EXPECT_EQ(elf->symbol("memcpy_custom"), nullptr);
    EXPECT_EQ(elf->symbol("memset_custom"), nullptr);

    struct Object {
        const char *name;
        uint32_t size;
    };
    // Sizes are part of the check: 452 is 113 vectors of four bytes, and ones fills the first 4096
    // bytes of the exam-mode area. Global binding matters for the constants because in C++ a const
    // object at namespace scope is internal unless declared extern.
    for (const Object &o :
         {Object{"GPIOA_state", 2}, Object{"GPIOB_state", 2}, Object{"GPIOC_state", 2},
          Object{"GPIOD_state", 2}, Object{"GPIOE_state", 2}, Object{"gpio_b", 1},
          Object{"ones", 4096}, Object{"staticStorageArea", 4}, Object{"number_of_rows", 1},
          Object{"number_of_columns", 1}, Object{"InitialisationVector", 452}}) {
        const auto *s = elf->symbol(o.name);
        ASSERT_NE(s, nullptr) << o.name;
        EXPECT_EQ(s->bind, STB_GLOBAL) << o.name << " has external linkage";
        EXPECT_EQ(s->type, STT_OBJECT) << o.name;
        EXPECT_EQ(s->size, o.size) << o.name;
    }
}

// Intel HEX: the records must carry the flash addresses, not offsets from 0.
TEST_F(Image, HexFileKeepsTheFlashAddresses) {
    std::ifstream in(firmware_dir() + "/firmware.hex");
    ASSERT_TRUE(in) << "firmware.hex";
    std::map<uint32_t, uint8_t> mem;
    uint32_t upper = 0;
    std::string line;
    while (std::getline(in, line)) {
        // The shortest record is the colon and five bytes of two digits each: count, two address
        // bytes, type and checksum.
        ASSERT_GE(line.size(), 11U);
        ASSERT_EQ(line[0], ':');
        // Byte i of the record, counted behind the colon. Byte 3, the type, is at characters 7 and
        // 8.
        auto byte_at = [&](size_t i) {
            return static_cast<uint8_t>(std::stoul(line.substr(1 + 2 * i, 2), nullptr, 16));
        };
        const uint8_t count = byte_at(0);
        const uint32_t addr = uint32_t{byte_at(1)} << 8 | byte_at(2);
        const uint8_t type = byte_at(3);
        uint8_t sum = 0;
        // The sum runs over the header, the data and the checksum byte. The checksum is the
        // negated sum of the rest, so the total must be 0 modulo 256.
        for (size_t i = 0; i < 5U + count; ++i) {
            sum = static_cast<uint8_t>(sum + byte_at(i));
        }
        ASSERT_EQ(sum, 0) << "checksum of " << line;
        // Sets the upper half of the address for the data records that follow, until the next
        // record of this type. In :0200000490402A the data bytes 90 40 give 0x90400000, and 02 +
        // 04 + 90 + 40 + 2A is 0x100, which leaves a sum of 0.
        if (type == 0x04) {
            upper = (uint32_t{byte_at(4)} << 8 | byte_at(5)) << 16;
        } else if (type == 0x00) {
            for (uint8_t i = 0; i < count; ++i) {
                mem[upper + addr + i] = byte_at(4U + i);
            }
        }
    }
    // The map holds each address once. With equal sizes, and every address shown below to lie
    // inside the bin, the records must cover the whole bin.
    ASSERT_EQ(mem.size(), bin->size());
    EXPECT_EQ(mem.begin()->first, image_base);
    size_t mismatches = 0;
    for (const auto &[addr, value] : mem) {
        // An address below the base wraps to a large number in the subtraction, so the one
        // comparison rejects addresses on both sides of the image.
        mismatches +=
            (addr - image_base < bin->size() && (*bin)[addr - image_base] == value) ? 0U : 1U;
    }
    EXPECT_EQ(mismatches, 0U);
}

// Built with -ffunction-sections -fdata-sections and --gc-sections: the
// records, ones and the vector table are referenced by nothing, and must
// survive all the same.
TEST_F(Image, RecordsSurviveRemovalOfUnreferencedSections) {
    const File gc = File::load(firmware_dir() + "/firmware_gc.elf");
    // Finds bytes by load address, and only if the whole range lies in the file contents of one
    // segment. Otherwise the result is empty and the comparisons below fail.
    auto load_bytes = [&](uint32_t lma, size_t len) {
        std::vector<uint8_t> out;
        for (const auto &seg : gc.segments()) {
            if (lma >= seg.paddr && lma + len <= seg.paddr + seg.filesz) {
                const auto first = seg.bytes.begin() + (lma - seg.paddr);
                out.assign(first, first + static_cast<std::ptrdiff_t>(len));
            }
        }
        return out;
    };
    EXPECT_EQ(load_bytes(image_base + 8, 24), slice(*bin, 8, 24)) << "kernel header";
    EXPECT_EQ(load_bytes(image_base + 0x10000, 108), slice(*bin, 0x10000, 108))
        << "userland header";
    EXPECT_EQ(load_bytes(image_base + 0x1000, 0x2000), slice(*bin, 0x1000, 0x2000))
        << "exam-mode area";
    // Not compared with the bin as a whole: removing sections may move start, so the reset vector
    // is held against this file's own symbol.
    const auto vectors = load_bytes(image_base + 0x20, 452);
    ASSERT_EQ(vectors.size(), 452U) << "vector table";
    EXPECT_EQ(le32(vectors, 0), 0x2003FFF8U);
    EXPECT_EQ(le32(vectors, 4), gc.address_of("start") | 1U);
    EXPECT_NE(gc.symbol("ones"), nullptr);
    EXPECT_NE(gc.symbol("InitialisationVector"), nullptr);
}

// .data with 8-byte alignment (tests/link/fixtures/aligned_data.cpp): GNU
// ld and lld differ on aligning section and load addresses unless the
// script pins them. Both must put the load image right behind .init_array,
// at a run address that honours the alignment.
TEST(AlignedData, LoadImageRightBehindTheConstantsInEveryLinker) {
    const File f = File::load(firmware_dir() + "/firmware_aligned_data.elf");
    const auto bytes = tarvex::elf::read_file(firmware_dir() + "/firmware_aligned_data.bin");
    const auto *data = f.section(".data");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->addr % 8, 0U);
    EXPECT_EQ(data->addr, f.address_of("_data_section_start_ram"));
    EXPECT_EQ(f.address_of("_data_section_start_flash"), f.address_of("_init_array_end"));
    const tarvex::elf::Segment *seg = nullptr;
    for (const auto &s : f.segments()) {
        // Only a segment that begins exactly at .data will do, because then its load address is
        // that of .data without any further sum.
        if (s.vaddr == data->addr) {
            seg = &s;
        }
    }
    ASSERT_NE(seg, nullptr);
    EXPECT_EQ(seg->paddr, f.address_of("_data_section_start_flash"));
    // Padding behind .data, or another section loaded after it, would make the file longer than
    // this.
    EXPECT_EQ(bytes.size(), seg->paddr + data->size - image_base)
        << "the image still ends with .data";
}

} // namespace
