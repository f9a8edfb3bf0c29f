// Debug control: breakpoints, data watchpoints, single steps and requests
// to interrupt a run, as a debugger sets them. Nothing here costs while
// unused: a breakpoint is a code hook on its own address, and the memory
// hooks and the per-instruction hook that watchpoints need exist only
// while one does. The machine asks it where a run must stop and stops it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace tarvex::emu {

class Engine;
enum class WatchKind : uint8_t { Write, Read, Access };

class DebugControl {
public:
    explicit DebugControl(Engine &engine)
        : m_engine(engine) {}

    // At most this many breakpoints, and as many watchpoints: each is an
    // engine hook that every translation looks through.
    static constexpr size_t max_points = 4096;
    // False, and nothing set, where no code can be (outside flash and RAM)
    // and past max_points.
    bool add_breakpoint(uint32_t addr);
    void remove_breakpoint(uint32_t addr);
    bool has_breakpoint(uint32_t addr) const { return m_breakpoints.count(addr & ~1U) != 0; }
    // A watchpoint on RAM, or on peripheral registers when `peripheral`
    // says the range is one (the bus reports their accesses through
    // note_data). False for any other address, and past max_points.
    bool add_watchpoint(uint32_t addr, uint32_t len, WatchKind kind, bool peripheral);
    void remove_watchpoint(uint32_t addr, uint32_t len, WatchKind kind);
    void clear();

    // A single step: the exact hook is in from begin_step() on, and stays
    // for the steps that follow (a debugger steps a line instruction by
    // instruction) until a run that is no step.
    void begin_step();
    void end_step();
    // A step that must end at `until`, an address inside the translation
    // that starts at pc (an instruction of an IT block): that translation
    // is made again with the stop in it, unless it was since the last
    // change of the engine's code, and kept for the steps that follow (the
    // same instruction is stepped again on every pass of a loop).
    void step_until(uint32_t pc, uint32_t until);
    // Before every run: the hooks as the run needs them, and the engine's
    // translations made again when hooks changed since the last run (once
    // for any number of changes in between).
    void prepare_run();
    bool stepping() const { return m_stepping; }
    // Every instruction is hooked (stepping or watching data): exceptions
    // stop the run instead of being taken in a hook.
    bool exact() const { return m_exact_hook != 0; }
    // Counted loops go on pass by pass while a debugger steps or has a
    // breakpoint in [begin, end): each pass is a place for it to stop.
    bool loop_may_skip(uint32_t begin, uint32_t end) const {
        const auto bp = m_breakpoints.lower_bound(begin);
        return !m_stepping && (bp == m_breakpoints.end() || bp->first >= end);
    }

    bool watching() const { return !m_watchpoints.empty(); }
    // The ranges ({address, length}) of the write watchpoints when they
    // are all on RAM and the only points set: a run can stop then only
    // where it stores to one of them. Nullopt otherwise.
    std::optional<std::vector<std::pair<uint32_t, uint32_t>>> only_ram_writes() const;
    // An access by the CPU: a watched one is held as the hit, and the run
    // stops after its instruction.
    void note_data(bool write, uint32_t addr, unsigned size);
    const std::optional<std::pair<uint32_t, WatchKind>> &data_hit() const { return m_data_hit; }
    void clear_hit() { m_data_hit.reset(); }

    // The engine's hooks: true when the run stops at this instruction.
    bool at_breakpoint(uint32_t pc) const;
    // On every instruction while exact(): the stop it calls for, if any.
    enum class Exact : uint8_t { None, Step, Watchpoint };
    Exact at_instruction();
    // On every block while stepping: true when the run stops before it.
    bool at_block(uint32_t addr, uint32_t size);

    // Safe from any thread: the current (or next) run ends at a block
    // boundary, and consumes the request.
    // In one order with the machine's block bound (Machine::interrupt).
    void interrupt() { m_interrupt.store(true); }
    bool interrupted() const { return m_interrupt.load(); }
    bool take_interrupt() { return m_interrupt.exchange(false, std::memory_order_relaxed); }

private:
    struct Watchpoint {
        uint32_t addr, len;
        WatchKind kind;
        size_t hook; // memory hook (RAM), 0 for peripheral registers
    };
    void update_exact_hook();

    Engine &m_engine;
    bool m_stale = false; // translations made before the hooks last changed
    // Translations made again for step_until(), from pc (the key) to the
    // stop compiled in at `until`, there while the engine's flush count is
    // `made`.
    struct Until {
        uint32_t until;
        uint64_t made;
    };
    std::map<uint32_t, Until> m_until_made;
    std::optional<uint32_t> m_until_pc; // the step under way is one of those,
    uint32_t m_until = 0;               // to there
    std::optional<std::pair<uint32_t, WatchKind>> m_data_hit;
    std::atomic<bool> m_interrupt{false};
    bool m_stepping = false;
    bool m_step_began = false;
    size_t m_exact_hook = 0;                  // every instruction, while stepping or watching
    size_t m_step_block_hook = 0;             // every block, while stepping
    std::map<uint32_t, size_t> m_breakpoints; // address -> code hook
    std::vector<Watchpoint> m_watchpoints;
};

} // namespace tarvex::emu
