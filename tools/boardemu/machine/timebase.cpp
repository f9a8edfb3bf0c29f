/*
 * Turns instruction counts into estimated seconds. Each clock change is stored with the time
 * already elapsed at its cycle, so a lookup takes one binary search and one division, however many
 * changes came before.
 */
#include "machine/timebase.h"

#include <algorithm>

namespace tarvex::emu {

void TimeBase::change(uint64_t cycle, double hz, std::string source) {
    // The entry made at reset is never popped, so both lookups find one at or before any cycle.
    while (m_changes.size() > 1 && m_changes.back().cycle >= cycle) {
        m_changes.pop_back();
        m_seconds.pop_back();
    }
    if (hz <= 0 || m_changes.back().hz == hz) {
        return;
    }
    // Runs before the new rate is added, so the old one counts up to here: 16000 cycles at 16 MHz
    // give 0.001 s.
    m_seconds.push_back(seconds(cycle));
    m_changes.push_back({cycle, hz, std::move(source)});
}

double TimeBase::seconds(uint64_t cycle) const {
    auto it = std::upper_bound(m_changes.begin(), m_changes.end(), cycle,
                               [](uint64_t c, const Change &ch) { return c < ch.cycle; });
    const auto i = static_cast<size_t>(std::distance(m_changes.begin(), it)) - 1;
    return m_seconds[i] + static_cast<double>(cycle - m_changes[i].cycle) / m_changes[i].hz;
}

double TimeBase::hz_at(uint64_t cycle) const {
    auto it = std::upper_bound(m_changes.begin(), m_changes.end(), cycle,
                               [](uint64_t c, const Change &ch) { return c < ch.cycle; });
    return std::prev(it)->hz;
}

} // namespace tarvex::emu
