// Start code of a workload on QEMU's mps2-an500 (make bench-peers): the
// reset words at address 0, and a reset handler that sets up C++ memory as
// the emulator's start code does, runs main WORKLOAD_REPEAT times between
// two reads of a 25 MHz timer (which -icount shift=0 runs at one tick per 40
// instructions), prints the ticks and ends QEMU by semihosting.
#include "start.h"

namespace {

// The board's first CMSDK APB timer, counting down from its reload.
struct Timer {
    uint32_t ctrl, value, reload;
};
auto *const timer = reinterpret_cast<volatile Timer *>(0x40000000);

constexpr uint32_t sys_write0 = 0x04;
constexpr uint32_t sys_exit = 0x18;
constexpr uint32_t application_exit = 0x20026;

void semihost(uint32_t op, const void *arg) {
    register uint32_t r0 __asm__("r0") = op;
    register const void *r1 __asm__("r1") = arg;
    __asm__ volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
}

} // namespace

[[gnu::section(".entry_words"), gnu::used]] const start::EntryWords entry_words{_stack_top,
                                                                                reset_handler};

extern "C" void reset_handler() {
    timer->reload = 0xFFFFFFFFU;
    timer->value = 0xFFFFFFFFU;
    timer->ctrl = 1U;
    start::memory();
    for (int i = 0; i < WORKLOAD_REPEAT; ++i) {
        main();
    }
    const uint32_t ticks = 0xFFFFFFFFU - timer->value;
    char line[] = "ticks 00000000\n";
    for (int i = 0; i < 8; ++i) {
        line[6 + i] = "0123456789abcdef"[(ticks >> (28 - 4 * i)) & 0xFU];
    }
    semihost(sys_write0, line);
    semihost(sys_exit, reinterpret_cast<const void *>(application_exit));
    for (;;) {
    }
}
