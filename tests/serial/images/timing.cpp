// How long one byte takes on USART2 (PA2, alternate function 7): the
// cycles from the TDR write to TC, as the DWT counts them, for baud rates,
// APB1 prescalers and oversampling by 8. The host test checks each against
// the frame's bits, BRR and the prescaler.
#include "serial_image.h"

struct Case {
    uint32_t ppre1; // RCC_CFGR.PPRE1: 0 is /1, 4 to 7 are /2 to /16
    uint32_t brr;
    bool over8;
};

extern const Case cases[];
constexpr Case cases[] = {
    {0, 139, false},  // 115200 baud at 16 MHz
    {0, 1667, false}, // 9600
    {5, 35, false},   // APB1 at 4 MHz
    {7, 16, false},   // APB1 at 1 MHz, the smallest divider
    {0, 0x115, true}, // oversampling by 8: 17 * 8 + 5 ticks a bit
};
constexpr size_t case_count = sizeof cases / sizeof cases[0];
uint32_t cycles[case_count];

int main() {
    reg(RCC_AHB1ENR) = reg(RCC_AHB1ENR) | (1U << 0);  // GPIOA
    reg(RCC_APB1ENR) = reg(RCC_APB1ENR) | (1U << 17); // USART2
    alternate(GPIOA, 2, 7);
    reg(DEMCR) = TRCENA;
    reg(DWT_LAR) = LAR_KEY;
    reg(DWT_CTRL) = 1; // CYCCNTENA
    for (size_t i = 0; i < case_count; ++i) {
        reg(RCC_CFGR) = cases[i].ppre1 << 10;
        reg(USART2 + BRR) = cases[i].brr;
        reg(USART2 + CR1) = UE | TE | (cases[i].over8 ? OVER8 : 0);
        const uint32_t start = reg(DWT_CYCCNT);
        reg(USART2 + TDR) = 'U';
        while ((reg(USART2 + ISR) & TC) == 0) {
        }
        cycles[i] = reg(DWT_CYCCNT) - start;
        reg(USART2 + CR1) = 0;
    }
    reg(RCC_CFGR) = 0;
    return 0;
}
