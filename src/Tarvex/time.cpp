#include "Tarvex/time.h"

namespace {

constexpr uint32_t passes_per_ms = 960;

// The counter is volatile so that every test and increment goes to memory
// and the loop cannot be folded away at any optimisation level.
void count_passes(uint32_t passes) {
    volatile uint32_t i = 0;
    while (i < passes) {
        __asm__ volatile("nop");
        i = i + 1;
    }
}

} // namespace

extern "C" void us_wait(uint8_t micro_seconds) {
    count_passes(micro_seconds);
}

extern "C" void ms_wait(uint16_t milli_seconds) {
    // 65535 * 960 fits in 32 bits, so every wait ends.
    count_passes(static_cast<uint32_t>(milli_seconds) * passes_per_ms);
}
