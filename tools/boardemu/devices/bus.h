// The peripheral bus: {base, size, device} mappings, each optionally gated
// by a clock-enable bit held elsewhere (RCC). Every peripheral access of the
// CPU goes through here once; see device.h for how a device is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devices/device.h"

namespace tarvex::emu {

// The bits of a register that an access of `size` bytes covers.
inline constexpr uint32_t access_mask(unsigned size) {
    return size >= 4 ? 0xFFFFFFFFU : (1U << (8 * size)) - 1U;
}

// One bus access to a peripheral as the bus saw it.
struct BusResult {
    uint32_t value = 0;  // read: the value returned; write: the lanes written, in place
    uint32_t before = 0; // the whole 32-bit register before the access
    uint32_t after = 0;  // and after it
    bool gated = false;  // the block's clock was off: write ignored, read 0
    bool known = true;   // false for an address that holds no register
};

class Bus {
public:
    struct Mapping {
        uint32_t base = 0;
        uint32_t size = 0;
        Device *device = nullptr;
        const uint32_t *gate = nullptr; // clock-enable word; nullptr: always clocked
        uint32_t gate_bit = 0;
        bool clocked() const { return gate == nullptr || (*gate & gate_bit) != 0; }
    };

    void map(uint32_t base, Device &device, const uint32_t *gate = nullptr, uint32_t gate_bit = 0);
    const Mapping *find(uint32_t addr) const {
        // Code polls one block at a time: the last hit comes first.
        if (m_last != nullptr && addr - m_last->base < m_last->size) {
            return m_last;
        }
        return search(addr);
    }
    const std::vector<Mapping> &mappings() const { return m_maps; }

    // addr is size-aligned; size is 1, 2 or 4. Made inline in the CPU's
    // read, which polling loops make at every pass.
    BusResult read(uint32_t addr, unsigned size) {
        const Mapping *m = find(addr);
        const Reg *reg = reg_in(m, addr);
        if (reg == nullptr || !m->clocked()) [[unlikely]] {
            return refused(m, reg);
        }
        // A read that changes nothing shows the value read as before and
        // after. The result is put together at the end, from values in
        // registers: built field by field in memory, its return would wait
        // on those stores.
        const bool changes = Device::read_changes(*reg);
        const uint32_t before = changes ? m->device->peek(*reg) : 0;
        const uint32_t word = m->device->bus_read(*reg);
        return {(word >> ((addr & 3U) * 8)) & access_mask(size), changes ? before : word,
                changes ? m->device->peek(*reg) : word, false, true};
    }
    BusResult write(uint32_t addr, unsigned size, uint32_t value);
    // The whole register at addr without any side effect; 0 for no register.
    uint32_t peek(uint32_t addr) const;
    // "GPIOB.MODER", "RCC+0x0A0" (a hole in a device), "" (no device).
    std::string name(uint32_t addr) const;
    // The register at addr, or nullptr.
    const Reg *reg(uint32_t addr) const;
    // What a change of the register at addr from before to after means, by
    // its fields ("pin 4: input"); empty when none it decodes changed.
    std::string describe(uint32_t addr, uint32_t before, uint32_t after) const;

private:
    static const Reg *reg_in(const Mapping *m, uint32_t addr) {
        return m != nullptr ? m->device->reg_at(addr - m->base) : nullptr;
    }
    static BusResult refused(const Mapping *m, const Reg *reg);
    const Mapping *search(uint32_t addr) const;

    std::vector<Mapping> m_maps;
    mutable const Mapping *m_last = nullptr;
};

} // namespace tarvex::emu
