// The vector table the boot loader reads from image offset 0x20: entry 0 the
// initial stack pointer, entry 1 the reset handler, then 14 processor
// exceptions and 97 interrupt lines, all unused (no interrupt is enabled).
#include "start_handler.h"

using ISR = void (*)();

// Linker symbol: the initial stack pointer, 8 bytes below the end of RAM.
extern const void *_stack_start;

namespace {
constexpr int vector_count = 113;
}

// Never referenced by code; `used` and the linker script's KEEP hold it in
// the image. The function address carries the Thumb bit, as the
// architecture requires of every vector.
[[gnu::section(".isr_vector_table"), gnu::used]] ISR InitialisationVector[vector_count] = {
    reinterpret_cast<ISR>(&_stack_start),
    start,
};
