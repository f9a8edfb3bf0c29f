// Nested vectored interrupt controller: enable, pending, active and
// priority state of the device's interrupt lines (0xE000E100), plus the
// interrupt controller type register of the SCS (ICTR). Set and clear
// registers alias one state each. Which line is taken when is the exception
// model's business; it reads and sets the state through the accessors.
#pragma once

#include "devices/device.h"

namespace tarvex::emu {

class Nvic : public Device {
public:
    explicit Nvic(unsigned lines = 97);

    unsigned lines() const { return m_lines; }
    bool enabled(unsigned line) const { return bit(m_iser, line); }
    bool pending(unsigned line) const { return bit(m_ispr, line); }
    bool active(unsigned line) const { return bit(m_iabr, line); }
    uint8_t priority(unsigned line) const;
    void set_pending(unsigned line, bool on) { set_bit(m_ispr, line, on); }
    void set_active(unsigned line, bool on) { set_bit(m_iabr, line, on); }

protected:
    uint32_t current(const Reg &r, uint32_t stored) const override;
    void written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) override;

private:
    bool bit(size_t first, unsigned line) const;
    void set_bit(size_t first, unsigned line, bool on);

    unsigned m_lines;
    size_t m_iser, m_icer, m_ispr, m_icpr, m_iabr, m_ipr;
};

} // namespace tarvex::emu
