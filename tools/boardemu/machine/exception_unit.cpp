#include "machine/exception_unit.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include "machine/engine.h"
#include "machine/machine_internal.h"
#include "observe/report.h"

namespace tarvex::emu {

using detail::in_ram;

namespace {

constexpr uint32_t control_npriv = 1;
constexpr uint32_t control_spsel = 2;
constexpr uint32_t control_fpca = 4; // an FP context is live: the next entry stacks it
// The engine's own record of a live context beside FPCA (its SFPA, of the
// core's later profile): it makes a new context while either is clear.
constexpr uint32_t engine_sfpa = 8;
// FPSCR's AHP, DN, FZ and RMode: what a new context takes from FPDSCR.
constexpr uint32_t fpscr_modes = 0x07C00000;

// S0-S15 and FPSCR, in the order of the extended frame.
constexpr std::array<int, exc::fp_words> fp_regs = [] {
    std::array<int, exc::fp_words> ids{};
    for (unsigned i = 0; i < 16; ++i) {
        ids.at(i) = UC_ARM_REG_S0 + static_cast<int>(i);
    }
    ids.at(16) = UC_ARM_REG_FPSCR;
    return ids;
}();
static_assert(fp_regs.size() <= Engine::batch_max);

} // namespace

ExceptionUnit::ExceptionUnit(Engine &engine, exc::State &state, Scb &scb, ScbOps &fp,
                             const mpu::Map &mpu, std::span<EventSource *const> sources, Run &run,
                             Guard guard)
    : m_engine(engine)
    , m_state(state)
    , m_scb(scb)
    , m_fp(fp)
    , m_mpu(mpu)
    , m_sources(sources.begin(), sources.end())
    , m_run(run)
    , m_guard(guard) {}

uint32_t ExceptionUnit::reg(int id) const {
    return m_engine.reg(id);
}

void ExceptionUnit::set_reg(int id, uint32_t v) {
    m_engine.set_reg(id, v);
}

bool ExceptionUnit::ccr_set(uint32_t bit) const {
    return (m_scb.peek(Scb::CCR) & bit) != 0;
}

void ExceptionUnit::note(Cause c, uint32_t pc, uint32_t addr) {
    // Taking a pending exception and returning from one need no stop of the
    // engine: a PC written from a hook sends it there (leaving the block it
    // was about to run before its first instruction), so a tick costs its
    // handler's instructions and little more. Under a debugger's step or
    // watchpoints the run stops as for any other event.
    if ((c == Cause::Due || c == Cause::ExcReturn) && m_cause == Cause::None &&
        m_run.may_redirect()) {
        redirect(c == Cause::Due ? take_pending(pc) : exception_return(addr, pc));
        return;
    }
    if (m_cause == Cause::None) {
        m_cause = c;
        m_cause_pc = pc;
        m_cause_addr = addr;
    }
    m_engine.stop();
}

void ExceptionUnit::redirect(std::optional<uint32_t> resume) {
    if (resume && m_run.may_redirect()) {
        set_reg(UC_ARM_REG_PC, *resume | 1U);
    } else {
        m_engine.stop(); // what could not be taken ends the run
    }
}

void ExceptionUnit::block_ran(uint32_t addr, uint32_t end, Ran ran) {
    if (m_cause != Cause::None) {
        return; // the block does not run
    }
    if (ran.wfi) {
        m_wfi_end = end;
    }
    const bool check_sp = ran.lowers_sp && m_guard.stack_end != 0;
    if (check_sp || ran.basepri) {
        // Looked at the start of the next block, through the event path
        // (an MSR ends the engine's block, so BASEPRI is set right before
        // the next instruction reads it).
        m_check_sp = m_check_sp || check_sp;
        m_fix_basepri = m_fix_basepri || ran.basepri;
        m_sp_block = check_sp ? addr : m_sp_block;
        m_event_at = m_run.now();
        m_run.event_moved(m_event_at);
    }
}

void ExceptionUnit::set_status(uint32_t offset, uint32_t bits) {
    m_scb.poke(offset, m_scb.peek(offset) | bits);
}

void ExceptionUnit::reset(uint32_t vtor) {
    m_scb.poke(Scb::VTOR, vtor);
    m_events.clear();
    m_entries.clear();
    m_cause = Cause::None;
    m_check_sp = false;
    m_fix_basepri = false;
    m_lent_fpca = false;
    m_drop_fpca = false;
    m_derived = {};
    m_wfi_end = 0;
    for (int r : {UC_ARM_REG_IPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_FAULTMASK, UC_ARM_REG_BASEPRI,
                  UC_ARM_REG_CONTROL}) {
        set_reg(r, 0);
    }
    schedule();
}

exc::Masks ExceptionUnit::masks() const {
    static constexpr int ids[] = {UC_ARM_REG_PRIMASK, UC_ARM_REG_FAULTMASK, UC_ARM_REG_BASEPRI};
    std::array<uint32_t, std::size(ids)> v{};
    m_engine.read_regs(ids, v);
    return {v[0], v[1], v[2]};
}

std::optional<unsigned> ExceptionUnit::due() const {
    // The masks only when something is pending: nothing to decide else.
    return m_state.any_pending() ? m_state.next(masks()) : std::nullopt;
}

// The event sources whose time has come raise their lines.
void ExceptionUnit::advance_sources() {
    const uint64_t now = m_run.now();
    for (EventSource *s : m_sources) {
        if (const auto t = s->next_event(); t && *t <= now) {
            s->advance(now);
        }
    }
}

std::optional<uint64_t> ExceptionUnit::next_source_event(std::optional<int> preempting) const {
    std::optional<uint64_t> first;
    for (const EventSource *s : m_sources) {
        const auto t = s->next_event();
        const unsigned n = s->exception();
        if (!t || (first && *first <= *t) ||
            (preempting && !(m_state.can_take(n) && m_state.group_priority(n) < *preempting))) {
            continue;
        }
        first = t;
    }
    return first;
}

bool ExceptionUnit::event_due(uint32_t addr) {
    if (m_drop_fpca) {
        drop_fpca();
    }
    if (m_fix_basepri) {
        // The device implements the top four bits of BASEPRI only.
        m_fix_basepri = false;
        set_reg(UC_ARM_REG_BASEPRI, reg(UC_ARM_REG_BASEPRI) & exc::priority_mask);
    }
    if (m_check_sp) {
        m_check_sp = false;
        check_stack(addr);
        if (!m_run.failure().empty()) {
            return false;
        }
    }
    advance_sources();
    if (const auto n = due()) {
        if (m_cause == Cause::None && m_run.may_redirect()) {
            redirect(enter(*n, addr)); // decided: taken in the hook
        } else {
            note(Cause::Due, addr);
        }
        return false;
    }
    schedule();
    return true;
}

void ExceptionUnit::schedule() {
    // Pending and not yet taken (masked, or waiting for a higher priority
    // handler to return): looked at on every block until it is, since an
    // instruction (cpsie, msr) can unmask it. A BASEPRI written by the last
    // block is trimmed at the next.
    if (m_state.highest_pending() || m_fix_basepri || m_drop_fpca) {
        m_event_at = m_run.now();
    } else {
        m_event_at = next_source_event().value_or(UINT64_MAX);
    }
    m_run.event_moved(m_event_at);
}

void ExceptionUnit::log(ExceptionEvent e) {
    if (e.entry) {
        ++m_entries[e.exception];
    }
    if (m_on_event) {
        m_on_event(e);
    }
    if (m_events.size() < events_kept) {
        m_events.push_back(std::move(e));
    }
}

void ExceptionUnit::check_stack(uint32_t pc) {
    const uint32_t sp = reg(UC_ARM_REG_SP);
    const uint32_t at = m_sp_block != 0 ? m_sp_block : pc;
    const std::string fn = m_run.function_at(at);
    // A thread on the process stack (an RTOS task) has a stack of its own
    // anywhere in RAM: only leaving RAM or running into the main stack's
    // region is an overflow. A limit of its own is the firmware's to check.
    if (!in_handler() && (reg(UC_ARM_REG_CONTROL) & control_spsel) != 0) {
        const bool in_main = sp > m_guard.stack_end && sp <= m_guard.initial_sp;
        if (in_ram(sp, 0) && !in_main) {
            return;
        }
        m_run.fail(fmt::format(
            "stack overflow of the process stack: PSP 0x{:08X} {} after the block at 0x{:08X}{}",
            sp,
            in_main ? fmt::format("is inside the main stack (0x{:08X} to 0x{:08X})",
                                  m_guard.stack_end, m_guard.initial_sp)
                    : std::string("is outside RAM"),
            at, fn.empty() ? "" : " in " + fn));
        m_engine.stop();
        return;
    }
    if (sp >= m_guard.stack_end) {
        return;
    }
    m_run.fail(fmt::format(
        "stack overflow: SP 0x{:08X} is below _stack_end 0x{:08X} after the block at 0x{:08X}{}, "
        "{} bytes deep (stack {} bytes)",
        sp, m_guard.stack_end, at, fn.empty() ? "" : " in " + fn,
        group_digits(m_guard.initial_sp - sp),
        group_digits(m_guard.initial_sp - m_guard.stack_end)));
    m_engine.stop();
}

std::optional<uint32_t> ExceptionUnit::resolve(int err) {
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
            const std::string fn = m_run.function_at(pc - 2);
            m_run.fail(fmt::format("supervisor call `svc #{}` at 0x{:08X}{}: the chip takes the "
                                   "SVCall exception (vector 11), but VTOR is 0: the boot loader's "
                                   "table, which the emulator does not have",
                                   insn & 0xFFU, pc - 2,
                                   fn.empty() ? std::string() : fmt::format(" ({})", fn)));
            return std::nullopt;
        }
        const exc::Taken t = m_state.resolve_svc(masks());
        if (t.kind == exc::Taken::Kind::Lockup) {
            m_run.fail(fmt::format("lockup: svc at 0x{:08X} in {} while in {}", pc - 2,
                                   m_run.function_at(pc), exc::name(m_state.current())));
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
            const std::string fn = m_run.function_at(pc);
            m_run.fail(fmt::format("breakpoint `bkpt #{}` at 0x{:08X}{} with no debugger attached: "
                                   "the chip escalates it to a HardFault, but VTOR is 0: the boot "
                                   "loader's table, which the emulator does not have",
                                   insn & 0xFFU, pc,
                                   fn.empty() ? std::string() : fmt::format(" ({})", fn)));
            return std::nullopt;
        }
        // No debugger: the debug event escalates to HardFault.
        if (m_state.resolve_fault(exc::HardFault, masks()).kind == exc::Taken::Kind::Lockup) {
            m_run.fail(fmt::format("lockup: bkpt at 0x{:08X} in {}", pc, m_run.function_at(pc)));
            return std::nullopt;
        }
        set_status(Scb::HFSR, exc::hfsr::debugevt);
        return enter(exc::HardFault, pc);
    case Cause::ExcReturn:
        return exception_return(m_cause_addr, pc);
    case Cause::Bus:
        if (!have_table()) {
            return std::nullopt;
        }
        m_run.clear_failure();
        return take_fault(Fault{cfsr::preciserr | cfsr::bfarvalid, m_cause_addr}, pc);
    case Cause::Fetch:
        if (!have_table()) {
            return std::nullopt;
        }
        m_run.clear_failure();
        // The stacked PC is the instruction that could not be fetched.
        return take_fault(
            Fault{exc::execute_never(m_cause_addr) ? cfsr::iaccviol : cfsr::ibuserr, {}}, pc);
    case Cause::Execute:
    case Cause::Access:
        if (!have_table()) {
            return std::nullopt;
        }
        m_run.clear_failure();
        return take_fault(e == Cause::Execute
                              ? Fault{cfsr::iaccviol, {}}
                              : Fault{cfsr::daccviol | cfsr::mmarvalid, m_cause_addr},
                          pc);
    case Cause::Nocp:
        if (!have_table()) {
            return std::nullopt;
        }
        m_run.clear_failure();
        return take_fault(Fault{cfsr::nocp, {}}, pc);
    case Cause::Unaligned:
        if (!have_table()) {
            return std::nullopt;
        }
        m_run.clear_failure();
        return take_fault(Fault{cfsr::unaligned, {}}, pc);
    case Cause::DivByZero:
        if (!have_table()) {
            return std::nullopt;
        }
        m_run.clear_failure();
        return take_fault(Fault{cfsr::divbyzero, {}}, pc);
    }
    return std::nullopt;
}

