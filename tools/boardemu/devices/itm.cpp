/*
 * Passes stores to the stimulus ports on to sent() while tracing is enabled, and puts back the old
 * value of registers from TER up unless a key written to LAR has cleared LSR.SLK.
 */
#include "devices/itm.h"

#include <bit>

namespace tarvex::emu {

Itm::Itm(const CoreDebug &debug)
    : Device("ITM", 0x1000,
             {
                 {STIM, "STIM", 0, ports},
                 {TER, "TER"},
                 {TPR, "TPR"},
                 {TCR, "TCR"},
                 {LAR, "LAR"},
                 {LSR, "LSR", LSR.SLI.mask() | LSR.SLK.mask()},
             })
    , m_debug(debug)
    , m_lsr(index_of("LSR")) {}

uint32_t Itm::current(const Reg &r, uint32_t stored) const {
    if (r.offset < TER) {
        return Stim::fifo_ready; // the trace port drains at once
    }
    return stored;
}

void Itm::written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) {
    if (r.offset == LAR) {
        uint32_t &lsr = word(m_lsr);
        // Any other value, or the key in a partial write, sets SLK and so locks again.
        lsr = LSR.SLK.put(lsr, value == Dwt::lar_key && mask == 0xFFFFFFFF ? 0 : 1);
        return;
    }
    if (r.offset >= TER) {
        if (LSR.SLK.test(word(m_lsr))) {
            stored(r) = before; // locked: the write is ignored
        }
        return;
    }
    const unsigned port = r.index;
    if (!m_debug.trace_enabled() || !TCR.ITMENA.test(peek(TCR)) ||
        !TER.STIMENA.test(peek(TER), port) || !sent) {
        return;
    }
    // A byte or halfword store reaches the port in its own lanes.
    const auto shift = static_cast<unsigned>(std::countr_zero(mask));
    // The mask gives lane and size: 0x00FF0000 shifts by 16 and sends one byte, 0xFFFF0000 sends
    // two.
    sent(port, (value & mask) >> shift, static_cast<unsigned>(std::popcount(mask)) / 8);
}

} // namespace tarvex::emu
