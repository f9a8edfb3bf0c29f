// A firmware image as the boot loader sees it: bytes at flash addresses,
// plus symbols when it came from an ELF file.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpu/decoder.h"
#include "elf_file.h"
#include "machine/memory_map.h"

namespace tarvex::emu {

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

// The image after a flash programmer wrote `c` over it: what it held in
// c's range is c's now, and the vector table is read again (kept when the
// new one cannot be read). True when a byte changed; a byte the image did
// not hold was erased flash (0xFF).
bool overwrite(Image &img, Chunk c);

// The image's halfword positions where an instruction with one of `flags`
// (thumb::Decoder::scan) could start: for exact hooks that cost only when
// they run. Positions in data never execute.
std::vector<uint32_t> code_positions(const Image &image, thumb::Decoder &decoder, uint32_t flags);

} // namespace tarvex::emu
