// The emulated device: a Cortex-M7 (Unicorn engine) with the memory map of
// the STM32F730 as this firmware sees it, and the board model behind the
// peripheral window. Runs the real linked image at its real addresses.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "board/board.h"
#include "cpu/decoder.h"
#include "cpu/exceptions.h"
#include "cpu/mpu.h"
#include "machine/block_watch.h"
#include "machine/debug_control.h"
#include "machine/engine.h"
#include "machine/exception_unit.h"
#include "machine/image.h"
#include "machine/recorder.h"
#include "machine/semihosting.h"
#include "machine/snapshot.h"
#include "machine/timebase.h"
#include "observe/coverage.h"

namespace tarvex::emu {

struct Options {
    uint64_t seed = 1; // RAM holds this seed's pattern at reset
    uint64_t max_instructions = 200'000'000;
    double clock_hz = 16e6;       // core clock for time estimates (HSI after reset)
    bool board_model = true;      // false: peripherals are plain RAM, no hooks (benchmark)
    bool bare_mmio = false;       // without the model: peripherals as MMIO that only stores words
    bool bare_block_hook = false; // without the model: an empty hook on every block (its floor)
    bool track_stack = false;     // record the lowest stack pointer seen
    bool coverage = false;        // count executed blocks for hit_map()
    bool count_loops = true;      // counted delay loops: passes counted, not run; false runs each
    double hse_hz = 0;            // crystal on the board's HSE pins; 0: none
    uint32_t vtor = 0;            // VTOR at entry; 0 is the boot loader's table, which is not here
    bool stack_guard = true;      // stop when SP goes below _stack_end (ELF with stack symbols)
    uint64_t max_time = 0;        // instructions after which the run ends as planned; 0: none
    size_t recent_accesses = 1U << 15; // accesses() keeps this many of the last
    // `bkpt 0xAB` is a semihosting call (false: a breakpoint, as on the chip
    // with no debugger); its root and command line are semihost()'s.
    bool semihosting = true;
};

// Breakpoint: the PC reached a debugger breakpoint or run()'s `until`;
// Step, Watchpoint and Interrupted come from the debugger's run control.
enum class StopReason {
    Idle,
    Fault,
    Budget,
    Returned,
    Breakpoint,
    Step,
    Watchpoint,
    Interrupted,
    Asleep,
    TimeLimit, // --max-time: the run ends as planned
    Exited,    // the firmware ended the run through semihosting (exit_status())
};
const char *stop_name(StopReason r);

// What the chip would fault on: an address that holds nothing (or flash
// written), an unaligned access to device memory, an instruction it will not
// run (undefined, or FPU while CPACR leaves it off).
enum class FaultClass : uint8_t { Memory, Alignment, Instruction };

struct Stop {
    StopReason reason = StopReason::Fault;
    uint32_t pc = 0;
    std::string function; // symbol holding pc, when known
    std::string message;  // the fault, for Fault
    FaultClass fault = FaultClass::Memory;
    uint32_t data_addr = 0; // Watchpoint: the address accessed
    WatchKind watch = WatchKind::Write;
};

class Machine {
public:
    explicit Machine(Image image, Options options = {});
    ~Machine();
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    // Power-on: board and core reset, RAM filled with the seed's pattern,
    // SP and PC from the vector table, as the boot loader enters the image.
    void reset();
    // reset(), then run until idle, fault or budget.
    Stop boot();
    // Continue from the current PC (or from `from`) until idle, fault,
    // budget, or the PC reaches `until`.
    Stop run(std::optional<uint32_t> until = std::nullopt,
             std::optional<uint32_t> from = std::nullopt);
    // run() on at most `instructions` of the budget: the part of a whole
    // run's budget that its earlier runs left.
    Stop run_for(uint64_t instructions);
    // reset(), then run until the PC reaches the function's first instruction.
    Stop run_to(std::string_view symbol);

    // Call a firmware function by name with up to four word arguments, from
    // the current state, on the current stack. It returns to a trap address
    // outside the image; r0 is its result.
    struct Call {
        Stop stop;
        uint32_t r0 = 0;
        uint64_t instructions = 0;
    };
    Call call(std::string_view function, const std::vector<uint32_t> &args = {},
              uint64_t budget = 100'000'000);