std::optional<uint32_t> ExceptionUnit::take_fault(const exc::Fault &f, uint32_t return_pc,
                                                  bool thumb) {
    const auto &s = m_state;
    const exc::Taken t = s.resolve_fault(f.exception(), masks());
    const std::string fn = m_run.function_at(return_pc);
    const std::string where =
        fmt::format("{} at 0x{:08X}{}", f.name(), return_pc, fn.empty() ? "" : " in " + fn);
    if (t.kind == exc::Taken::Kind::Lockup) {
        m_run.fail(
            fmt::format("lockup: {} while in {}; the core stops", where, exc::name(s.current())));
        return std::nullopt;
    }
    set_status(Scb::CFSR, f.status & ~(exc::cfsr::bfarvalid | exc::cfsr::mmarvalid));
    if (f.address) {
        if (f.exception() == exc::BusFault) {
            set_status(Scb::CFSR, exc::cfsr::bfarvalid);
            m_scb.poke(Scb::BFAR, *f.address);
        } else if (f.exception() == exc::MemManage) {
            set_status(Scb::CFSR, exc::cfsr::mmarvalid);
            m_scb.poke(Scb::MMFAR, *f.address);
        }
    }
    if (t.escalated) {
        set_status(Scb::HFSR, exc::hfsr::forced);
    }
    const auto resume = enter(t.exception, return_pc, thumb);
    if (!resume) {
        // What was being taken, and why not.
        m_run.fail(fmt::format("{}, taking {}", where, m_run.failure()));
    } else if (!m_events.empty() && m_events.back().entry &&
               m_events.back().exception == t.exception && m_events.back().cause.empty()) {
        m_events.back().cause = where;
    }
    return resume;
}

