// A USART1 echo on PA9 (TX) and PA10 (RX), alternate function 7, at
// 115200 baud from the 16 MHz APB2 clock: it says it is ready, then its
// RXNE interrupt sends back every byte it receives, behind the idle loop.
#include "serial_image.h"

extern "C" void usart1_irq();

namespace {
constexpr unsigned usart1_irq_line = 37;
[[gnu::used]] constexpr auto table = vectors<usart1_irq_line>(reset_handler, usart1_irq);
} // namespace

uint32_t received; // bytes the handler took

extern "C" void usart1_irq() {
    if ((reg(USART1 + ISR) & RXNE) != 0) {
        const char c = static_cast<char>(reg(USART1 + RDR));
        ++received;
        send(USART1, c);
    }
}

int main() {
    reg(SCB_VTOR) = reinterpret_cast<uint32_t>(&table);
    reg(RCC_AHB1ENR) = reg(RCC_AHB1ENR) | (1U << 0); // GPIOA
    reg(RCC_APB2ENR) = reg(RCC_APB2ENR) | (1U << 4); // USART1
    alternate(GPIOA, 9, 7);
    alternate(GPIOA, 10, 7);
    reg(USART1 + BRR) = 16'000'000 / 115'200;
    reg(USART1 + CR1) = UE | TE | RE | RXNEIE;
    reg(NVIC_ISER + 4 * (usart1_irq_line / 32)) = 1U << (usart1_irq_line % 32);
    send(USART1, "echo ready\n");
    return 0;
}
