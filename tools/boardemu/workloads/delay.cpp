// Benchmark workload: a delay loop of 10 million passes, two instructions a
// pass (one translation block), the shape of a counted busy wait.
int main() {
    __asm__ volatile("    movw r0, #0x9680\n"
                     "    movt r0, #0x0098\n" // 10,000,000
                     "    .global delay_loop\n"
                     "delay_loop:\n"
                     "1:  subs r0, r0, #1\n"
                     "    bne 1b\n" ::
                         : "r0", "cc");
    return 0;
}
