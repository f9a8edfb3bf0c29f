/*
 * Reads a whole ELF file into memory, checks it and copies the header fields, loadable segments,
 * sections and named symbols into a File. Loading goes through read_file, which enforces the size
 * limit, and then parse, where libelf works directly on the byte buffer. Problems are thrown as
 * Error with the input's name in front. Lookups afterwards are linear scans over the copied tables
 * and need neither libelf nor the buffer.
 */
#include "elf_file.h"

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <gelf.h>
#include <libelf.h>

namespace tarvex::elf {

namespace {

// Lets unique_ptr end the libelf handle on every way out of parse, including the throws.
struct ElfCloser {
    void operator()(Elf *e) const { elf_end(e); }
};
using ElfHandle = std::unique_ptr<Elf, ElfCloser>;

[[noreturn]] void fail(const std::string &name, std::string_view what) {
    throw Error(fmt::format("{}: {}", name, what));
}

std::string libelf_error() {
    // The argument -1 asks for the most recent libelf error; null comes back when none is
    // recorded.
    const char *msg = elf_errmsg(-1);
    return msg != nullptr ? msg : "unknown libelf error";
}

Error too_large(const std::string &path, size_t max_bytes) {
    return Error(fmt::format("{}: larger than {} bytes, more than any input of its kind here "
                             "holds",
                             path, max_bytes));
}

} // namespace

std::vector<uint8_t> read_file(const std::string &path, size_t max_bytes) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st)) {
        throw Error(fmt::format("{}: cannot open file", path));
    }
    if (std::filesystem::is_directory(st)) {
        throw Error(fmt::format("{}: is a directory, not a file", path));
    }
    // The type is settled before the file is opened, because opening a FIFO would block until
    // something writes to it.
    if (!std::filesystem::is_regular_file(st)) {
        throw Error(fmt::format("{}: not a regular file", path));
    }
    const auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > max_bytes) {
        throw too_large(path, max_bytes);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Error(fmt::format("{}: cannot open file", path));
    }
    // At most one byte more than allowed: a file that grew since is refused
    // all the same.
    std::vector<uint8_t> bytes(std::min<uintmax_t>(ec ? max_bytes : size, max_bytes) + 1);
    in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Only bad() counts as an error: the buffer is larger than the expected size, so a normal read
    // hits the end of the file and sets failbit and eofbit.
    if (in.bad()) {
        throw Error(fmt::format("{}: read error", path));
    }
    bytes.resize(static_cast<size_t>(in.gcount()));
    if (bytes.size() > max_bytes) {
        throw too_large(path, max_bytes);
    }
    return bytes;
}

File File::load(const std::string &path) {
    return parse(read_file(path), path);
}

