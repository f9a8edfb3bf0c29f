// Benchmark workload: the xorshift loop of alu.cpp with a SysTick every
// 1,000 instructions, whose handler counts it: what an interrupt costs
// where the firmware computes. The tick runs on the core clock, one cycle an
// instruction here; QEMU's mps2-an500 clocks it at 25 MHz, which
// -icount shift=0 makes one count per 40 instructions, so its reload is 24.
#include "xorshift.h"

namespace {
auto &reg(uint32_t addr) {
    return *reinterpret_cast<volatile uint32_t *>(addr);
}
constexpr uint32_t syst_csr = 0xE000E010;
constexpr uint32_t syst_rvr = 0xE000E014;
constexpr uint32_t syst_cvr = 0xE000E018;
constexpr uint32_t scb_vtor = 0xE000ED08;
#ifdef WORKLOAD_PEER
constexpr uint32_t reload = 24;
#else
constexpr uint32_t reload = 999;
#endif

volatile uint32_t ticks;

extern "C" void tick_handler() {
    ticks = ticks + 1;
}

// Only SysTick (exception 15) is taken; VTOR needs the table 128-byte
// aligned.
using Handler = void (*)();
alignas(128) const Handler vectors[16] = {nullptr, nullptr, nullptr, nullptr,     nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr,     nullptr, nullptr,
                                          nullptr, nullptr, nullptr, tick_handler};
} // namespace

volatile uint32_t result;

int main() {
    reg(scb_vtor) = reinterpret_cast<uint32_t>(vectors);
    reg(syst_rvr) = reload;
    reg(syst_cvr) = 0;
    reg(syst_csr) = 7U; // enabled, its exception on, the core clock
    const uint32_t x = xorshift(2463534242U, 4'000'000);
    reg(syst_csr) = 0;
    result = x;
    return 0;
}
