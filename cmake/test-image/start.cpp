// Start code of a test image: the two entry words the boot loader reads at
// image offset 0x20, and a reset handler that sets up C++ memory, runs
// main and idles in a branch to itself (where the emulator settles).
#include <stdint.h>

extern "C" {
extern uint32_t _stack_top[];
extern uint32_t _data_start[], _data_end[], _data_load[];
extern uint32_t _bss_start[], _bss_end[];
[[noreturn]] void reset_handler();
}

// Kept out of line, so that tests find it by name.
[[gnu::noinline]] int main();

namespace {
struct EntryWords {
    const void *sp;
    void (*reset)();
};
} // namespace

[[gnu::section(".entry_words"), gnu::used]] const EntryWords entry_words{_stack_top, reset_handler};

extern "C" void reset_handler() {
    // Volatile: at -O2 the compiler would turn these loops into memcpy and
    // memset calls, and no library is linked.
    volatile uint32_t *src = _data_load;
    for (volatile uint32_t *d = _data_start; d < _data_end;) {
        *d++ = *src++;
    }
    for (volatile uint32_t *b = _bss_start; b < _bss_end;) {
        *b++ = 0;
    }
    main();
    for (;;) {
        __asm__ volatile("b ."); // idle: the emulator stops here
    }
}
