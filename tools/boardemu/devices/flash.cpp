#include "devices/flash.h"

namespace tarvex::emu {

FlashInterface::FlashInterface()
    : Device("FLASH", 0x400,
             {
                 {ACR, "ACR"},
                 {KEYR, "KEYR"},
                 {OPTKEYR, "OPTKEYR"},
                 {SR, "SR"},
                 {CR, "CR", CR.LOCK.mask()}, // locked after reset
             })
    , m_cr(index_of("CR")) {}

void FlashInterface::reset() {
    Device::reset();
    m_keys = 0;
}

void FlashInterface::written(const Reg &r, uint32_t value, uint32_t mask, uint32_t) {
    constexpr uint32_t key1 = 0x45670123, key2 = 0xCDEF89AB;
    if (r.offset == KEYR && mask == 0xFFFFFFFF) {
        if (m_keys == 0 && value == key1) {
            m_keys = 1;
        } else if (m_keys == 1 && value == key2) {
            word(m_cr) &= ~CR.LOCK.mask();
            m_keys = 0;
        } else {
            m_keys = 0; // a wrong key locks until the next reset
        }
    }
    if (r.offset == CR && CR.LOCK.test(value & mask)) {
        word(m_cr) |= CR.LOCK.mask(); // LOCK is set by software, cleared only by the keys
    }
}

} // namespace tarvex::emu
