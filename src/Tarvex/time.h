// Busy waits. The durations are nominal: each pass of the loop is one nop and
// one increment of a volatile counter, and the real time depends on the core
// clock, which nothing here configures or measures.
#pragma once

#include <stdint.h>

extern "C" {
// One pass per nominal microsecond.
void us_wait(uint8_t micro_seconds);
// 960 passes per nominal millisecond.
void ms_wait(uint16_t milli_seconds);
}
