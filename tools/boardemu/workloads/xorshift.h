// The xorshift loop of the ALU workloads: `n` passes of five register-only
// instructions from state `x`, one translation block a pass; the state
// after them.
#pragma once

#include <stdint.h>

inline uint32_t xorshift(uint32_t x, uint32_t n) {
    __asm__ volatile("1:  eor %0, %0, %0, lsl #13\n"
                     "    eor %0, %0, %0, lsr #17\n"
                     "    eor %0, %0, %0, lsl #5\n"
                     "    subs %1, %1, #1\n"
                     "    bne 1b\n"
                     : "+r"(x), "+r"(n)
                     :
                     : "cc");
    return x;
}
