// The past of a run, kept to go back in it: snapshots of the machine
// (machine/snapshot.h) every so many instructions, within a bound on their
// memory, and re-execution from the nearest one to any instruction count
// since the oldest. The machine is deterministic, so a replay from a
// snapshot runs the same instructions again (time in an idle loop is
// counted again); what came from outside (a debugger's write, a key) is a
// snapshot of its own, taken right after it, so that no replay crosses one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "machine/machine.h"

namespace tarvex::emu {

class History {
public:
    struct Limits {
        // Instructions between snapshots: a replay runs at most this many.
        uint64_t every = 2'000'000;
        // The snapshots' memory; the oldest go first past it.
        size_t bytes = size_t{192} << 20;
    };
    History(Machine &machine, Limits limits);

    // History begins again at the machine's state now (a reset, an attach).
    void restart();
    // Between runs: a snapshot when `every` instructions have passed since
    // the last one.
    void note();
    // After a change from outside: a snapshot now, and any kept future
    // (snapshots after now, from before a return to the past) dropped.
    void changed();
    // A snapshot now as well, kept as the periodic ones are; false in the
    // past (before the latest one).
    bool checkpoint();
    // The instructions left until the next periodic snapshot.
    uint64_t until_next() const;

    // The first instruction count history holds, and the latest a run
    // reached (going back and running on to there again keeps it).
    uint64_t begin() const { return m_snaps.front().instruction; }
    uint64_t end() const { return std::max(m_end, m_snaps.back().instruction); }
    size_t snapshots() const { return m_snaps.size(); }
    size_t bytes() const { return m_bytes; }
    const Limits &limits() const { return m_limits; }
    const std::deque<Snapshot> &kept() const { return m_snaps; }
    // The count of the last snapshot strictly before t (nullopt: none).
    std::optional<uint64_t> before(uint64_t t) const;
    // Whether the core may have written a byte of the RAM ranges
    // ({address, length}) between the counts `from` (a snapshot's) and
    // `end`: false only where the snapshots show that no store reached
    // them (a replay from `from` to `end` cannot hit a write watchpoint
    // there). True for the run past the latest snapshot.
    bool may_write(uint64_t from, uint64_t end,
                   const std::vector<std::pair<uint32_t, uint32_t>> &ranges) const;

    // The machine at instruction count t (begin() <= t): the nearest
    // snapshot at or before it, run forward to t with breakpoints and
    // watchpoints passed over. False, with the machine at the count it
    // reached, when the run cannot get there (a fault on the way).
    bool go_to(uint64_t t);

    // A replay from the snapshot at or before `from`, to `end`, stopping
    // where the debugger's points say: each stop (a breakpoint reached, or a
    // watched access just made) goes to `hit`, and the replay goes on. How
    // the last hit before a time is found. False when interrupted or
    // stopped short of `end` (a fault).
    bool replay(uint64_t from, uint64_t end, const std::function<void(const Stop &)> &hit);

private:
    // The latest snapshot at or before t.
    const Snapshot &at(uint64_t t) const;
    void restore_at(uint64_t t);
    void push();
    void drop_front();
    // After a stop in a replay that goes to `end`: whether it can go on
    // (and it is ready to); `hit`, when set, hears of the debugger's stops.
    bool pass(const Stop &s, uint64_t end, const std::function<void(const Stop &)> *hit);
    bool step_over(uint64_t end);

    Machine &m_machine;
    Limits m_limits;
    std::deque<Snapshot> m_snaps;
    size_t m_bytes = 0;
    uint64_t m_end = 0; // the latest count note() or a change saw
};

} // namespace tarvex::emu
