// The chip's serial ports as the board wires them: where each block sits,
// the APB bus that clocks it (its enable and reset bit in RCC's APBxENR and
// APBxRSTR), its interrupt line and the pins its TX and RX reach in an
// alternate function. The order is DCKCFGR2's, which selects their kernel
// clocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "board/wiring.h"

namespace tarvex::emu {

struct PinFunction {
    PinRef pin;
    unsigned af; // the GPIO alternate function that connects it
};

struct SerialPort {
    const char *name;
    uint32_t base;
    int bus;         // APB1 or APB2
    uint32_t enable; // the bit in APBxENR and APBxRSTR
    unsigned irq;    // the interrupt line (exception 16 + irq)
    std::span<const PinFunction> tx;
    std::span<const PinFunction> rx;
};

inline constexpr size_t serial_port_count = 8;

std::span<const SerialPort> serial_ports();
// The index of the port named `name` ("USART1", "UART4"), or -1.
int serial_port_index(std::string_view name);

} // namespace tarvex::emu