std::optional<uint32_t> ExceptionUnit::handler(unsigned n, uint32_t return_pc) {
    if (!have_table()) {
        m_run.fail(fmt::format("{} at 0x{:08X}: no vector table (VTOR 0, the boot loader's)",
                               exc::name(n), return_pc));
        return std::nullopt;
    }
    const uint32_t entry_addr = vtor() + 4 * n;
    uint32_t vector = 0;
    if (!m_engine.try_read(entry_addr, &vector, 4)) {
        m_run.fail(
            fmt::format("{}: vector table entry {} at 0x{:08X} cannot be read (VTOR 0x{:08X})",
                        exc::name(n), n, entry_addr, vtor()));
        return std::nullopt;
    }
    if (vector == 0 || (vector & 1U) == 0) {
        m_run.fail(fmt::format("{}: vector table entry {} at 0x{:08X} holds 0x{:08X}: {}",
                               exc::name(n), n, entry_addr, vector,
                               vector == 0 ? "no handler" : "no Thumb bit, the core would fault"));
        return std::nullopt;
    }
    return vector & ~1U;
}

uint32_t ExceptionUnit::activate(unsigned n, uint32_t vector, ExceptionEvent e) {
    if (m_derived.exception == n) {
        if (e.cause.empty()) {
            e.cause = std::move(m_derived.cause);
        }
        m_derived = {};
    }
    m_state.activate(n);
    set_reg(UC_ARM_REG_IPSR, n);
    log(std::move(e));
    schedule();
    return vector;
}

