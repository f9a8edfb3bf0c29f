/*
 * Collects what the machine reports between two calls of take(). The constructor puts its own
 * callbacks in place of the machine's, passing level changes and accesses on to the earlier
 * listeners first. Events go into bounded tails, and take() hands these over with counts of what
 * no longer fitted, then starts afresh.
 */
#include "web/activity.h"

#include <algorithm>

#include "board/board.h"
#include "board/wiring.h"

namespace tarvex::web {

namespace {

// Index of the pin in the wiring table, or the table's size if it is not wired.
size_t wire_of(emu::PinRef p) {
    const auto &w = emu::wiring();
    return static_cast<size_t>(
        std::find_if(w.begin(), w.end(), [p](const emu::Wire &x) { return x.pin == p; }) -
        w.begin());
}

} // namespace

Activity::Activity(emu::Machine &m)
    : m_machine(m)
    , m_prev_change(m.board().levels().on_change)
    , m_prev_access(m.on_access)
    , m_changes_per_wire(emu::wiring().size()) {
    m.board().levels().on_change = [this](const emu::LevelChange &c) {
        if (m_prev_change) {
            m_prev_change(c);
        }
        const size_t w = wire_of(c.pin);
        if (w < m_changes_per_wire.size()) { // the waveform's signals: the wired pins
            m_changes.push(c);
            ++m_changes_per_wire[w];
        }
    };
    m.on_access = [this](const emu::Access &a) {
        if (m_prev_access) {
            m_prev_access(a);
        }
        m_accesses.push(a);
    };
    m.on_exception([this](const emu::ExceptionEvent &e) { m_exceptions.push(e); });
}

Activity::~Activity() {
    // Restores what the constructor found, so several of these on one machine must go in reverse
    // order of creation.
    m_machine.board().levels().on_change = m_prev_change;
    m_machine.on_access = m_prev_access;
    m_machine.on_exception(nullptr);
}

Activity::Frame Activity::take() {
    Frame f;
    f.changes = m_changes.take();
    // Starts from all changes per wire and takes off the listed ones: 100 on one wire with 64
    // listed leaves 36.
    f.changes_more = m_changes_per_wire;
    for (const emu::LevelChange &c : f.changes) {
        --f.changes_more[wire_of(c.pin)];
    }
    std::fill(m_changes_per_wire.begin(), m_changes_per_wire.end(), 0);
    // pushed() has to be read before take(), which sets it to zero.
    f.accesses_more = m_accesses.pushed();
    f.accesses = m_accesses.take();
    f.accesses_more -= f.accesses.size();
    f.exceptions_more = m_exceptions.pushed();
    f.exceptions = m_exceptions.take();
    f.exceptions_more -= f.exceptions.size();
    return f;
}

} // namespace tarvex::web
