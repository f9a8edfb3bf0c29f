// RAM stores at the engine's own speed. Unicorn 2.0.1 has its dirty-memory
// tracking compiled out: it takes every RAM page for clean, so every guest
// store to RAM leaves the translated code for the slow store helper and its
// "is there code on this page?" check, and the page never leaves that path.
// The engine's TLB fill and its "this page now holds code" notice are
// reached through its PLT; store_path.cpp puts its own in their place. A
// RAM page that holds no translated code gets a TLB entry marked dirty (the
// generated code then stores to it directly); a page that gains code has
// its TLB entries dropped, so that they are filled again on the slow path,
// and stays there from then on: a store over translated code still drops it.
//
// It also knows which pages were written since it was last asked: a page's
// entries stay off the fast path until the first store to it (that store's
// slow path says so), so each page costs one slow store between two asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

struct uc_struct;
struct CPUState;

namespace tarvex::emu {

// Whether the engine is the release whose functions this emulator replaces
// (here and in engine.cpp) were written for; said once, on stderr, when
// it is not, and then the engine's own run.
bool engine_known();
// The engine's own definition of a function that a definition here takes
// the place of (the engine reaches it through its PLT or its symbol).
void *engine_own(const char *name);
template <typename F> F *engine_own(const char *name) {
    return reinterpret_cast<F *>(engine_own(name));
}

class StorePath {
public:
    // Stores into [base, base + size), guest memory backed by `host`, take
    // the fast path where they can. An engine other than the release this
    // was written for keeps its own store path (said once, on stderr).
    StorePath(uc_struct *uc, uint32_t base, uint32_t size, void *host);

    // Whether stores to RAM without code skip the engine's slow path.
    bool fast() const { return m_ram_addr != no_ram; }

    // The bytes of a page written since the last take_written() are in
    // [i * page(), (i + 1) * page()) for each i set. Every page counts as
    // written when the store path is the engine's own (it cannot see
    // stores then). Taking them starts the next count at none.
    std::vector<bool> take_written();
    uint32_t page() const { return m_page; }
    // A write from outside the core (the engine's memory interface).
    void wrote(uint32_t addr, size_t len);

    // The engine's TLB fills and code notices on this thread belong to
    // `path` while a run is under way: it is the only time the engine
    // translates or fills its TLB.
    class Run {
    public:
        explicit Run(StorePath &path);
        ~Run();
        Run(const Run &) = delete;
        Run &operator=(const Run &) = delete;

    private:
        StorePath *m_outer;
    };

    // The engine's calls, from store_path.cpp's replacements.
    static void filled(CPUState *cpu, uint32_t vaddr, uint64_t paddr, int prot);
    static void gained_code(uint64_t ram_addr);
    static void stored(uint64_t ram_addr, int len);

private:
    static constexpr uint64_t no_ram = ~uint64_t{0};
    // The running store path and the offset into its RAM of an engine's
    // RAM address; nullptr when that is none of its RAM.
    static StorePath *owner(uint64_t ram_addr, uint64_t &offset);
    // The first and last page of [offset, offset + len), len > 0.
    std::pair<size_t, size_t> pages(uint64_t offset, uint64_t len) const;
    uint32_t page_addr(size_t page) const { return m_base + static_cast<uint32_t>(page * m_page); }

    uint32_t m_base;
    uint32_t m_size;
    uint32_t m_page = 0;          // the engine's target page size
    uint64_t m_ram_addr = no_ram; // the engine's own address of the RAM's first byte
    CPUState *m_cpu = nullptr;    // the core whose TLB the fills were for
    std::vector<bool> m_code;     // by page: has held translated code
    std::vector<bool> m_written;  // by page: stored to since take_written()
};

} // namespace tarvex::emu
