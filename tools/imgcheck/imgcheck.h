// Checks a boot image against the fixed rules of its layout and records,
// and decodes the records for a person. Reads untrusted bytes: every read is
// bounded, nothing is assumed about the input's size or contents.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvex::imgcheck {

inline constexpr uint32_t image_base = 0x90400000;

// The file cannot be read, or holds no image at all (exit status 2).
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One broken rule.
struct Finding {
    uint32_t offset = 0; // image offset where it shows first
    std::string rule;
    std::string found;
    std::string expected;
};

// A decoded record: a name, where it lies, and its fields as text.
struct Record {
    std::string name;
    uint32_t offset = 0;
    uint32_t size = 0;
    std::vector<std::pair<std::string, std::string>> fields;
};

struct Report {
    std::string source;
    size_t size = 0;
    std::vector<Record> records;
    std::vector<Finding> findings;
    bool ok() const { return findings.empty(); }
};

// The image bytes, and what an ELF file tells beyond them.
struct Image {
    std::vector<uint8_t> bytes; // from image_base
    bool elf = false;
    std::optional<uint32_t> start; // the entry function `start` (Thumb bit set), from the symbols
    std::optional<uint32_t> text_addr; // the .text section, from the section headers
    uint32_t text_size = 0;
    // End of the load image (the last byte of the .data load image), from
    // _data_section_start_flash and the size of .data.
    std::optional<uint32_t> load_end;
};

// A raw image as it stands, or an ELF file's load segments laid out by load
// address from image_base. Throws InputError.
Image read_image(const std::vector<uint8_t> &file, const std::string &name);

// Checks an image. Throws InputError when it holds no image at all (empty,
// or neither header where it belongs). A raw image is checked as a .bin.
Report check(const Image &image, const std::string &name);
inline Report check(const std::vector<uint8_t> &raw, const std::string &name) {
    Image img;
    img.bytes = raw;
    return check(img, name);
}

std::string text_report(const Report &r);
nlohmann::json json_report(const Report &r);

} // namespace tarvex::imgcheck
