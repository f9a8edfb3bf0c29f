// The embedded-flash interface: wait states and the ART accelerator (ACR),
// the unlock sequence (KEYR) and the status and control registers. No
// programming: this board runs from Quad-SPI flash.
#pragma once

#include "devices/device.h"

namespace tarvex::emu {

class FlashInterface : public Device {
public:
    void snapshot(StateIo &io) override {
        Device::snapshot(io);
        io(m_keys);
    }
    static constexpr FieldAccess wo = FieldAccess::WriteOnly;
    static constexpr FieldAccess w1c = FieldAccess::WriteOneToClear;

    struct Acr : Register<0x00> {
        static constexpr Field LATENCY{"LATENCY", 0, 4}; // wait states
        static constexpr Field PRFTEN{"PRFTEN", 8};
        static constexpr Field ARTEN{"ARTEN", 9};
        static constexpr Field ARTRST{"ARTRST", 11};
        static constexpr Field fields[] = {LATENCY, PRFTEN, ARTEN, ARTRST};
    };
    struct Keyr : Register<0x04> {
        static constexpr Field KEY{"KEY", 0, 32, wo};
        static constexpr Field fields[] = {KEY};
    };
    struct Optkeyr : Register<0x08> {
        static constexpr Field OPTKEY{"OPTKEY", 0, 32, wo};
        static constexpr Field fields[] = {OPTKEY};
    };
    struct Sr : Register<0x0C> {
        static constexpr Field EOP{"EOP", 0, 1, w1c};
        static constexpr Field OPERR{"OPERR", 1, 1, w1c};
        static constexpr Field WRPERR{"WRPERR", 4, 1, w1c};
        static constexpr Field PGAERR{"PGAERR", 5, 1, w1c};
        static constexpr Field PGPERR{"PGPERR", 6, 1, w1c};
        static constexpr Field ERSERR{"ERSERR", 7, 1, w1c};
        static constexpr Field BSY{"BSY", 16, 1, FieldAccess::ReadOnly};
        static constexpr Field fields[] = {EOP, OPERR, WRPERR, PGAERR, PGPERR, ERSERR, BSY};
    };
    struct Cr : Register<0x10> {
        static constexpr Field PG{"PG", 0};
        static constexpr Field SER{"SER", 1};
        static constexpr Field MER{"MER", 2};
        static constexpr Field SNB{"SNB", 3, 4};
        static constexpr Field PSIZE{"PSIZE", 8, 2};
        static constexpr Field STRT{"STRT", 16};
        static constexpr Field EOPIE{"EOPIE", 24};
        // Set by software, cleared only by the unlock sequence (written()).
        static constexpr Field LOCK{"LOCK", 31, 1, FieldAccess::ReadOnly};
        static constexpr Field fields[] = {PG, SER, MER, SNB, PSIZE, STRT, EOPIE, LOCK};
    };
    static constexpr Acr ACR{};
    static constexpr Keyr KEYR{};
    static constexpr Optkeyr OPTKEYR{};
    static constexpr Sr SR{};
    static constexpr Cr CR{};

    FlashInterface();
    void reset() override;

protected:
    void written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) override;

private:
    size_t m_cr;
    int m_keys = 0; // KEYR words of the unlock sequence seen so far
};

} // namespace tarvex::emu
