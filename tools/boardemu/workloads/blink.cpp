// Memory workload: toggles the green LED (PB5) forever, a short counted
// delay between toggles (the instruction budget ends the run), so that a
// long run makes millions of pin-level changes for the waveform.
#include <stdint.h>

namespace {
inline volatile uint32_t &reg(uint32_t addr) {
    return *reinterpret_cast<volatile uint32_t *>(addr);
}
constexpr uint32_t rcc_ahb1enr = 0x40023830;
constexpr uint32_t gpiob_moder = 0x40020400;
constexpr uint32_t gpiob_odr = 0x40020414;
} // namespace

int main() {
    reg(rcc_ahb1enr) = reg(rcc_ahb1enr) | 1U << 1; // GPIOB clock
    reg(gpiob_moder) = (reg(gpiob_moder) & ~(3U << 10)) | 1U << 10;
    for (;;) {
        reg(gpiob_odr) = reg(gpiob_odr) ^ 1U << 5;
        __asm__ volatile("    movs r0, #64\n"
                         "1:  subs r0, r0, #1\n"
                         "    bne 1b\n" ::
                             : "r0", "cc");
    }
}
