// USART6 sends before any pin carries its TX (PC6 is an input), then
// again once PC6 is in alternate function 8: only the second byte leaves.
#include "serial_image.h"

int main() {
    reg(RCC_AHB1ENR) = reg(RCC_AHB1ENR) | (1U << 2); // GPIOC
    reg(RCC_APB2ENR) = reg(RCC_APB2ENR) | (1U << 5); // USART6
    reg(USART6 + BRR) = 139;
    reg(USART6 + CR1) = UE | TE;
    send(USART6, 'a');
    alternate(GPIOC, 6, 8);
    send(USART6, 'b');
    while ((reg(USART6 + ISR) & TC) == 0) {
    }
    return 0;
}
