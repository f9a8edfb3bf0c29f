// The power controller: regulator voltage scaling (VOS) and the over-drive
// (ODEN, then ODSWEN) that 216 MHz needs, with their ready flags. Over-drive
// ready follows its enable `ready_delay` cycles later; VOSRDY reads 1 while
// the main PLL is ready (pll_ready, wired to RCC), as on the chip.
#pragma once

#include <functional>

#include "devices/device.h"

namespace tarvex::emu {

class Pwr : public Device {
public:
    // The two enable cycles must travel with the register words: without them a restored CR1 could
    // have ODEN set while ODRDY still followed cycles of another moment. The delay and pll_ready
    // are not included; they come from whoever builds and wires the device.
    void snapshot(StateIo &io) override {
        Device::snapshot(io);
        io(m_od_on, m_odsw_on);
    }
    static constexpr FieldAccess ro = FieldAccess::ReadOnly;
    static constexpr FieldAccess rw = FieldAccess::ReadWrite;

    struct Cr1 : Register<0x00> {
        static constexpr Field LPDS{"LPDS", 0};
        static constexpr Field PDDS{"PDDS", 1};
        static constexpr Field CSBF{"CSBF", 3, 1, FieldAccess::WriteOnly};
        static constexpr Field PVDE{"PVDE", 4};
        static constexpr Field PLS{"PLS", 5, 3};
        static constexpr Field DBP{"DBP", 8};
        static constexpr Field FPDS{"FPDS", 9};
        static constexpr Field LPUDS{"LPUDS", 10};
        static constexpr Field MRUDS{"MRUDS", 11};
        static constexpr Field ADCDC1{"ADCDC1", 13};
        static constexpr Field VOS{"VOS", 14, 2};
        static constexpr Field ODEN{"ODEN", 16};
        static constexpr Field ODSWEN{"ODSWEN", 17};
        static constexpr Field UDEN{"UDEN", 18, 2};
        static constexpr Field fields[] = {LPDS,  PDDS,  CSBF,   PVDE, PLS,  DBP,    FPDS,
                                           LPUDS, MRUDS, ADCDC1, VOS,  ODEN, ODSWEN, UDEN};
    };
    // Only VOSRDY, ODRDY and ODSWRDY are computed on a read. The other bits, UDRDY among them,
    // read as stored.
    struct Csr1 : Register<0x04> {
        static constexpr Field WUIF{"WUIF", 0, 1, ro};
        static constexpr Field SBF{"SBF", 1, 1, ro};
        static constexpr Field PVDO{"PVDO", 2, 1, ro};
        static constexpr Field BRR{"BRR", 3, 1, ro};
        static constexpr Field EIWUP{"EIWUP", 8};
        static constexpr Field BRE{"BRE", 9};
        static constexpr Field VOSRDY{"VOSRDY", 14, 1, ro};
        static constexpr Field ODRDY{"ODRDY", 16, 1, ro};
        static constexpr Field ODSWRDY{"ODSWRDY", 17, 1, ro};
        static constexpr Field UDRDY{"UDRDY", 18, 2, ro};
        static constexpr Field fields[] = {WUIF, SBF,    PVDO,  BRR,     EIWUP,
                                           BRE,  VOSRDY, ODRDY, ODSWRDY, UDRDY};
    };
    // Wakeup pins 1 to 6.
    struct Cr2 : Register<0x08> {
        // Six one-bit elements, one for each pin: pin n has its flag at bit n - 1 and, in WUPP,
        // its polarity at bit 7 + n.
        static constexpr Field CWUPF{"CWUPF", 0, 1, rw, {}, 6};
        static constexpr Field WUPP{"WUPP", 8, 1, rw, {}, 6};
        static constexpr Field fields[] = {CWUPF, WUPP};
    };
    struct Csr2 : Register<0x0C> {
        static constexpr Field WUPF{"WUPF", 0, 1, ro, {}, 6};
        static constexpr Field EWUP{"EWUP", 8, 1, rw, {}, 6};
        static constexpr Field fields[] = {WUPF, EWUP};
    };
    static constexpr Cr1 CR1{};
    static constexpr Csr1 CSR1{};
    static constexpr Cr2 CR2{};
    static constexpr Csr2 CSR2{};

    // The delay is in cycles and is used twice in a row: ODSWRDY comes at least two delays after
    // ODEN, 128 cycles with the default.
    explicit Pwr(uint64_t ready_delay = 64);
    void reset() override;

    // Asked again on each read of CSR1, so VOSRDY drops as soon as the answer is false. Left
    // empty, VOSRDY reads 0.
    std::function<bool()> pll_ready;

protected:
    uint32_t current(const Reg &r, uint32_t stored) const override;
    void written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) override;

private:
    uint64_t m_delay;
    // Index of CR1 in the constructor's register table, looked up by name, so the name there must
    // stay the same.
    size_t m_cr1;
    // Cycles of the two enables. `never` has to be tested before the delay is added, or the sum
    // could wrap round and look like a cycle long past.
    uint64_t m_od_on = never, m_odsw_on = never;
};

} // namespace tarvex::emu
