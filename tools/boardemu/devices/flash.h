// The embedded-flash interface: wait states and the ART accelerator (ACR),
// the unlock sequence (KEYR) and the status and control registers. No
// programming: this board runs from Quad-SPI flash.
#pragma once

#include "devices/device.h"

namespace tarvex::emu {

class FlashInterface : public Device {
public:
    enum Offset : uint32_t { ACR = 0x00, KEYR = 0x04, OPTKEYR = 0x08, SR = 0x0C, CR = 0x10 };
    FlashInterface();
    void reset() override;

protected:
    void written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) override;

private:
    size_t m_cr;
    int m_keys = 0; // KEYR words of the unlock sequence seen so far
};

} // namespace tarvex::emu
