// Run and call control: runs to idle, a fault, the budget or an address;
// calls of firmware functions; what a stop means in the chip's terms.
#include <algorithm>

#include <fmt/format.h>

#include "cpu/thumb.h"
#include "machine/machine_internal.h"

namespace tarvex::emu {

using namespace detail;

Stop Machine::boot() {
    reset();
    return run();
}

Stop Machine::run_to(std::string_view name) {
    reset();
    return run(symbol(name) & ~1U);
}

Stop Machine::run(std::optional<uint32_t> until, std::optional<uint32_t> from) {
    m_stop.reset();
    m_budget_reached = false;
    m_budget_pc.reset();
    m_fault.clear();
    m_fault_pc.reset();
    m_debug.clear_hit();
    m_budget_end = m_instructions + m_options.max_instructions;
    m_time_end = m_options.max_time != 0 ? m_options.max_time : ~uint64_t{0};
    m_budget_end = std::min(m_budget_end, m_time_end);
    set_stop_at(std::min(m_budget_end, m_exceptions.event_at()));
    m_exceptions.clear_noted();
    m_debug.prepare_run();
    uint32_t start = from.value_or(reg(UC_ARM_REG_PC)) | 1U;
    m_blocks.apply_pending(); // may move the PC: start is taken before
    // 0 is never executable here, so it serves as "no stop address".
    const uint64_t end = until ? (*until & ~1U) : 0;
    if (m_hit_map) {
        m_hit_map->cut();
    }
    // An exception pending from before (set between runs) is taken first.
    if (const auto first = m_exceptions.take_pending(start)) {
        start = *first | 1U;
    }
    uc_err err = UC_ERR_OK;
    while (m_fault.empty() && !m_stop) {
        err = static_cast<uc_err>(m_engine.start(start, end));
        // A block hook stopped the engine before a new block ran, so that
        // it runs under instruction hooks: install them and go on from
        // there. A software reset (AIRCR.SYSRESETREQ) restarts the image
        // where the boot loader enters it, with RAM as it was.
        if (err == UC_ERR_OK &&
            (m_restart || m_reset_request || m_checks_changed || m_fpu_changed) &&
            m_fault.empty() && !m_stop) {
            // The engine stopped before the next block: it goes on there
            // unless told otherwise.
            start = reg(UC_ARM_REG_PC) | 1U;
            if (m_reset_request) {
                system_reset();
                m_restart = m_image.reset;
            }
            if (m_checks_changed) {
                update_checks();
            }
            if (m_fpu_changed) {
                update_fpu_checks();
            }
            if (m_restart) {
                start = *m_restart | 1U;
            }
            m_restart.reset();
            m_blocks.apply_pending();
            continue;
        }
        m_restart.reset();
        // An exception, its return, or sleep: the engine stopped for it.
        const auto resume = m_exceptions.resolve(err);
        if (!resume) {
            break;
        }
        err = UC_ERR_OK;
        start = *resume | 1U;
        m_blocks.apply_pending();
    }
    m_restart.reset();
    // Between runs a key or a probe moves a line now.
    m_board.set_instruction(m_instructions);
    m_exceptions.end_run();
    return finish(err);
}

void Machine::system_reset() {
    m_reset_request = false;
    // The block that wrote AIRCR ran to its end in the count; the reset
    // takes effect after it.
    m_recorder.event(m_instructions, "software reset (SCB.AIRCR SYSRESETREQ)");
    m_board.reset_chip();
    m_time.change(m_instructions, m_options.clock_hz, "HSI");
    reset_core();
    reset_exceptions();
    update_checks();     // CCR and the MPU are back to their reset values
    update_fpu_checks(); // and CPACR
}

void Machine::reset_core() {
    for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) {
        set_reg(r, 0);
    }
    set_reg(UC_ARM_REG_LR, 0xFFFFFFFF);
    set_reg(UC_ARM_REG_SP, m_image.initial_sp);
    set_reg(UC_ARM_REG_PC, m_image.reset);
}

