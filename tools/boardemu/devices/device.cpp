#include "devices/device.h"

#include <stdexcept>

#include <fmt/format.h>

namespace tarvex::emu {

Device::Device(std::string name, uint32_t size, std::initializer_list<RegSpec> table)
    : m_name(std::move(name))
    , m_size(size)
    , m_by_word(size / 4, -1) {
    for (const RegSpec &s : table) {
        for (unsigned i = 0; i < s.count; ++i) {
            Reg r;
            r.offset = s.offset + 4 * i;
            r.name = s.count == 1 ? s.name : fmt::format("{}{}", s.name, i);
            r.reset = s.reset;
            r.writable = s.writable;
            r.kind = s.kind;
            r.index = i;
            if (r.offset >= size || (r.offset & 3U) != 0 || m_by_word[r.offset / 4] >= 0) {
                throw std::logic_error(
                    fmt::format("{}: bad register table entry {}", m_name, r.name));
            }
            m_by_word[r.offset / 4] = static_cast<int16_t>(m_regs.size());
            m_regs.push_back(std::move(r));
        }
    }
    m_values.resize(m_regs.size());
    Device::reset();
}

const Reg *Device::reg_at(uint32_t offset) const {
    if (offset >= m_size) {
        return nullptr;
    }
    const int16_t i = m_by_word[offset / 4];
    return i < 0 ? nullptr : &m_regs[static_cast<size_t>(i)];
}

size_t Device::index_of(std::string_view name) const {
    for (size_t i = 0; i < m_regs.size(); ++i) {
        if (m_regs[i].name == name) {
            return i;
        }
    }
    throw std::out_of_range(fmt::format("{} has no register {}", m_name, name));
}

void Device::reset() {
    for (size_t i = 0; i < m_regs.size(); ++i) {
        m_values[i] = m_regs[i].reset;
    }
}

uint32_t Device::peek(uint32_t offset) const {
    const Reg *r = reg_at(offset);
    return r == nullptr ? 0 : peek(*r);
}

void Device::poke(uint32_t offset, uint32_t value) {
    if (const Reg *r = reg_at(offset)) {
        stored(*r) = value;
    }
}

uint32_t Device::bus_read(const Reg &r) {
    const uint32_t v = r.kind == RegKind::WriteOnly ? 0 : peek(r);
    read_effect(r);
    return v;
}

void Device::bus_write(const Reg &r, uint32_t value, uint32_t mask) {
    const uint32_t before = peek(r);
    uint32_t &s = stored(r);
    const uint32_t bits = r.writable & mask;
    switch (r.kind) {
    case RegKind::ReadWrite:
        s = (s & ~bits) | (value & bits);
        break;
    case RegKind::WriteOneToClear:
        s &= ~(value & bits);
        break;
    case RegKind::ReadOnly:
    case RegKind::WriteOnly:
        break;
    }
    written(r, value, mask, before);
}

} // namespace tarvex::emu
