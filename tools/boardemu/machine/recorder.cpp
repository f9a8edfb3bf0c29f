#include "machine/recorder.h"

#include <fmt/format.h>

#include "devices/bus.h"
#include "devices/device.h"

namespace tarvex::emu {

void Recorder::keep_write(const Access &a) {
    // Every write that is not a repeat of the register's last one, the
    // first writes_kept of them.
    Access &last = m_last_write[a.addr];
    const bool repeat = last.write && last.value == a.value && last.before == a.before &&
                        last.after == a.after && a.before == a.after && last.size == a.size;
    last = a;
    if (repeat) {
        return; // nothing new for the timeline
    }
    if (m_writes.size() < writes_kept) {
        m_writes.push_back(a);
    } else {
        ++m_writes_not_kept;
    }
}

void Recorder::warn_gated(const Bus &bus, uint32_t addr, bool write, const std::string &fn) {
    // Once per port and function: a loop over a gated port says it once.
    const Bus::Mapping *m = bus.find(addr);
    if (m == nullptr || !m_gate_warned.insert({static_cast<int>(m->base >> 10), fn}).second) {
        return;
    }
    m_warnings.push_back(fmt::format("{} {} in {} while the {} clock is off: {}", bus.name(addr),
                                     write ? "written" : "read", fn.empty() ? "?" : fn,
                                     m->device->name(),
                                     write ? "the write is ignored" : "the port reads as 0"));
}

void Recorder::add_hits(uint32_t begin, uint32_t end, uint64_t passes) {
    for (auto it = m_hits.lower_bound(begin); it != m_hits.end() && it->first < end; ++it) {
        it->second += passes;
    }
}

void Recorder::add_hits(const std::vector<uint32_t> &pcs, uint64_t passes) {
    for (const uint32_t pc : pcs) {
        if (const auto it = m_hits.find(pc); it != m_hits.end()) {
            it->second += passes;
        }
    }
}

uint64_t Recorder::hits(uint32_t addr) const {
    const auto it = m_hits.find(addr);
    return it == m_hits.end() ? 0 : it->second;
}

void Recorder::clear() {
    m_gate_warned.clear(); // a cleared warning is given again
    m_stores.clear();
    m_accesses.clear();
    m_writes.clear();
    m_writes_not_kept = 0;
    m_last_write.clear();
    m_counts.clear();
    m_count_addr = 0xFFFFFFFF;
    m_count = nullptr;
    m_warnings.clear();
}

void Recorder::reset() {
    clear();
    m_events.clear();
    for (auto &[addr, n] : m_hits) {
        n = 0;
    }
}

} // namespace tarvex::emu
