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
    , m_odr(index_of("ODR"))
    , m_lckr(index_of("LCKR")) {}

void GpioPort::reset() {
    Device::reset();
    m_key_step = 0;
    m_key_pins = 0;
}

void GpioPort::write_lckr(uint32_t value, uint32_t mask, uint32_t before) {
    uint32_t &lckr = word(m_lckr);
    if (LCKR.LCKK.test(before)) {
        lckr = before; // locked until reset
        return;
    }
    const bool key = LCKR.LCKK.test(value);
    const uint32_t pins = value & LCKR.LCK.all();
    // Each step a word write with the pins of the first; anything else
    // starts again (a 1 on LCKK as a new first step).
    const bool same = mask == 0xFFFFFFFF && pins == m_key_pins;
    if (m_key_step == 2 && key && same) {
        lckr |= LCKR.LCKK.mask();
        m_key_step = 0;
    } else if (m_key_step == 1 && !key && same) {
        m_key_step = 2;
    } else {
        m_key_step = key && mask == 0xFFFFFFFF ? 1 : 0;
        m_key_pins = pins;
    }
}

uint32_t GpioPort::locked_bits(const Reg &r) const {
    const uint32_t lckr = word(m_lckr);
    if (!LCKR.LCKK.test(lckr)) {
        return 0;
    }
    const Field &per_pin = r.fields.front();
    const unsigned first = r.offset == AFRH ? 8 : 0; // AFRH holds pins 8 to 15
    uint32_t bits = 0;
    for (unsigned i = 0; i < per_pin.count; ++i) {
        if (LCKR.LCK.test(lckr, first + i)) {
            bits |= per_pin.mask(i);
        }
    }
    return bits;
}

uint32_t GpioPort::current(const Reg &r, uint32_t stored) const {
    if (r.offset == IDR) {
        return input ? input() : 0;
    }
    return stored;
}

void GpioPort::written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) {
    switch (r.offset) {
    case MODER:
    case OTYPER:
    case OSPEEDR:
    case PUPDR:
    case AFRL:
    case AFRH: {
        // A locked pin's configuration keeps its bits.
        const uint32_t keep = locked_bits(r);
        stored(r) = (stored(r) & ~keep) | (before & keep);
        break;
    }
    case LCKR:
        write_lckr(value, mask, before);
        return;
    default:
        break;
    }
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
        return; // speed and alternate functions move no line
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