    // Registers (UC_ARM_REG_*) and memory.
    uint32_t reg(int id) const;
    void set_reg(int id, uint32_t v);
    // Several at once, in order (one call into the engine).
    void read_regs(std::span<const int> ids, std::span<uint32_t> out) const;
    void set_regs(std::span<const int> ids, std::span<const uint32_t> values);
    uint64_t reg64(int id) const; // the FPU's d registers
    void set_reg64(int id, uint64_t v);
    std::vector<uint8_t> read(uint32_t addr, size_t len) const;
    uint8_t read8(uint32_t addr) const;
    uint16_t read16(uint32_t addr) const;
    uint32_t read32(uint32_t addr) const;
    void write(uint32_t addr, const std::vector<uint8_t> &bytes);
    void write8(uint32_t addr, uint8_t v);
    void write16(uint32_t addr, uint16_t v);
    void write32(uint32_t addr, uint32_t v);

    bool has_symbols() const { return m_image.elf.has_value(); }
    uint32_t symbol(std::string_view name) const; // throws ImageError when absent
    std::string function_at(uint32_t pc) const;   // "" when unknown
    const Image &image() const { return m_image; }

    Board &board() { return m_board; }
    const Board &board() const { return m_board; }
    // Bytes to serial port `port`'s RX pin (serial_ports()' order), from now.
    void type(size_t port, std::string_view bytes);
    uint32_t cpacr() const { return m_board.scb().cpacr(); }
    // The FP state as the core holds it now: the registers (the engine's,
    // which GDB reads too), CONTROL.FPCA and the lazy preservation's.
    struct FpState {
        bool enabled = false; // CPACR grants the FPU
        bool fpca = false;    // a live FP context: the next entry stacks it
        std::array<uint32_t, 32> s{};
        uint32_t fpscr = 0;
        uint32_t fpccr = 0;
        uint32_t fpcar = 0;
    };
    FpState fp_state() const;
    // The exception model's view: pending, active, priorities, masks.
    const exc::State &exception_state() const { return m_exceptions.state(); }
    // Exception entries and returns: the first ones in full, then counts.
    const std::vector<ExceptionEvent> &exception_events() const { return m_exceptions.events(); }
    const std::map<unsigned, uint64_t> &exception_entries() const { return m_exceptions.entries(); }
    static constexpr size_t exception_events_kept = ExceptionUnit::events_kept;
    // Called for each exception entry and return as it happens.
    void on_exception(std::function<void(const ExceptionEvent &)> f) {
        m_exceptions.on_event(std::move(f));
    }
    const std::function<void(const ExceptionEvent &)> &exception_listener() const {
        return m_exceptions.event_listener();
    }

    // Semihosting (machine/semihosting.h): its calls, console output and
    // ending. The status a run that stopped as Exited ended with.
    Semihost &semihost() { return m_semihost; }
    const Semihost &semihost() const { return m_semihost; }
    int exit_status() const;

    // Observation (the access recorder, machine/recorder.h).
    // The last peripheral accesses, in order: every one of a run shorter
    // than Options::recent_accesses, that many of a longer one.
    const AccessLog &accesses() const { return m_recorder.accesses(); }
    // Every write except exact repeats that changed nothing (the timeline),
    // up to writes_kept of them; the ones after that are only counted (per
    // register, and here), so that a firmware that toggles a pin for hours
    // does not grow the log. The trace and the VCD stream them all.
    const std::vector<Access> &writes() const { return m_recorder.writes(); }
    static constexpr size_t writes_kept = Recorder::writes_kept;
    uint64_t writes_not_kept() const { return m_recorder.writes_not_kept(); }
    using RegisterCount = Recorder::RegisterCount;
    // By register (word address), over the whole run.
    const std::unordered_map<uint32_t, RegisterCount> &register_counts() const {
        return m_recorder.counts();
    }
    const std::vector<std::string> &warnings() const { return m_recorder.warnings(); }
    // What the chip did by itself, for the timeline (a software reset).
    using Event = Recorder::Event;
    const std::vector<Event> &events() const { return m_recorder.events(); }
    void clear_log();
    // Count how often execution reaches a code address (Thumb bit ignored).
    void watch(uint32_t addr);
    uint64_t hits(uint32_t addr) const;
    uint64_t instructions() const { return m_instructions; }
    // Passes of delay loops counted instead of run, so far.
    uint64_t passes_counted() const { return m_blocks.passes_counted(); }
    // Let time pass while the firmware spins in its idle loop (a branch to
    // itself changes nothing, so the instructions are counted, not run).
    void idle_for(uint64_t instructions) {
        m_instructions += instructions;
        m_board.set_instruction(m_instructions);
    }
    // Time at an instruction count, on the core clock as the firmware set it
    // (Options::clock_hz until it switches SYSCLK or the AHB prescaler).
    double seconds_at(uint64_t instruction) const { return m_time.seconds(instruction); }
    double seconds() const { return seconds_at(m_instructions); }
    const TimeBase &time_base() const { return m_time; }
    const Options &options() const { return m_options; }
    uint32_t lowest_sp() const { return m_lowest_sp; }
    void reset_lowest_sp() { m_lowest_sp = reg_sp(); }
    // Log every CPU store into [begin, end) (RAM or any mapped range).
    using Store = Recorder::Store;
    void watch_stores(uint32_t begin, uint32_t end);
    const std::vector<Store> &stores() const { return m_recorder.stores(); }
    // Blocks executed since the machine was made (across resets), with
    // Options::coverage; nullptr without.
    const HitMap *hit_map() const { return m_hit_map.get(); }
    // Called for each peripheral access as it happens (trace output).
    std::function<void(const Access &)> on_access;

