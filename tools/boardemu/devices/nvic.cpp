#include "devices/nvic.h"

namespace tarvex::emu {

namespace {
// Bits of enable word w that name an existing line.
constexpr uint32_t line_bits(unsigned lines, unsigned w) {
    const unsigned first = 32 * w;
    if (lines <= first) {
        return 0;
    }
    return lines - first >= 32 ? 0xFFFFFFFF : (1U << (lines - first)) - 1U;
}
} // namespace

// Offsets relative to 0xE000E100. Writable masks are narrowed to the
// existing lines in the constructor body's table walk below.
Nvic::Nvic(unsigned lines)
    : Device("NVIC", 0x400,
             {
                 {0x000, "ISER", 0, 0xFFFFFFFF, RegKind::ReadWrite, 8},
                 {0x080, "ICER", 0, 0, RegKind::ReadWrite, 8},
                 {0x100, "ISPR", 0, 0xFFFFFFFF, RegKind::ReadWrite, 8},
                 {0x180, "ICPR", 0, 0, RegKind::ReadWrite, 8},
                 {0x200, "IABR", 0, 0, RegKind::ReadOnly, 8},
                 {0x300, "IPR", 0, 0xF0F0F0F0, RegKind::ReadWrite, 60},
             })
    , m_lines(lines)
    , m_iser(index_of("ISER0"))
    , m_icer(index_of("ICER0"))
    , m_ispr(index_of("ISPR0"))
    , m_icpr(index_of("ICPR0"))
    , m_iabr(index_of("IABR0"))
    , m_ipr(index_of("IPR0")) {}

bool Nvic::bit(size_t first, unsigned line) const {
    return line < m_lines && ((word(first + line / 32) >> (line % 32)) & 1U) != 0;
}

void Nvic::set_bit(size_t first, unsigned line, bool on) {
    if (line >= m_lines) {
        return;
    }
    uint32_t &w = word(first + line / 32);
    w = on ? w | (1U << (line % 32)) : w & ~(1U << (line % 32));
}

uint8_t Nvic::priority(unsigned line) const {
    if (line >= m_lines) {
        return 0;
    }
    return static_cast<uint8_t>(word(m_ipr + line / 4) >> (8 * (line % 4)));
}

uint32_t Nvic::current(const Reg &r, uint32_t stored) const {
    const size_t i = slot(r);
    if (i >= m_icer && i < m_icer + 8) {
        return word(m_iser + r.index); // ICER reads the enables
    }
    if (i >= m_icpr && i < m_icpr + 8) {
        return word(m_ispr + r.index); // ICPR reads the pending bits
    }
    return stored;
}

void Nvic::written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) {
    const size_t i = slot(r);
    const uint32_t bits = value & mask;
    if ((i >= m_iser && i < m_iser + 8) || (i >= m_ispr && i < m_ispr + 8)) {
        // Set registers: a 0 changes nothing.
        word(i) = (before | bits) & line_bits(m_lines, r.index);
    } else if (i >= m_icer && i < m_icer + 8) {
        word(m_iser + r.index) &= ~bits;
    } else if (i >= m_icpr && i < m_icpr + 8) {
        word(m_ispr + r.index) &= ~bits;
    } else if (i >= m_ipr && i < m_ipr + 60) {
        uint32_t lanes = 0;
        for (unsigned b = 0; b < 4; ++b) {
            lanes |= 4 * r.index + b < m_lines ? 0xFFU << (8 * b) : 0;
        }
        word(i) &= lanes;
    }
}

} // namespace tarvex::emu
