// Register addresses the test images use.
#pragma once

#include <stdint.h>

// The reference is volatile, so `reg(a) = reg(a) | bit` makes exactly one 32-bit load and one
// store; addr must be a multiple of 4.
inline volatile uint32_t &reg(uint32_t addr) {
    return *reinterpret_cast<volatile uint32_t *>(addr);
}

inline constexpr uint32_t RCC_CR = 0x40023800;
inline constexpr uint32_t RCC_PLLCFGR = 0x40023804;
inline constexpr uint32_t RCC_CFGR = 0x40023808;
inline constexpr uint32_t RCC_AHB1ENR = 0x40023830;
inline constexpr uint32_t RCC_APB1ENR = 0x40023840;
inline constexpr uint32_t GPIOB_MODER = 0x40020400;
inline constexpr uint32_t GPIOB_ODR = 0x40020414;
inline constexpr uint32_t FLASH_ACR = 0x40023C00;
inline constexpr uint32_t PWR_CR1 = 0x40007000;
inline constexpr uint32_t PWR_CSR1 = 0x40007004;
// A write takes effect only with 0x05FA in the upper half-word, so assign the whole word.
inline constexpr uint32_t SCB_AIRCR = 0xE000ED0C;
