// Benchmark workload: a xorshift generator, 4 million passes of five
// register-only instructions: CPU-bound code that cannot be counted
// instead of run (every pass changes the state), in blocks as short as
// real inner loops.
#include <stdint.h>

volatile uint32_t result;

int main() {
    uint32_t x = 2463534242U;
    uint32_t n = 4'000'000;
    __asm__ volatile("1:  eor %0, %0, %0, lsl #13\n"
                     "    eor %0, %0, %0, lsr #17\n"
                     "    eor %0, %0, %0, lsl #5\n"
                     "    subs %1, %1, #1\n"
                     "    bne 1b\n"
                     : "+r"(x), "+r"(n)
                     :
                     : "cc");
    result = x;
    return 0;
}
