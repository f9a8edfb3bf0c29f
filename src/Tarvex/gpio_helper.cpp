#include "Tarvex/gpio_helper.h"

#include "device/stm32f730xx.h"

uint16_t GPIOA_state;
uint16_t GPIOB_state;
uint16_t GPIOC_state;
uint16_t GPIOD_state;
uint16_t GPIOE_state;

namespace {

constexpr uint8_t port_count = 5;
constexpr uint8_t pins_per_port = 16;

// Port index to register block and to output shadow; nullptr for an index
// outside 0 to 4, which every caller turns into "do nothing". Plain
// pointers and if-chains on purpose: at -O0 a switch or an aggregate return
// value becomes a table in .rodata, and the image's constants are fixed by
// the layout.
GPIO_TypeDef *port_regs(uint8_t gpio_x) {
    if (gpio_x == 0) {
        return GPIOA;
    }
    if (gpio_x == 1) {
        return GPIOB;
    }
    if (gpio_x == 2) {
        return GPIOC;
    }
    if (gpio_x == 3) {
        return GPIOD;
    }
    if (gpio_x == 4) {
        return GPIOE;
    }
    return nullptr;
}

uint16_t *port_shadow(uint8_t gpio_x) {
    if (gpio_x == 0) {
        return &GPIOA_state;
    }
    if (gpio_x == 1) {
        return &GPIOB_state;
    }
    if (gpio_x == 2) {
        return &GPIOC_state;
    }
    if (gpio_x == 3) {
        return &GPIOD_state;
    }
    if (gpio_x == 4) {
        return &GPIOE_state;
    }
    return nullptr;
}

} // namespace

extern "C" void set_output_pin(uint8_t gpio_x, uint8_t pin, bool state) {
    GPIO_TypeDef *const regs = port_regs(gpio_x);
    uint16_t *const shadow = port_shadow(gpio_x);
    if (regs == nullptr) {
        return;
    }
    if (pin < pins_per_port) {
        const auto mask = static_cast<uint16_t>(1U << pin);
        if (state) {
            *shadow = static_cast<uint16_t>(*shadow | mask);
        } else {
            *shadow = static_cast<uint16_t>(*shadow & ~mask);
        }
    }
    // Rewritten on every call, also when the pin was out of range: ODR always
    // mirrors the shadow after the first call on a port.
    regs->ODR = *shadow;
}

extern "C" bool read_input_pin(uint8_t gpio_x, uint8_t pin) {
    uint16_t idr_val = 0;
    GPIO_TypeDef *const regs = port_regs(gpio_x);
    if (regs != nullptr) {
        // All 16 input bits, inverted: bit n is 1 exactly when pin n reads low.
        idr_val = static_cast<uint16_t>(~regs->IDR);
    }
    if (pin >= pins_per_port) {
        return false;
    }
    return ((idr_val >> pin) & 1U) != 0;
}

extern "C" void enable_gpio_x_rcc(uint8_t gpio_x) {
    if (gpio_x >= port_count) {
        return;
    }
    // Bit n of AHB1ENR gates the clock of port n; the others stay as they are.
    RCC->AHB1ENR = RCC->AHB1ENR | (1UL << gpio_x);
}