// Takes the bytes by value, so the buffer belongs to this call and outlives the libelf handle
// declared after it. A failed check throws, so a partly filled File is not returned.
File File::parse(std::vector<uint8_t> bytes, const std::string &name) {
    if (bytes.empty()) {
        fail(name, "empty file");
    }
    // libelf requires this version handshake before other calls; without it elf_memory fails.
    if (elf_version(EV_CURRENT) == EV_NONE) {
        fail(name, "libelf is unusable: " + libelf_error());
    }
    // libelf reads (never writes) the buffer; it must outlive the handle.
    ElfHandle e(elf_memory(reinterpret_cast<char *>(bytes.data()), bytes.size()));
    if (!e || elf_kind(e.get()) != ELF_K_ELF) {
        fail(name, "not an ELF file");
    }
    if (gelf_getclass(e.get()) != ELFCLASS32) {
        fail(name, "not a 32-bit ELF file");
    }
    const char *ident = elf_getident(e.get(), nullptr);
    if (ident == nullptr || ident[EI_DATA] != ELFDATA2LSB) {
        fail(name, "not a little-endian ELF file");
    }
    GElf_Ehdr ehdr;
    if (gelf_getehdr(e.get(), &ehdr) == nullptr) {
        fail(name, "unreadable ELF header: " + libelf_error());
    }

    File f;
    f.m_machine = ehdr.e_machine;
    f.m_type = ehdr.e_type;
    f.m_entry = static_cast<uint32_t>(ehdr.e_entry);

    size_t phnum = 0;
    if (elf_getphdrnum(e.get(), &phnum) != 0) {
        fail(name, "unreadable program headers: " + libelf_error());
    }
    for (size_t i = 0; i < phnum; ++i) {
        GElf_Phdr ph;
        if (gelf_getphdr(e.get(), static_cast<int>(i), &ph) == nullptr) {
            fail(name, fmt::format("unreadable program header {}: {}", i, libelf_error()));
        }
        // Other header types are dropped, so a position in segments() can differ from the header
        // number used in the messages.
        if (ph.p_type != PT_LOAD) {
            continue;
        }
        // Comparing with the remaining space avoids the sum of offset and size, which could wrap.
        // In a file of 100 bytes, offset 80 with 30 bytes fails because 30 exceeds 20.
        if (ph.p_offset > bytes.size() || ph.p_filesz > bytes.size() - ph.p_offset) {
            fail(name, fmt::format("segment {} lies outside the file (truncated?)", i));
        }
        // Memory may exceed file bytes, as zero-initialised data needs no file content, but not
        // the other way round.
        if (ph.p_filesz > ph.p_memsz) {
            fail(name, fmt::format("segment {} has more file bytes than memory bytes", i));
        }
        Segment s;
        s.vaddr = static_cast<uint32_t>(ph.p_vaddr);
        s.paddr = static_cast<uint32_t>(ph.p_paddr);
        s.filesz = static_cast<uint32_t>(ph.p_filesz);
        s.memsz = static_cast<uint32_t>(ph.p_memsz);
        s.flags = ph.p_flags;
        const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(ph.p_offset);
        s.bytes.assign(first, first + static_cast<std::ptrdiff_t>(ph.p_filesz));
        f.m_segments.push_back(std::move(s));
    }

    size_t shstrndx = 0;
    if (elf_getshdrstrndx(e.get(), &shstrndx) != 0) {
        fail(name, "unreadable section names: " + libelf_error());
    }
    // The iteration starts after the reserved section 0, so a symbol with shndx 1 refers to
    // sections()[0].
    for (Elf_Scn *scn = elf_nextscn(e.get(), nullptr); scn != nullptr;
         scn = elf_nextscn(e.get(), scn)) {
        GElf_Shdr sh;
        if (gelf_getshdr(scn, &sh) == nullptr) {
            fail(name, "unreadable section header: " + libelf_error());
        }
        Section s;
        const char *sname = elf_strptr(e.get(), shstrndx, sh.sh_name);
        s.name = sname != nullptr ? sname : "";
        s.type = sh.sh_type;
        s.flags = sh.sh_flags;
        s.addr = static_cast<uint32_t>(sh.sh_addr);
        s.size = static_cast<uint32_t>(sh.sh_size);
        // NOBITS sections occupy no file space, so their offset and size are not held against the
        // file length; size is kept and bytes stays empty.
        if (sh.sh_type != SHT_NOBITS && sh.sh_size > 0) {
            if (sh.sh_offset > bytes.size() || sh.sh_size > bytes.size() - sh.sh_offset) {
                fail(name, fmt::format("section {} lies outside the file (truncated?)", s.name));
            }
            const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(sh.sh_offset);
            s.bytes.assign(first, first + static_cast<std::ptrdiff_t>(sh.sh_size));
        }
        if (sh.sh_type == SHT_SYMTAB) {
            Elf_Data *data = elf_getdata(scn, nullptr);
            if (data == nullptr) {
                fail(name, "unreadable symbol table: " + libelf_error());
            }
            // An entry size of 0 would divide by zero and is read as an empty table. With 16-byte
            // entries, 160 bytes hold 10 symbols.
            const size_t count = sh.sh_entsize != 0 ? sh.sh_size / sh.sh_entsize : 0;
            for (size_t i = 0; i < count; ++i) {
                GElf_Sym sym;
                if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) {
                    break;
                }
                // For a symbol table, sh_link is the index of the string table that holds its
                // names.
                const char *symname = elf_strptr(e.get(), sh.sh_link, sym.st_name);
                // Nameless entries, among them the reserved first one, are skipped, so positions
                // in symbols() are not ELF symbol indices.
                if (symname == nullptr || *symname == '\0') {
                    continue;
                }
                f.m_symbols.push_back(Symbol{symname, static_cast<uint32_t>(sym.st_value),
                                             static_cast<uint32_t>(sym.st_size),
                                             static_cast<uint8_t>(GELF_ST_TYPE(sym.st_info)),
                                             static_cast<uint8_t>(GELF_ST_BIND(sym.st_info)),
                                             sym.st_shndx});
            }
        }
        f.m_sections.push_back(std::move(s));
    }
    return f;
}

// Strips in a fixed order: file prefix, mangling, anonymous namespace, argument list. For
// _ZN12_GLOBAL__N_19port_regsEh the demangler gives "(anonymous namespace)::port_regs(unsigned
// char)", which loses its prefix and then everything from the next parenthesis, leaving port_regs.
std::string readable_name(const std::string &symbol) {
    std::string name = symbol;
    if (const auto colon = name.rfind(':');
        colon != std::string::npos && name.find(".cpp:") != std::string::npos) {
        name.erase(0, colon + 1);
    }
    int status = 0;
    // The demangler allocates its result with malloc, so it has to be released with free, not
    // delete.
    const std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
    // A plain C name such as main does not demangle and is returned as it is, less any file
    // prefix.
    if (status != 0 || !demangled) {
        return name;
    }
    name = demangled.get();
    const std::string anon = "(anonymous namespace)::";
    // This has to precede the cut at the first parenthesis, since the prefix itself opens with one
    // and nothing would remain of the name.
    if (name.rfind(anon, 0) == 0) {
        name.erase(0, anon.size());
    }
    if (const auto paren = name.find('('); paren != std::string::npos) {
        name.resize(paren);
    }
    return name;
}

// The pointer refers into this File's own vector and must not be used after the File is gone. If a
// name occurs twice, the first in file order wins.
const Section *File::section(std::string_view name) const {
    for (const auto &s : m_sections) {
        if (s.name == name) {
            return &s;
        }
    }
    return nullptr;
}

// Local symbols of different source files may share a name; the first in table order is returned,
// null if there is none.
const Symbol *File::symbol(std::string_view name) const {
    for (const auto &s : m_symbols) {
        if (s.name == name) {
            return &s;
        }
    }
    return nullptr;
}

uint32_t File::address_of(std::string_view name) const {
    const Symbol *s = symbol(name);
    if (s == nullptr) {
        throw Error(fmt::format("no symbol {}", name));
    }
    return s->value;
}

const Symbol *File::function_at(uint32_t addr) const {
    addr &= ~1U;
    for (const auto &s : m_symbols) {
        if (s.type != STT_FUNC) {
            continue;
        }
        const uint32_t start = s.value & ~1U;
        // Bit 0 is cleared on both sides, so value 0x08000101 with size 8 covers 0x08000100 to
        // 0x08000107. A symbol of size 0 still matches its own start address. Where ranges
        // overlap, the earlier table entry wins.
        if (addr >= start && addr < start + (s.size == 0 ? 1 : s.size)) {
            return &s;
        }
    }
    return nullptr;
}

} // namespace tarvex::elf
