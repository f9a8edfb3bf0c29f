// Pin access by port index (0 = A ... 4 = E) and pin number (0 to 15).
//
// Output levels are kept in one shadow per port; every change rewrites the
// port's whole ODR from its shadow, so ODR never holds a level that the
// shadow does not.
#pragma once

#include <stdint.h>

extern uint16_t GPIOA_state;
extern uint16_t GPIOB_state;
extern uint16_t GPIOC_state;
extern uint16_t GPIOD_state;
extern uint16_t GPIOE_state;

extern "C" {
void set_output_pin(uint8_t gpio_x, uint8_t pin, bool state);
// True when the pin reads low.
bool read_input_pin(uint8_t gpio_x, uint8_t pin);
void enable_gpio_x_rcc(uint8_t gpio_x);
}
