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

// The register an access reaches, with `known` and `gated` set in r; null
// when there is none or the block's clock is off.
const Reg *Bus::route(uint32_t addr, const Mapping *&m, BusResult &r) const {
    m = find(addr);
    const Reg *reg = m != nullptr ? m->device->reg_at(addr - m->base) : nullptr;
    r.known = reg != nullptr;
    if (m == nullptr) {
        return nullptr;
    }
    if (!m->clocked()) {
        r.gated = true;
        return nullptr;
    }
    return reg;
}

BusResult Bus::read(uint32_t addr, unsigned size) {
    BusResult r;
    const Mapping *m = nullptr;
    const Reg *reg = route(addr, m, r);
    if (reg == nullptr) {
        return r;
    }
    // A read that changes nothing shows the value read as before and after.
    const bool changes = Device::read_changes(*reg);
    const uint32_t before = changes ? m->device->peek(*reg) : 0;
    const uint32_t word = m->device->bus_read(*reg);
    r.before = changes ? before : word;
    r.after = changes ? m->device->peek(*reg) : word;
    r.value = (word >> ((addr & 3U) * 8)) & access_mask(size);
    return r;
}

BusResult Bus::write(uint32_t addr, unsigned size, uint32_t value) {
    BusResult r;
    const uint32_t shift = (addr & 3U) * 8;
    const uint32_t mask = access_mask(size) << shift;
    r.value = (value << shift) & mask;
    const Mapping *m = nullptr;
    const Reg *reg = route(addr, m, r);
    if (reg == nullptr) {
        return r;
    }
    r.before = m->device->observed(*reg);
    m->device->bus_write(*reg, r.value, mask);
    r.after = m->device->observed(*reg);
    return r;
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
    const Mapping *m = find(addr);
    return m == nullptr ? nullptr : m->device->reg_at(addr - m->base);
}

std::string Bus::describe(uint32_t addr, uint32_t before, uint32_t after) const {
    const Mapping *m = find(addr);
    const Reg *r = m == nullptr ? nullptr : m->device->reg_at(addr - m->base);
    return r == nullptr ? std::string() : m->device->describe(*r, before, after);
}

} // namespace tarvex::emu
