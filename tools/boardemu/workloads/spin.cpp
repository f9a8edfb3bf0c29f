// Memory workload: polls a register bit that never sets, forever (the
// instruction budget ends the run), as a wait on a missing peripheral does.
#include <stdint.h>

int main() {
    *reinterpret_cast<volatile uint32_t *>(0x40023830) = 1U; // GPIOA clock
    while ((*reinterpret_cast<volatile uint32_t *>(0x40020010) & (1U << 10)) == 0) {
    }
    return 0;
}