    // The whole machine between runs (machine/snapshot.h): the core's
    // registers, RAM, every device, the exception model, the time base and
    // the logs' lengths. RAM pages equal to `before`'s are shared with it.
    Snapshot save(const Snapshot *before = nullptr);
    // Back to a snapshot of this machine; the logs are cut back to it and
    // the translated code of RAM that changed is dropped.
    void restore(const Snapshot &s);

    // Debugger run control (debug_control.h). Execute one instruction (the
    // PC's).
    Stop step();
    // False, and nothing set, where no code can be (outside flash and RAM).
    bool add_breakpoint(uint32_t addr) { return m_debug.add_breakpoint(addr); }
    void remove_breakpoint(uint32_t addr) { m_debug.remove_breakpoint(addr); }
    bool has_breakpoint(uint32_t addr) const { return m_debug.has_breakpoint(addr); }
    // A watchpoint on RAM or on peripheral registers stops the run after the
    // instruction that made the access, as the core's data watchpoints do.
    // False for any other address.
    bool add_watchpoint(uint32_t addr, uint32_t len, WatchKind kind);
    void remove_watchpoint(uint32_t addr, uint32_t len, WatchKind kind) {
        m_debug.remove_watchpoint(addr, len, kind);
    }
    void clear_debug_points() { m_debug.clear(); }
    std::optional<std::vector<std::pair<uint32_t, uint32_t>>> only_ram_writes() const {
        return m_debug.only_ram_writes();
    }
    // How often translated code has been dropped so far (the engine keeps
    // the code of every translation it makes until its buffer is full):
    // steps through a loop drop nothing once they have been round it.
    uint64_t code_drops() const { return m_engine.flushes(); }
    // Ends the current (or next) run at a block boundary; safe from any
    // thread. The run that stops for it consumes the request.
    void interrupt() {
        m_debug.interrupt();
        m_lean_until.store(0); // the next block takes the full path, which sees it
    }
    bool take_interrupt() { return m_debug.take_interrupt(); }
    // Memory as a debugger sees it: peripheral registers from the board's
    // state, with no side effect and nothing logged. Reads stop at the first
    // address that holds nothing (an empty result when addr itself does).
    std::vector<uint8_t> peek(uint32_t addr, size_t len);
    // A debugger's write: RAM, or peripheral registers as a bus write of the
    // same width. False, and nothing written, for flash or unmapped space.
    bool poke(uint32_t addr, const std::vector<uint8_t> &bytes);
    // The external flash as a debugger's flash programmer writes it (GDB's
    // `load`). erase_flash sets whole blocks (flash_block) to 0xFF;
    // program_flash writes only where each byte is erased or already holds
    // its value. Both are false, with nothing changed, anywhere else.
    // flash_done() makes what was written the code that runs: translations
    // and block shapes there are dropped, and the vector table (for the
    // next reset) and the checks of the image's instructions are taken from
    // flash as it now is. Code that differs from the image's drops its
    // symbols: they would name functions that are no longer there.
    bool erase_flash(uint32_t addr, uint32_t len);
    bool program_flash(uint32_t addr, const std::vector<uint8_t> &bytes);
    void flash_done();

private:
    // Saves or puts back the state of the machine and its parts.
    void keep(StateIo &io);
    // The engine's callbacks (engine.cpp), each the machine's share of one
    // hook: the block hook (run.cpp), the bus (machine_bus.cpp), the
    // debugger's hooks (machine_debug.cpp), the checks and exceptions
    // (machine.cpp, machine_exceptions.cpp).
    friend struct EngineHooks;
    void on_breakpoint(uint64_t addr);
    void on_exact(uint64_t addr);
    void on_step_block(uint64_t addr, uint32_t size);
    void on_data(bool write, uint64_t addr, int size);
    // The block hook. A known block that needs nothing but counting, with
    // nothing due before its end, is only counted and noted as running:
    // the rest of its entry (its start, the block watch's view) is made by
    // settle_block() once a hook inside it looks. The engine's block helper
    // calls this directly (engine.cpp).
    void on_block(uint64_t addr64, uint32_t size) {
        if (!count_plain(addr64, size)) {
            on_other_block(static_cast<uint32_t>(addr64), size);
        }
    }
    // The lean path alone: true when the block was only counted.
    bool count_plain(uint64_t addr64, uint32_t size) {
        const auto addr = static_cast<uint32_t>(addr64);
        BlockInfo &b = m_blocks.slot(addr);
        if (BlockWatch::plain(b, addr, size)) {
            const uint64_t end = m_instructions + b.shape.instructions;
            if (end < m_lean_until.load(std::memory_order_relaxed)) {
                m_instructions = end;
                m_lean = &b;
                return true;
            }
        }
        return false;
    }
    [[gnu::noinline]] void on_other_block(uint32_t addr, uint32_t size);
    void full_block(uint32_t addr, uint32_t size);
    // Every other hook, and the run once the engine returns, first makes
    // the entry of a block the block hook only counted.
    void settle_block() {
        if (m_lean != nullptr) {
            enter_lean();
        }
    }
    [[gnu::noinline]] void enter_lean();
    uint64_t on_mmio_read(uint32_t addr, unsigned size);
    void on_mmio_write(uint32_t addr, unsigned size, uint32_t value);
    bool on_invalid(int type, uint64_t addr, int size, int64_t value);
    void on_watch(uint64_t addr);
    void on_store(uint64_t addr, int size);
    void on_fp_check(uint64_t addr);
    void on_instruction(uint64_t addr);
    void on_interrupt(uint32_t intno);
    void on_trap_check(uint64_t addr);
    void on_unaligned_check(uint64_t addr);
    void on_mpu_check(uint64_t addr);
    void on_semihosting(uint32_t pc);

