// The instrumentation trace macrocell (0xE0000000): 32 stimulus ports the
// firmware writes bytes, halfwords or words to, with their enables (TER),
// the unprivileged-access mask (TPR) and the control register (TCR). A
// write to a port is sent when DEMCR.TRCENA, TCR.ITMENA and the port's TER
// bit are all set; the trace port is never busy, so a read of a port
// always shows FIFOREADY. As the DWT, the configuration registers take no
// software write until LAR is given the key; the ports take them locked or
// not (a debugger sets the ITM up, the firmware only writes its ports).
#pragma once

#include <functional>

#include "devices/device.h"
#include "devices/dwt.h"

namespace tarvex::emu {

class Itm : public Device {
public:
    static constexpr FieldAccess ro = FieldAccess::ReadOnly;
    static constexpr unsigned ports = 32;

    // Written: the payload. Read: FIFOREADY (bit 0).
    struct Stim : Register<0x000> {
        static constexpr Field fields[] = {{"STIMULUS", 0, 32}}; // reads: current()
        static constexpr uint32_t fifo_ready = 1;
    };
    struct Ter : Register<0xE00> {
        static constexpr Field STIMENA{"STIMENA", 0, 1, FieldAccess::ReadWrite, {}, ports};
        static constexpr Field fields[] = {STIMENA};
    };
    // A bit for each group of eight ports: unprivileged writes ignored
    // (stored only: the model sends every write).
    struct Tpr : Register<0xE40> {
        static constexpr Field PRIVMASK{"PRIVMASK", 0, 4};
        static constexpr Field fields[] = {PRIVMASK};
    };
    struct Tcr : Register<0xE80> {
        static constexpr Field ITMENA{"ITMENA", 0};
        static constexpr Field TSENA{"TSENA", 1};
        static constexpr Field SYNCENA{"SYNCENA", 2};
        static constexpr Field TXENA{"TXENA", 3};
        static constexpr Field SWOENA{"SWOENA", 4};
        static constexpr Field TSPRESCALE{"TSPrescale", 8, 2};
        static constexpr Field GTSFREQ{"GTSFREQ", 10, 2};
        static constexpr Field TRACEBUSID{"TraceBusID", 16, 7};
        static constexpr Field BUSY{"BUSY", 23, 1, ro};
        static constexpr Field fields[] = {ITMENA,     TSENA,   SYNCENA,    TXENA, SWOENA,
                                           TSPRESCALE, GTSFREQ, TRACEBUSID, BUSY};
    };
    static constexpr Stim STIM{};
    static constexpr Ter TER{};
    static constexpr Tpr TPR{};
    static constexpr Tcr TCR{};
    static constexpr Dwt::Lar LAR{};
    static constexpr Dwt::Lsr LSR{};

    explicit Itm(const CoreDebug &debug);

    // (port, payload, its size in bytes: 1, 2 or 4): a write that was sent.
    std::function<void(unsigned, uint32_t, unsigned)> sent;

protected:
    uint32_t current(const Reg &r, uint32_t stored) const override;
    void written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) override;

private:
    const CoreDebug &m_debug;
    size_t m_lsr;
};

} // namespace tarvex::emu
