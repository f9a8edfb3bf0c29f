/*
 * Builds a device's registers from its table and applies the access rules on every bus read and
 * write. The constructor expands each row into its repeats, folds their fields into masks and maps
 * word offsets to register indices; reads and writes then need only those masks and the stored
 * words. The hooks current(), read_cleared() and written() let a device add to this at fixed
 * points.
 */
#include "devices/device.h"

#include <stdexcept>

#include <fmt/format.h>

namespace tarvex::emu {

namespace {

// The access masks of a row, from its fields.
void fold(const RegSpec &s, Reg &r, const std::string &device) {
    // Bits that no field covers stay readable but enter no write or clear mask, so they keep
    // reading their reset value.
    r.readable = 0xFFFFFFFF;
    uint32_t covered = 0;
    for (const Field &f : s.fields) {
        for (unsigned i = 0; i < f.count; ++i) {
            // The bounds first: a mask past bit 31 would shift by 32 or more.
            if (f.width == 0 || f.lsb + (i + 1) * f.width > 32 || (covered & f.mask(i)) != 0) {
                throw std::logic_error(fmt::format("{}.{}: field {} overlaps or leaves the word",
                                                   device, s.name, f.name));
            }
            const uint32_t m = f.mask(i);
            covered |= m;
            switch (f.access) {
            case FieldAccess::ReadWrite:
                r.writable |= m;
                break;
            case FieldAccess::WriteOnly:
                r.readable &= ~m;
                break;
            case FieldAccess::WriteOneToClear:
                r.clear_on_write |= m;
                break;
            case FieldAccess::ReadToClear:
                r.clear_on_read |= m;
                break;
            case FieldAccess::WriteOneToSet:
            case FieldAccess::ReadOnly:
            case FieldAccess::Reserved:
                break;
            }
        }
    }
}

} // namespace

Device::Device(std::string name, uint32_t size, std::initializer_list<RegSpec> table)
    : m_name(std::move(name))
    , m_size(size)
    , m_by_word(size / 4, -1) {
    // Names are resolved only after the whole table is read, since a row may refer to a register
    // declared further down.
    std::vector<const char *> shown;
    for (const RegSpec &s : table) {
        for (unsigned i = 0; i < s.count; ++i) {
            Reg r;
            r.offset = s.offset + s.stride * i;
            r.name = s.count == 1 ? s.name : fmt::format("{}{}", s.name, i);
            r.reset = s.reset;
            r.fields = s.fields;
            r.index = i;
            r.shows = m_regs.size();
            fold(s, r, m_name);
            // The bounds test comes first because it guards the index into m_by_word.
            if (r.offset >= size || (r.offset & 3U) != 0 || m_by_word[r.offset / 4] >= 0) {
                throw std::logic_error(
                    fmt::format("{}: bad register table entry {}", m_name, r.name));
            }
            m_by_word[r.offset / 4] = static_cast<int16_t>(m_regs.size());
            m_regs.push_back(std::move(r));
            shown.push_back(s.shown);
        }
    }
    for (size_t i = 0; i < m_regs.size(); ++i) {
        if (shown[i] != nullptr) {
            m_regs[i].shows = index_of(shown[i]);
        }
    }
    // Sized once and not resized afterwards, because word_ptr() hands out pointers into it.
    m_values.resize(m_regs.size());
    Device::reset();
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
        // Bypasses the access masks and written(), so read-only bits can be set too.
        stored(*r) = value;
    }
}

std::string shown(const Field &f, unsigned i, uint32_t v) {
    const char *name = f.value_name(v);
    return fmt::format(fmt::runtime(f.shown), fmt::arg("i", i),
                       fmt::arg("v", name != nullptr ? name : std::to_string(v)));
}

std::string Device::describe(const Reg &r, uint32_t before, uint32_t after) const {
    std::string s;
    // The two values come from observed(), so they are decoded with the fields of the register
    // shown, not those of r.
    for (const Field &f : m_regs[r.shows].fields) {
        if (f.shown == nullptr) {
            continue;
        }
        for (unsigned i = 0; i < f.count; ++i) {
            const uint32_t v = f.get(after, i);
            if (v == f.get(before, i)) {
                continue;
            }
            s += s.empty() ? "" : ", ";
            s += shown(f, i, v);
        }
    }
    return s;
}

uint32_t Device::bus_read(const Reg &r) {
    // Taken before the clear, so that the read still returns the flags it clears.
    const uint32_t v = peek(r) & r.readable;
    if (r.clear_on_read != 0) {
        stored(r) &= ~r.clear_on_read;
        read_cleared(r);
    }
    return v;
}

void Device::bus_write(const Reg &r, uint32_t value, uint32_t mask) {
    const uint32_t before = peek(r);
    uint32_t &s = stored(r);
    const uint32_t bits = r.writable & mask;
    // With bits 7:0 writable and 9:8 write-one-to-clear, writing 0x10A over a stored 0x305 first
    // gives 0x30A, then clears bit 8 and leaves 0x20A.
    s = ((s & ~bits) | (value & bits)) & ~(value & mask & r.clear_on_write);
    written(r, value, mask, before);
}

} // namespace tarvex::emu
