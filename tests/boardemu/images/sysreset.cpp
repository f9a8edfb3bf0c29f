// A software reset through AIRCR.SYSRESETREQ: RAM survives it, so the
// second boot sees the count of the first.
#include "regs.h"

[[gnu::section(".noinit")]] volatile uint32_t boots;
volatile uint32_t boot_count_seen = 0;

int main() {
    const uint32_t n = boots == 0xB0075EED ? 2 : 1;
    boot_count_seen = n;
    if (n == 1) {
        boots = 0xB0075EED;
        reg(SCB_AIRCR) = 0x05FA0000 | 1U << 2;
        for (;;) {
        }
    }
    boots = 0;
    return 0;
}
