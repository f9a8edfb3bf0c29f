// The past of a run: periodic snapshots within a memory bound, and replays
// from them.
#include "machine/history.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace tarvex::emu {

namespace {

// A replay runs what observers have seen already: the trace, the waveform,
// the exceptions' listener and the firmware's console (semihosting, ITM,
// the serial ports) hear nothing of it.
class Quiet {
public:
    explicit Quiet(Machine &m)
        : m_machine(m)
        , m_access(std::exchange(m.on_access, nullptr))
        , m_change(std::exchange(m.board().levels().on_change, nullptr))
        , m_exception(m.exception_listener())
        , m_semihost(std::exchange(m.semihost().on_output, nullptr))
        , m_itm(std::exchange(m.board().console().on_itm, nullptr))
        , m_serial(std::exchange(m.board().console().on_serial, nullptr)) {
        m.on_exception(nullptr);
    }
    ~Quiet() {
        m_machine.on_access = std::move(m_access);
        m_machine.board().levels().on_change = std::move(m_change);
        m_machine.on_exception(std::move(m_exception));
        m_machine.semihost().on_output = std::move(m_semihost);
        m_machine.board().console().on_itm = std::move(m_itm);
        m_machine.board().console().on_serial = std::move(m_serial);
    }
    Quiet(const Quiet &) = delete;
    Quiet &operator=(const Quiet &) = delete;

private:
    Machine &m_machine;
    std::function<void(const Access &)> m_access;
    std::function<void(const LevelChange &)> m_change;
    std::function<void(const ExceptionEvent &)> m_exception;
    std::function<void(Semihost::Stream, std::string_view)> m_semihost;
    std::function<void(unsigned, uint32_t, unsigned)> m_itm;
    std::function<void(size_t, uint8_t)> m_serial;
};

} // namespace

History::History(Machine &machine, Limits limits)
    : m_machine(machine)
    , m_limits(limits) {
    if (m_limits.every == 0) {
        throw std::invalid_argument("history: snapshots need a distance");
    }
    restart();
}

void History::restart() {
    m_snaps.clear();
    m_bytes = 0;
    m_end = m_machine.instructions();
    push();
}

void History::note() {
    m_end = std::max(m_end, m_machine.instructions());
    if (m_machine.instructions() >= m_snaps.back().instruction + m_limits.every) {
        push();
    }
}

void History::changed() {
    const uint64_t now = m_machine.instructions();
    // A snapshot at now holds the state from before the change. The pages
    // written up to it are written before the new one too: the machine's
    // count of them began again when it was restored there.
    std::vector<bool> carried;
    while (m_snaps.size() > 1 && m_snaps.back().instruction >= now) {
        if (m_snaps.back().instruction == now) {
            carried = std::move(m_snaps.back().written);
        }
        m_bytes -= m_snaps.back().bytes();
        m_snaps.pop_back();
    }
    if (m_snaps.back().instruction >= now) {
        restart();
        return;
    }
    m_end = now;
    push();
    std::vector<bool> &written = m_snaps.back().written;
    for (size_t i = 0; i < carried.size() && i < written.size(); ++i) {
        written[i] = written[i] || carried[i];
    }
}

bool History::checkpoint() {
    if (m_machine.instructions() < m_snaps.back().instruction) {
        return false;
    }
    if (m_machine.instructions() > m_snaps.back().instruction) {
        push();
    }
    return true;
}

uint64_t History::until_next() const {
    const uint64_t next = m_snaps.back().instruction + m_limits.every;
    const uint64_t now = m_machine.instructions();
    return next > now ? next - now : 1;
}

std::optional<uint64_t> History::before(uint64_t t) const {
    if (t <= begin()) {
        return std::nullopt;
    }
    return at(t - 1).instruction;
}

