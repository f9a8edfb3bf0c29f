// A GPIO port (GPIOA to GPIOI): mode, output type, speed, pulls, the output
// latch with its atomic set/reset register, the lock and the alternate
// functions. The input register reads what the board's wiring says the
// pins' lines are (input()); every write that may change a line calls
// changed(), so the board can recompute the levels.
#pragma once

#include <functional>

#include "devices/device.h"

namespace tarvex::emu {

// Register offsets within a GPIO block.
enum GpioReg : uint32_t {
    MODER = 0x00,
    OTYPER = 0x04,
    OSPEEDR = 0x08,
    PUPDR = 0x0C,
    IDR = 0x10,
    ODR = 0x14,
    BSRR = 0x18,
    LCKR = 0x1C,
    AFRL = 0x20,
    AFRH = 0x24,
};

struct GpioReset {
    uint32_t moder = 0;
    uint32_t ospeedr = 0;
    uint32_t pupdr = 0;
};

class GpioPort : public Device {
public:
    GpioPort(std::string name, GpioReset reset);

    std::function<uint32_t()> input; // IDR: bit n high when pin n's line reads 1
    std::function<void()> changed;   // after a write that may move a line

    uint32_t observed(const Reg &r) const override;

protected:
    uint32_t current(const Reg &r, uint32_t stored) const override;
    void written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) override;

private:
    size_t m_odr;
};

} // namespace tarvex::emu
