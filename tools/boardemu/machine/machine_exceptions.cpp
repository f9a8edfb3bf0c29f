// Exception entry and return around the engine. Unicorn's own M-profile
// exception handling is partial, so the engine never takes an exception
// itself: hooks note what happened and stop it, and between runs the
// machine pushes the frame, sets the registers and restarts at the
// handler, or pops the frame when a handler branches to an EXC_RETURN
// value. The checks cost nothing while no exception is pending: the block
// hook compares the instruction count with one precomputed number.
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

constexpr uint32_t control_spsel = 2;
// Instructions the core faults on where the engine runs on: multi-word
// loads and stores at an address that is not word-aligned (the Cortex-M7
// traps them whatever CCR.UNALIGN_TRP says), and divisions by zero, which
// trap with CCR.DIV_0_TRP.
constexpr uint32_t trapping = thumb::multiple | thumb::dual | thumb::divide;
constexpr uint32_t hfsr_debugevt = 1U << 31;

} // namespace

void Machine::install_trap_checks() {
    // As for the FPU check: exact hooks that cost only when they run.
    for (const uint32_t a : code_positions(m_image, m_decoder, trapping)) {
        m_engine.hook(Engine::CodeHook::Trap, a, a);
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

void Machine::update_unaligned_checks() {
    m_unaligned_changed = false;
    const bool want = ccr_set(exc::ccr::unalign_trp);
    if (want == (m_unaligned_hook != 0)) {
        return;
    }
    if (want) {
        m_unaligned_hook = m_engine.hook(Engine::CodeHook::Unaligned, 1, 0);
        m_it = 0;
        m_it_next = 0;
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
    // The engine keeps the IT state to itself: it is followed here, one
    // instruction after the other (a jump elsewhere leaves any IT block), so
    // that an access whose condition fails never faults, whether or not the
    // engine reports such an instruction to the hook (2.0.1 does not).
    const uint8_t it = addr == m_it_next ? m_it : 0;
    m_it = thumb::it_after(it, insn);
    m_it_next = addr + insn.size;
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
    switch (intno) {
    case excp_swi:
        note_event(Cause::Svc, pc); // pc: the instruction after the svc
        break;
    case excp_bkpt:
        note_event(Cause::Bkpt, pc);
        break;
    case excp_exception_exit:
        if (m_exc.current() != 0) {
            note_event(Cause::ExcReturn, pc, pc | 1U);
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

void Machine::note_event(Cause c, uint32_t pc, uint32_t addr) {
    // Taking a pending exception and returning from one need no stop of the
    // engine: a PC written from a hook sends it there (leaving the block it
    // was about to run before its first instruction), so a tick costs its
    // handler's instructions and little more. Under a debugger's step or
    // watchpoints the run stops as for any other event.
    if ((c == Cause::Due || c == Cause::ExcReturn) && m_cause == Cause::None &&
        !m_debug.stepping() && !m_debug.exact() && !m_restart && !m_stop && m_fault.empty()) {
        const auto resume = c == Cause::Due ? take_pending(pc) : exception_return(addr);
        if (resume && m_fault.empty() && !m_stop) {
            set_reg(UC_ARM_REG_PC, *resume | 1U);
        } else {
            m_engine.stop(); // what could not be taken ends the run
        }
        return;
    }
    if (m_cause == Cause::None) {
        m_cause = c;
        m_cause_pc = pc;
        m_cause_addr = addr;
    }
    m_engine.stop();
}

void Machine::set_status(uint32_t offset, uint32_t bits) {
    Scb &scb = m_board.scb();
    scb.poke(offset, scb.peek(offset) | bits);
}

uint32_t Machine::vtor() const {
    return m_board.scb().peek(Scb::VTOR);
}

bool Machine::have_table() const {
    return vtor() != 0;
}

void Machine::reset_exceptions() {
    m_board.scb().poke(Scb::VTOR, m_options.vtor);
    m_exc_events.clear();
    m_exc_counts.clear();
    m_cause = Cause::None;
    m_check_sp = false;
    m_wfi_end = 0;
    m_stack_end = 0;
    if (m_options.stack_guard && m_image.elf && m_image.elf->symbol("_stack_end") != nullptr) {
        m_stack_end = m_image.elf->symbol("_stack_end")->value;
    }
    for (int r : {UC_ARM_REG_IPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_FAULTMASK, UC_ARM_REG_BASEPRI,
                  UC_ARM_REG_CONTROL}) {
        set_reg(r, 0);
    }
    schedule();
}

exc::Masks Machine::masks() const {
    static constexpr int ids[] = {UC_ARM_REG_PRIMASK, UC_ARM_REG_FAULTMASK, UC_ARM_REG_BASEPRI};
    std::array<uint32_t, std::size(ids)> v{};
    read_regs(ids, v);
    return {v[0], v[1], v[2]};
}

std::optional<unsigned> Machine::due() const {
    // The masks only when something is pending: nothing to decide else.
    return m_exc.any_pending() ? m_exc.next(masks()) : std::nullopt;
}

// The event sources whose time has come raise their lines.
void Machine::advance_sources() {
    for (EventSource *s : m_board.event_sources()) {
        if (const auto t = s->next_event(); t && *t <= m_instructions) {
            s->advance(m_instructions);
        }
    }
}

std::optional<uint64_t> Machine::next_source_event(std::optional<int> preempting) const {
    std::optional<uint64_t> first;
    for (const EventSource *s : m_board.event_sources()) {
        const auto t = s->next_event();
        const unsigned n = s->exception();
        if (!t || (first && *first <= *t) ||
            (preempting && !(m_exc.can_take(n) && m_exc.group_priority(n) < *preempting))) {
            continue;
        }
        first = t;
    }
    return first;
}

bool Machine::stop_point(uint32_t addr, uint32_t instructions) {
    // The block before this one reached the budget and ran: the run ends
    // before this one, which the engine does not run once its hook stops
    // it, so it is not counted (a run that goes on counts it then).
    if (m_budget_reached) {
        m_instructions = m_block_start;
        m_stop = StopReason::Budget;
        m_engine.stop();
        return false;
    }
    // An event inside this block is looked at when the next one starts.
    if (m_block_start >= m_event_at) {
        // The block has not run yet: uncounted while the event is decided.
        m_instructions = m_block_start;
        if (!event_due(addr)) {
            return false;
        }
        m_instructions += instructions;
    }
    // The block that reaches the budget runs; the run ends before the next.
    m_budget_reached = m_instructions >= m_budget_end;
    return true;
}

bool Machine::event_due(uint32_t addr) {
    if (m_check_sp) {
        m_check_sp = false;
        check_stack(addr);
        if (!m_fault.empty()) {
            return false;
        }
    }
    advance_sources();
    if (due()) {
        note_event(Cause::Due, addr);
        return false;
    }
    schedule();
    return true;
}

void Machine::note_special(const BlockInfo &b) {
    if (m_cause != Cause::None || m_stop || !m_fault.empty()) {
        return; // the block does not run
    }
    if (b.wfi) {
        m_wfi_end = b.addr + b.size;
    }
    if (b.moves_sp && m_stack_end != 0) {
        // Checked at the start of the next block, through the event path.
        m_check_sp = true;
        m_sp_block = b.addr;
        m_event_at = m_instructions;
        m_stop_at = std::min(m_budget_end, m_event_at);
    }
}

void Machine::schedule() {
    // Pending and not yet taken (masked, or waiting for a higher priority
    // handler to return): looked at on every block until it is, since an
    // instruction (cpsie, msr) can unmask it.
    if (m_exc.highest_pending()) {
        m_event_at = m_instructions;
    } else {
        m_event_at = next_source_event().value_or(UINT64_MAX);
    }
    m_stop_at = std::min(m_budget_end, m_event_at);
}

void Machine::log_exception(ExceptionEvent e) {
    if (e.entry) {
        ++m_exc_counts[e.exception];
    }
    if (m_exc_events.size() < exception_events_kept) {
        m_exc_events.push_back(std::move(e));
    }
}

void Machine::check_stack(uint32_t pc) {
    const uint32_t sp = reg(UC_ARM_REG_SP);
    if (sp >= m_stack_end) {
        return;
    }
    const uint32_t at = m_sp_block != 0 ? m_sp_block : pc;
    const std::string fn = function_at(at);
    m_fault = fmt::format(
        "stack overflow: SP 0x{:08X} is below _stack_end 0x{:08X} after the block at 0x{:08X}{}, "
        "{} bytes deep (stack {} bytes)",
        sp, m_stack_end, at, fn.empty() ? "" : " in " + fn, group_digits(m_image.initial_sp - sp),
        group_digits(m_image.initial_sp - m_stack_end));
    m_stop_pc = at;
    m_engine.stop();
}

std::optional<uint32_t> Machine::resolve_event(int err) {
    const Cause e = m_cause;
    m_cause = Cause::None;
    const uint32_t pc = m_cause_pc;
    using exc::Fault;
    namespace cfsr = exc::cfsr;
    // Without a vector table every fault ends the run as before, with the
    // message the hook left.
    switch (e) {
    case Cause::None:
        if ((err == UC_ERR_INSN_INVALID || err == UC_ERR_EXCEPTION) && have_table()) {
            // A branch to an even address leaves the Thumb bit clear; the
            // engine then finds no valid instruction.
            const uint32_t at = reg(UC_ARM_REG_PC) & ~1U;
            const bool thumb = (reg(UC_ARM_REG_XPSR) & exc::xpsr_thumb) != 0;
            return take_fault(Fault{thumb ? cfsr::undefinstr : cfsr::invstate, {}}, at, thumb);
        }
        if (err == UC_ERR_OK && m_wfi_end != 0 && (reg(UC_ARM_REG_PC) & ~1U) == m_wfi_end) {
            // The engine halts in wfi: sleep until an exception wakes the core.
            const uint32_t resume = m_wfi_end;
            m_wfi_end = 0;
            return sleep(resume, true);
        }
        return std::nullopt;
    case Cause::Due:
        return take_pending(pc);
    case Cause::Sleep:
        return sleep(pc, false);
    case Cause::Svc: {
        if (!have_table()) {
            uint16_t insn = 0;
            (void)m_engine.try_read(pc - 2, &insn, 2);
            const std::string fn = function_at(pc - 2);
            m_fault = fmt::format("supervisor call `svc #{}` at 0x{:08X}{}: the chip takes the "
                                  "SVCall exception (vector 11), but VTOR is 0: the boot loader's "
                                  "table, which the emulator does not have",
                                  insn & 0xFFU, pc - 2,
                                  fn.empty() ? std::string() : fmt::format(" ({})", fn));
            return std::nullopt;
        }
        const exc::Taken t = m_exc.resolve_svc(masks());
        if (t.kind == exc::Taken::Kind::Lockup) {
            m_fault = fmt::format("lockup: svc at 0x{:08X} in {} while in {}", pc - 2,
                                  function_at(pc), exc::name(m_exc.current()));
            return std::nullopt;
        }
        if (t.escalated) {
            set_status(Scb::HFSR, exc::hfsr::forced);
        }
        return enter(t.exception, pc);
    }
    case Cause::Bkpt:
        if (!have_table()) {
            uint16_t insn = 0;
            (void)m_engine.try_read(pc, &insn, 2);
            const std::string fn = function_at(pc);
            m_fault = fmt::format("breakpoint `bkpt #{}` at 0x{:08X}{} with no debugger attached: "
                                  "the chip escalates it to a HardFault, but VTOR is 0: the boot "
                                  "loader's table, which the emulator does not have",
                                  insn & 0xFFU, pc,
                                  fn.empty() ? std::string() : fmt::format(" ({})", fn));
            return std::nullopt;
        }
        // No debugger: the debug event escalates to HardFault.
        if (m_exc.resolve_fault(exc::HardFault, masks()).kind == exc::Taken::Kind::Lockup) {
            m_fault = fmt::format("lockup: bkpt at 0x{:08X} in {}", pc, function_at(pc));
            return std::nullopt;
        }
        set_status(Scb::HFSR, hfsr_debugevt);
        return enter(exc::HardFault, pc);
    case Cause::ExcReturn:
        return exception_return(m_cause_addr);
    case Cause::Bus:
        if (!have_table()) {
            return std::nullopt;
        }
        m_fault.clear();
        return take_fault(Fault{cfsr::preciserr | cfsr::bfarvalid, m_cause_addr}, pc);
    case Cause::Fetch:
        if (!have_table()) {
            return std::nullopt;
        }
        m_fault.clear();
        // The stacked PC is the instruction that could not be fetched.
        return take_fault(
            Fault{exc::execute_never(m_cause_addr) ? cfsr::iaccviol : cfsr::ibuserr, {}}, pc);
    case Cause::Nocp:
        if (!have_table()) {
            return std::nullopt;
        }
        m_fault.clear();
        return take_fault(Fault{cfsr::nocp, {}}, pc);
    case Cause::Unaligned:
        if (!have_table()) {
            return std::nullopt;
        }
        m_fault.clear();
        return take_fault(Fault{cfsr::unaligned, {}}, pc);
    case Cause::DivByZero:
        if (!have_table()) {
            return std::nullopt;
        }
        m_fault.clear();
        return take_fault(Fault{cfsr::divbyzero, {}}, pc);
    }
    return std::nullopt;
}

std::optional<uint32_t> Machine::take_fault(const exc::Fault &f, uint32_t return_pc, bool thumb) {
    const auto &s = m_exc;
    const exc::Taken t = s.resolve_fault(f.exception(), masks());
    const std::string fn = function_at(return_pc);
    const std::string where =
        fmt::format("{} at 0x{:08X}{}", f.name(), return_pc, fn.empty() ? "" : " in " + fn);
    if (t.kind == exc::Taken::Kind::Lockup) {
        m_fault =
            fmt::format("lockup: {} while in {}; the core stops", where, exc::name(s.current()));
        return std::nullopt;
    }
    set_status(Scb::CFSR, f.status & ~(exc::cfsr::bfarvalid | exc::cfsr::mmarvalid));
    if (f.address) {
        if (f.exception() == exc::BusFault) {
            set_status(Scb::CFSR, exc::cfsr::bfarvalid);
            m_board.scb().poke(Scb::BFAR, *f.address);
        } else if (f.exception() == exc::MemManage) {
            set_status(Scb::CFSR, exc::cfsr::mmarvalid);
            m_board.scb().poke(Scb::MMFAR, *f.address);
        }
    }
    if (t.escalated) {
        set_status(Scb::HFSR, exc::hfsr::forced);
    }
    const auto resume = enter(t.exception, return_pc, thumb);
    if (!resume) {
        m_fault = fmt::format("{}, taking {}", where, m_fault); // what was being taken, and why not
    } else if (!m_exc_events.empty() && m_exc_events.back().entry) {
        m_exc_events.back().cause = where;
    }
    return resume;
}

std::optional<uint32_t> Machine::enter(unsigned n, uint32_t return_pc, bool thumb) {
    auto &s = m_exc;
    if (!have_table()) {
        m_fault = fmt::format("{} at 0x{:08X}: no vector table (VTOR 0, the boot loader's)",
                              exc::name(n), return_pc);
        return std::nullopt;
    }
    const uint32_t entry_addr = vtor() + 4 * n;
    uint32_t vector = 0;
    if (!m_engine.try_read(entry_addr, &vector, 4)) {
        m_fault =
            fmt::format("{}: vector table entry {} at 0x{:08X} cannot be read (VTOR 0x{:08X})",
                        exc::name(n), n, entry_addr, vtor());
        return std::nullopt;
    }
    if (vector == 0 || (vector & 1U) == 0) {
        m_fault = fmt::format("{}: vector table entry {} at 0x{:08X} holds 0x{:08X}: {}",
                              exc::name(n), n, entry_addr, vector,
                              vector == 0 ? "no handler" : "no Thumb bit, the core would fault");
        return std::nullopt;
    }
    if (fpu_enabled()) {
        m_fault = fmt::format("{} with the FPU enabled (CPACR 0x{:08X}): the extended frame with "
                              "the FP registers is not modelled",
                              exc::name(n), m_board.scb().cpacr());
        return std::nullopt;
    }
    static constexpr int saved[] = {
        UC_ARM_REG_R0, UC_ARM_REG_R1,   UC_ARM_REG_R2, UC_ARM_REG_R3,  UC_ARM_REG_R12,
        UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_SP, UC_ARM_REG_PSP, UC_ARM_REG_CONTROL};
    std::array<uint32_t, std::size(saved)> now{};
    read_regs(saved, now);
    const bool from_thread = s.current() == 0;
    const bool psp = from_thread && (now[9] & control_spsel) != 0;
    const uint32_t sp = psp ? now[8] : now[7];
    // xPSR as the core holds it: flags and IT state from the engine, the
    // exception number from the model, the Thumb bit as the fault found it.
    const uint32_t xpsr =
        (now[6] & ~0x010001FFU & ~exc::xpsr_padded) | s.current() | (thumb ? exc::xpsr_thumb : 0U);
    const std::array<uint32_t, 8> regs = {now[0], now[1], now[2],    now[3],
                                          now[4], now[5], return_pc, xpsr};
    const exc::Frame f = exc::push_frame(sp, regs, ccr_set(exc::ccr::stkalign));
    if (!in_ram(f.sp, exc::frame_size)) {
        m_fault =
            fmt::format("lockup: the {} frame at SP 0x{:08X} lies outside RAM", exc::name(n), f.sp);
        return std::nullopt;
    }
    if (m_stack_end != 0 && f.sp < m_stack_end && !psp) {
        m_fault =
            fmt::format("stack overflow: the {} frame at SP 0x{:08X} is below _stack_end "
                        "0x{:08X}, {} bytes deep",
                        exc::name(n), f.sp, m_stack_end, group_digits(m_image.initial_sp - f.sp));
        return std::nullopt;
    }
    m_engine.write(f.sp, f.words.data(), exc::frame_size, "push exception frame");
    if (psp) {
        set_reg(UC_ARM_REG_PSP, f.sp);
        set_reg(UC_ARM_REG_CONTROL, reg(UC_ARM_REG_CONTROL) & ~control_spsel); // handler: MSP
    } else {
        set_reg(UC_ARM_REG_SP, f.sp);
    }
    set_reg(UC_ARM_REG_LR, exc::exc_return_value(from_thread, psp, false));
    s.activate(n);
    set_reg(UC_ARM_REG_IPSR, n);
    log_exception({m_instructions, n, true, return_pc, {}});
    schedule();
    return vector & ~1U;
}

std::optional<uint32_t> Machine::exception_return(uint32_t value) {
    auto &s = m_exc;
    const unsigned n = s.current();
    const auto r = exc::decode_exc_return(value);
    // A return that does not match the nesting is an INVPC UsageFault.
    if (!r || r->extended || (r->to_thread && s.active_count() != 1) ||
        (!r->to_thread && s.active_count() < 2)) {
        return take_fault(exc::Fault{exc::cfsr::invpc, {}}, m_block_pc);
    }
    const uint32_t frame_sp = r->process_sp ? reg(UC_ARM_REG_PSP) : reg(UC_ARM_REG_SP);
    if (!in_ram(frame_sp, exc::frame_size)) {
        m_fault = fmt::format("lockup: return from {} with its frame at SP 0x{:08X} outside RAM",
                              exc::name(n), frame_sp);
        return std::nullopt;
    }
    std::array<uint32_t, 8> w{};
    m_engine.read(frame_sp, w.data(), exc::frame_size);
    s.deactivate(n);
    const uint32_t faultmask = exc::return_clears_faultmask(n) ? 0 : reg(UC_ARM_REG_FAULTMASK);
    const uint32_t sp = exc::pop_sp(frame_sp, w[7], ccr_set(exc::ccr::stkalign));
    // Flags and IT state from the stacked xPSR; the exception number from
    // the model (the engine keeps its own copy of neither in sync).
    static constexpr int restored[] = {
        UC_ARM_REG_R0, UC_ARM_REG_R1,   UC_ARM_REG_R2,   UC_ARM_REG_R3,   UC_ARM_REG_R12,
        UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_APSR, UC_ARM_REG_IPSR, UC_ARM_REG_FAULTMASK};
    const std::array<uint32_t, std::size(restored)> values = {w[0],
                                                              w[1],
                                                              w[2],
                                                              w[3],
                                                              w[4],
                                                              w[5],
                                                              (w[7] & ~0x1FFU) | s.current(),
                                                              w[7] & 0xF80F0000U,
                                                              s.current(),
                                                              faultmask};
    set_regs(restored, values);
    if (r->process_sp) {
        set_reg(UC_ARM_REG_PSP, sp);
        set_reg(UC_ARM_REG_CONTROL, reg(UC_ARM_REG_CONTROL) | control_spsel);
    } else {
        set_reg(UC_ARM_REG_SP, sp);
    }
    const uint32_t pc = w[6] & ~1U;
    log_exception({m_instructions, n, false, pc, {}});
    // The next event is scheduled by what comes next: a fault's entry, or
    // the next pending exception (or none).
    if ((w[7] & exc::xpsr_thumb) == 0) {
        return take_fault(exc::Fault{exc::cfsr::invstate, {}}, pc, false);
    }
    // Tail-chaining as a plain return and re-entry.
    return take_pending(pc);
}

std::optional<uint32_t> Machine::take_pending(uint32_t resume) {
    advance_sources();
    const auto n = due();
    if (!n) {
        schedule();
        return resume;
    }
    return enter(*n, resume); // which schedules the next event itself
}

std::optional<uint32_t> Machine::sleep(uint32_t resume, bool wfi) {
    for (;;) {
        advance_sources();
        if (due()) {
            return take_pending(resume);
        }
        // Only an event whose exception can preempt when it comes wakes the
        // core; with nothing else to wait for the firmware has settled.
        const auto wake = next_source_event(m_exc.execution_priority(masks()));
        if (!wake || !have_table()) {
            if (!wfi) {
                m_stop = StopReason::Idle;
                m_stop_pc = resume;
            } // a wfi that nothing wakes: asleep, as the engine left it
            return std::nullopt;
        }
        if (*wake >= m_budget_end) {
            m_instructions = m_budget_end;
            m_stop = StopReason::Budget;
            return std::nullopt;
        }
        m_instructions = std::max(m_instructions, *wake);
    }
}

} // namespace tarvex::emu
