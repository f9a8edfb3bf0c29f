// Page workload: toggles the green LED (PB5) as fast as the core can, a
// store to GPIOB.BSRR for each edge and nothing between, so that the page
// is shown millions of pin changes a second.
#include <stdint.h>

namespace {
inline volatile uint32_t &reg(uint32_t addr) {
    return *reinterpret_cast<volatile uint32_t *>(addr);
}
constexpr uint32_t rcc_ahb1enr = 0x40023830;
constexpr uint32_t gpiob_moder = 0x40020400;
constexpr uint32_t gpiob_bsrr = 0x40020418;
} // namespace

int main() {
    reg(rcc_ahb1enr) = reg(rcc_ahb1enr) | 1U << 1; // GPIOB clock
    reg(gpiob_moder) = (reg(gpiob_moder) & ~(3U << 10)) | 1U << 10;
    for (;;) {
        reg(gpiob_bsrr) = 1U << 5;        // high
        reg(gpiob_bsrr) = 1U << (5 + 16); // low
    }
}
