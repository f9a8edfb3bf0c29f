// Prints through the ITM as a debugger's set-up leaves it: a write before
// DEMCR.TRCENA and one to a disabled port go nowhere, a TCR write before
// the lock is opened is ignored, then port 0 takes text byte by byte and
// ports 1 and 5 a halfword and a word.
#include "serial_image.h"

namespace {
constexpr uint32_t ITM_STIM = 0xE0000000, ITM_TER = 0xE0000E00, ITM_TCR = 0xE0000E80,
                   ITM_LAR = 0xE0000FB0;

void put(const char *text) {
    for (; *text != 0; ++text) {
        while ((reg(ITM_STIM) & 1U) == 0) { // FIFOREADY
        }
        *reinterpret_cast<volatile uint8_t *>(ITM_STIM) = static_cast<uint8_t>(*text);
    }
}
} // namespace

uint32_t tcr_locked; // TCR after a write while locked
uint32_t port_ready; // what a read of a port returned

int main() {
    put("before TRCENA\n");
    reg(DEMCR) = TRCENA;
    reg(ITM_TCR) = 1; // ITMENA, ignored: locked
    tcr_locked = reg(ITM_TCR);
    reg(ITM_LAR) = LAR_KEY;
    reg(ITM_TCR) = 1;
    reg(ITM_TER) = (1U << 0) | (1U << 1) | (1U << 5);
    port_ready = reg(ITM_STIM + 4);
    put("hello from the ITM\n");
    *reinterpret_cast<volatile uint16_t *>(ITM_STIM + 4 * 1) = 0xBEEF;
    reg(ITM_STIM + 4 * 5) = 0x12345678;
    *reinterpret_cast<volatile uint8_t *>(ITM_STIM + 4 * 2) = 'x'; // port 2 is disabled
    return 0;
}
