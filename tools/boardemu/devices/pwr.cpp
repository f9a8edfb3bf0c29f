/*
 * Works out the power controller's ready flags at the moment CSR1 is read. written() notes the
 * cycle of each over-drive enable, and current() compares those cycles, plus the delay, with
 * now(). reset() forgets both cycles, so the over-drive flags read 0 until the enables are written
 * again.
 */
#include "devices/pwr.h"

#include <algorithm>

namespace tarvex::emu {

Pwr::Pwr(uint64_t ready_delay)
    : Device("PWR", 0x400,
             {
                 {CR1, "CR1", CR1.VOS.bits(3)}, // scale 1
                 {CSR1, "CSR1"},
                 {CR2, "CR2"},
                 {CSR2, "CSR2"},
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
    const bool od = m_od_on != never && t >= m_od_on + m_delay;
    // The second step counts from the later of its enable and ODRDY: with delay 64, ODEN at 1000
    // and ODSWEN at 1010 give 1128.
    const bool odsw =
        od && m_odsw_on != never && t >= std::max(m_odsw_on, m_od_on + m_delay) + m_delay;
    uint32_t v = stored & ~(CSR1.VOSRDY.mask() | CSR1.ODRDY.mask() | CSR1.ODSWRDY.mask());
    v |= CSR1.VOSRDY.bits(pll_ready && pll_ready() ? 1 : 0);
    v |= CSR1.ODRDY.bits(od ? 1 : 0);
    v |= CSR1.ODSWRDY.bits(odsw ? 1 : 0);
    return v;
}

void Pwr::written(const Reg &r, uint32_t, uint32_t, uint32_t before) {
    if (r.offset != CR1) {
        return;
    }
    const uint32_t cr1 = word(m_cr1);
    const uint64_t t = now();
    follow(CR1.ODEN, before, cr1, t, m_od_on);
    follow(CR1.ODSWEN, before, cr1, t, m_odsw_on);
}

} // namespace tarvex::emu
