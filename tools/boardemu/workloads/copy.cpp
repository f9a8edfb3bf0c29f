// Benchmark workload: 64 KiB copied RAM to RAM a word at a time, 64 times
// over (4 instructions a word), the shape of a frame-buffer or buffer copy.
#include <stdint.h>

namespace {
constexpr uint32_t src = 0x20000000;
constexpr uint32_t dst = 0x20010000;
constexpr uint32_t words = 0x10000 / 4;
} // namespace

int main() {
    for (int pass = 0; pass < 64; ++pass) {
        uint32_t from = src;
        uint32_t to = dst;
        uint32_t n = words;
        __asm__ volatile("1:  ldr r3, [%0], #4\n"
                         "    str r3, [%1], #4\n"
                         "    subs %2, %2, #1\n"
                         "    bne 1b\n"
                         : "+r"(from), "+r"(to), "+r"(n)
                         :
                         : "r3", "cc", "memory");
    }
    return 0;
}
