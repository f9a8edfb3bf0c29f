#include "machine/debug_control.h"

#include <algorithm>

#include "machine/engine.h"
#include "machine/memory_map.h"

namespace tarvex::emu {

namespace {

bool matches(WatchKind watched, bool write) {
    return watched == WatchKind::Access || (watched == WatchKind::Write) == write;
}

} // namespace

bool DebugControl::add_breakpoint(uint32_t addr) {
    addr &= ~1U;
    const bool code = (addr >= flash_base && addr - flash_base < flash_size - 4) ||
                      (addr >= ram_base && addr - ram_base < ram_size - 4);
    if (!code) {
        return false;
    }
    if (m_breakpoints.count(addr) != 0) {
        return true;
    }
    if (m_breakpoints.size() >= max_points) {
        return false;
    }
    // Flushed before the hook is in: a failure leaves nothing behind.
    m_engine.flush(addr, addr + 4);
    m_breakpoints[addr] = m_engine.hook(Engine::CodeHook::Breakpoint, addr, addr);
    return true;
}

void DebugControl::remove_breakpoint(uint32_t addr) {
    const auto it = m_breakpoints.find(addr & ~1U);
    if (it == m_breakpoints.end()) {
        return;
    }
    m_engine.unhook(it->second);
    m_breakpoints.erase(it);
    // Out of the engine's hook list: the deleted hooks of many breakpoint
    // pairs with no run between them piled up there.
    m_engine.settle_some_hooks();
    m_engine.flush(addr & ~1U, (addr & ~1U) + 4);
}

bool DebugControl::at_breakpoint(uint32_t pc) const {
    // A step ends at the next instruction anyway; a deleted hook may still
    // be called until the engine drops it.
    return !m_stepping && m_breakpoints.count(pc) != 0;
}

bool DebugControl::add_watchpoint(uint32_t addr, uint32_t len, WatchKind kind, bool peripheral) {
    const uint64_t end = static_cast<uint64_t>(addr) + std::max<uint32_t>(len, 1);
    const bool ram = addr >= ram_base && end <= ram_base + ram_size;
    if ((!ram && !peripheral) || m_watchpoints.size() >= max_points) {
        return false;
    }
    Watchpoint w{addr, std::max<uint32_t>(len, 1), kind, 0};
    if (ram) {
        // Hooks fire by an access's first address: a wider access that
        // starts below the watched bytes has to be seen too.
        w.hook = m_engine.hook(Engine::DataHook::Data, kind != WatchKind::Write,
                               kind != WatchKind::Read, std::max(ram_base, addr - 7), end - 1);
    }
    m_watchpoints.push_back(w);
    update_exact_hook();
    m_stale = true; // code translated before the memory hook would not see it
    return true;
}

void DebugControl::remove_watchpoint(uint32_t addr, uint32_t len, WatchKind kind) {
    const auto it = std::find_if(m_watchpoints.begin(), m_watchpoints.end(), [&](const auto &w) {
        return w.addr == addr && w.len == std::max<uint32_t>(len, 1) && w.kind == kind;
    });
    if (it == m_watchpoints.end()) {
        return;
    }
    if (it->hook != 0) {
        m_engine.unhook(it->hook);
        m_engine.settle_some_hooks(); // as for a breakpoint
    }
    m_watchpoints.erase(it);
    m_stale = true; // back to the engine's fast path for RAM, at the next run
}

void DebugControl::clear() {
    // Every hook out, then one retranslation for all of them.
    if (m_breakpoints.empty() && m_watchpoints.empty()) {
        return;
    }
    for (const auto &[addr, hook] : m_breakpoints) {
        m_engine.unhook(hook);
    }
    m_breakpoints.clear();
    for (const auto &w : m_watchpoints) {
        if (w.hook != 0) {
            m_engine.unhook(w.hook);
        }
    }
    m_watchpoints.clear();
    m_stale = true;
}

void DebugControl::begin_step() {
    m_stepping = true;
    m_step_began = false;
    update_exact_hook();
}

void DebugControl::end_step() {
    m_stepping = false;
    m_until_pc.reset();
}

void DebugControl::step_until(uint32_t pc, uint32_t until) {
    m_until_pc = pc;
    m_until = until;
    const uint64_t now = m_engine.flushes();
    if (const auto it = m_until_made.find(pc); it != m_until_made.end() && it->second.made == now) {
        return;
    }
    m_engine.flush(pc, pc + 4);
    // That dropped the translations that hold pc or pc + 2; those made for
    // the other steps of a loop's IT block are still there.
    for (auto it = m_until_made.begin(); it != m_until_made.end();) {
        const Until &u = it->second;
        if (u.made == now && !(it->first <= pc + 2 && u.until > pc)) {
            it->second.made = m_engine.flushes();
            ++it;
        } else {
            it = m_until_made.erase(it);
        }
    }
    m_until_made[pc] = {until, m_engine.flushes()};
}

void DebugControl::prepare_run() {
    update_exact_hook();
    // A stop compiled in for a step would stop any other run there.
    if (!m_stepping && !m_until_made.empty()) {
        m_stale = true;
    }
    if (m_stale) {
        m_engine.retranslate();
        m_stale = false;
        m_until_made.clear();
    }
}

DebugControl::Exact DebugControl::at_instruction() {
    if (m_data_hit) {
        return Exact::Watchpoint;
    }
    if (!m_stepping) {
        return Exact::None;
    }
    // The first call is the stepped instruction itself.
    const bool began = m_step_began;
    m_step_began = true;
    return began ? Exact::Step : Exact::None;
}

std::optional<std::vector<std::pair<uint32_t, uint32_t>>> DebugControl::only_ram_writes() const {
    if (!m_breakpoints.empty() || m_watchpoints.empty()) {
        return std::nullopt;
    }
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto &w : m_watchpoints) {
        if (w.kind != WatchKind::Write || w.hook == 0) {
            return std::nullopt; // reads, or a peripheral's registers
        }
        out.emplace_back(w.addr, w.len);
    }
    return out;
}

