/*
 * Presents the interrupt controller's registers as a view of the exception state it shares by
 * reference. An access is first sorted by group() into enable, pending, active or priority;
 * current() then builds the word from the state line by line, and written() turns the written bits
 * into calls on the state. Lines at or above m_lines are ignored by writes and have priority 0.
 */
#include "devices/nvic.h"

namespace tarvex::emu {

namespace {
constexpr Field iser[] = {Nvic::SETENA};
constexpr Field icer[] = {Nvic::CLRENA};
constexpr Field ispr[] = {Nvic::SETPEND};
constexpr Field icpr[] = {Nvic::CLRPEND};
constexpr Field iabr[] = {Nvic::ACTIVE};
// A priority byte holds its four implemented bits at the top.
constexpr unsigned implemented = 4;
} // namespace

// Offsets relative to 0xE000E100. The stored words are not used: every
// register reads and writes the exception state.
Nvic::Nvic(exc::State &state, unsigned lines)
    : Device("NVIC", 0x400,
             {
                 {0x000, "ISER", 0, iser, 8},
                 {0x080, "ICER", 0, icer, 8},
                 {0x100, "ISPR", 0, ispr, 8},
                 {0x180, "ICPR", 0, icpr, 8},
                 {0x200, "IABR", 0, iabr, 8},
                 {0x300, "IPR", 0, PRI, 60},
             })
    , m_state(state)
    , m_lines(std::min(lines, exc::irq_lines))
    , m_iser(index_of("ISER0"))
    , m_icer(index_of("ICER0"))
    , m_ispr(index_of("ISPR0"))
    , m_icpr(index_of("ICPR0"))
    , m_iabr(index_of("IABR0"))
    , m_ipr(index_of("IPR0")) {}

uint8_t Nvic::priority(unsigned line) const {
    return line < m_lines ? m_state.raw_priority(irq(line)) : 0;
}

void Nvic::set_pending(unsigned line, bool on) {
    if (line < m_lines) {
        m_state.set_pending(irq(line), on);
    }
}

// The tests run from the highest slot down, so they depend on the order of the constructor's
// register list. ICPR2, for example, sets clears, lies below m_iabr and at or above m_ispr, and is
// therefore Pending.
Nvic::Group Nvic::group(const Reg &r, bool &clears) const {
    const size_t i = slot(r);
    clears = (i >= m_icer && i < m_icer + 8) || (i >= m_icpr && i < m_icpr + 8);
    if (i >= m_ipr) {
        return Group::Priority;
    }
    if (i >= m_iabr) {
        return Group::Active;
    }
    return i >= m_ispr ? Group::Pending : Group::Enable;
}

// A clear register reads the same as its set register, since clears is not used here.
uint32_t Nvic::current(const Reg &r, uint32_t) const {
    bool clears = false;
    const Group g = group(r, clears);
    uint32_t v = 0;
    if (g == Group::Priority) {
        for (unsigned b = 0; b < 4; ++b) {
            v |= PRI[b].bits(uint32_t{priority(4 * r.index + b)} >> implemented);
        }
        return v;
    }
    for (unsigned b = 0; b < 32; ++b) {
        const unsigned line = 32 * r.index + b;
        const bool on = g == Group::Enable    ? enabled(line)
                        : g == Group::Pending ? pending(line)
                                              : active(line);
        // SETENA serves as the one-bit-a-line layout for all three of these groups.
        v |= SETENA.bits(on ? 1 : 0, b);
    }
    return v;
}

void Nvic::written(const Reg &r, uint32_t value, uint32_t mask, uint32_t) {
    bool clears = false;
    const Group g = group(r, clears);
    if (g == Group::Priority) {
        for (unsigned b = 0; b < 4; ++b) {
            const unsigned line = 4 * r.index + b;
            // A byte store changes the priority of its own line only; the other lanes are outside
            // the mask.
            if (line < m_lines && (mask & PRI[b].mask()) != 0) {
                m_state.set_priority(irq(line),
                                     static_cast<uint8_t>(PRI[b].get(value) << implemented));
            }
        }
        return;
    }
    // Set and clear registers: a 0 changes nothing.
    const uint32_t bits = value & mask;
    for (unsigned b = 0; b < 32; ++b) {
        const unsigned line = 32 * r.index + b;
        if (!SETENA.test(bits, b) || line >= m_lines) {
            continue;
        }
        // A write to the active registers matches neither branch and changes nothing.
        if (g == Group::Enable) {
            // This call takes the line number itself, where the pending and priority setters take
            // irq(line).
            m_state.set_irq_enabled(line, !clears);
        } else if (g == Group::Pending) {
            m_state.set_pending(irq(line), !clears);
        }
    }
}

} // namespace tarvex::emu
