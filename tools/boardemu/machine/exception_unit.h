// The exception unit: exception entry and return, the taking of faults,
// the scheduling of events and the stack guard, around the engine.
// Unicorn's own M-profile exception handling is partial, so the engine
// never takes an exception itself: the machine's hooks note what happened
// (a cause) and stop it, and between runs the unit pushes the frame, sets
// the registers and restarts at the handler, or pops the frame when a
// handler branches to an EXC_RETURN value. A pending exception and a
// return are taken in the hook itself when the run allows it.
//
// The unit decides with the exception state the NVIC and SCB registers
// show (exc::State), the masks in the core's registers, and the event
// sources (timers), which it asks when they next raise a line. It reaches
// the engine through Engine and the run around it through Run.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cpu/exceptions.h"
#include "cpu/mpu.h"
#include "devices/event_source.h"
#include "devices/scb.h"
#include "machine/snapshot.h"

namespace tarvex::emu {

class Engine;

// An exception entry or return, as the timeline shows it.
struct ExceptionEvent {
    uint64_t instruction = 0;
    unsigned exception = 0;
    bool entry = true;
    uint32_t pc = 0;   // return address on entry, where execution goes on after a return
    std::string cause; // for faults: "UsageFault UNDEFINSTR at 0x... in main"
};

class ExceptionUnit {
public:
    // What the unit needs of the run it works in.
    class Run {
    public:
        virtual uint64_t now() const = 0;               // instructions run so far
        virtual void skip_to(uint64_t instruction) = 0; // the core sleeps until then
        virtual uint64_t budget_end() const = 0;
        // The next event is due at this instruction count.
        virtual void event_moved(uint64_t at) = 0;
        // Whether a PC written from a hook is followed (nothing else stops
        // the run there: no debugger step, no restart, no stop).
        virtual bool may_redirect() const = 0;
        // The run ends on this fault (it replaces the one a hook left).
        virtual void fail(std::string message) = 0;
        virtual const std::string &failure() const = 0;
        virtual void clear_failure() = 0;
        virtual void settle(uint32_t pc) = 0; // idle: nothing left to wait for
        virtual void out_of_budget() = 0;     // asleep until the budget's end
        virtual std::string function_at(uint32_t pc) const = 0;

    protected:
        Run() = default;
        ~Run() = default;
        Run(const Run &) = default;
        Run &operator=(const Run &) = default;
    };

    // What a hook noted for the unit to do between runs.
    enum class Cause : uint8_t {
        None,
        Due,
        Svc,
        Bkpt,
        ExcReturn,
        Bus,
        Fetch,   // an instruction fetch the bus refuses (at the noted address)
        Execute, // a fetch the MPU does not allow
        Access,  // a load or store the MPU does not allow (at the noted address)
        Nocp,
        Unaligned,
        DivByZero,
        Sleep
    };

    // The stack guard: a stack pointer below `stack_end` (0: none) ends the
    // run; `initial_sp` for the depth in its message.
    struct Guard {
        uint32_t stack_end = 0;
        uint32_t initial_sp = 0;
    };

    static constexpr size_t events_kept = 32;

    // `mpu`: the regions as the machine keeps them; the frames are checked
    // against them while the MPU is enabled.
    ExceptionUnit(Engine &engine, exc::State &state, Scb &scb, ScbOps &fp, const mpu::Map &mpu,
                  std::span<EventSource *const> sources, Run &run, Guard guard);

    // The core's reset: nothing active (the board reset the state), VTOR
    // as the boot loader leaves it, masks and CONTROL clear.
    void reset(uint32_t vtor);

    const exc::State &state() const { return m_state; }
    bool in_handler() const { return m_state.current() != 0; }
    // Entries and returns: the first ones in full, then counts.
    const std::vector<ExceptionEvent> &events() const { return m_events; }
    const std::map<unsigned, uint64_t> &entries() const { return m_entries; }
    // Each entry and return as it happens, past the kept ones too.
    void on_event(std::function<void(const ExceptionEvent &)> f) { m_on_event = std::move(f); }
    const std::function<void(const ExceptionEvent &)> &event_listener() const { return m_on_event; }
    // The scheduler and the log; the exception state is the board's.
    void snapshot(StateIo &io) {
        io(m_event_at, m_cause, m_cause_pc, m_cause_addr, m_wfi_end, m_check_sp, m_fix_basepri,
           m_sp_block, m_lent_fpca, m_drop_fpca, m_derived, m_entries);
        io.log(m_events);
    }

    // The next instruction count at which something outside the code must
    // happen: a pending exception, an event source's line, a stack check.
    uint64_t event_at() const { return m_event_at; }
    // After a change of the state or of a source (a register write).
    void schedule();
    // A block at addr starts at or after event_at(): the stack guard's
    // check, the sources whose time came, a pending exception taken. False
    // when the block does not run now.
    bool event_due(uint32_t addr);
    // What a block that has run may have done for the unit to look at.
    struct Ran {
        bool wfi = false;       // ends in wfi: may sleep
        bool lowers_sp = false; // for the stack guard
        bool basepri = false;   // wrote BASEPRI
    };
    void block_ran(uint32_t addr, uint32_t end, Ran ran);

