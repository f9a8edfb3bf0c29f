#include "machine/store_path.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <unicorn/unicorn.h>

namespace tarvex::emu {
namespace {

// The release whose store path this file knows (uc_version without its
// build byte).
constexpr unsigned written_for = 0x020001;
constexpr int page_write = 2; // the engine's PAGE_WRITE protection bit

thread_local StorePath *running = nullptr;

bool engine_known() {
    static const bool known = [] {
        const unsigned version = uc_version(nullptr, nullptr) >> 8;
        if (version != written_for) {
            fmt::print(stderr,
                       "boardemu: the engine is Unicorn {}.{}.{}, not 2.0.1: every store to RAM "
                       "takes its slow path\n",
                       version >> 16, (version >> 8) & 0xFFU, version & 0xFFU);
        }
        return version == written_for;
    }();
    return known;
}

// The engine's own definition of a function this file replaces.
template <typename F> F *engine_own(const char *name) {
    void *const f = dlsym(RTLD_NEXT, name);
    if (f == nullptr) {
        std::fputs("boardemu: the engine lacks a function it calls: ", stderr);
        std::fputs(name, stderr);
        std::fputs("\n", stderr);
        std::abort();
    }
    return reinterpret_cast<F *>(f);
}

} // namespace
} // namespace tarvex::emu

// The engine's side, as Unicorn 2.0.1 for 32-bit Arm declares it.
extern "C" {
// Four bytes of bit fields, passed as one integer.
struct MemTxAttrs {
    uint32_t bits;
};
uint64_t qemu_ram_addr_from_host_arm(uc_struct *uc, void *host);
void tlb_set_dirty_arm(CPUState *cpu, uint32_t vaddr);
void tlb_flush_page_arm(CPUState *cpu, uint32_t addr);

// A TLB entry made: the engine's own, then the fast path where it is safe.
void tlb_set_page_with_attrs_arm(CPUState *cpu, uint32_t vaddr, uint64_t paddr, MemTxAttrs attrs,
                                 int prot, int mmu_idx, uint32_t size) {
    static auto *const own =
        tarvex::emu::engine_own<decltype(tlb_set_page_with_attrs_arm)>(__func__);
    own(cpu, vaddr, paddr, attrs, prot, mmu_idx, size);
    tarvex::emu::StorePath::filled(cpu, vaddr, paddr, prot);
}

// The first translated block of a page: in 2.0.1 the engine's own does
// nothing (the dirty tracking it would clear is compiled out).
void tlb_protect_code_arm(uc_struct *uc, uint64_t ram_addr) {
    static auto *const own = tarvex::emu::engine_own<decltype(tlb_protect_code_arm)>(__func__);
    own(uc, ram_addr);
    tarvex::emu::StorePath::gained_code(ram_addr);
}
}

namespace tarvex::emu {

StorePath::StorePath(uc_struct *uc, uint32_t base, uint32_t size, void *host)
    : m_base(base)
    , m_size(size) {
    if (!engine_known()) {
        return;
    }
    uint32_t page = 0;
    if (uc_ctl_get_page_size(uc, &page) != UC_ERR_OK || page == 0 || size % page != 0) {
        return;
    }
    m_page = page;
    m_code.assign(size / page, false);
    m_ram_addr = qemu_ram_addr_from_host_arm(uc, host); // no_ram where the engine has no such RAM
}

StorePath::Run::Run(StorePath &path)
    : m_outer(running) {
    running = &path;
}

StorePath::Run::~Run() {
    running = m_outer;
}

void StorePath::filled(CPUState *cpu, uint32_t vaddr, uint64_t paddr, int prot) {
    StorePath *const p = running;
    if (p == nullptr || !p->fast()) {
        return;
    }
    // Every entry made dirty is this core's, so a page that gains code
    // later knows whose TLB to clear.
    p->m_cpu = cpu;
    const uint64_t offset = paddr - p->m_base;
    if (offset >= p->m_size || (prot & page_write) == 0 || p->m_code[offset / p->m_page]) {
        return;
    }
    // Clears the engine's "not dirty" mark on exactly this page's entries;
    // one with any other mark (a watchpoint, a part-page MPU region) keeps
    // the slow path.
    tlb_set_dirty_arm(cpu, vaddr);
}

void StorePath::gained_code(uint64_t ram_addr) {
    StorePath *const p = running;
    if (p == nullptr || !p->fast()) {
        return;
    }
    const uint64_t offset = ram_addr - p->m_ram_addr;
    if (offset >= p->m_size) {
        return;
    }
    const size_t page = offset / p->m_page;
    if (p->m_code[page]) {
        return;
    }
    p->m_code[page] = true;
    // Its entries are filled again, now on the slow path. Without a core
    // seen, no entry was ever made dirty.
    if (p->m_cpu != nullptr) {
        tlb_flush_page_arm(p->m_cpu, p->m_base + static_cast<uint32_t>(page) * p->m_page);
    }
}

} // namespace tarvex::emu
