#include "machine/store_path.h"

#include <dlfcn.h>

#include <algorithm>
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

} // namespace

bool engine_known() {
    static const bool known = [] {
        const unsigned version = uc_version(nullptr, nullptr) >> 8;
        if (version != written_for) {
            fmt::print(stderr,
                       "boardemu: the engine is Unicorn {}.{}.{}, not 2.0.1: every store to RAM "
                       "takes its slow path, every block its list of hooks\n",
                       version >> 16, (version >> 8) & 0xFFU, version & 0xFFU);
        }
        return version == written_for;
    }();
    return known;
}

void *engine_own(const char *name) {
    void *const f = dlsym(RTLD_NEXT, name);
    if (f == nullptr) {
        std::fputs("boardemu: the engine lacks a function it calls: ", stderr);
        std::fputs(name, stderr);
        std::fputs("\n", stderr);
        std::abort();
    }
    return f;
}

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
struct page_collection;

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

// A store to a page whose entry is not dirty: the engine's slow path looks
// for translated code there. Noted before the engine's own, which leaves
// by a long jump when the store overwrote the running block.
void tb_invalidate_phys_page_fast_arm(uc_struct *uc, page_collection *pages, uint64_t start,
                                      int len, uintptr_t retaddr) {
    static auto *const own =
        tarvex::emu::engine_own<decltype(tb_invalidate_phys_page_fast_arm)>(__func__);
    tarvex::emu::StorePath::stored(start, len);
    own(uc, pages, start, len, retaddr);
}
}

namespace tarvex::emu {

StorePath::StorePath(uc_struct *uc, uint32_t base, uint32_t size, void *host)
    : m_base(base)
    , m_size(size) {
    m_page = size; // all of it one page, written by every run, where stores cannot be seen
    m_written.assign(1, true);
    if (!engine_known()) {
        return;
    }
    uint32_t page = 0;
    if (uc_ctl_get_page_size(uc, &page) != UC_ERR_OK || page == 0 || size % page != 0) {
        return;
    }
    m_page = page;
    m_code.assign(size / page, false);
    m_written.assign(size / page, true);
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
    if (offset >= p->m_size || (prot & page_write) == 0) {
        return;
    }
    const size_t page = offset / p->m_page;
    // A page not yet written keeps the mark until its first store, which
    // notes it (stored()).
    if (p->m_code[page] || !p->m_written[page]) {
        return;
    }
    // Clears the engine's "not dirty" mark on exactly this page's entries;
    // one with any other mark (a watchpoint, a part-page MPU region) keeps
    // the slow path.
    tlb_set_dirty_arm(cpu, vaddr);
}

StorePath *StorePath::owner(uint64_t ram_addr, uint64_t &offset) {
    StorePath *const p = running;
    if (p == nullptr || !p->fast()) {
        return nullptr;
    }
    offset = ram_addr - p->m_ram_addr;
    return offset < p->m_size ? p : nullptr;
}

void StorePath::stored(uint64_t ram_addr, int len) {
    uint64_t offset = 0;
    StorePath *const p = owner(ram_addr, offset);
    if (p == nullptr) {
        return;
    }
    const auto [first, last] = p->pages(offset, len > 1 ? static_cast<uint64_t>(len) : 1);
    for (size_t page = first; page <= last; ++page) {
        p->m_written[page] = true;
        // The page's later stores take the fast path; one with code stays
        // on the slow one, noted each time.
        if (!p->m_code[page] && p->m_cpu != nullptr) {
            tlb_set_dirty_arm(p->m_cpu, p->page_addr(page));
        }
    }
}

std::pair<size_t, size_t> StorePath::pages(uint64_t offset, uint64_t len) const {
    return {offset / m_page, std::min<uint64_t>(offset + len - 1, m_size - 1) / m_page};
}

void StorePath::wrote(uint32_t addr, size_t len) {
    if (len == 0 || addr - m_base >= m_size || !fast()) {
        return;
    }
    const auto [first, last] = pages(addr - m_base, len);
    for (size_t page = first; page <= last; ++page) {
        m_written[page] = true;
    }
}

std::vector<bool> StorePath::take_written() {
    if (!fast()) {
        return m_written; // every page, always
    }
    std::vector<bool> out(m_written.size(), false);
    out.swap(m_written);
    // Their entries are made again, not dirty, so that the first store
    // after this is seen.
    if (m_cpu != nullptr) {
        for (size_t page = 0; page < out.size(); ++page) {
            if (out[page] && !m_code[page]) {
                tlb_flush_page_arm(m_cpu, page_addr(page));
            }
        }
    }
    return out;
}

void StorePath::gained_code(uint64_t ram_addr) {
    uint64_t offset = 0;
    StorePath *const p = owner(ram_addr, offset);
    if (p == nullptr) {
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
        tlb_flush_page_arm(p->m_cpu, p->page_addr(page));
    }
}

} // namespace tarvex::emu