    // The block hook's counting of a block that needs nothing more.
    void run_plain(BlockInfo &b, uint32_t addr);
    [[gnu::noinline]] void plain_extras(const BlockInfo &b, uint32_t addr);

    // A data watchpoint looks at an access; a hit ends the run at the next
    // block, which takes the full path.
    void note_data(bool write, uint32_t addr, unsigned size) {
        m_debug.note_data(write, addr, size);
        if (m_debug.data_hit()) {
            m_lean_until.store(0, std::memory_order_relaxed);
        }
    }
    // The bus side: each peripheral access through the board, recorded.
    void note_mmio(uint32_t addr, bool write) {
        if (m_blocks.note_mmio(addr)) [[unlikely]] {
            split_fault(write);
        }
    }
    [[gnu::noinline]] void split_fault(bool write);
    uint64_t now() const {
        const int index = m_blocks.insn_index();
        return m_block_start +
               static_cast<uint64_t>(m_blocks.in_watched() && index > 0 ? index : 0);
    }
    void bus_fault(uint32_t addr, unsigned size, bool write);
    // An unprivileged access to the system control space: a BusFault.
    void scs_fault(uint32_t addr, unsigned size, bool write);
    // A write to STIR that CCR.USERSETMPEND lets unprivileged code make.
    bool stir_open(uint32_t addr) const;
    // The exact instruction in watched blocks, else the block's start.
    uint32_t access_pc() const { return m_blocks.in_watched() ? m_blocks.insn_pc() : m_block_pc; }
    Access &begin_access(uint32_t addr, unsigned size, bool write);
    void board_access(Access &a, const BusResult &r);
    // What an access needs beyond its log: the watcher, a warning.
    [[gnu::noinline]] void access_extras(const Access &a);
    // The instruction at `addr`: from the running block's decode when it
    // holds it, else decoded from memory now.
    thumb::Insn insn_at(uint32_t addr) { return m_blocks.insn_at(addr); }

