#include "Tarvex/led.h"

#include "Tarvex/gpio_helper.h"
#include "device/stm32f730xx.h"

uint8_t gpio_b = 1;

namespace {

constexpr uint8_t red_pin = 4;
constexpr uint8_t green_pin = 5;
constexpr uint8_t blue_pin = 0;

// One LED pin to push-pull general-purpose output: clear the mode field,
// set it to 01, clear the output-type bit. One register statement each.
void make_push_pull_output(uint8_t pin) {
    GPIOB->MODER = GPIOB->MODER & ~(3UL << (2 * pin));
    GPIOB->MODER = GPIOB->MODER | (1UL << (2 * pin));
    GPIOB->OTYPER = GPIOB->OTYPER & ~(1UL << pin);
}

} // namespace

extern "C" void led_init() {
    // Port B is addressed directly here, not through gpio_b: the pins are
    // wired to port B whatever the colour operations are pointed at.
    make_push_pull_output(red_pin);
    make_push_pull_output(green_pin);
    make_push_pull_output(blue_pin);
}

extern "C" void set_led_red(bool state) {
    set_output_pin(gpio_b, red_pin, state);
}

extern "C" void set_led_green(bool state) {
    set_output_pin(gpio_b, green_pin, state);
}

extern "C" void set_led_blue(bool state) {
    set_output_pin(gpio_b, blue_pin, state);
}

extern "C" void set_led_all(bool state) {
    set_led_red(state);
    set_led_green(state);
    set_led_blue(state);
}
