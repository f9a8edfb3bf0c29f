// A firmware image as the boot loader sees it: bytes at flash addresses,
// plus symbols when it came from an ELF file.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "elf_file.h"

namespace tarvex::emu {

inline constexpr uint32_t flash_base = 0x90000000; // the Quad-SPI window
inline constexpr uint32_t flash_size = 8U << 20;   // the external flash behind it
inline constexpr uint32_t image_base = 0x90400000; // where the boot loader finds the image
inline constexpr uint32_t vector_offset = 0x20;    // image offset of the vector table
inline constexpr uint32_t ram_base = 0x20000000;
inline constexpr uint32_t ram_size = 256U << 10;

struct ImageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Chunk {
    uint32_t addr = 0;
    std::vector<uint8_t> bytes;
};

struct Image {
    std::string source;
    std::vector<Chunk> chunks;    // load image, by load address
    std::optional<elf::File> elf; // symbols, when loaded from ELF
    uint32_t initial_sp = 0;      // vector table entry 0
    uint32_t reset = 0;           // vector table entry 1, Thumb bit included
};

// An ELF file (by its magic) or a raw image placed at image_base. Throws
// ImageError with a message that names the file and what is wrong.
Image load_image(const std::string &path);
Image image_from_bytes(std::vector<uint8_t> bytes, const std::string &name);

} // namespace tarvex::emu
