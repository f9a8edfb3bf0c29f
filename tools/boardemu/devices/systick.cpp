#include "devices/systick.h"

namespace tarvex::emu {

SysTick::SysTick(uint32_t calib)
    : Device("SysTick", 0x10,
             {
                 {CSR, "CSR"},
                 {RVR, "RVR"},
                 {CVR, "CVR"},
                 {CALIB, "CALIB", calib},
             }) {}

void SysTick::reset() {
    Device::reset();
    m_enabled = false;
    m_div = 8;
    m_rvr = 0;
    m_t0 = 0;
    m_c0 = 0;
    m_flag = false;
    m_raised = 0;
}

bool SysTick::raises() const {
    return m_enabled && tick_interrupt();
}

std::optional<uint64_t> SysTick::next_event() const {
    return raises() ? next_zero(m_raised) : std::nullopt;
}

void SysTick::advance(uint64_t now) {
    for (auto z = next_event(); z && *z <= now; z = next_zero(*z)) {
        m_line.raise();
        m_raised = *z;
    }
}

// From c0 the counter steps c0, c0-1, ..., 0, then reloads RVR on the next
// tick: zeros at k = c0 (when c0 > 0) and every RVR + 1 ticks after. With
// RVR 0 it stops at 0.
uint32_t SysTick::value_at(uint64_t t) const {
    const uint64_t k = ticks(t);
    if (k <= m_c0) {
        return m_c0 - static_cast<uint32_t>(k);
    }
    if (m_rvr == 0) {
        return 0;
    }
    const uint64_t period = uint64_t{m_rvr} + 1;
    return m_rvr - static_cast<uint32_t>((k - m_c0 - 1) % period);
}

bool SysTick::zero_by(uint64_t t) const {
    const uint64_t k = ticks(t);
    if (m_c0 > 0) {
        return k >= m_c0;
    }
    return m_rvr != 0 && k >= uint64_t{m_rvr} + 1;
}

std::optional<uint64_t> SysTick::next_zero(uint64_t after) const {
    if (!m_enabled) {
        return std::nullopt;
    }
    const uint64_t k = after > m_t0 ? ticks(after) : 0; // asked from before the base
    uint64_t z = 0;                                     // tick count of the next zero
    if (m_c0 > 0 && k < m_c0) {
        z = m_c0;
    } else if (m_rvr == 0) {
        return std::nullopt;
    } else {
        const uint64_t period = uint64_t{m_rvr} + 1;
        const uint64_t first = m_c0 > 0 ? m_c0 : period;
        z = k < first ? first : first + ((k - first) / period + 1) * period;
    }
    return m_t0 + z * m_div;
}

void SysTick::rebase(uint64_t t) {
    if (!m_enabled) {
        m_t0 = t;
        return;
    }
    const uint64_t k = ticks(t);
    m_flag = m_flag || zero_by(t);
    m_c0 = value_at(t);
    m_t0 += k * m_div; // keep the phase of a divided clock
}

uint32_t SysTick::current(const Reg &r, uint32_t stored) const {
    const uint64_t t = now();
    if (r.offset == CSR) {
        return Csr::COUNTFLAG.put(stored, m_flag || zero_by(t) ? 1 : 0);
    }
    if (r.offset == CVR) {
        return value_at(t);
    }
    return stored;
}

void SysTick::read_cleared(const Reg &r) {
    if (r.offset == CSR) {
        rebase(now());
        m_flag = false; // COUNTFLAG is held here, not in the stored word
    }
}

void SysTick::written(const Reg &r, uint32_t, uint32_t, uint32_t) {
    const uint64_t t = now();
    rebase(t);
    if (r.offset == CVR) {
        // Any write clears the counter and COUNTFLAG.
        m_c0 = 0;
        m_flag = false;
        m_t0 = t;
    } else if (r.offset == RVR) {
        m_rvr = peek(RVR);
    } else if (r.offset == CSR) {
        const uint32_t csr = peek(CSR);
        const bool on = Csr::ENABLE.test(csr);
        const uint64_t div = Csr::CLKSOURCE.test(csr) ? 1 : 8;
        if (on != m_enabled || div != m_div) {
            m_t0 = t; // counting (re)starts with the new clock
        }
        m_enabled = on;
        m_div = div;
    }
}

} // namespace tarvex::emu
