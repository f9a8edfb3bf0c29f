#include "devices/pwr.h"

#include <algorithm>

namespace tarvex::emu {

namespace {
constexpr uint32_t oden = 1U << 16, odswen = 1U << 17;
constexpr uint32_t vosrdy = 1U << 14, odrdy = 1U << 16, odswrdy = 1U << 17;
} // namespace

Pwr::Pwr(uint64_t ready_delay)
    : Device("PWR", 0x400,
             {
                 {CR1, "CR1", 0x0000C000, 0x000FEFF3}, // VOS scale 1
                 {CSR1, "CSR1", 0, 0x00000300},        // EIWUP, BRE; the rest are flags
                 {CR2, "CR2", 0, 0x00003F3F},
                 {CSR2, "CSR2", 0, 0x00003F00},
             })
    , m_delay(ready_delay)
    , m_cr1(index_of("CR1")) {}

void Pwr::reset() {
    Device::reset();
    m_od_on = m_odsw_on = never;
}

uint32_t Pwr::current(const Reg &r, uint32_t stored) const {
    if (r.offset != CSR1) {
        return stored;
    }
    const uint64_t t = now();
    uint32_t v = stored & ~(vosrdy | odrdy | odswrdy);
    v |= pll_ready && pll_ready() ? vosrdy : 0;
    const bool od = m_od_on != never && t >= m_od_on + m_delay;
    v |= od ? odrdy : 0;
    v |= od && m_odsw_on != never && t >= std::max(m_odsw_on, m_od_on + m_delay) + m_delay ? odswrdy
                                                                                           : 0;
    return v;
}

void Pwr::written(const Reg &r, uint32_t, uint32_t, uint32_t before) {
    if (r.offset != CR1) {
        return;
    }
    const uint32_t cr1 = word(m_cr1);
    const uint64_t t = now();
    if ((cr1 & oden) == 0) {
        m_od_on = never;
    } else if ((before & oden) == 0) {
        m_od_on = t;
    }
    if ((cr1 & odswen) == 0) {
        m_odsw_on = never;
    } else if ((before & odswen) == 0) {
        m_odsw_on = t;
    }
}

} // namespace tarvex::emu
