#include "Tarvex/keyboard.h"

#include "Tarvex/gpio_helper.h"
#include "Tarvex/time.h"
#include "device/stm32f730xx.h"

extern const uint8_t number_of_rows = 9;
extern const uint8_t number_of_columns = 6;

namespace {

constexpr uint8_t row_port = 0;
constexpr uint8_t column_port = 2;
constexpr uint8_t settle_us = 100;

// The fixed probe of keyboard_scan.
constexpr uint8_t probe_row = 6;
constexpr uint8_t probe_column = 3;

} // namespace

extern "C" void keyboard_init() {
    for (uint8_t i = 0; i < number_of_rows; i++) {
        GPIOA->MODER = GPIOA->MODER & ~(3UL << (2 * i));
        GPIOA->MODER = GPIOA->MODER | (1UL << (2 * i)); // 01: output
        GPIOA->OTYPER = GPIOA->OTYPER | (1UL << i);     // open-drain
    }
    for (uint8_t i = 0; i < number_of_columns; i++) {
        GPIOC->MODER = GPIOC->MODER & ~(3UL << (2 * i)); // 00: input
        GPIOC->PUPDR = GPIOC->PUPDR & ~(3UL << (2 * i));
        GPIOC->PUPDR = GPIOC->PUPDR | (1UL << (2 * i)); // 01: pull-up
    }
}

extern "C" void activate_row(uint8_t row_nb) {
    for (uint8_t i = 0; i < number_of_rows; i++) {
        set_output_pin(row_port, i, true);
    }
    // A row number outside the matrix selects no row. Passing it on would
    // clear a port A bit that is not a row and drive an unrelated pin low.
    if (row_nb < number_of_rows) {
        set_output_pin(row_port, row_nb, false);
    }
    us_wait(settle_us);
}

extern "C" bool keyboard_scan() {
    set_output_pin(row_port, probe_row, true);
    const bool key_state = read_input_pin(column_port, probe_column);
    return key_state;
}
