// What the start code of every test image shares, whatever machine it is
// linked for: the symbols of its link, the two reset words and the set-up
// of C++ memory before main.
#pragma once

#include <stdint.h>

extern "C" {
extern uint32_t _stack_top[];
extern uint32_t _data_start[], _data_end[], _data_load[];
extern uint32_t _bss_start[], _bss_end[];
[[noreturn]] void reset_handler();
}

// Kept out of line, so that tests find it by name.
[[gnu::noinline]] int main();

namespace start {

struct EntryWords {
    const void *sp;
    void (*reset)();
};

// .data copied from its load address, .bss zeroed. Volatile: at -O2 the
// compiler would turn these loops into memcpy and memset calls, and no
// library is linked.
inline void memory() {
    volatile uint32_t *src = _data_load;
    for (volatile uint32_t *d = _data_start; d < _data_end;) {
        *d++ = *src++;
    }
    for (volatile uint32_t *b = _bss_start; b < _bss_end;) {
        *b++ = 0;
    }
}

} // namespace start
