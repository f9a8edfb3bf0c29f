// A 216 MHz set-up from a 25 MHz crystal: HSE on, bounded wait for HSERDY,
// PLL 25 / 25 * 432 / 2, switch. Without a crystal HSERDY never sets and
// the image stays on HSI.
#include "regs.h"

volatile uint32_t hse_ready = 0;

int main() {
    reg(RCC_CR) = reg(RCC_CR) | 1U << 16;
    for (int i = 0; i < 10000 && hse_ready == 0; ++i) {
        hse_ready = (reg(RCC_CR) >> 17) & 1U;
    }
    if (hse_ready == 0) {
        return 0;
    }
    reg(RCC_PLLCFGR) = 25U | 432U << 6 | 1U << 22 | 9U << 24; // HSE, M 25, N 432, P 2
    reg(RCC_CR) = reg(RCC_CR) | 1U << 24;
    while ((reg(RCC_CR) & (1U << 25)) == 0) {
    }
    reg(FLASH_ACR) = 7U;
    reg(RCC_CFGR) = (reg(RCC_CFGR) & ~3U) | 2U;
    while ((reg(RCC_CFGR) & 0xCU) != 0x8U) {
    }
    return 0;
}
