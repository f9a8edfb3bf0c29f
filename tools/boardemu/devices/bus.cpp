/*
 * Resolves a peripheral address to a device and one of its registers, and builds the write, the
 * peek and the trace's names on that lookup. The lookup tries the last mapping hit before search()
 * scans the list in order. A write that finds no register, or a block whose clock is off, stops
 * here and does not reach the device.
 */
#include "devices/bus.h"

#include <stdexcept>

#include <fmt/format.h>

namespace tarvex::emu {

void Bus::map(uint32_t base, Device &device, const uint32_t *gate, uint32_t gate_bit) {
    for (const Mapping &m : m_maps) {
        // Two ranges overlap when each starts before the other ends, so a block may begin exactly
        // where another stops.
        if (base < m.base + m.size && m.base < base + device.size()) {
            throw std::logic_error(
                fmt::format("{} at 0x{:08X} overlaps {}", device.name(), base, m.device->name()));
        }
    }
    m_maps.push_back({base, device.size(), &device, gate, gate_bit});
    // push_back may move the mappings, which would leave the cached pointer dangling.
    m_last = nullptr;
}

const Bus::Mapping *Bus::search(uint32_t addr) const {
    for (const Mapping &m : m_maps) {
        // An address below the base wraps to a huge unsigned number, so this one comparison checks
        // both bounds.
        if (addr - m.base < m.size) {
            m_last = &m;
            return &m;
        }
    }
    return nullptr;
}

// What an access that reaches no register, or a block whose clock is off,
// sees.
BusResult Bus::refused(const Mapping *m, const Reg *reg) {
    BusResult r;
    r.known = reg != nullptr;
    r.gated = m != nullptr && !m->clocked();
    return r;
}

BusResult Bus::write(uint32_t addr, unsigned size, uint32_t value) {
    const uint32_t shift = (addr & 3U) * 8;
    // A byte write of 0xAB at offset 1 gives shift 8, mask 0xFF00 and lanes 0xAB00.
    const uint32_t mask = access_mask(size) << shift;
    const uint32_t lanes = (value << shift) & mask;
    const Mapping *m = find(addr);
    const Reg *reg = reg_in(m, addr);
    if (reg == nullptr || !m->clocked()) {
        BusResult r = refused(m, reg);
        r.value = lanes;
        return r;
    }
    const uint32_t before = m->device->observed(*reg);
    m->device->bus_write(*reg, lanes, mask);
    return {lanes, before, m->device->observed(*reg), false, true};
}

uint32_t Bus::peek(uint32_t addr) const {
    const Mapping *m = find(addr);
    return m == nullptr ? 0 : m->device->peek(addr - m->base);
}

std::string Bus::name(uint32_t addr) const {
    const Mapping *m = find(addr);
    if (m == nullptr) {
        return {};
    }
    if (const Reg *reg = m->device->reg_at(addr - m->base)) {
        return fmt::format("{}.{}", m->device->name(), reg->name);
    }
    return fmt::format("{}+0x{:03X}", m->device->name(), addr - m->base);
}

const Reg *Bus::reg(uint32_t addr) const {
    return reg_in(find(addr), addr);
}

std::string Bus::describe(uint32_t addr, uint32_t before, uint32_t after) const {
    const Mapping *m = find(addr);
    const Reg *r = reg_in(m, addr);
    return r == nullptr ? std::string() : m->device->describe(*r, before, after);
}

} // namespace tarvex::emu
