// The usual 216 MHz set-up from HSI: PWR clock, voltage scale 1, PLL
// 16 MHz / 8 * 216 / 2, over-drive, seven flash wait states, switch, then a
// delay loop of 1,000,000 passes on the new clock, and the blue LED (PB0)
// lit at its end. Each wait is bounded so that a flag that never sets ends
// in a marker, not in the budget.
#include "regs.h"

volatile uint32_t failed_at = 0; // 0: every step completed

namespace {
bool wait(uint32_t addr, uint32_t mask, uint32_t want) {
    for (int i = 0; i < 100000; ++i) {
        if ((reg(addr) & mask) == want) {
            return true;
        }
    }
    return false;
}
} // namespace

int main() {
    reg(RCC_APB1ENR) = reg(RCC_APB1ENR) | 1U << 28; // PWREN
    reg(PWR_CR1) = (reg(PWR_CR1) & ~(3U << 14)) | (3U << 14);
    reg(RCC_PLLCFGR) = 8U | 216U << 6 | 0U << 16 | 9U << 24; // HSI, M 8, N 216, P 2, Q 9
    reg(RCC_CR) = reg(RCC_CR) | 1U << 24;
    if (!wait(RCC_CR, 1U << 25, 1U << 25)) {
        failed_at = 1;
        return 0;
    }
    reg(PWR_CR1) = reg(PWR_CR1) | 1U << 16; // ODEN
    if (!wait(PWR_CSR1, 1U << 16, 1U << 16)) {
        failed_at = 2;
        return 0;
    }
    reg(PWR_CR1) = reg(PWR_CR1) | 1U << 17; // ODSWEN
    if (!wait(PWR_CSR1, 1U << 17, 1U << 17)) {
        failed_at = 3;
        return 0;
    }
    reg(FLASH_ACR) = 7U;
    if ((reg(FLASH_ACR) & 0xF) != 7U) {
        failed_at = 4;
        return 0;
    }
    reg(RCC_CFGR) = (reg(RCC_CFGR) & ~3U) | 2U | 5U << 10 | 4U << 13; // PLL, APB1 /4, APB2 /2
    if (!wait(RCC_CFGR, 0xCU, 0x8U)) {
        failed_at = 5;
        return 0;
    }
    __asm__ volatile("    movw r0, #0x4240\n"
                     "    movt r0, #0x000F\n" // 1,000,000
                     "1:  subs r0, r0, #1\n"
                     "    bne 1b\n" ::
                         : "r0", "cc");
    reg(RCC_AHB1ENR) = reg(RCC_AHB1ENR) | 1U << 1; // GPIOB
    reg(GPIOB_MODER) = (reg(GPIOB_MODER) & ~3U) | 1U;
    reg(GPIOB_ODR) = reg(GPIOB_ODR) | 1U;
    return 0;
}