uint32_t ExceptionUnit::frame_fault(uint32_t addr, uint32_t size, bool write, mpu::Requester who,
                                    uint32_t outside, uint32_t denied) const {
    if (!in_ram(addr, size)) {
        return outside;
    }
    const auto a = write ? mpu::Access::Write : mpu::Access::Read;
    return m_mpu.enabled() && m_mpu.first_denied(addr, size, a, who) ? denied : 0U;
}

std::optional<unsigned> ExceptionUnit::derive(uint32_t status, const std::string &what) {
    const exc::Fault f{status, {}};
    const exc::Taken t = m_state.resolve_fault(f.exception(), masks());
    if (t.kind == exc::Taken::Kind::Lockup) {
        m_run.fail(fmt::format("lockup: {} {} while in {}; the core stops", f.name(), what,
                               exc::name(m_state.current())));
        return std::nullopt;
    }
    set_status(Scb::CFSR, status);
    if (t.escalated) {
        set_status(Scb::HFSR, exc::hfsr::forced);
    }
    return t.exception;
}

std::optional<uint32_t> ExceptionUnit::enter(unsigned n, uint32_t return_pc, bool thumb) {
    auto &s = m_state;
    const auto vector = handler(n, return_pc);
    if (!vector) {
        return std::nullopt;
    }
    static constexpr int saved[] = {
        UC_ARM_REG_R0, UC_ARM_REG_R1,   UC_ARM_REG_R2, UC_ARM_REG_R3,  UC_ARM_REG_R12,
        UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_SP, UC_ARM_REG_PSP, UC_ARM_REG_CONTROL};
    std::array<uint32_t, std::size(saved)> now{};
    m_engine.read_regs(saved, now);
    uint32_t control = now[9];
    if (m_lent_fpca || m_drop_fpca) {
        drop_fpca();
        control &= ~control_fpca;
    }
    const bool from_thread = s.current() == 0;
    const bool psp = from_thread && (control & control_spsel) != 0;
    // The engine sets CONTROL.FPCA itself on the first FP instruction of a
    // context (with the FPU enabled, its FPCCR.ASPEN being set).
    const bool fpca = (control & control_fpca) != 0;
    const uint32_t sp = psp ? now[8] : now[7];
    // xPSR as the core holds it: flags and IT state from the engine, the
    // exception number from the model, the Thumb bit as the fault found it.
    const uint32_t xpsr =
        (now[6] & ~0x010001FFU & ~exc::xpsr_padded) | s.current() | (thumb ? exc::xpsr_thumb : 0U);
    const std::array<uint32_t, 8> regs = {now[0], now[1], now[2],    now[3],
                                          now[4], now[5], return_pc, xpsr};
    const exc::Frame f = exc::push_frame(sp, regs, ccr_set(exc::ccr::stkalign), fpca);
    if (m_guard.stack_end != 0 && f.sp < m_guard.stack_end && !psp && in_ram(f.sp, 0)) {
        m_run.fail(fmt::format("stack overflow: the {} frame at SP 0x{:08X} is below _stack_end "
                               "0x{:08X}, {} bytes deep",
                               exc::name(n), f.sp, m_guard.stack_end,
                               group_digits(m_guard.initial_sp - f.sp)));
        return std::nullopt;
    }
    // The pushes go with the privilege of the code interrupted; a lazily
    // kept FP state is not written now.
    const bool privileged = !from_thread || (control & control_npriv) == 0;
    mpu::Requester who{privileged, false};
    if (m_mpu.enabled()) {
        who.negative = s.execution_priority(masks()) < 0;
    }
    const bool fp_now = fpca && (m_fp.fpccr() & exc::fpccr::lspen) == 0;
    const uint32_t fault = frame_fault(f.sp, exc::frame_bytes(fp_now), true, who, exc::cfsr::stkerr,
                                       exc::cfsr::mstkerr);
    if (fault == 0) {
        m_engine.write(f.sp, f.words.data(), exc::frame_size, "push exception frame");
    }
    if (fpca) {
        stack_fp(f.sp, privileged, from_thread, fault == 0);
    }
    // The stack pointer moves whether or not the pushes got through.
    if (psp) {
        set_reg(UC_ARM_REG_PSP, f.sp);
    } else {
        set_reg(UC_ARM_REG_SP, f.sp);
    }
    if (psp || fpca) {
        // The handler runs on MSP with no FP context of its own yet.
        set_reg(UC_ARM_REG_CONTROL, control & ~(control_spsel | control_fpca));
    }
    set_reg(UC_ARM_REG_LR, exc::exc_return_value(from_thread, psp, fpca));
    if (fault == 0) {
        return activate(n, *vector, {m_run.now(), n, true, return_pc, {}});
    }
    // A derived exception, from the priorities of the code interrupted.
    const std::string what =
        fmt::format("stacking the {} frame at SP 0x{:08X}", exc::name(n), f.sp);
    const auto d = derive(fault, what);
    if (!d) {
        return std::nullopt;
    }
    const std::string cause = exc::Fault{fault, {}}.name() + " " + what;
    if (*d != n && s.precedes(*d, n)) {
        // Taken first, on the frame just pushed: the exception being
        // entered stays pending.
        const auto dv = handler(*d, return_pc);
        if (!dv) {
            return std::nullopt;
        }
        s.set_pending(n);
        return activate(
            *d, *dv,
            {m_run.now(), *d, true, return_pc, fmt::format("{}; {} pending", cause, exc::name(n))});
    }
    if (*d != n) {
        s.set_pending(*d);
        m_derived = {*d, cause};
    }
    return activate(
        n, *vector,
        {m_run.now(), n, true, return_pc, fmt::format("{}; {} pending", cause, exc::name(*d))});
}

