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
    unsigned width = 1; // its bits a pin
    switch (r.offset) {
    case MODER:
    case PUPDR:
        moved = before ^ peek(r);
        width = 2;
        break;
    case OTYPER:
    case ODR:
        moved = before ^ peek(r);
        break;
    case BSRR: {
        // Set has priority over reset when both bits of a pin are written.
        uint32_t &odr = word(m_odr);
        const uint32_t was = odr;
        odr = ((odr & ~(value >> 16)) | (value & 0xFFFF)) & 0xFFFF;
        moved = was ^ odr;
        break;
    }
    default:
        return; // speed, lock and alternate functions move no line
    }
    uint32_t pins = 0;
    for (unsigned pin = 0; pin < 16; ++pin) {
        if (((moved >> (width * pin)) & ((1U << width) - 1U)) != 0) {
            pins |= 1U << pin;
        }
    }
    if (pins != 0 && changed) {
        changed(pins);
    }
}

} // namespace tarvex::emu
