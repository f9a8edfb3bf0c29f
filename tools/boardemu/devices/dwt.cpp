/*
 * Computes the cycle counter on demand instead of ticking it: the stored word is the count at
 * cycle m_since, and a read adds the cycles since then while counting is on. sync() brings the
 * word up to date and decides again whether to count, after a register write or a DEMCR change.
 * Reset leaves the unit locked, so the key must be written before other writes take effect.
 */
#include "devices/dwt.h"

namespace tarvex::emu {

CoreDebug::CoreDebug()
    : Device("CoreDebug", 0x10,
             {
                 {DHCSR, "DHCSR"},
                 {DCRSR, "DCRSR"},
                 {DCRDR, "DCRDR"},
                 {DEMCR, "DEMCR"},
             }) {}

void CoreDebug::written(const Reg &r, uint32_t, uint32_t, uint32_t before) {
    if (r.offset == DEMCR && before != peek(DEMCR) && demcr_changed) {
        demcr_changed();
    }
}

Dwt::Dwt(const CoreDebug &debug)
    : Device("DWT", 0x1000,
             {
                 {CTRL, "CTRL", CTRL.NUMCOMP.bits(4)},
                 {CYCCNT, "CYCCNT"},
                 {CPICNT, "CPICNT"},
                 {0x00C, "EXCCNT", 0, Counter::fields},
                 {0x010, "SLEEPCNT", 0, Counter::fields},
                 {0x014, "LSUCNT", 0, Counter::fields},
                 {0x018, "FOLDCNT", 0, Counter::fields},
                 {PCSR, "PCSR"},
                 RegSpec{COMP0, "COMP", 0, 4}.every(0x10),
                 RegSpec{MASK0, "MASK", 0, 4}.every(0x10),
                 RegSpec{FUNCTION0, "FUNCTION", 0, 4}.every(0x10),
                 {LAR, "LAR"},
                 {LSR, "LSR", LSR.SLI.mask() | LSR.SLK.mask()},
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
        // The elapsed cycles belong to the old state, so they are added before m_counting changes:
        // 100 stored at cycle 1000 becomes 350 at cycle 1250.
        cyc += static_cast<uint32_t>(t - m_since);
    }
    m_since = t;
    m_counting = m_debug.trace_enabled() && CTRL.CYCCNTENA.test(peek(CTRL));
}

void Dwt::written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) {
    if (r.offset == LAR) {
        uint32_t &lsr = word(m_lsr);
        // Only a full-word write of the key unlocks; another value or a narrower write locks
        // again.
        lsr = LSR.SLK.put(lsr, value == lar_key && mask == 0xFFFFFFFF ? 0 : 1);
        return;
    }
    if (LSR.SLK.test(word(m_lsr))) {
        // The base class has already stored the write, so it is undone here. For CYCCNT, before
        // includes the elapsed cycles: 350 read, less 250 elapsed, restores the stored 100.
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