std::string Machine::engine_exception(uint32_t pc) const {
    const std::string fn = function_at(pc);
    const std::string at = fmt::format("0x{:08X}{}", pc, fn.empty() ? "" : " (" + fn + ")");
    if (pc >= 0xFFFFFF00) {
        return fmt::format("return to 0x{:08X}, the value LR holds at reset: code returned that "
                           "nothing called (a reset handler, or a function entered by the boot "
                           "loader); the chip faults fetching from there (execute-never region)",
                           pc);
    }
    if ((pc >= periph_base && pc < periph_base + periph_size) || pc >= ppb_base) {
        const std::string name = m_board.bus().name(pc);
        return fmt::format("instruction fetch from 0x{:08X}{}: peripheral space is "
                           "execute-never; the chip raises a MemManage fault (a HardFault while "
                           "that is disabled)",
                           pc, name.empty() ? "" : " (" + name + ")");
    }
    uint16_t hw = 0;
    uint16_t prev = 0;
    // The engine stops after an svc, at a bkpt.
    if (pc >= 2 && m_engine.try_read(pc - 2, &prev, 2) && (prev & 0xFF00) == 0xDF00) {
        const std::string pfn = function_at(pc - 2);
        return fmt::format("supervisor call `svc #{}` at 0x{:08X}{}: the chip takes the SVCall "
                           "exception (vector 11), which the emulator does not model",
                           prev & 0xFF, pc - 2, pfn.empty() ? "" : " (" + pfn + ")");
    }
    if (m_engine.try_read(pc, &hw, 2)) {
        if ((hw & 0xFF00) == 0xBE00) {
            return fmt::format("breakpoint `bkpt #{}` at {} with no debugger attached: the chip "
                               "escalates it to a HardFault",
                               hw & 0xFF, at);
        }
    }
    return fmt::format("the core raised an exception at {}, which the emulator does not model", at);
}

// wfi or wfe just executed: the engine stops after them.
bool Machine::after_sleep(uint32_t pc) {
    uint8_t before[4] = {};
    if (pc < 4 || !m_engine.try_read(pc - 4, before, 4)) {
        return false;
    }
    constexpr uint32_t sleep = thumb::wfi | thumb::wfe;
    const thumb::Insn wide = m_decoder.one(before, pc - 4);
    return m_decoder.one(std::span(before).subspan(2), pc - 2).is(sleep) ||
           (wide.size == 4 && wide.is(sleep));
}

Stop Machine::finish(int err) {
    Stop s;
    s.pc = reg(UC_ARM_REG_PC) & ~1U;
    if (!m_fault.empty()) {
        s.reason = StopReason::Fault;
        s.message = m_fault;
        s.fault = m_fault_class;
        if (m_fault_pc) {
            // A block without instruction hooks leaves the engine's PC at
            // its start; the debugger and the report want the instruction.
            s.pc = *m_fault_pc;
            set_reg(UC_ARM_REG_PC, s.pc | 1U);
        }
    } else if (m_stop) {
        s.reason = *m_stop;
        if (s.reason != StopReason::Budget) {
            s.pc = m_stop_pc;
        } else if (m_budget_pc) {
            s.pc = *m_budget_pc;
            set_reg(UC_ARM_REG_PC, s.pc | 1U);
        }
        if (s.reason != StopReason::Idle && s.reason != StopReason::Budget) {
            // Stopped from a hook: the next run starts here.
            set_reg(UC_ARM_REG_PC, s.pc | 1U);
        }
        if (s.reason == StopReason::Interrupted) {
            (void)m_debug.take_interrupt();
        }
        if (const auto &hit = m_debug.data_hit(); s.reason == StopReason::Watchpoint && hit) {
            s.data_addr = hit->first;
            s.watch = hit->second;
        }
        if (s.reason == StopReason::Budget && m_instructions >= m_time_end) {
            s.reason = StopReason::TimeLimit; // a budget that --max-time set
        }
    } else if (err == UC_ERR_OK && after_sleep(s.pc)) {
        // Waking needs an interrupt or an event; nothing here raises one.
        s.reason = StopReason::Asleep;
        s.message = "the core sleeps in wfi/wfe with nothing that can wake it";
    } else if (err == UC_ERR_OK) {
        s.reason = StopReason::Breakpoint;
    } else if (err == UC_ERR_EXCEPTION) {
        s.reason = StopReason::Fault;
        s.message = engine_exception(s.pc);
    } else {
        s.reason = StopReason::Fault;
        if (err == UC_ERR_INSN_INVALID) {
            s.message = fmt::format("undefined instruction at 0x{:08X}", s.pc);
            s.fault = FaultClass::Instruction;
        } else if (err == UC_ERR_READ_UNALIGNED || err == UC_ERR_WRITE_UNALIGNED) {
            s.message = fmt::format("unaligned access at 0x{:08X}: the chip faults on it", s.pc);
            s.fault = FaultClass::Alignment;
        } else {
            s.message = fmt::format("{} at 0x{:08X}", uc_strerror(static_cast<uc_err>(err)), s.pc);
        }
    }
    s.function = function_at(s.pc);
    return s;
}

