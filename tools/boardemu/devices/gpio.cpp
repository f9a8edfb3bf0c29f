#include "devices/gpio.h"

namespace tarvex::emu {

GpioPort::GpioPort(std::string name, GpioReset reset)
    : Device(std::move(name), 0x400,
             {
                 {MODER, "MODER", reset.moder},
                 {OTYPER, "OTYPER"},
                 {OSPEEDR, "OSPEEDR", reset.ospeedr},
                 {PUPDR, "PUPDR", reset.pupdr},
                 {IDR, "IDR"},
                 {ODR, "ODR"},
                 RegSpec{BSRR, "BSRR"}.shows("ODR"),
                 {LCKR, "LCKR"},
                 {AFRL, "AFRL"},
                 {AFRH, "AFRH"},
             })
    , m_odr(index_of("ODR")) {}

uint32_t GpioPort::current(const Reg &r, uint32_t stored) const {
    if (r.offset == IDR) {
        return input ? input() : 0;
    }
    return stored;
}

void GpioPort::written(const Reg &r, uint32_t value, uint32_t, uint32_t before) {
    uint32_t moved = 0; // the register's bits that changed
    switch (r.offset) {
    case MODER:
    case PUPDR:
    case OTYPER:
    case ODR:
        moved = before ^ peek(r);
        break;
    case BSRR: {
        // Set has priority over reset when both bits of a pin are written.
        uint32_t &odr = word(m_odr);
        const uint32_t was = odr;
        const uint32_t set = value & BSRR.BS.all();
        const uint32_t clear = (value & BSRR.BR.all()) >> BSRR.BR.lsb;
        odr = ((odr & ~clear) | set) & ODR.OD.all();
        moved = was ^ odr;
        break;
    }
    default:
        return; // speed, lock and alternate functions move no line
    }
    // One field a pin (BSRR: in the ODR it acts on).
    const Field &per_pin = regs()[r.shows].fields.front();
    uint32_t pins = 0;
    for (unsigned pin = 0; pin < per_pin.count; ++pin) {
        if (per_pin.get(moved, pin) != 0) {
            pins |= 1U << pin;
        }
    }
    if (pins != 0 && changed) {
        changed(pins);
    }
}

} // namespace tarvex::emu
