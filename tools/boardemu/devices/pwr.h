// The power controller: regulator voltage scaling (VOS) and the over-drive
// (ODEN, then ODSWEN) that 216 MHz needs, with their ready flags. Over-drive
// ready follows its enable `ready_delay` cycles later; VOSRDY reads 1 while
// the main PLL is ready (pll_ready, wired to RCC), as on the chip.
#pragma once

#include <functional>

#include "devices/device.h"

namespace tarvex::emu {

class Pwr : public Device {
public:
    enum Offset : uint32_t { CR1 = 0x00, CSR1 = 0x04, CR2 = 0x08, CSR2 = 0x0C };
    explicit Pwr(uint64_t ready_delay = 64);
    void reset() override;

    std::function<bool()> pll_ready;

protected:
    uint32_t current(const Reg &r, uint32_t stored) const override;
    void written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) override;

private:
    static constexpr uint64_t never = ~0ULL;
    uint64_t m_delay;
    size_t m_cr1;
    uint64_t m_od_on = never, m_odsw_on = never;
};

} // namespace tarvex::emu
