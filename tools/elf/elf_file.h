// Read-only view of an ELF file, on top of libelf. Everything is copied out
// at load time, so an ElfFile is a plain value that outlives the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::elf {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Segment {
    uint32_t vaddr = 0;
    uint32_t paddr = 0; // load address
    uint32_t filesz = 0;
    uint32_t memsz = 0;
    uint32_t flags = 0;
    std::vector<uint8_t> bytes; // filesz bytes
};

struct Section {
    std::string name;
    uint32_t type = 0;
    uint64_t flags = 0;
    uint32_t addr = 0;
    uint32_t size = 0;
    std::vector<uint8_t> bytes; // empty for NOBITS sections
};

struct Symbol {
    std::string name;
    uint32_t value = 0;
    uint32_t size = 0;
    uint8_t type = 0; // STT_*
    uint8_t bind = 0; // STB_*
    uint16_t shndx = 0;
};

class File {
public:
    // Throws Error with a message naming the file and the problem for
    // anything that is not a readable 32-bit little-endian ELF file.
    static File load(const std::string &path);
    static File parse(std::vector<uint8_t> bytes, const std::string &name = "<memory>");

    uint16_t machine() const { return m_machine; }
    uint16_t type() const { return m_type; }
    uint32_t entry() const { return m_entry; }
    const std::vector<Segment> &segments() const { return m_segments; }
    const std::vector<Section> &sections() const { return m_sections; }
    const std::vector<Symbol> &symbols() const { return m_symbols; }

    const Section *section(std::string_view name) const;
    const Symbol *symbol(std::string_view name) const;
    // Value of a symbol that must exist; throws Error otherwise.
    uint32_t address_of(std::string_view name) const;
    // The function symbol whose range holds addr (Thumb bit ignored).
    const Symbol *function_at(uint32_t addr) const;

private:
    uint16_t m_machine = 0;
    uint16_t m_type = 0;
    uint32_t m_entry = 0;
    std::vector<Segment> m_segments;
    std::vector<Section> m_sections;
    std::vector<Symbol> m_symbols;
};

// Largest input file any tool reads: an image is at most a few MB (4 MiB of
// flash behind the image base), its ELF file with symbols and debug lines
// not much more. A larger file is refused before anything is read.
inline constexpr size_t max_file_size = 8U << 20;

// The bytes of a regular file of at most max_bytes; throws Error naming the
// file for anything else (missing, a directory, too large, unreadable).
std::vector<uint8_t> read_file(const std::string &path, size_t max_bytes = max_file_size);

// A symbol name as a person writes it: C++ names demangled, without the
// anonymous namespace, the argument list, or the "file.cpp:" that GCC's call
// graph puts before local functions ("port_regs", not
// "_ZN12_GLOBAL__N_19port_regsEh").
std::string readable_name(const std::string &symbol);

} // namespace tarvex::elf
