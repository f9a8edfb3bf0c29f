// Benchmark image (boardemu-bench-exceptions): a loop of 4 million
// xorshift steps, with a SysTick whose reload value is the word tick_enable, set
// before main runs (15999: 1 kHz at the reset clock of 16 MHz); 0: none.
// With the word fp_context set, main enables the FPU and runs one FP
// instruction first: every tick then interrupts a live FP context.
asm(".include \"" TEST_IMAGE_COMMON "\"\n"
    R"(
    .bss
    word tick_enable
    word fp_context
    word ticks

    .text
    func main
    ldr r0, =fp_context
    ldr r0, [r0]
    cbz r0, 2f
    enable_fpu
    vmov s0, r1 @ CONTROL.FPCA from here on
2:  ldr r0, =tick_enable
    ldr r0, [r0]
    cbz r0, 1f
    mov r1, r0 @ the reload value
    ldr r0, =SYST_RVR
    str r1, [r0]
    ldr r0, =SYST_CVR
    str r1, [r0]
    ldr r0, =SYST_CSR
    movs r1, #7
    str r1, [r0]
1:  push {lr}
    bl spin
    pop {lr}
    ldr r0, =SYST_CSR
    movs r1, #0
    str r1, [r0]
    bx lr
    .ltorg
    endfunc main

    @ Its own block, with no load or store (blocks that touch memory run
    @ their first pass under instruction hooks, over their address range),
    @ and an xorshift step in each pass: a plain countdown the emulator
    @ would skip without running it.
    func spin
    movw r0, #(4000000 & 0xFFFF)
    movt r0, #(4000000 >> 16)
    movs r1, #1
1:  eor r1, r1, r1, lsl #13
    eor r1, r1, r1, lsr #17
    eor r1, r1, r1, lsl #5
    subs r0, #1
    bne 1b
    bx lr
    endfunc spin

    counting_handler SysTick_Handler, ticks

    vector_table
)");
