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
#pragma once

#include <cstdint>
#include <vector>

struct uc_struct;
struct CPUState;

namespace tarvex::emu {

class StorePath {
public:
    // Stores into [base, base + size), guest memory backed by `host`, take
    // the fast path where they can. An engine other than the release this
    // was written for keeps its own store path (said once, on stderr).
    StorePath(uc_struct *uc, uint32_t base, uint32_t size, void *host);

    // Whether stores to RAM without code skip the engine's slow path.
    bool fast() const { return m_ram_addr != no_ram; }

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

private:
    static constexpr uint64_t no_ram = ~uint64_t{0};

    uint32_t m_base;
    uint32_t m_size;
    uint32_t m_page = 0;          // the engine's target page size
    uint64_t m_ram_addr = no_ram; // the engine's own address of the RAM's first byte
    CPUState *m_cpu = nullptr;    // the core whose TLB the fills were for
    std::vector<bool> m_code;     // by page: has held translated code
};

} // namespace tarvex::emu