Stop Machine::run_for(uint64_t instructions) {
    const uint64_t saved_budget = m_options.max_instructions;
    m_options.max_instructions = std::min(saved_budget, instructions);
    Stop s = run();
    m_options.max_instructions = saved_budget;
    return s;
}

Machine::Call Machine::call(std::string_view function, const std::vector<uint32_t> &args,
                            uint64_t budget) {
    if (args.size() > 4) {
        throw std::invalid_argument("call: at most four word arguments");
    }
    // The caller's core state comes back afterwards, so that a booted
    // firmware can go on where it was.
    static constexpr int saved_regs[] = {
        UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,  UC_ARM_REG_R5,
        UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
        UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};
    uint32_t saved[std::size(saved_regs)];
    for (size_t i = 0; i < std::size(saved_regs); ++i) {
        saved[i] = reg(saved_regs[i]);
    }

    int r = UC_ARM_REG_R0;
    for (uint32_t a : args) {
        set_reg(r++, a);
    }
    set_reg(UC_ARM_REG_SP, reg(UC_ARM_REG_SP) & ~7U); // AAPCS: 8-byte aligned at a call
    set_reg(UC_ARM_REG_LR, trap_addr | 1U);
    const uint64_t before = m_instructions;
    const uint64_t saved_budget = m_options.max_instructions;
    m_options.max_instructions = budget;
    Call c;
    c.stop = run(trap_addr, symbol(function) | 1U);
    m_options.max_instructions = saved_budget;
    if (c.stop.reason == StopReason::Breakpoint && c.stop.pc == trap_addr) {
        c.stop.reason = StopReason::Returned;
    }
    c.r0 = reg(UC_ARM_REG_R0);
    c.instructions = m_instructions - before;
    for (size_t i = 0; i < std::size(saved_regs); ++i) {
        set_reg(saved_regs[i], saved[i]);
    }
    return c;
}

// The block hook: the block watch asked about each block, time counted,
// and the stop points (the budget, the next event) looked at.
inline void Machine::run_plain(BlockInfo &b, uint32_t addr) {
    // The same state as the full path of on_block leaves for such a block.
    m_blocks.enter_plain(b, addr);
    const uint64_t start = m_instructions;
    m_block_start = start;
    m_instructions = start + b.shape.instructions;
    // Anything more is off the hot path (so that it needs no stack frame).
    if (m_instructions >= m_plain_until) {
        plain_extras(b, addr);
    }
}