std::optional<uint32_t> ExceptionUnit::exception_return(uint32_t value, uint32_t from) {
    auto &s = m_state;
    const unsigned n = s.current();
    const auto r = exc::decode_exc_return(value);
    // A return that does not match the nesting is an INVPC UsageFault.
    if (!r || (r->to_thread && s.active_count() != 1) || (!r->to_thread && s.active_count() < 2)) {
        return take_fault(exc::Fault{exc::cfsr::invpc, {}}, from);
    }
    const uint32_t frame_sp = r->process_sp ? reg(UC_ARM_REG_PSP) : reg(UC_ARM_REG_SP);
    if (m_lent_fpca || m_drop_fpca) {
        drop_fpca();
    }
    const uint32_t control = reg(UC_ARM_REG_CONTROL);
    // The pops go with the privilege of the code returned to; FP words the
    // entry only reserved are not read.
    const bool fp_words = r->extended && !m_fp.lazy_active();
    mpu::Requester who{!r->to_thread || (control & control_npriv) == 0, false};
    if (m_mpu.enabled() && !r->to_thread) {
        who.negative = (n != exc::HardFault && s.active(exc::HardFault)) ||
                       (n != exc::NMI && s.active(exc::NMI));
    }
    if (const uint32_t fault = frame_fault(frame_sp, exc::frame_bytes(fp_words), false, who,
                                           exc::cfsr::unstkerr, exc::cfsr::munstkerr)) {
        return return_fault(n, value, from, frame_sp, fault);
    }
    std::array<uint32_t, 8> w{};
    m_engine.read(frame_sp, w.data(), exc::frame_size);
    if (r->extended) {
        if (m_fp.lazy_active()) {
            // Never written: the registers still hold the state to return to.
            m_fp.poke(ScbOps::FPCCR, m_fp.fpccr() & ~exc::fpccr::lspact);
        } else {
            restore_fp(frame_sp + exc::frame_size);
        }
    }
    s.deactivate(n);
    const uint32_t faultmask = exc::return_clears_faultmask(n) ? 0 : reg(UC_ARM_REG_FAULTMASK);
    const uint32_t sp = exc::pop_sp(frame_sp, w[7], ccr_set(exc::ccr::stkalign), r->extended);
    // Flags and IT state from the stacked xPSR; the exception number from
    // the model (the engine keeps its own copy of neither in sync).
    // FAULTMASK before IPSR: in an unprivileged thread the engine would
    // ignore it.
    static constexpr int restored[] = {
        UC_ARM_REG_R0, UC_ARM_REG_R1,   UC_ARM_REG_R2,   UC_ARM_REG_R3,        UC_ARM_REG_R12,
        UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_APSR, UC_ARM_REG_FAULTMASK, UC_ARM_REG_IPSR};
    const std::array<uint32_t, std::size(restored)> values = {w[0],
                                                              w[1],
                                                              w[2],
                                                              w[3],
                                                              w[4],
                                                              w[5],
                                                              (w[7] & ~0x1FFU) | s.current(),
                                                              w[7] & 0xF80F0000U,
                                                              faultmask,
                                                              s.current()};
    m_engine.set_regs(restored, values);
    // CONTROL.FPCA is what the frame says: an extended one brings the
    // context back.
    const uint32_t control_after = (control & ~control_fpca) | (r->extended ? control_fpca : 0U) |
                                   (r->process_sp ? control_spsel : 0U);
    if (r->process_sp) {
        set_reg(UC_ARM_REG_PSP, sp);
    } else {
        set_reg(UC_ARM_REG_SP, sp);
    }
    if (control_after != control) {
        set_reg(UC_ARM_REG_CONTROL, control_after);
    }
    const uint32_t pc = w[6] & ~1U;
    log({m_run.now(), n, false, pc, {}});
    // The next event is scheduled by what comes next: a fault's entry, or
    // the next pending exception (or none).
    if ((w[7] & exc::xpsr_thumb) == 0) {
        return take_fault(exc::Fault{exc::cfsr::invstate, {}}, pc, false);
    }
    // Tail-chaining as a plain return and re-entry.
    return take_pending(pc);
}