bool History::may_write(uint64_t from, uint64_t end,
                        const std::vector<std::pair<uint32_t, uint32_t>> &ranges) const {
    // Each snapshot after `from` says what was written since the one
    // before it, up to the first at or past `end`.
    auto it = std::upper_bound(m_snaps.begin(), m_snaps.end(), from,
                               [](uint64_t v, const Snapshot &s) { return v < s.instruction; });
    if (it == m_snaps.begin()) {
        return true; // from before the oldest
    }
    for (; it != m_snaps.end(); ++it) {
        for (const auto &[addr, len] : ranges) {
            if (addr < ram_base || it->wrote(addr - ram_base, len)) {
                return true;
            }
        }
        if (it->instruction >= end) {
            return false;
        }
    }
    return true;
}

const Snapshot &History::at(uint64_t t) const {
    // The last whose instruction is <= t.
    auto it = std::upper_bound(m_snaps.begin(), m_snaps.end(), t,
                               [](uint64_t v, const Snapshot &s) { return v < s.instruction; });
    return it == m_snaps.begin() ? m_snaps.front() : *std::prev(it);
}

void History::restore_at(uint64_t t) {
    m_machine.restore(at(t));
}

void History::push() {
    m_snaps.push_back(m_machine.save(m_snaps.empty() ? nullptr : &m_snaps.back()));
    m_bytes += m_snaps.back().bytes();
    while (m_bytes > m_limits.bytes && m_snaps.size() > 1) {
        drop_front();
    }
}

void History::drop_front() {
    Snapshot &first = m_snaps.front();
    Snapshot &next = m_snaps[1];
    m_bytes -= first.bytes();
    // The pages the next one shared with it are its own now.
    for (size_t i = 0; i < first.ram.size() && i < next.ram.size(); ++i) {
        if (first.ram[i] == next.ram[i]) {
            ++next.new_pages;
            m_bytes += sizeof(RamPage);
        }
    }
    m_snaps.pop_front();
}

bool History::replay(uint64_t from, uint64_t end, const std::function<void(const Stop &)> &hit) {
    const Quiet quiet(m_machine);
    restore_at(from);
    while (m_machine.instructions() < end) {
        if (!pass(m_machine.run_for(end - m_machine.instructions()), end, &hit)) {
            return false;
        }
    }
    return true;
}

bool History::pass(const Stop &s, uint64_t end, const std::function<void(const Stop &)> *hit) {
    switch (s.reason) {
    case StopReason::Breakpoint:
        if (hit != nullptr && m_machine.instructions() < end) {
            (*hit)(s);
        }
        return step_over(end);
    case StopReason::Watchpoint:
        if (hit != nullptr) {
            (*hit)(s);
        }
        return true;
    case StopReason::Budget:
    case StopReason::Step:
        return true;
    case StopReason::Exited:
        return m_machine.instructions() >= end; // where the program ended the first time
    case StopReason::Idle:
    case StopReason::Asleep:
        // The loop changes nothing: time passes, as it did the first time.
        m_machine.idle_for(end - m_machine.instructions());
        return true;
    default:
        return false;
    }
}

bool History::step_over(uint64_t end) {
    if (m_machine.instructions() >= end) {
        return true;
    }
    const Stop s = m_machine.step();
    return s.reason == StopReason::Step || s.reason == StopReason::Watchpoint ||
           s.reason == StopReason::Breakpoint;
}

bool History::go_to(uint64_t t) {
    if (t < begin()) {
        return false;
    }
    const Quiet quiet(m_machine);
    // Runs to close by, then steps: a run ends where a block does, and a
    // block longer than the slack means a second try with more.
    for (uint64_t slack = 64;; slack *= 8) {
        restore_at(t);
        bool ok = true;
        while (ok && m_machine.instructions() + slack < t) {
            const uint64_t end = t - slack;
            ok = pass(m_machine.run_for(end - m_machine.instructions()), end, nullptr);
        }
        if (m_machine.instructions() > t && slack < t - at(t).instruction) {
            continue;
        }
        while (ok && m_machine.instructions() < t) {
            const uint64_t was = m_machine.instructions();
            const Stop s = m_machine.step();
            ok = (s.reason == StopReason::Step || s.reason == StopReason::Watchpoint ||
                  s.reason == StopReason::Breakpoint) &&
                 m_machine.instructions() > was;
        }
        return ok && m_machine.instructions() == t;
    }
}

} // namespace tarvex::emu
