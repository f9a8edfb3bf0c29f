// Debug exception and monitor control (DEMCR, in the core debug block at
// 0xE000EDF0) and the data watchpoint and trace unit (0xE0001000) with its
// cycle counter. CYCCNT counts core clock cycles while DEMCR.TRCENA and
// DWT_CTRL.CYCCNTENA are both set; on the Cortex-M7 the DWT ignores
// software writes until its lock access register is given the key.
#pragma once

#include <functional>

#include "devices/device.h"

namespace tarvex::emu {

class CoreDebug : public Device {
public:
    enum Offset : uint32_t { DHCSR = 0x0, DCRSR = 0x4, DCRDR = 0x8, DEMCR = 0xC };
    CoreDebug();
    bool trace_enabled() const { return (peek(DEMCR) & (1U << 24)) != 0; }
    std::function<void()> demcr_changed;

protected:
    void written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) override;
};

class Dwt : public Device {
public:
    enum Offset : uint32_t { CTRL = 0x000, CYCCNT = 0x004, LAR = 0xFB0, LSR = 0xFB4 };
    explicit Dwt(const CoreDebug &debug);
    void reset() override;
    bool counting() const { return m_counting; }
    // After DEMCR changed.
    void sync();

protected:
    uint32_t current(const Reg &r, uint32_t stored) const override;
    void written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) override;

private:
    const CoreDebug &m_debug;
    size_t m_cyccnt, m_lsr;
    bool m_counting = false;
    uint64_t m_since = 0; // cycle at which the stored CYCCNT was taken
};

} // namespace tarvex::emu
