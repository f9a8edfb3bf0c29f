/*
 * Turns a file's bytes into an Image: chunks at flash addresses, with the stack pointer and reset
 * address taken from the vector table. load_image() reads the file and hands it to
 * image_from_bytes(), which tells ELF from raw by the magic. Both ways end in read_vectors(), so
 * an Image that comes out has a Thumb reset vector inside its chunks and a stack pointer within
 * RAM or at its end. overwrite() later edits the chunks of such an Image, and code_positions()
 * scans them for places to hook. Input that cannot be used ends in an ImageError.
 */
#include "machine/image.h"

#include <algorithm>
#include <cstring>

#include <elf.h>
#include <fmt/format.h>

namespace tarvex::emu {

namespace {

// The order of the tests matters: `len <= flash_size` comes before `flash_size - len`, which would
// wrap otherwise. Comparing offsets instead of `addr + len` keeps a range near the top of the
// address space from wrapping into the window.
bool in_flash(uint32_t addr, size_t len) {
    return addr >= flash_base && len <= flash_size && addr - flash_base <= flash_size - len;
}

// The four bytes must lie in one chunk: a word that straddles two chunks, even adjacent ones,
// gives nullopt.
std::optional<uint32_t> word_at(const Image &img, uint32_t addr) {
    for (const auto &c : img.chunks) {
        if (addr >= c.addr && addr - c.addr + 4 <= c.bytes.size()) {
            uint32_t w = 0;
            std::memcpy(&w, c.bytes.data() + (addr - c.addr), 4);
            return w;
        }
    }
    return std::nullopt;
}

bool holds(const Image &img, uint32_t addr) {
    for (const auto &c : img.chunks) {
        if (addr >= c.addr && addr - c.addr < c.bytes.size()) {
            return true;
        }
    }
    return false;
}

void read_vectors(Image &img) {
    const auto sp = word_at(img, image_base + vector_offset);
    const auto reset = word_at(img, image_base + vector_offset + 4);
    if (!sp || !reset) {
        throw ImageError(fmt::format("{}: no vector table at 0x{:08X} (image offset 0x{:X})",
                                     img.source, image_base + vector_offset, vector_offset));
    }
    // Both fields are set before the checks below, so a throw leaves them holding the rejected
    // values; overwrite() relies on its own copies to put the old ones back.
    img.initial_sp = *sp;
    img.reset = *reset;
    if ((img.reset & 1U) == 0) {
        throw ImageError(fmt::format(
            "{}: reset vector 0x{:08X} lacks the Thumb bit (bit 0); the core would fault on entry",
            img.source, img.reset));
    }
    if (!holds(img, img.reset & ~1U)) {
        throw ImageError(fmt::format("{}: reset vector 0x{:08X} points outside the image",
                                     img.source, img.reset));
    }
    // An initial SP equal to ram_base + ram_size is accepted: a push lowers SP before it stores,
    // so the first word still lands inside RAM.
    if (img.initial_sp < ram_base || img.initial_sp > ram_base + ram_size) {
        throw ImageError(fmt::format("{}: initial stack pointer 0x{:08X} is outside RAM",
                                     img.source, img.initial_sp));
    }
}

Image from_elf(std::vector<uint8_t> bytes, const std::string &name) {
    Image img;
    img.source = name;
    try {
        img.elf = elf::File::parse(std::move(bytes), name);
    } catch (const elf::Error &e) {
        throw ImageError(e.what());
    }
    if (img.elf->machine() != EM_ARM) {
        throw ImageError(fmt::format("{}: ELF file for another machine (e_machine {}), not Arm",
                                     name, img.elf->machine()));
    }
    for (const auto &seg : img.elf->segments()) {
        if (seg.filesz == 0) {
            continue; // .bss and friends: nothing to load
        }
        // The physical address counts, not the virtual one: initialised data is linked to run in
        // RAM, but its first values are stored in flash.
        if (!in_flash(seg.paddr, seg.filesz)) {
            throw ImageError(fmt::format(
                "{}: segment loaded at 0x{:08X} ({} bytes) lies outside the flash window "
                "0x{:08X}-0x{:08X}",
                name, seg.paddr, seg.filesz, flash_base, flash_base + flash_size - 1));
        }
        img.chunks.push_back({seg.paddr, seg.bytes});
    }
    if (img.chunks.empty()) {
        throw ImageError(fmt::format("{}: ELF file with nothing to load", name));
    }
    read_vectors(img);
    return img;
}

} // namespace

Image image_from_bytes(std::vector<uint8_t> bytes, const std::string &name) {
    if (bytes.empty()) {
        throw ImageError(fmt::format("{}: empty file", name));
    }
    // The size test comes first so that memcmp never reads past the end of a file shorter than the
    // magic.
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), ELFMAG, SELFMAG) == 0) {
        return from_elf(std::move(bytes), name);
    }
    if (!in_flash(image_base, bytes.size())) {
        throw ImageError(fmt::format("{}: {} bytes do not fit the flash behind 0x{:08X}", name,
                                     bytes.size(), image_base));
    }
    Image img;
    img.source = name;
    img.chunks.push_back({image_base, std::move(bytes)});
    read_vectors(img);
    return img;
}

