// The bus side of the machine: each peripheral access of the CPU through
// the board's bus, logged as a person reads it.
#include <algorithm>

#include "cpu/thumb.h"
#include "machine/machine_internal.h"

namespace tarvex::emu {

using namespace detail;

void Machine::record(const Access &a) {
    // The log keeps what a person reads: the last accesses, every write
    // that is not a repeat of the register's last one (the first
    // writes_kept of them), counts per register.
    // A loop that polls or rewrites a register does not grow it.
    if ((a.addr & ~3U) != m_count_addr) {
        m_count_addr = a.addr & ~3U;
        m_count = &m_counts[m_count_addr]; // nodes never move
    }
    ++(a.write ? m_count->writes : m_count->reads);
    if (a.write) {
        Access &last = m_last_write[a.addr];
        const bool repeat = last.write && last.value == a.value && last.before == a.before &&
                            last.after == a.after && a.before == a.after && last.size == a.size;
        last = a;
        if (repeat) {
            // nothing new for the timeline
        } else if (m_writes.size() < writes_kept) {
            m_writes.push_back(a);
        } else {
            ++m_writes_not_kept;
        }
    }
    m_accesses.commit();
    if (on_access) {
        on_access(a);
    }
}

Access &Machine::begin_access(uint32_t addr, unsigned size, bool write) {
    note_mmio(addr, write);
    // Filled in where the log keeps it; logged by board_access once the
    // board answered.
    Access &a = m_accesses.next();
    a.instruction = m_block_start;
    a.pc = access_pc();
    a.write = write;
    a.addr = addr;
    a.size = size;
    return a;
}

void Machine::board_access(Access &a, const BusResult &r) {
    a.value = r.value;
    a.before = r.before;
    a.after = r.after;
    a.gated = r.gated;
    record(a);
    if (r.gated) {
        warn_gated(a.addr, a.write);
    }
}

uint64_t Machine::on_mmio_read(uint32_t addr, unsigned size) {
    if (!m_watchpoints.empty()) {
        note_data(false, addr, size);
    }
    Access &a = begin_access(addr, size, false);
    m_board.clock().now = now();
    const BusResult r = m_board.read(addr, size);
    if (!r.known && !r.gated) {
        bus_fault(addr, size, false);
        return 0;
    }
    board_access(a, r);
    return r.value;
}

void Machine::on_mmio_write(uint32_t addr, unsigned size, uint32_t value) {
    if (!m_watchpoints.empty()) {
        note_data(true, addr, size);
    }
    Access &a = begin_access(addr, size, true);
    m_board.clock().now = now();
    const BusResult r = m_board.write(addr, size, value);
    if (!r.known && !r.gated) {
        bus_fault(addr, size, true);
        return;
    }
    board_access(a, r);
    if (m_reset_request) {
        uc_emu_stop(m_uc);
    }
    if ((addr & ~3U) == scs_base + 0xD00 + Scb::CCR &&
        ccr_set(exc::ccr::unalign_trp) != (m_unaligned_hook != 0)) {
        // UNALIGN_TRP changed: its checks are put in or taken out between
        // runs, from the next block on.
        m_unaligned_changed = true;
        uc_emu_stop(m_uc);
    }
    if (addr >= ppb_base) {
        ++m_sys_writes;
        schedule(); // may have pended an exception or changed a priority
    }
}

void Machine::bus_fault(uint32_t addr, unsigned size, bool write) {
    const std::string name = m_board.bus().name(addr);
    const uint32_t pc = access_pc();
    if (m_in_watched) {
        m_fault_pc = pc;
    }
    fault(fmt::format("{}-byte {} of 0x{:08X}{} at pc 0x{:08X} ({}): {}", size,
                      write ? "write" : "read", addr, name.empty() ? "" : " (" + name + ")", pc,
                      function_at(pc),
                      name.empty() ? "no peripheral is modelled there"
                                   : "the emulator models no register there"),
          FaultClass::Memory);
}

void Machine::warn_gated(uint32_t addr, bool write) {
    // Once per port and function: a loop over a gated port says it once.
    const Bus::Mapping *m = m_board.bus().find(addr);
    const std::string fn = function_at(access_pc());
    if (m == nullptr || !m_gate_warned.insert({static_cast<int>(m->base >> 10), fn}).second) {
        return;
    }
    m_warnings.push_back(fmt::format("{} {} in {} while the {} clock is off: {}",
                                     m_board.bus().name(addr), write ? "written" : "read",
                                     fn.empty() ? "?" : fn, m->device->name(),
                                     write ? "the write is ignored" : "the port reads as 0"));
}

} // namespace tarvex::emu
