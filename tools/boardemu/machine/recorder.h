// The access recorder: what a run leaves for the report and the timeline
// to read. The last peripheral accesses, the writes that changed
// something, counts per register, warnings, what the chip did by itself,
// the CPU's stores into a watched range and the hits on watched code
// addresses. It only keeps: the machine hands it each access once the
// board has answered.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "machine/snapshot.h"
#include "observe/access_log.h"

namespace tarvex::emu {

class Bus;

class Recorder {
public:
    struct RegisterCount {
        uint64_t reads = 0;
        uint64_t writes = 0;
    };
    // What the chip did by itself (a software reset).
    struct Event {
        uint64_t instruction = 0;
        std::string text;
    };
    // A CPU store into a watched range.
    struct Store {
        uint64_t instruction = 0;
        uint32_t pc = 0; // block start
        uint32_t addr = 0;
        unsigned size = 0;
    };
    // The timeline's writes kept in full; later ones are only counted.
    static constexpr size_t writes_kept = size_t{1} << 16;

    explicit Recorder(size_t recent_accesses)
        : m_accesses(recent_accesses) {}

    // The slot the next access is filled in at, and its keeping once the
    // board answered (an access that faults is never kept).
    Access &next() { return m_accesses.next(); }
    void record(const Access &a) {
        // A loop that polls or rewrites a register does not grow the log.
        if ((a.addr & ~3U) != m_count_addr) {
            m_count_addr = a.addr & ~3U;
            m_count = &m_counts[m_count_addr]; // nodes never move
        }
        ++(a.write ? m_count->writes : m_count->reads);
        if (a.write) {
            keep_write(a);
        }
        m_accesses.commit();
    }
    // An access to a port whose clock is off, in function `fn`: said once
    // per port and function.
    void warn_gated(const Bus &bus, uint32_t addr, bool write, const std::string &fn);
    // A warning from the chip's model, said once.
    void warn(std::string text) {
        if (std::find(m_warnings.begin(), m_warnings.end(), text) == m_warnings.end()) {
            m_warnings.push_back(std::move(text));
        }
    }
    void event(uint64_t instruction, std::string text) {
        m_events.push_back({instruction, std::move(text)});
    }
    // Stores into a range are watched from now on (the machine hooks them).
    void watch_stores() { m_watching_stores = true; }
    bool watching_stores() const { return m_watching_stores; }
    void store(const Store &s) { m_stores.push_back(s); }

    // Code addresses whose executions are counted (Thumb bit clear); false
    // when it already was.
    bool watch(uint32_t addr) { return m_hits.emplace(addr, 0).second; }
    void hit(uint32_t addr) { ++m_hits[addr]; }
    // Passes of a counted loop over the watched addresses in [begin, end),
    // or at each of `pcs`.
    void add_hits(uint32_t begin, uint32_t end, uint64_t passes);
    void add_hits(const std::vector<uint32_t> &pcs, uint64_t passes);
    uint64_t hits(uint32_t addr) const;

    // The log a run keeps (clear_log); reset() also forgets the chip's
    // events and sets the hit counts to 0.
    void clear();
    void reset();
    void snapshot(StateIo &io) {
        m_accesses.snapshot(io);
        io(m_counts, m_last_write, m_writes_not_kept, m_gate_warned, m_watching_stores, m_hits);
        io.log(m_writes);
        io.log(m_warnings);
        io.log(m_events);
        io.log(m_stores);
        m_count_addr = 0xFFFFFFFF; // m_count pointed into the counts before
    }

    const AccessLog &accesses() const { return m_accesses; }
    const std::vector<Access> &writes() const { return m_writes; }
    uint64_t writes_not_kept() const { return m_writes_not_kept; }
    const std::unordered_map<uint32_t, RegisterCount> &counts() const { return m_counts; }
    const std::vector<std::string> &warnings() const { return m_warnings; }
    const std::vector<Event> &events() const { return m_events; }
    const std::vector<Store> &stores() const { return m_stores; }

private:
    void keep_write(const Access &a);

    uint32_t m_count_addr = 0xFFFFFFFF; // the register m_count points at
    RegisterCount *m_count = nullptr;
    AccessLog m_accesses;
    std::unordered_map<uint32_t, RegisterCount> m_counts;
    std::unordered_map<uint32_t, Access> m_last_write; // by address
    std::vector<Access> m_writes;
    uint64_t m_writes_not_kept = 0;
    std::vector<std::string> m_warnings;
    std::set<std::pair<int, std::string>> m_gate_warned; // (port, function) already warned about
    std::vector<Event> m_events;
    std::vector<Store> m_stores;
    bool m_watching_stores = false;
    std::map<uint32_t, uint64_t> m_hits;
};

} // namespace tarvex::emu
