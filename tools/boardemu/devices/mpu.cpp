/*
 * Keeps each region's base and attributes in arrays beside the register words, with RNR choosing
 * the entry that RBAR, RASR and their aliases reach. Reads are composed from the chosen entry, and
 * writes are merged under the mask and stored there. The debug component at the end adds no
 * behaviour of its own to Device.
 */
#include "devices/mpu.h"

namespace tarvex::emu {

Mpu::Mpu()
    : Device("MPU", size,
             {
                 {TYPE, "TYPE", TYPE.DREGION.bits(regions)},
                 {CTRL, "CTRL"},
                 {RNR, "RNR"},
                 {RBAR, "RBAR"},
                 {RASR, "RASR"},
                 {RBAR.offset + alias_step, "RBAR_A1", 0, Rbar::fields},
                 {RASR.offset + alias_step, "RASR_A1", 0, Rasr::fields},
                 {RBAR.offset + 2 * alias_step, "RBAR_A2", 0, Rbar::fields},
                 {RASR.offset + 2 * alias_step, "RASR_A2", 0, Rasr::fields},
                 {RBAR.offset + 3 * alias_step, "RBAR_A3", 0, Rbar::fields},
                 {RASR.offset + 3 * alias_step, "RASR_A3", 0, Rasr::fields},
             })
    , m_rnr(index_of("RNR")) {}

void Mpu::reset() {
    Device::reset();
    // These arrays are not register words, so they are cleared separately.
    m_rbar.fill(0);
    m_rasr.fill(0); // every region disabled
}

uint32_t Mpu::current(const Reg &r, uint32_t stored) const {
    // RNR can hold more than the region count; selected() wraps it, which keeps at() in range.
    const unsigned n = selected();
    if (is_rbar(r)) {
        return RBAR.ADDR.put(RBAR.REGION.bits(n), RBAR.ADDR.get(m_rbar.at(n)));
    }
    if (is_rasr(r)) {
        return m_rasr.at(n);
    }
    return stored;
}

void Mpu::written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) {
    // What the register's fields hold after the write.
    const uint32_t after = (before & ~(r.writable & mask)) | (value & r.writable & mask);
    if (is_rbar(r)) {
        if (RBAR.VALID.test(value)) {
            // RNR must change before selected() is used below: writing 0x20000013 selects region
            // 3, then stores base 0x20000000 there.
            word(m_rnr) = RNR.REGION.bits(RBAR.REGION.get(value));
        }
        m_rbar.at(selected()) = after & RBAR.ADDR.mask();
    } else if (is_rasr(r)) {
        m_rasr.at(selected()) = after;
    }
}

Dbgmcu::Dbgmcu()
    : Device("DBGMCU", 0x10,
             {
                 {IDCODE, "IDCODE", idcode},
                 {CR, "CR"},
                 {0x08, "APB1_FZ", 0, plain},
                 {0x0C, "APB2_FZ", 0, plain},
             }) {}

} // namespace tarvex::emu