std::optional<uint32_t> ExceptionUnit::return_fault(unsigned n, uint32_t value, uint32_t from,
                                                    uint32_t frame_sp, uint32_t status) {
    m_state.deactivate(n);
    if (exc::return_clears_faultmask(n)) {
        set_reg(UC_ARM_REG_FAULTMASK, 0);
    }
    const std::string what = fmt::format(
        "unstacking the frame at SP 0x{:08X} on the return from {}", frame_sp, exc::name(n));
    const auto d = derive(status, what);
    if (!d) {
        return std::nullopt;
    }
    const auto vector = handler(*d, from);
    if (!vector) {
        return std::nullopt;
    }
    // Tail-chained: the frame stays where it is for the handler, whose
    // return with the same EXC_RETURN tries it again.
    set_reg(UC_ARM_REG_LR, value);
    return activate(*d, *vector,
                    {m_run.now(), *d, true, from, exc::Fault{status, {}}.name() + " " + what});
}

void ExceptionUnit::stack_fp(uint32_t frame_sp, bool privileged, bool thread, bool write) {
    const uint32_t fp_sp = frame_sp + exc::frame_size;
    const uint32_t fpccr = m_fp.fpccr();
    if ((fpccr & exc::fpccr::lspen) == 0) {
        if (write) {
            save_fp(fp_sp);
        }
        return;
    }
    // Lazy: the space is reserved, the registers are written by the first
    // FP instruction that would change them (or never, when none comes
    // before the return).
    m_fp.poke(ScbOps::FPCAR, ScbOps::Fpcar::ADDRESS.bits(fp_sp >> 3));
    m_fp.poke(ScbOps::FPCCR, (fpccr & ~exc::fpccr::entry_bits) | exc::fpccr::lspact |
                                 (privileged ? 0U : exc::fpccr::user) |
                                 (thread ? exc::fpccr::thread : 0U) | m_state.fp_ready(masks()));
}

