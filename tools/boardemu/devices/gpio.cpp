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

void GpioPort::written(const Reg &r, uint32_t value, uint32_t, uint32_t) {
    if (r.offset == BSRR) {
        // Set has priority over reset when both bits of a pin are written.
        uint32_t &odr = word(m_odr);
        odr = ((odr & ~(value >> 16)) | (value & 0xFFFF)) & 0xFFFF;
    }
    if (r.offset != IDR && changed) {
        changed();
    }
}

} // namespace tarvex::emu
