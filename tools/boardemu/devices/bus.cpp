#include "devices/bus.h"

#include <stdexcept>

#include <fmt/format.h>

namespace tarvex::emu {

void Bus::map(uint32_t base, Device &device, const uint32_t *gate, uint32_t gate_bit) {
    for (const Mapping &m : m_maps) {
        if (base < m.base + m.size && m.base < base + device.size()) {
            throw std::logic_error(
                fmt::format("{} at 0x{:08X} overlaps {}", device.name(), base, m.device->name()));
        }
    }
    m_maps.push_back({base, device.size(), &device, gate, gate_bit});
    m_last = nullptr;
}

const Bus::Mapping *Bus::find(uint32_t addr) const {
    // Code polls one block at a time: the last hit comes first.
    if (m_last != nullptr && addr - m_last->base < m_last->size) {
        return m_last;
    }
    for (const Mapping &m : m_maps) {
        if (addr - m.base < m.size) {
            m_last = &m;
            return &m;
        }
    }
    return nullptr;
}

const Reg *Bus::reg_in(const Mapping *m, uint32_t addr) {
    return m != nullptr ? m->device->reg_at(addr - m->base) : nullptr;
}

// What an access that reaches no register, or a block whose clock is off,
// sees.
BusResult Bus::refused(const Mapping *m, const Reg *reg) {
    BusResult r;
    r.known = reg != nullptr;
    r.gated = m != nullptr && !m->clocked();
    return r;
}

// The result is put together at the end, from values in registers: built
// field by field in memory, its return would wait on those stores.
BusResult Bus::read(uint32_t addr, unsigned size) {
    const Mapping *m = find(addr);
    const Reg *reg = reg_in(m, addr);
    if (reg == nullptr || !m->clocked()) {
        return refused(m, reg);
    }
    // A read that changes nothing shows the value read as before and after.
    const bool changes = Device::read_changes(*reg);
    const uint32_t before = changes ? m->device->peek(*reg) : 0;
    const uint32_t word = m->device->bus_read(*reg);
    return {(word >> ((addr & 3U) * 8)) & access_mask(size), changes ? before : word,
            changes ? m->device->peek(*reg) : word, false, true};
}

BusResult Bus::write(uint32_t addr, unsigned size, uint32_t value) {
    const uint32_t shift = (addr & 3U) * 8;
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
