// Benchmark workload: a xorshift generator, 4 million passes of five
// register-only instructions: CPU-bound code that cannot be counted
// instead of run (every pass changes the state), in blocks as short as
// real inner loops.
#include "xorshift.h"

volatile uint32_t result;

int main() {
    result = xorshift(2463534242U, 4'000'000);
    return 0;
}