    // From a hook. ExcReturn: addr is the EXC_RETURN value, pc the block
    // that branched to it.
    void note(Cause c, uint32_t pc, uint32_t addr = 0);
    bool noted() const { return m_cause != Cause::None; }
    void clear_noted() { m_cause = Cause::None; }
    // Between runs: what the noted cause (or the engine's error) becomes;
    // where the run goes on, or nothing when it ends.
    std::optional<uint32_t> resolve(int err);
    // Where a run starting at `resume` begins: a pending exception first.
    std::optional<uint32_t> take_pending(uint32_t resume);

    // PRIMASK, FAULTMASK and BASEPRI as the core holds them.
    exc::Masks masks() const;

    // Before an FP instruction runs with the FPU enabled, in code that
    // starts at `at` and ends at instruction count `end`: the FP state an
    // entry reserved (FPCCR.LSPACT) is written to FPCAR now, before the
    // instruction changes it, and a new FP context is made as FPCCR.ASPEN
    // and FPDSCR say. False when the code does not run now: a fault of
    // that write is taken first, the code is looked up again, or the run
    // has failed.
    bool fp_instruction(uint32_t at, uint64_t end) {
        if (m_fp.lazy_active() && !preserve_fp(at)) {
            return false;
        }
        return !m_fp.own_fp_context() || fp_context(at, end);
    }
    // A run ends: CONTROL as the firmware would read it.
    void end_run();

private:
    uint32_t reg(int id) const;
    void set_reg(int id, uint32_t v);
    bool ccr_set(uint32_t bit) const;
    uint32_t vtor() const { return m_scb.peek(Scb::VTOR); }
    bool have_table() const { return vtor() != 0; }
    void set_status(uint32_t offset, uint32_t bits);
    // The pending exception the core takes now, if any.
    std::optional<unsigned> due() const;
    void advance_sources();
    // The next time a source raises its line; with `preempting`, only a
    // source whose exception is enabled and preempts that priority.
    std::optional<uint64_t> next_source_event(std::optional<int> preempting = {}) const;
    // Where a hook sends the engine: there, or a stop.
    void redirect(std::optional<uint32_t> resume);
    std::optional<uint32_t> take_fault(const exc::Fault &f, uint32_t return_pc, bool thumb = true);
    std::optional<uint32_t> enter(unsigned n, uint32_t return_pc, bool thumb = true);
    // The handler of exception n, or nothing (the run has failed).
    std::optional<uint32_t> handler(unsigned n, uint32_t return_pc);
    // Handler mode in exception n, its entry logged; its handler's address.
    uint32_t activate(unsigned n, uint32_t vector, ExceptionEvent e);
    // The fault a frame's words at [addr, addr + size) raise when the core
    // pushes (or pops) them: `outside` (BusFault) where there is no RAM,
    // `denied` (MemManage) where the MPU does not let `who` write (read)
    // them; 0 for none.
    uint32_t frame_fault(uint32_t addr, uint32_t size, bool write, mpu::Requester who,
                         uint32_t outside, uint32_t denied) const;
    // The exception a stacking fault derives and its HFSR.FORCED, as the
    // masks and active handlers now allow; nothing for a lockup (the run
    // has failed with `what`).
    std::optional<unsigned> derive(uint32_t status, const std::string &what);
    // A return whose frame faulted: exception n is left, and the derived
    // fault is taken on that same frame, EXC_RETURN still in LR.
    std::optional<uint32_t> return_fault(unsigned n, uint32_t value, uint32_t from,
                                         uint32_t frame_sp, uint32_t status);
    std::optional<uint32_t> exception_return(uint32_t value, uint32_t from);
    std::optional<uint32_t> sleep(uint32_t resume, bool wfi);
    void check_stack(uint32_t pc);
    void log(ExceptionEvent e);
    // The extended frame's FP part at entry: written now (LSPEN clear) or
    // reserved for lazy preservation.
    void stack_fp(uint32_t frame_sp, bool privileged, bool thread, bool write);
    bool preserve_fp(uint32_t at);
    bool fp_context(uint32_t at, uint64_t end);
    // CONTROL.FPCA lent to the engine is taken back.
    void drop_fpca();
    // S0-S15 and FPSCR between the engine and the words at addr.
    void save_fp(uint32_t addr);
    void restore_fp(uint32_t addr);

    Engine &m_engine;
    exc::State &m_state;
    Scb &m_scb;
    ScbOps &m_fp; // FPCCR, FPCAR
    const mpu::Map &m_mpu;
    std::vector<EventSource *> m_sources;
    Run &m_run;
    const Guard m_guard;

    uint64_t m_event_at = ~uint64_t{0};
    Cause m_cause = Cause::None;
    uint32_t m_cause_pc = 0;
    uint32_t m_cause_addr = 0;
    uint32_t m_wfi_end = 0;     // end of the last block that ended in wfi
    bool m_check_sp = false;    // the last block may have lowered SP
    bool m_fix_basepri = false; // the last block wrote BASEPRI
    uint32_t m_sp_block = 0;    // that block
    // With ASPEN clear the engine is lent CONTROL.FPCA for a block with an
    // FP instruction (else it would make an FP context of its own, FPSCR 0
    // and FPCA set); taken back when the next block starts.
    bool m_lent_fpca = false; // set, the block not yet run
    bool m_drop_fpca = false; // the block has run
    // A fault of a frame left pending, and its cause for the entry's record.
    struct Derived {
        unsigned exception = 0;
        std::string cause;
    } m_derived;
    std::vector<ExceptionEvent> m_events;
    std::function<void(const ExceptionEvent &)> m_on_event;
    std::map<unsigned, uint64_t> m_entries;
};

} // namespace tarvex::emu
