// The CPU's peripheral accesses as the machine logs them: the last ones, in
// a ring that never grows, so that a loop polling a register for a billion
// instructions costs no memory and no copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace tarvex::emu {

// One access of the CPU to a peripheral register.
struct Access {
    uint64_t instruction = 0; // instructions executed before the block holding the access
    uint32_t pc = 0;          // the instruction (in blocks that touch peripherals)
    bool write = false;
    uint32_t addr = 0;
    unsigned size = 4;
    uint32_t value = 0;  // read: returned; write: written (in place within the word)
    uint32_t before = 0; // the whole register before and after
    uint32_t after = 0;
    bool gated = false; // port clock off: ignored
};

// The last `capacity` accesses, oldest first. An access is filled in where
// it will stay (next()) and counts once it is complete (commit()): the hot
// path writes each field once and copies nothing.
class AccessLog {
public:
    // One slot more than is kept: the one being filled in is never a kept one.
    explicit AccessLog(size_t capacity = 1)
        : m_ring((capacity == 0 ? 1 : capacity) + 1) {}

    Access &next() { return m_ring[m_head]; }
    void commit() {
        ++m_total;
        m_head = m_head + 1 == m_ring.size() ? 0 : m_head + 1;
        if (m_size + 1 < m_ring.size()) {
            ++m_size;
        }
    }
    void clear() {
        m_head = 0;
        m_size = 0;
    }
    // The ring as it was at a snapshot: the accesses kept then that later
    // ones have not written over since.
    template <class Io> void snapshot(Io &io) {
        const uint64_t total = m_total;
        io(m_head, m_size, m_total);
        if (!io.saving()) {
            const uint64_t since = total - m_total; // slots written after the snapshot
            const uint64_t free = m_ring.size() - m_size;
            const uint64_t lost = since > free ? since - free : 0;
            m_size = lost >= m_size ? 0 : m_size - static_cast<size_t>(lost);
        }
    }

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    // i = 0 is the oldest kept.
    const Access &operator[](size_t i) const {
        const size_t first = m_head + m_ring.size() - m_size;
        const size_t at = first + i;
        return m_ring[at >= m_ring.size() ? at - m_ring.size() : at];
    }
    const Access &back() const { return (*this)[m_size - 1]; }

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Access;
        using difference_type = std::ptrdiff_t;
        using pointer = const Access *;
        using reference = const Access &;
        const_iterator(const AccessLog *log, size_t i)
            : m_log(log)
            , m_i(i) {}
        reference operator*() const { return (*m_log)[m_i]; }
        pointer operator->() const { return &(*m_log)[m_i]; }
        const_iterator &operator++() {
            ++m_i;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator old = *this;
            ++m_i;
            return old;
        }
        bool operator==(const const_iterator &o) const { return m_i == o.m_i; }

    private:
        const AccessLog *m_log;
        size_t m_i;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, m_size}; }

private:
    std::vector<Access> m_ring;
    size_t m_head = 0; // where the next access goes
    size_t m_size = 0;
    uint64_t m_total = 0; // accesses ever committed
};

} // namespace tarvex::emu