bool ExceptionUnit::preserve_fp(uint32_t at) {
    namespace fpccr = exc::fpccr;
    const uint32_t addr = m_fp.fpcar();
    const uint32_t bits = m_fp.fpccr();
    // Written as the entry that reserved the space would have: with its
    // privilege (USER), at a negative priority when it could not have taken
    // a HardFault (HFRDY clear).
    const uint32_t fault = frame_fault(addr, exc::fp_words * 4, true,
                                       {(bits & fpccr::user) == 0, (bits & fpccr::hfrdy) == 0},
                                       exc::cfsr::lsperr, exc::cfsr::mlsperr);
    if (fault == 0) {
        save_fp(addr);
        m_fp.poke(ScbOps::FPCCR, bits & ~fpccr::lspact);
        return true;
    }
    // The derived exception is the one the entry found ready (MMRDY, BFRDY),
    // else HardFault (HFRDY), else a lockup.
    const bool mem = fault == exc::cfsr::mlsperr;
    const std::string what = fmt::format("writing the FP state to FPCAR 0x{:08X} for the code at "
                                         "0x{:08X}{}",
                                         addr, at, [&] {
                                             const std::string fn = m_run.function_at(at);
                                             return fn.empty() ? fn : " in " + fn;
                                         }());
    const std::string cause = exc::Fault{fault, {}}.name() + " " + what;
    unsigned d = mem ? exc::MemManage : exc::BusFault;
    if ((bits & (mem ? fpccr::mmrdy : fpccr::bfrdy)) == 0) {
        if ((bits & fpccr::hfrdy) == 0) {
            m_run.fail(fmt::format("lockup: {}; the core stops", cause));
            m_engine.stop();
            return false;
        }
        d = exc::HardFault;
        set_status(Scb::HFSR, exc::hfsr::forced);
    }
    set_status(Scb::CFSR, fault);
    m_state.set_pending(d);
    if (due()) {
        // Taken before the FP instruction, which runs again after it, the
        // state still to be written (LSPACT).
        note(Cause::Due, at);
        if (!m_events.empty() && m_events.back().entry && m_events.back().exception == d &&
            m_events.back().cause.empty()) {
            m_events.back().cause = cause;
        }
        return false;
    }
    // Taken once the priority allows; the instruction runs now, the state
    // left unwritten.
    m_derived = {d, cause};
    m_fp.poke(ScbOps::FPCCR, bits & ~fpccr::lspact);
    schedule();
    return true;
}