void Machine::plain_extras(const BlockInfo &b, uint32_t addr) {
    if (m_hit_map) {
        m_hit_map->enter(b.hit_slot);
    }
    if (m_options.track_stack) {
        const uint32_t sp = reg_sp();
        m_lowest_sp = sp < m_lowest_sp ? sp : m_lowest_sp;
    }
    if (m_instructions >= m_stop_at) {
        (void)stop_point(addr, b.shape.instructions);
    }
}

void Machine::enter_lean() {
    BlockInfo &b = *m_lean;
    m_lean = nullptr;
    m_block_pc = b.addr;
    m_block_start = m_instructions - b.shape.instructions;
    m_blocks.enter_plain(b, b.addr);
}

// Every block the block hook does not only count: the full path, then the
// bound of the next block's (a probe may have begun or ended).
void Machine::on_other_block(uint32_t addr, uint32_t size) {
    m_lean = nullptr;
    m_block_pc = addr;
    full_block(addr, size);
    update_lean();
}

void Machine::full_block(uint32_t addr, uint32_t size) {
    m_blocks.end_probe();
    if (m_debug.interrupted()) {
        stop_at(StopReason::Interrupted, addr, false);
        return;
    }
    // A watched access was the last instruction of the block before.
    if (m_debug.data_hit()) {
        stop_at(StopReason::Watchpoint, addr, false);
        return;
    }
    // A store in the block before changed which checks run: they go in
    // between runs, and the run goes on here.
    if (m_checks_changed || m_fpu_changed) {
        m_restart = addr;
        m_engine.stop();
        return;
    }
    BlockInfo &b = m_blocks.slot(addr);
    if (BlockWatch::plain(b, addr, size)) {
        run_plain(b, addr);
        return;
    }
    m_blocks.fill(b, addr, size);
    if (!m_blocks.settle(b)) {
        // Re-entered with the hooks apply_pending() puts in or takes out.
        m_restart = addr;
        m_engine.stop();
        return;
    }
    m_blocks.enter(b, addr);
    if (m_hit_map) {
        m_hit_map->enter(b.hit_slot);
    }
    // The block before reached the budget: the run ends here, idle loop or
    // not.
    if (m_budget_reached) {
        m_block_start = m_instructions;
        (void)stop_point(addr, 0);
        return;
    }
    if (b.shape.idle) {
        // Not counted: the loop does not run on. Whether time goes on (an
        // exception can still come) is decided between runs.
        note_event(Cause::Sleep, addr);
        return;
    }
    m_instructions +=
        m_blocks.count_passes(b, m_instructions, std::min(m_budget_end, m_exceptions.event_at()));
    m_block_start = m_instructions;
    m_instructions += b.shape.instructions;
    if (m_options.track_stack) {
        const uint32_t sp = reg_sp();
        m_lowest_sp = sp < m_lowest_sp ? sp : m_lowest_sp;
    }
    // Code outside the image (in RAM), and the image while the FPU is on,
    // has no exact FPU hooks: checked per block, with CPACR as it is when
    // the block starts; a lazily kept FP state is written before the block
    // (no instruction before its first FP one changes the FP registers).
    if (b.shape.fp_insn != 0 &&
        (!m_fpu_exact || addr < flash_base || addr >= flash_base + flash_size)) {
        if (!fpu_enabled()) {
            fault(fmt::format("floating-point instruction at 0x{:08X} while CPACR leaves the FPU "
                              "off; the chip raises a UsageFault",
                              b.shape.fp_insn),
                  FaultClass::Instruction);
            return;
        }
        // Uncounted while a fault of the lazy preservation may be taken
        // before the block instead.
        m_instructions = m_block_start;
        if (!m_exceptions.fp_instruction(addr, m_block_start + b.shape.instructions)) {
            return;
        }
        m_instructions += b.shape.instructions;
    }
    // The budget, and the precomputed next event (a SysTick wrap, an
    // exception pending, a stack pointer to check): one comparison.
    if (m_instructions >= m_stop_at && !stop_point(addr, b.shape.instructions)) {
        return;
    }
    if (b.special) {
        note_special(b);
    }
}

} // namespace tarvex::emu
