// The RGB status LED on port B: red on pin 4, green on pin 5, blue on pin 0,
// each colour lit by the high level.
#pragma once

#include <stdint.h>

// Port index of the LED's port. A variable, read by every colour operation.
extern uint8_t gpio_b;

extern "C" {
void led_init();
void set_led_red(bool state);
void set_led_green(bool state);
void set_led_blue(bool state);
// Red, green and blue in that order, one ODR write each.
void set_led_all(bool state);
}
