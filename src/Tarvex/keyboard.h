// The 9 x 6 key matrix: rows on port A pins 0 to 8 (open-drain outputs, a
// row is selected by driving it low), columns on port C pins 0 to 5 (inputs
// with pull-up, a column reads low through a pressed key on a selected row).
#pragma once

#include <stdint.h>

extern const uint8_t number_of_rows;
extern const uint8_t number_of_columns;

extern "C" {
void keyboard_init();
// Releases every row, then drives row_nb low and waits for the lines to settle.
void activate_row(uint8_t row_nb);
// Releases row 6 and reports whether column 3 reads low.
bool keyboard_scan();
}
