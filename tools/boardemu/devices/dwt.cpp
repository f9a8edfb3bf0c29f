#include "devices/dwt.h"

namespace tarvex::emu {

namespace {
constexpr uint32_t lar_key = 0xC5ACCE55;
constexpr uint32_t locked = 1U << 1; // LSR.SLK
} // namespace

CoreDebug::CoreDebug()
    : Device("CoreDebug", 0x10,
             {
                 {DHCSR, "DHCSR", 0, 0}, // no debugger: writes without DBGKEY do nothing
                 {DCRSR, "DCRSR", 0, 0, RegKind::WriteOnly},
                 {DCRDR, "DCRDR"},
                 {DEMCR, "DEMCR", 0, 0x010F07F1},
             }) {}

void CoreDebug::written(const Reg &r, uint32_t, uint32_t, uint32_t before) {
    if (r.offset == DEMCR && before != peek(DEMCR) && demcr_changed) {
        demcr_changed();
    }
}

Dwt::Dwt(const CoreDebug &debug)
    : Device("DWT", 0x1000,
             {
                 {CTRL, "CTRL", 0x40000000, 0x007F1FFF}, // four comparators
                 {CYCCNT, "CYCCNT"},
                 {0x008, "CPICNT", 0, 0xFF},
                 {0x00C, "EXCCNT", 0, 0xFF},
                 {0x010, "SLEEPCNT", 0, 0xFF},
                 {0x014, "LSUCNT", 0, 0xFF},
                 {0x018, "FOLDCNT", 0, 0xFF},
                 {0x01C, "PCSR", 0, 0, RegKind::ReadOnly},
                 {0x020, "COMP0"},
                 {0x024, "MASK0", 0, 0x1F},
                 {0x028, "FUNCTION0", 0, 0x000FFF7F},
                 {0x030, "COMP1"},
                 {0x034, "MASK1", 0, 0x1F},
                 {0x038, "FUNCTION1", 0, 0x000FFF7F},
                 {0x040, "COMP2"},
                 {0x044, "MASK2", 0, 0x1F},
                 {0x048, "FUNCTION2", 0, 0x000FFF7F},
                 {0x050, "COMP3"},
                 {0x054, "MASK3", 0, 0x1F},
                 {0x058, "FUNCTION3", 0, 0x000FFF7F},
                 {LAR, "LAR", 0, 0, RegKind::WriteOnly},
                 {LSR, "LSR", 0x00000003, 0, RegKind::ReadOnly}, // lock present, locked
             })
    , m_debug(debug)
    , m_cyccnt(index_of("CYCCNT"))
    , m_lsr(index_of("LSR")) {}

void Dwt::reset() {
    Device::reset();
    m_counting = false;
    m_since = 0;
}

uint32_t Dwt::current(const Reg &r, uint32_t stored) const {
    if (r.offset == CYCCNT && m_counting) {
        return stored + static_cast<uint32_t>(now() - m_since); // wraps at 2^32, as the chip
    }
    return stored;
}

void Dwt::sync() {
    const uint64_t t = now();
    uint32_t &cyc = word(m_cyccnt);
    if (m_counting) {
        cyc += static_cast<uint32_t>(t - m_since);
    }
    m_since = t;
    m_counting = m_debug.trace_enabled() && (peek(CTRL) & 1U) != 0;
}

void Dwt::written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) {
    if (r.offset == LAR) {
        uint32_t &lsr = word(m_lsr);
        lsr = value == lar_key && mask == 0xFFFFFFFF ? lsr & ~locked : lsr | locked;
        return;
    }
    if ((word(m_lsr) & locked) != 0) {
        stored(r) = r.offset == CYCCNT
                        ? before - static_cast<uint32_t>(m_counting ? now() - m_since : 0)
                        : before; // locked: the write is ignored
        return;
    }
    if (r.offset == CYCCNT) {
        m_since = now(); // counts on from the written value
        return;
    }
    sync();
}

} // namespace tarvex::emu
