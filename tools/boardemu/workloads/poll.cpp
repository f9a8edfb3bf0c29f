// Benchmark workload: a register-polling loop, one peripheral read a pass
// (GPIOA.IDR, bit 10, a floating line that reads 0), bounded at 2 million
// passes so that it ends. On QEMU's mps2-an500 the register is the FPGA's
// button register, whose bit 10 reads 0 as well.
#include <stdint.h>

namespace {
#ifdef WORKLOAD_PEER
constexpr uint32_t polled = 0x40028008;
#else
constexpr uint32_t rcc_ahb1enr = 0x40023830;
constexpr uint32_t polled = 0x40020010; // GPIOA.IDR
#endif
} // namespace

int main() {
#ifndef WORKLOAD_PEER
    *reinterpret_cast<volatile uint32_t *>(rcc_ahb1enr) =
        *reinterpret_cast<volatile uint32_t *>(rcc_ahb1enr) | 1U; // GPIOA clock
#endif
    __asm__ volatile("    movw r1, #0x8480\n"
                     "    movt r1, #0x001E\n" // 2,000,000
                     "1:  ldr r2, [%0]\n"
                     "    tst r2, #0x0400\n"
                     "    bne 2f\n"
                     "    subs r1, r1, #1\n"
                     "    bne 1b\n"
                     "2:\n"
                     :
                     : "r"(polled)
                     : "r1", "r2", "cc", "memory");
    return 0;
}
