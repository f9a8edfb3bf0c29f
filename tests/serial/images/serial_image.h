// What the serial and ITM test images share: the registers they use, a
// vector table for VTOR with one interrupt handler, and the waits on a
// port's flags.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "../../boardemu/images/regs.h"
#include "start.h"

inline constexpr uint32_t RCC_APB2ENR = 0x40023844;
inline constexpr uint32_t RCC_DCKCFGR2 = 0x40023890;
inline constexpr uint32_t GPIOA = 0x40020000, GPIOC = 0x40020800;
inline constexpr uint32_t GPIO_MODER = 0x00, GPIO_AFRL = 0x20, GPIO_AFRH = 0x24;
inline constexpr uint32_t USART1 = 0x40011000, USART2 = 0x40004400, USART6 = 0x40011400;
inline constexpr uint32_t CR1 = 0x00, BRR = 0x0C, ISR = 0x1C, ICR = 0x20, RDR = 0x24, TDR = 0x28;
inline constexpr uint32_t UE = 1U << 0, RE = 1U << 2, TE = 1U << 3, RXNEIE = 1U << 5,
                          OVER8 = 1U << 15;
inline constexpr uint32_t RXNE = 1U << 5, TC = 1U << 6, TXE = 1U << 7;
inline constexpr uint32_t SCB_VTOR = 0xE000ED08, NVIC_ISER = 0xE000E100;
inline constexpr uint32_t DEMCR = 0xE000EDFC, TRCENA = 1U << 24;
inline constexpr uint32_t DWT_CTRL = 0xE0001000, DWT_CYCCNT = 0xE0001004, DWT_LAR = 0xE0001FB0;
inline constexpr uint32_t LAR_KEY = 0xC5ACCE55;

// Pin `pin` of a GPIO port in alternate function `af`.
inline void alternate(uint32_t port, unsigned pin, unsigned af) {
    reg(port + GPIO_MODER) = (reg(port + GPIO_MODER) & ~(3U << (2 * pin))) | (2U << (2 * pin));
    const uint32_t afr = port + (pin < 8 ? GPIO_AFRL : GPIO_AFRH);
    const unsigned shift = 4 * (pin % 8);
    reg(afr) = (reg(afr) & ~(0xFU << shift)) | (af << shift);
}

inline void send(uint32_t usart, char c) {
    while ((reg(usart + ISR) & TXE) == 0) {
    }
    reg(usart + TDR) = static_cast<uint8_t>(c);
}

inline void send(uint32_t usart, const char *text) {
    for (; *text != 0; ++text) {
        send(usart, *text);
    }
}

// A table for VTOR: the reset entry and one interrupt line's handler; the
// other entries 0 (an exception through them ends the run).
template <unsigned Irq> struct Vectors { alignas(512) void (*entry[16 + Irq + 1])(); };
template <unsigned Irq> consteval Vectors<Irq> vectors(void (*reset)(), void (*handler)()) {
    Vectors<Irq> v{};
    v.entry[1] = reset;
    v.entry[16 + Irq] = handler;
    return v;
}
