// CYCCNT and SysTick read twice around straight-line code of known length:
// both count one cycle an instruction.
#include "regs.h"

volatile uint32_t cyccnt_delta = 0;
volatile uint32_t systick_delta = 0;
volatile uint32_t countflag = 0;

int main() {
    reg(0xE0001FB0) = 0xC5ACCE55;                 // DWT.LAR: unlock
    reg(0xE000EDFC) = reg(0xE000EDFC) | 1U << 24; // DEMCR.TRCENA
    reg(0xE0001000) = reg(0xE0001000) | 1U;       // DWT.CTRL.CYCCNTENA
    reg(0xE000E014) = 0x00FFFFFF;                 // SysTick.RVR
    reg(0xE000E018) = 0;                          // CVR
    reg(0xE000E010) = 5;                          // processor clock, enabled
    uint32_t c0, c1, s0, s1;
    __asm__ volatile("ldr %0, [%4]\n"
                     "ldr %2, [%5]\n"
                     "nop\n nop\n nop\n nop\n nop\n nop\n nop\n nop\n nop\n nop\n"
                     "ldr %1, [%4]\n"
                     "ldr %3, [%5]\n"
                     : "=&r"(c0), "=&r"(c1), "=&r"(s0), "=&r"(s1)
                     : "r"(0xE0001004U), "r"(0xE000E018U)
                     : "memory");
    cyccnt_delta = c1 - c0;
    systick_delta = s0 - s1;
    countflag = reg(0xE000E010) >> 16;
    return 0;
}
