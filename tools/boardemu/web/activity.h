// What happened on the board between two frames of the page's state: the
// wired pins' level changes (the VCD's signals), the peripheral accesses
// (the register trace) and the exceptions taken. Each keeps the last few of
// a frame and counts the rest, so that a firmware that toggles a pin a
// million times a second costs the page one short list per frame and the
// runner no memory that grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "board/levels.h"
#include "machine/machine.h"

namespace tarvex::web {

// The last `capacity` items pushed, and how many were pushed in all.
template <typename T> class Tail {
public:
    explicit Tail(size_t capacity)
        : m_ring(capacity) {}
    void push(const T &v) {
        m_ring[m_head] = v;
        m_head = m_head + 1 == m_ring.size() ? 0 : m_head + 1;
        ++m_pushed;
    }
    uint64_t pushed() const { return m_pushed; }
    // Oldest first; empties the tail.
    std::vector<T> take() {
        const size_t n = m_pushed < m_ring.size() ? m_pushed : m_ring.size();
        std::vector<T> out;
        out.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            out.push_back(m_ring[(m_head + m_ring.size() - n + i) % m_ring.size()]);
        }
        m_pushed = 0;
        return out;
    }

private:
    std::vector<T> m_ring;
    size_t m_head = 0;
    uint64_t m_pushed = 0;
};

class Activity {
public:
    static constexpr size_t changes_kept = 64;
    static constexpr size_t accesses_kept = 16;
    static constexpr size_t exceptions_kept = 16;

    struct Frame {
        std::vector<emu::LevelChange> changes;
        // Per wire of the wiring table: its changes not in `changes`.
        std::vector<uint64_t> changes_more;
        std::vector<emu::Access> accesses;
        uint64_t accesses_more = 0;
        std::vector<emu::ExceptionEvent> exceptions;
        uint64_t exceptions_more = 0;
    };

    // Listens to the machine (after whatever listened before, which still
    // hears everything) until destroyed.
    explicit Activity(emu::Machine &m);
    ~Activity();
    Activity(const Activity &) = delete;
    Activity &operator=(const Activity &) = delete;

    // What happened since the last take.
    Frame take();

private:
    emu::Machine &m_machine;
    std::function<void(const emu::LevelChange &)> m_prev_change;
    std::function<void(const emu::Access &)> m_prev_access;
    Tail<emu::LevelChange> m_changes{changes_kept};
    std::vector<uint64_t> m_changes_per_wire;
    Tail<emu::Access> m_accesses{accesses_kept};
    Tail<emu::ExceptionEvent> m_exceptions{exceptions_kept};
};

} // namespace tarvex::web
