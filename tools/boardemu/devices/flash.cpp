#include "devices/flash.h"

namespace tarvex::emu {

FlashInterface::FlashInterface()
    : Device("FLASH", 0x400,
             {
                 {ACR, "ACR", 0, 0x00000B0F}, // LATENCY, PRFTEN, ARTEN, ARTRST
                 {KEYR, "KEYR", 0, 0, RegKind::WriteOnly},
                 {OPTKEYR, "OPTKEYR", 0, 0, RegKind::WriteOnly},
                 {SR, "SR", 0, 0x000000F3, RegKind::WriteOneToClear},
                 {CR, "CR", 0x80000000, 0x0101037F}, // locked after reset
             })
    , m_cr(index_of("CR")) {}

void FlashInterface::reset() {
    Device::reset();
    m_keys = 0;
}

void FlashInterface::written(const Reg &r, uint32_t value, uint32_t mask, uint32_t) {
    constexpr uint32_t key1 = 0x45670123, key2 = 0xCDEF89AB, lock = 1U << 31;
    if (r.offset == KEYR && mask == 0xFFFFFFFF) {
        if (m_keys == 0 && value == key1) {
            m_keys = 1;
        } else if (m_keys == 1 && value == key2) {
            word(m_cr) &= ~lock;
            m_keys = 0;
        } else {
            m_keys = 0; // a wrong key locks until the next reset
        }
    }
    if (r.offset == CR && (value & mask & lock) != 0) {
        word(m_cr) |= lock; // LOCK is set by software, cleared only by the keys
    }
}

} // namespace tarvex::emu
