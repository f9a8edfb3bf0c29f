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
    static constexpr FieldAccess rw = FieldAccess::ReadWrite;

public:
    // One bit a line in the set, clear and active registers (32 lines a
    // word); four bits of priority a line, the top of each byte.
    static constexpr Field SETENA{"SETENA", 0, 1, rw, {}, 32};
    static constexpr Field CLRENA{"CLRENA", 0, 1, rw, {}, 32};
    static constexpr Field SETPEND{"SETPEND", 0, 1, rw, {}, 32};
    static constexpr Field CLRPEND{"CLRPEND", 0, 1, rw, {}, 32};
    static constexpr Field ACTIVE{"ACTIVE", 0, 1, FieldAccess::ReadOnly, {}, 32};
    static constexpr Field PRI[] = {
        {"PRI_0", 4, 4, rw}, {"PRI_1", 12, 4, rw}, {"PRI_2", 20, 4, rw}, {"PRI_3", 28, 4, rw}};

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