    // Run control (run.cpp) and the checks around the engine.
    void install_fpu_checks();
    void remove_fpu_checks();
    // The FP instructions' exact hooks in while the FPU is off (each must
    // raise NOCP at its own instruction), out while it is on, when a block
    // check before the block does for the lazy preservation.
    void update_fpu_checks();
    void fault(std::string message, FaultClass c);
    // Stop from a hook; mid_block: only the block's instructions before pc ran.
    void stop_at(StopReason r, uint32_t pc, bool mid_block);
    uint32_t peek_register(uint32_t addr);
    bool fpu_enabled() const;
    Stop finish(int err);
    void system_reset();
    void reset_core();
    std::string engine_exception(uint32_t pc) const;
    bool after_sleep(uint32_t pc);
    uint32_t reg_sp() const;

    // Exceptions: the hooks that find what the core faults on report it to
    // the exception unit (machine_exceptions.cpp).
    using Cause = ExceptionUnit::Cause;
    void note_event(Cause c, uint32_t pc, uint32_t addr = 0) { m_exceptions.note(c, pc, addr); }
    void install_trap_checks();
    // With CCR.UNALIGN_TRP set, every halfword or word load and store must
    // be aligned: a hook on every instruction checks them while it is set
    // (installed between runs, as the trap bit changes).
    void update_unaligned_checks();
    // While MPU_CTRL.ENABLE is set, a hook on every instruction checks its
    // fetch and its loads and stores against the regions before it runs.
    void update_mpu_checks();
    // Both, between runs.
    void update_checks();
    // The IT state of the instruction at addr, followed across the
    // instruction hooks (one update per instruction, whichever hook is first).
    uint8_t it_state(uint32_t addr, const thumb::Insn &insn);
    bool ccr_set(uint32_t bit) const; // an exc::ccr bit
    // At the budget or the next event; false when the block does not run
    // now (the run stops, or an exception is taken first).
    bool stop_point(uint32_t addr, uint32_t instructions);
    void note_special(const BlockInfo &b);
    void reset_exceptions() { m_exceptions.reset(m_options.vtor); }
    ExceptionUnit::Guard stack_guard() const;
    // The run as the exception unit sees it.
    class UnitRun final : public ExceptionUnit::Run {
    public:
        explicit UnitRun(Machine &machine)
            : m(machine) {}
        uint64_t now() const override { return m.m_instructions; }
        void skip_to(uint64_t instruction) override { m.m_instructions = instruction; }
        uint64_t budget_end() const override { return m.m_budget_end; }
        void event_moved(uint64_t at) override { m.set_stop_at(std::min(m.m_budget_end, at)); }
        bool may_redirect() const override;
        void fail(std::string message) override { m.m_fault = std::move(message); }
        const std::string &failure() const override { return m.m_fault; }
        void clear_failure() override { m.m_fault.clear(); }
        void settle(uint32_t pc) override;
        void out_of_budget() override;
        std::string function_at(uint32_t pc) const override { return m.function_at(pc); }

    private:
        Machine &m;
    };
    // The firmware's memory as semihosting reads and writes it.
    class SemihostMemory final : public Semihost::Memory {
    public:
        explicit SemihostMemory(Engine &engine)
            : m_engine(engine) {}
        bool read(uint32_t addr, std::span<uint8_t> out) const override;
        bool write(uint32_t addr, std::span<const uint8_t> in) override;

    private:
        Engine &m_engine;
    };
    // The parts, each behind its own header, in the order they are made.
    Image m_image;
    thumb::Decoder m_decoder;
    Options m_options;
    Board m_board;
    Engine m_engine;
    Recorder m_recorder;
    std::unique_ptr<HitMap> m_hit_map; // with Options::coverage
    TimeBase m_time;
    Semihost m_semihost;
    UnitRun m_unit_run{*this};
    // The MPU's regions as the checks and the exception frames read them
    // (from its registers, after each write).
    mpu::Map m_mpu_map;
    ExceptionUnit m_exceptions{m_engine,  m_board.exceptions(),    m_board.scb(), m_board.scb_ops(),
                               m_mpu_map, m_board.event_sources(), m_unit_run,    stack_guard()};

