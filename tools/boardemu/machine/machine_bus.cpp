// The bus side of the machine: each peripheral access of the CPU through
// the board's bus, logged as a person reads it.
#include <algorithm>

#include <fmt/format.h>

#include "cpu/thumb.h"
#include "machine/machine_internal.h"

namespace tarvex::emu {

using namespace detail;

// The two below are made inline in each access: every peripheral read
// and write runs them, and their rare parts are apart.
inline Access &Machine::begin_access(uint32_t addr, unsigned size, bool write) {
    note_mmio(addr, write);
    // Filled in where the log keeps it; logged by board_access once the
    // board answered.
    Access &a = m_recorder.next();
    a.instruction = m_block_start;
    a.pc = access_pc();
    a.write = write;
    a.addr = addr;
    a.size = size;
    return a;
}

inline void Machine::board_access(Access &a, const BusResult &r) {
    a.value = r.value;
    a.before = r.before;
    a.after = r.after;
    a.gated = r.gated;
    m_recorder.record(a);
    if (on_access || r.gated) [[unlikely]] {
        access_extras(a);
    }
}

void Machine::access_extras(const Access &a) {
    if (on_access) {
        on_access(a);
    }
    if (a.gated) {
        m_recorder.warn_gated(m_board.bus(), a.addr, a.write, function_at(access_pc()));
    }
}

uint64_t Machine::on_mmio_read(uint32_t addr, unsigned size) {
    if (m_debug.watching()) {
        note_data(false, addr, size);
    }
    if (is_scs(addr) && m_engine.unprivileged()) {
        scs_fault(addr, size, false);
        return 0;
    }
    Access &a = begin_access(addr, size, false);
    m_board.clock().now = now();
    const BusResult r = m_board.read(addr, size);
    if (!r.known && !r.gated) {
        bus_fault(addr, size, false);
        return 0;
    }
    board_access(a, r);
    if (is_serial(addr)) {
        m_exceptions.schedule(); // a read of RDR lowers the port's line
    }
    return r.value;
}

void Machine::on_mmio_write(uint32_t addr, unsigned size, uint32_t value) {
    if (m_debug.watching()) {
        note_data(true, addr, size);
    }
    if (is_scs(addr) && !stir_open(addr) && m_engine.unprivileged()) {
        scs_fault(addr, size, true);
        return;
    }
    Access &a = begin_access(addr, size, true);
    m_board.clock().now = now();
    m_board.set_instruction(m_block_start);
    const BusResult r = m_board.write(addr, size, value);
    if (!r.known && !r.gated) {
        bus_fault(addr, size, true);
        return;
    }
    board_access(a, r);
    if (m_reset_request) {
        m_engine.stop();
    }
    const bool mpu = addr >= scs_base + mpu_offset && addr < scs_base + mpu_offset + Mpu::size;
    if (mpu) {
        m_mpu_map = m_board.mpu().map();
        m_mpu_fetched = 0;
    }
    if (((addr & ~3U) == scs_base + scb_offset + Scb::CCR &&
         ccr_set(exc::ccr::unalign_trp) != (m_unaligned_hook != 0)) ||
        (mpu && m_mpu_map.enabled() != (m_mpu_hook != 0))) {
        // UNALIGN_TRP or MPU_CTRL.ENABLE changed: their checks are put in
        // or taken out between runs, from the next block on. The next
        // block's hook stops the run: a stop from inside this store would
        // leave the core at the store, to be made again, with the rest of
        // its block counted twice.
        m_checks_changed = true;
        update_lean();
    }
    if ((addr & ~3U) == cpacr_addr && fpu_enabled() == m_fpu_exact) {
        // The FPU was switched on or off: its instructions' hooks follow
        // between runs, from the next block on (until then they check CPACR
        // themselves). The next block's hook stops the run, as above.
        m_fpu_changed = true;
        update_lean();
    }
    if (addr >= ppb_base || is_serial(addr)) {
        // May have pended an exception, changed a priority or started a
        // serial frame.
        m_exceptions.schedule();
    }
}

void Machine::bus_fault(uint32_t addr, unsigned size, bool write) {
    const std::string name = m_board.bus().name(addr);
    const uint32_t pc = access_pc();
    if (m_blocks.in_watched()) {
        m_fault_pc = pc;
    }
    fault(fmt::format("{}-byte {} of 0x{:08X}{} at pc 0x{:08X} ({}): {}", size,
                      write ? "write" : "read", addr, name.empty() ? "" : " (" + name + ")", pc,
                      function_at(pc),
                      name.empty() ? "no peripheral is modelled there"
                                   : "the emulator models no register there"),
          FaultClass::Memory);
}

bool Machine::stir_open(uint32_t addr) const {
    return (addr & ~3U) == scs_base + scb_ops_offset + ScbOps::STIR &&
           ccr_set(exc::ccr::usersetmpend);
}

void Machine::scs_fault(uint32_t addr, unsigned size, bool write) {
    const std::string name = m_board.bus().name(addr);
    const uint32_t pc = access_pc();
    if (m_blocks.in_watched()) {
        m_fault_pc = pc;
    }
    note_event(Cause::Bus, pc, addr);
    fault(fmt::format("unprivileged {}-byte {} of 0x{:08X}{} at pc 0x{:08X} ({}): the system "
                      "control space is privileged only; the chip raises a BusFault",
                      size, write ? "write" : "read", addr, name.empty() ? "" : " (" + name + ")",
                      pc, function_at(pc)),
          FaultClass::Memory);
}

void Machine::split_fault(bool write) {
    // One instruction that moves one register made a second bus access: the
    // engine split an unaligned access.
    const uint32_t pc = m_blocks.insn_pc();
    const std::string name = m_board.bus().name(m_blocks.split_addr());
    m_fault_pc = pc;
    fault(fmt::format("unaligned {} of a peripheral register{} by the instruction at 0x{:08X} "
                      "({}): the chip faults on unaligned access to device memory",
                      write ? "write" : "read", name.empty() ? "" : " (near " + name + ")", pc,
                      function_at(pc)),
          FaultClass::Alignment);
}

void Machine::on_instruction(uint64_t addr) {
    m_blocks.on_instruction(static_cast<uint32_t>(addr));
}

} // namespace tarvex::emu