Image load_image(const std::string &path) {
    try {
        return image_from_bytes(elf::read_file(path), path);
    } catch (const elf::Error &e) {
        // Only the type changes, so callers have one exception to catch; an ImageError from
        // image_from_bytes() passes through as it is.
        throw ImageError(e.what());
    }
}

bool overwrite(Image &img, Chunk c) {
    // 64-bit bounds, so the end of a chunk that reaches the top of the 32-bit space does not wrap
    // to 0.
    const uint64_t begin = c.addr;
    const uint64_t end = begin + c.bytes.size();
    std::vector<uint8_t> before(c.bytes.size(), 0xFF);
    std::vector<Chunk> kept;
    for (auto &old : img.chunks) {
        const uint64_t ob = old.addr;
        const uint64_t oe = ob + old.bytes.size();
        if (oe <= begin || ob >= end) {
            kept.push_back(std::move(old));
            continue;
        }
        // Saves the overlap into `before`, then keeps what sticks out on either side. With an old
        // chunk 0x100-0x10F and `c` at 0x104-0x107, old bytes 4 to 7 go to before[0] to before[3],
        // and the pieces 0x100-0x103 and 0x108-0x10F stay.
        const uint64_t from = std::max(ob, begin);
        const uint64_t to = std::min(oe, end);
        std::copy(old.bytes.begin() + static_cast<long>(from - ob),
                  old.bytes.begin() + static_cast<long>(to - ob),
                  before.begin() + static_cast<long>(from - begin));
        if (ob < begin) {
            kept.push_back(
                {old.addr, {old.bytes.begin(), old.bytes.begin() + static_cast<long>(begin - ob)}});
        }
        if (oe > end) {
            kept.push_back({static_cast<uint32_t>(end),
                            {old.bytes.begin() + static_cast<long>(end - ob), old.bytes.end()}});
        }
    }
    // Compared before `c` is moved from on the next line.
    const bool changed = before != c.bytes;
    kept.push_back(std::move(c));
    // The pieces were collected in the old order with `c` last; sorting restores the order by load
    // address that Image::chunks promises.
    std::sort(kept.begin(), kept.end(),
              [](const Chunk &a, const Chunk &b) { return a.addr < b.addr; });
    img.chunks = std::move(kept);
    const uint32_t sp = img.initial_sp;
    const uint32_t reset = img.reset;
    try {
        read_vectors(img);
    } catch (const ImageError &) {
        img.initial_sp = sp;
        img.reset = reset;
    }
    return changed;
}

std::vector<uint32_t> code_positions(const Image &image, thumb::Decoder &decoder, uint32_t flags) {
    std::vector<uint32_t> out;
    for (const auto &c : image.chunks) {
        for (const thumb::Insn &in : decoder.scan(c.bytes, c.addr, flags)) {
            out.push_back(in.addr);
        }
    }
    return out;
}

} // namespace tarvex::emu