bool ExceptionUnit::fp_context(uint32_t at, uint64_t end) {
    if (m_lent_fpca) {
        // Looked up again with FPCA lent: it runs now, and gives FPCA back
        // when the next block starts.
        m_lent_fpca = false;
        m_drop_fpca = true;
        m_event_at = std::min(m_event_at, end);
        m_run.event_moved(m_event_at);
        return true;
    }
    const uint32_t control = reg(UC_ARM_REG_CONTROL);
    if ((control & control_fpca) != 0) {
        return true; // a context is live: nothing is made
    }
    if ((m_fp.fpccr() & exc::fpccr::aspen) != 0) {
        // The context the core makes: FPCA, and FPSCR's modes from FPDSCR.
        set_reg(UC_ARM_REG_FPSCR,
                (reg(UC_ARM_REG_FPSCR) & ~fpscr_modes) | (m_fp.fpdscr() & fpscr_modes));
    } else {
        m_lent_fpca = true; // none is made
    }
    // With FPCA set the engine makes no context of its own: the block is
    // looked up again.
    set_reg(UC_ARM_REG_CONTROL, control | control_fpca | engine_sfpa);
    note(Cause::Due, at);
    return false;
}

void ExceptionUnit::drop_fpca() {
    m_lent_fpca = false;
    m_drop_fpca = false;
    set_reg(UC_ARM_REG_CONTROL, reg(UC_ARM_REG_CONTROL) & ~(control_fpca | engine_sfpa));
}

void ExceptionUnit::end_run() {
    if (m_lent_fpca || m_drop_fpca) {
        drop_fpca();
    }
}

void ExceptionUnit::save_fp(uint32_t addr) {
    std::array<uint32_t, exc::fp_words> v{};
    m_engine.read_regs(fp_regs, v);
    m_engine.write(addr, v.data(), sizeof v, "push FP state");
}

void ExceptionUnit::restore_fp(uint32_t addr) {
    std::array<uint32_t, exc::fp_words> v{};
    m_engine.read(addr, v.data(), sizeof v);
    m_engine.set_regs(fp_regs, v);
}

std::optional<uint32_t> ExceptionUnit::take_pending(uint32_t resume) {
    advance_sources();
    const auto n = due();
    if (!n) {
        schedule();
        return resume;
    }
    return enter(*n, resume); // which schedules the next event itself
}

std::optional<uint32_t> ExceptionUnit::sleep(uint32_t resume, bool wfi) {
    // wfi wakes on an exception that would preempt were PRIMASK clear; one
    // that PRIMASK holds back wakes the core without being taken, and the
    // code after the wfi runs (`cpsid i; wfi; ...; cpsie i`).
    exc::Masks waking = masks();
    if (wfi) {
        waking.primask = 0;
    }
    for (;;) {
        advance_sources();
        if (due()) {
            return take_pending(resume);
        }
        if (wfi && m_state.next(waking)) {
            schedule();
            return resume;
        }
        // Only an event whose exception can preempt when it comes wakes the
        // core; with nothing else to wait for the firmware has settled.
        const auto wake = next_source_event(m_state.execution_priority(waking));
        if (!wake || !have_table()) {
            if (!wfi) {
                m_run.settle(resume);
            } // a wfi that nothing wakes: asleep, as the engine left it
            return std::nullopt;
        }
        if (*wake >= m_run.budget_end()) {
            m_run.out_of_budget();
            return std::nullopt;
        }
        m_run.skip_to(std::max(m_run.now(), *wake));
    }
}

} // namespace tarvex::emu
