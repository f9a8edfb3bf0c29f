/*
 * Constant tables of the serial ports, with the pins each can use, and a lookup from name to
 * index. A port's position in the table is its identity: the index returned here selects the same
 * entry in the span from serial_ports(), so reordering the rows renumbers the ports.
 */
#include "board/serial_ports.h"

#include <array>

#include "machine/memory_map.h"

namespace tarvex::emu {

namespace {

constexpr int A = 0, B = 1, C = 2, D = 3, E = 4, F = 5, G = 6;
// Each entry is port, pin, then alternate function. The function number matters as much as the
// pin: C10 is USART3's TX in function 7 but UART4's TX in function 8. The table below holds spans
// into these arrays, so they need static storage.
constexpr PinFunction usart1_tx[] = {{{A, 9}, 7}, {{B, 6}, 7}};
constexpr PinFunction usart1_rx[] = {{{A, 10}, 7}, {{B, 7}, 7}};
constexpr PinFunction usart2_tx[] = {{{A, 2}, 7}, {{D, 5}, 7}};
constexpr PinFunction usart2_rx[] = {{{A, 3}, 7}, {{D, 6}, 7}};
constexpr PinFunction usart3_tx[] = {{{B, 10}, 7}, {{C, 10}, 7}, {{D, 8}, 7}};
constexpr PinFunction usart3_rx[] = {{{B, 11}, 7}, {{C, 11}, 7}, {{D, 9}, 7}};
constexpr PinFunction uart4_tx[] = {{{A, 0}, 8}, {{C, 10}, 8}};
constexpr PinFunction uart4_rx[] = {{{A, 1}, 8}, {{C, 11}, 8}};
constexpr PinFunction uart5_tx[] = {{{C, 12}, 8}};
constexpr PinFunction uart5_rx[] = {{{D, 2}, 8}};
constexpr PinFunction usart6_tx[] = {{{C, 6}, 8}, {{G, 14}, 8}};
constexpr PinFunction usart6_rx[] = {{{C, 7}, 8}, {{G, 9}, 8}};
constexpr PinFunction uart7_tx[] = {{{E, 8}, 8}, {{F, 7}, 8}};
constexpr PinFunction uart7_rx[] = {{{E, 7}, 8}, {{F, 6}, 8}};
constexpr PinFunction uart8_tx[] = {{{E, 1}, 8}};
constexpr PinFunction uart8_rx[] = {{{E, 0}, 8}};

// The enable bit means nothing without the bus number before it: bit 4 for USART1 is in the APB2
// registers, bit 17 for USART2 in the APB1 ones.
constexpr std::array<SerialPort, serial_port_count> ports{{
    {"USART1", usart1_base, 2, 1U << 4, 37, usart1_tx, usart1_rx},
    {"USART2", usart2_base, 1, 1U << 17, 38, usart2_tx, usart2_rx},
    {"USART3", usart3_base, 1, 1U << 18, 39, usart3_tx, usart3_rx},
    {"UART4", uart4_base, 1, 1U << 19, 52, uart4_tx, uart4_rx},
    {"UART5", uart5_base, 1, 1U << 20, 53, uart5_tx, uart5_rx},
    {"USART6", usart6_base, 2, 1U << 5, 71, usart6_tx, usart6_rx},
    {"UART7", uart7_base, 1, 1U << 30, 82, uart7_tx, uart7_rx},
    {"UART8", uart8_base, 1, 1U << 31, 83, uart8_tx, uart8_rx},
}};

} // namespace

std::span<const SerialPort> serial_ports() {
    return ports;
}

int serial_port_index(std::string_view name) {
    for (size_t i = 0; i < ports.size(); ++i) {
        // Compares the text exactly, so "usart1" finds nothing.
        if (name == ports[i].name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

} // namespace tarvex::emu
