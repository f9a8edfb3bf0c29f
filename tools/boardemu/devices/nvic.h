// Nested vectored interrupt controller (0xE000E100): the enable, pending,
// active and priority registers of the device's interrupt lines. They are
// views of the core's exception state (exc::State, wired by the board):
// reads and writes go to it, and set and clear registers act on one bit
// each. Which line is taken when is the exception model's business.
#pragma once

#include "cpu/exceptions.h"
#include "devices/device.h"

namespace tarvex::emu {

class Nvic : public Device {
public:
    explicit Nvic(exc::State &state, unsigned lines = exc::irq_lines);

    unsigned lines() const { return m_lines; }
    bool enabled(unsigned line) const { return line < m_lines && m_state.irq_enabled(line); }
    bool pending(unsigned line) const { return line < m_lines && m_state.pending(irq(line)); }
    bool active(unsigned line) const { return line < m_lines && m_state.active(irq(line)); }
    uint8_t priority(unsigned line) const;
    void set_pending(unsigned line, bool on);

protected:
    uint32_t current(const Reg &r, uint32_t stored) const override;
    void written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) override;

private:
    static unsigned irq(unsigned line) { return exc::first_irq + line; }
    enum class Group : uint8_t { Enable, Pending, Active, Priority };
    // The group of an array register, and whether it is a clear register.
    Group group(const Reg &r, bool &clears) const;

    exc::State &m_state;
    unsigned m_lines;
    size_t m_iser, m_icer, m_ispr, m_icpr, m_iabr, m_ipr;
};

} // namespace tarvex::emu
