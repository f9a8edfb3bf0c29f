// The machine's side of exceptions: the engine hooks that find what the
// core would fault on (traps, unaligned accesses, the engine's own
// exceptions) and report it to the exception unit (exception_unit.h), and
// the run as the unit sees it. The checks cost nothing while no exception
// is pending: the block hook compares the instruction count with one
// precomputed number.
#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include "machine/machine.h"
#include "machine/machine_internal.h"
#include "observe/report.h"

namespace tarvex::emu {

using detail::core_reg;
using detail::in_ram;

namespace {

// The engine's exception numbers (its target/arm/cpu.h), as the interrupt
// hook receives them.
constexpr uint32_t excp_swi = 2;
constexpr uint32_t excp_bkpt = 7;
constexpr uint32_t excp_exception_exit = 8;
// A breakpoint with this immediate asks the debugger (here, the emulator)
// to serve a semihosting call.
constexpr uint16_t bkpt_semihosting = 0xBEAB;

// Instructions the core faults on where the engine runs on: multi-word
// loads and stores at an address that is not word-aligned (the Cortex-M7
// traps them whatever CCR.UNALIGN_TRP says), and divisions by zero, which
// trap with CCR.DIV_0_TRP.
constexpr uint32_t trapping = thumb::multiple | thumb::dual | thumb::divide;

} // namespace

void Machine::install_trap_checks() {
    // As for the FPU check: exact hooks that cost only when they run.
    for (const uint32_t a : code_positions(m_image, m_decoder, trapping)) {
        m_check_hooks.push_back(m_engine.hook(Engine::CodeHook::Trap, a, a));
    }
}

void Machine::on_trap_check(uint64_t addr64) {
    const auto addr = static_cast<uint32_t>(addr64);
    const thumb::Insn insn = insn_at(addr);
    const std::string fn = function_at(addr);
    const std::string in = fn.empty() ? "" : " (" + fn + ")";
    if (insn.is(thumb::multiple | thumb::dual)) {
        const bool dual = insn.is(thumb::dual);
        const int rn = dual ? insn.mem.base : insn.regs[0];
        uint32_t base = reg(core_reg(static_cast<unsigned>(rn)));
        if (dual) {
            base = thumb::access_address(insn.mem, base, 0);
        }
        if ((base & 3U) != 0) {
            note_event(Cause::Unaligned, addr);
            fault(fmt::format("unaligned {} at 0x{:08X}{}: address 0x{:08X} is not word-aligned; "
                              "the chip raises a UsageFault",
                              dual ? "ldrd/strd" : "ldm/stm", addr, in, base),
                  FaultClass::Alignment);
        }
    } else if (insn.is(thumb::divide)) {
        if (ccr_set(exc::ccr::div_0_trp) &&
            reg(core_reg(static_cast<unsigned>(insn.regs[2]))) == 0) {
            note_event(Cause::DivByZero, addr);
            fault(fmt::format("division by zero at 0x{:08X}{} with CCR.DIV_0_TRP set; the chip "
                              "raises a UsageFault",
                              addr, in),
                  FaultClass::Instruction);
        }
    }
}

bool Machine::ccr_set(uint32_t bit) const {
    return (m_board.scb().peek(Scb::CCR) & bit) != 0;
}

void Machine::update_checks() {
    m_checks_changed = false;
    update_unaligned_checks();
    update_mpu_checks();
}

void Machine::update_mpu_checks() {
    m_mpu_map = m_board.mpu().map();
    m_mpu_fetched = 0;
    if (m_mpu_map.enabled() == (m_mpu_hook != 0)) {
        return;
    }
    if (m_mpu_map.enabled()) {
        m_mpu_hook = m_engine.hook(Engine::CodeHook::Mpu, 1, 0);
        m_it_at = 1; // no instruction looked at yet
        m_mpu_fetched = 0;
    } else {
        m_engine.unhook(m_mpu_hook);
        m_mpu_hook = 0;
    }
    m_engine.retranslate();
}

uint8_t Machine::it_state(uint32_t addr, const thumb::Insn &insn) {
    // The engine keeps the IT state to itself: it is followed here, one
    // instruction after the other (a jump elsewhere leaves any IT block), so
    // that an access whose condition fails never faults, whether or not the
    // engine reports such an instruction to the hook (2.0.1 does not).
    if (addr != m_it_at) {
        m_it_now = addr == m_it_next ? m_it : 0;
        m_it = thumb::it_after(m_it_now, insn);
        m_it_next = addr + insn.size;
        m_it_at = addr;
    }
    return m_it_now;
}

void Machine::on_mpu_check(uint64_t addr64) {
    const auto addr = static_cast<uint32_t>(addr64);
    const thumb::Insn insn = insn_at(addr);
    const exc::State &st = m_exceptions.state();
    mpu::Requester who{st.current() != 0 || (reg(UC_ARM_REG_CONTROL) & 1U) == 0, false};
    // A negative priority only ever allows more: looked at after a denial.
    const auto denied = [&](uint32_t at, uint32_t size, mpu::Access a) {
        auto first = m_mpu_map.first_denied(at, size, a, who);
        if (first && (st.active(exc::HardFault) || st.active(exc::NMI) ||
                      (who.privileged && reg(UC_ARM_REG_FAULTMASK) != 0))) {
            who.negative = true;
            first = m_mpu_map.first_denied(at, size, a, who);
        }
        return first;
    };
    const auto in = [&] {
        const std::string fn = function_at(addr);
        return fn.empty() ? std::string() : " (" + fn + ")";
    };
    // The fetch of the granule the last instruction came from was allowed
    // at the same privilege.
    const uint32_t granule = (addr >> 5) << 1 | (who.privileged ? 1U : 0U);
    if (granule != m_mpu_fetched || (insn.size == 4 && (addr & 31U) == 30)) {
        if (denied(addr, std::max(insn.size, 2U), mpu::Access::Fetch)) {
            note_event(Cause::Execute, addr);
            fault(fmt::format("instruction fetch at 0x{:08X}{} from a region the MPU does not let "
                              "{} code execute; the chip raises a MemManage fault",
                              addr, in(), who.privileged ? "privileged" : "unprivileged"),
                  FaultClass::Memory);
            m_mpu_fetched = 0;
            return;
        }
        m_mpu_fetched = granule;
    }
    const int rn = thumb::address_register(insn);
    if (insn.size == 0 || rn < 0 || !thumb::executes(it_state(addr, insn), reg(UC_ARM_REG_XPSR))) {
        return;
    }
    const uint32_t base = rn == 15 ? (addr + 4) & ~3U : reg(core_reg(static_cast<unsigned>(rn)));
    const int ri = insn.mem.index;
    const auto access =
        thumb::data_access(insn, base, ri >= 0 ? reg(core_reg(static_cast<unsigned>(ri))) : 0);
    if (!access || access->size == 0) {
        return;
    }
    if (insn.is(thumb::unprivileged)) {
        who.privileged = false;
    }
    const auto at =
        denied(access->addr, access->size, access->write ? mpu::Access::Write : mpu::Access::Read);
    if (!at) {
        return;
    }
    note_event(Cause::Access, addr, *at);
    fault(fmt::format("{} of 0x{:08X} at 0x{:08X}{}: the MPU does not let {} code {} there; the "
                      "chip raises a MemManage fault",
                      access->write ? "store" : "load", *at, addr, in(),
                      who.privileged ? "privileged" : "unprivileged",
                      access->write ? "write" : "read"),
          FaultClass::Memory);
}

void Machine::update_unaligned_checks() {
    const bool want = ccr_set(exc::ccr::unalign_trp);
    if (want == (m_unaligned_hook != 0)) {
        return;
    }
    if (want) {
        m_unaligned_hook = m_engine.hook(Engine::CodeHook::Unaligned, 1, 0);
        m_it = 0;
        m_it_next = 0;
        m_it_at = 1;
    } else {
        m_engine.unhook(m_unaligned_hook);
        m_unaligned_hook = 0;
    }
    m_engine.retranslate();
}

void Machine::on_unaligned_check(uint64_t addr64) {
    const auto addr = static_cast<uint32_t>(addr64);
    const thumb::Insn insn = insn_at(addr);
    if (insn.size == 0) {
        return;
    }
    const uint8_t it = it_state(addr, insn);
    if (!thumb::alignment_checked(insn) || !thumb::executes(it, reg(UC_ARM_REG_XPSR))) {
        return;
    }
    const thumb::MemOperand &a = insn.mem;
    const uint32_t base =
        a.base == 15 ? (addr + 4) & ~3U : reg(core_reg(static_cast<unsigned>(a.base)));
    const uint32_t at = thumb::access_address(
        a, base, a.index >= 0 ? reg(core_reg(static_cast<unsigned>(a.index))) : 0);
    if (at % a.size == 0) {
        return;
    }
    const std::string fn = function_at(addr);
    note_event(Cause::Unaligned, addr);
    fault(fmt::format("unaligned {}-byte {} of 0x{:08X} at 0x{:08X}{} with CCR.UNALIGN_TRP set; "
                      "the chip raises a UsageFault",
                      a.size, insn.is(thumb::load) ? "load" : "store", at, addr,
                      fn.empty() ? "" : " (" + fn + ")"),
          FaultClass::Alignment);
}

void Machine::on_interrupt(uint32_t intno) {
    const uint32_t pc = reg(UC_ARM_REG_PC);
    uint16_t insn = 0;
    switch (intno) {
    case excp_swi:
        note_event(Cause::Svc, pc); // pc: the instruction after the svc
        break;
    case excp_bkpt:
        if (m_options.semihosting && m_engine.try_read(pc, &insn, 2) && insn == bkpt_semihosting) {
            on_semihosting(pc);
            break;
        }
        note_event(Cause::Bkpt, pc);
        break;
    case excp_exception_exit:
        if (m_exceptions.in_handler()) {
            note_event(Cause::ExcReturn, m_block_pc, pc | 1U);
            break;
        }
        fault(engine_exception(pc), FaultClass::Instruction); // thread mode: nothing to return from
        break;
    default:
        if (exc::execute_never(pc & ~1U)) {
            note_event(Cause::Fetch, pc & ~1U, pc & ~1U); // the engine's word for a fetch from MMIO
        }
        fault(engine_exception(pc), FaultClass::Instruction); // as without the exception model
        break;
    }
}

bool Machine::SemihostMemory::read(uint32_t addr, std::span<uint8_t> out) const {
    return m_engine.try_read(addr, out.data(), out.size());
}

bool Machine::SemihostMemory::write(uint32_t addr, std::span<const uint8_t> in) {
    // Only RAM: the firmware's buffers, never flash or a register.
    if (in.size() > ram_size || !in_ram(addr, static_cast<uint32_t>(in.size()))) {
        return false;
    }
    m_engine.write(addr, in.data(), in.size(), "semihosting");
    return true;
}

// The engine stops at the bkpt, which ends its block: the call is served
// here and the core goes on after it, or the run ends as the call says.
void Machine::on_semihosting(uint32_t pc) {
    SemihostMemory mem(m_engine);
    const uint32_t r0 = m_semihost.call(reg(UC_ARM_REG_R0), reg(UC_ARM_REG_R1), mem, seconds());
    set_reg(UC_ARM_REG_R0, r0);
    const auto &ending = m_semihost.ending();
    if (!ending) {
        set_reg(UC_ARM_REG_PC, (pc + 2) | 1U);
        return;
    }
    if (ending->code) {
        stop_at(StopReason::Exited, pc, false);
        return;
    }
    const std::string fn = function_at(pc);
    m_fault_pc = pc;
    fault(fmt::format("{} at 0x{:08X}{}", ending->fault, pc, fn.empty() ? "" : " (" + fn + ")"),
          FaultClass::Instruction);
}

int Machine::exit_status() const {
    const auto &ending = m_semihost.ending();
    return ending && ending->code ? *ending->code : 0;
}

bool Machine::stop_point(uint32_t addr, uint32_t instructions) {
    // The block before this one reached the budget and ran: the run ends
    // before this one, which the engine does not run once its hook stops
    // it, so it is not counted (a run that goes on counts it then).
    if (m_budget_reached) {
        m_instructions = m_block_start;
        m_stop = StopReason::Budget;
        m_budget_pc = addr;
        m_engine.stop();
        return false;
    }
    // An event inside this block is looked at when the next one starts.
    if (m_block_start >= m_exceptions.event_at()) {
        // The block has not run yet: uncounted while the event is decided.
        m_instructions = m_block_start;
        if (!m_exceptions.event_due(addr)) {
            return false;
        }
        m_instructions += instructions;
    }
    // The block that reaches the budget runs; the run ends before the next.
    m_budget_reached = m_instructions >= m_budget_end;
    return true;
}

void Machine::note_special(const BlockInfo &b) {
    if (!m_stop && m_fault.empty()) { // else the block does not run
        m_exceptions.block_ran(b.addr, b.addr + b.size, {b.wfi, b.moves_sp, b.basepri});
    }
}

ExceptionUnit::Guard Machine::stack_guard() const {
    const elf::Symbol *end =
        m_options.stack_guard && m_image.elf ? m_image.elf->symbol("_stack_end") : nullptr;
    return {end != nullptr ? end->value : 0, m_image.initial_sp};
}

bool Machine::UnitRun::may_redirect() const {
    return !m.m_debug.stepping() && !m.m_debug.exact() && !m.m_restart && !m.m_stop &&
           m.m_fault.empty();
}

void Machine::UnitRun::settle(uint32_t pc) {
    m.m_stop = StopReason::Idle;
    m.m_stop_pc = pc;
}

void Machine::UnitRun::out_of_budget() {
    m.m_instructions = m.m_budget_end;
    m.m_stop = StopReason::Budget;
}

} // namespace tarvex::emu
