// Instruction counts to estimated time: one instruction a cycle, on a core
// clock that changes when the firmware switches it (RCC). Changes are kept
// in order of their cycle; a change recorded for a cycle replaces every
// change planned from that cycle on (a switch re-planned before it ends).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "machine/snapshot.h"

namespace tarvex::emu {

class TimeBase {
public:
    struct Change {
        uint64_t cycle = 0;
        double hz = 0;
        std::string source; // "HSI", "PLL", ...
    };

    explicit TimeBase(double hz = 16e6) { reset(hz); }
    void reset(double hz) {
        m_changes.assign(1, Change{0, hz, ""});
        m_seconds.assign(1, 0.0);
    }
    void change(uint64_t cycle, double hz, std::string source);
    double seconds(uint64_t cycle) const;
    double hz_at(uint64_t cycle) const;
    // Every change after reset, planned ones included.
    const std::vector<Change> &changes() const { return m_changes; }
    void snapshot(StateIo &io) { io(m_changes, m_seconds); }

private:
    std::vector<Change> m_changes; // the first: the clock at reset
    std::vector<double> m_seconds; // time at each change
};

} // namespace tarvex::emu