bool DebugControl::at_block(uint32_t addr, uint32_t size) {
    if (!m_until_pc) {
        return false;
    }
    if (m_engine.stop_kept()) {
        // The translation from pc ended at `until` by itself (after a
        // branch, at a page's end), and what follows was made without the
        // stop: the run stops here, before the block.
        return addr == m_until;
    }
    if (addr == *m_until_pc && addr + size == m_until) {
        // The translation with the stop, made by now: dropped at the end of
        // every step, it was made anew on each (an IT instruction is
        // stepped again on every pass of a loop), and the engine's code
        // buffer grew by it every time. A conditional instruction that
        // does not pass calls no instruction hook, so this is the place.
        m_engine.keep_stop();
    }
    return false;
}

void DebugControl::note_data(bool write, uint32_t addr, unsigned size) {
    if (m_data_hit) {
        return;
    }
    for (const auto &w : m_watchpoints) {
        if (matches(w.kind, write) && addr < w.addr + w.len && w.addr < addr + size) {
            m_data_hit = {std::max(addr, w.addr), write ? WatchKind::Write : WatchKind::Read};
            if (w.kind == WatchKind::Access) {
                m_data_hit->second = WatchKind::Access;
            }
            return;
        }
    }
}

void DebugControl::update_exact_hook() {
    if (m_stepping != (m_step_block_hook != 0)) {
        if (m_stepping) {
            // Called only from blocks made while some block hook was in
            // (the machine's always is, with the board model).
            m_step_block_hook = m_engine.hook(Engine::BlockHook::Step);
            m_stale = true;
        } else {
            m_engine.unhook(m_step_block_hook);
            m_step_block_hook = 0;
        }
    }
    const bool want = m_stepping || !m_watchpoints.empty();
    if (want == (m_exact_hook != 0)) {
        return;
    }
    if (want) {
        m_exact_hook = m_engine.hook(Engine::CodeHook::Exact, 1, 0);
    } else {
        m_engine.unhook(m_exact_hook);
        m_exact_hook = 0;
    }
    m_stale = true;
}

} // namespace tarvex::emu