    // What the block hook reads on every block, together. m_block_start
    // is not beside m_instructions: the compiler would join the two stores
    // of a block into one vector store that the next block's load of
    // m_instructions waits for.
    DebugControl m_debug;
    uint64_t m_instructions = 0;
    uint64_t m_budget_end = 0;
    uint64_t m_block_start = 0;
    // The earlier of the exception unit's next event (work skipped ahead
    // stops short of it) and the budget's end: one comparison a block.
    uint64_t m_stop_at = 0;
    // The same for a plain block, 0 while every block has more to do
    // (coverage, stack tracking): the plain path's one comparison.
    uint64_t m_plain_until = 0;
    void set_stop_at(uint64_t at) {
        m_stop_at = at;
        m_plain_until = m_block_extras ? 0 : at;
        update_lean();
    }
    // The block hook's own bound (on_block): m_stop_at, or 0 while every
    // block takes the full path: coverage or stack tracking, a probe or a
    // data watchpoint's hit that the next block finishes, an interrupt
    // request. interrupt() sets it to 0 from any thread, and update_lean()
    // looks at the request after each store of its own, so that one of
    // the two stores 0 last.
    std::atomic<uint64_t> m_lean_until{0};
    BlockInfo *m_lean = nullptr; // the running block, counted, its entry not yet made
    void update_lean() {
        const bool full = m_block_extras || m_blocks.probing() || m_debug.data_hit() ||
                          m_debug.interrupted() || m_checks_changed || m_fpu_changed;
        const uint64_t bound = full ? 0 : m_stop_at;
        if (m_lean_until.load(std::memory_order_relaxed) != bound) {
            m_lean_until.store(bound);
            if (m_debug.interrupted()) {
                m_lean_until.store(0);
            }
        }
    }
    uint32_t m_block_pc = 0;
    const bool m_block_extras;     // coverage or stack tracking: work in every block
    bool m_budget_reached = false; // the last block ran into the budget: stop before the next
    BlockWatch m_blocks;

    // Run control: how the current run ends.
    uint64_t m_time_end = ~uint64_t{0};
    std::optional<StopReason> m_stop;
    uint32_t m_stop_pc = 0;
    // The block a budget stop came before: where the next run goes on (the
    // engine's own PC after a stop from a block hook can be a chained
    // block's start instead).
    std::optional<uint32_t> m_budget_pc;
    std::string m_fault;
    FaultClass m_fault_class = FaultClass::Memory;
    std::optional<uint32_t> m_fault_pc; // the faulting instruction, when the engine's PC lags
    std::optional<uint32_t> m_restart;  // re-enter here after the block watch's hooks went in
    bool m_reset_request = false;       // AIRCR.SYSRESETREQ during the run
    uint32_t m_lowest_sp = 0xFFFFFFFF;

    // The exact hooks of the trap checks, one per instruction of the image
    // that needs one (made again when flash is programmed).
    std::vector<size_t> m_check_hooks;
    // The FPU checks: the image's FP instructions while the FPU is off.
    std::vector<size_t> m_fpu_hooks;
    bool m_fpu_exact = false;   // those hooks are in
    bool m_fpu_changed = false; // CPACR changed the FPU's access during a run
    // Flash the programmer changed since the last flash_done(): [first, second).
    std::optional<std::pair<uint32_t, uint32_t>> m_flashed;

    // The checks of unaligned accesses while CCR.UNALIGN_TRP is set.
    size_t m_unaligned_hook = 0;   // the instruction hook while UNALIGN_TRP is set
    bool m_checks_changed = false; // UNALIGN_TRP or the MPU changed during a run
    uint32_t m_it_next = 0;        // where the instruction after the last checked one is
    uint8_t m_it = 0;              // and its IT state
    uint32_t m_it_at = 1;          // the instruction it_state() last looked at
    uint8_t m_it_now = 0;          // and its IT state
    // The hook on every instruction while the MPU is enabled.
    size_t m_mpu_hook = 0;
    uint32_t m_mpu_fetched = 0; // the 32 bytes and privilege of the last allowed fetch, 0: none
};

} // namespace tarvex::emu
