// A SysTick storm: the tick comes every 8 cycles, sooner than its handler
// returns, so the core does nothing but take it and never reaches the idle
// loop with time standing still (a bench on it must be bounded by time).
asm(".include \"" TEST_IMAGE_COMMON "\"\n"
    R"(
    .bss
    word ticks

    .text
    func main
    ldr r0, =SYST_RVR
    movs r1, #7
    str r1, [r0]
    ldr r0, =SYST_CVR
    str r1, [r0]
    ldr r0, =SYST_CSR
    movs r1, #7 @ ENABLE, TICKINT, CLKSOURCE: the core clock
    str r1, [r0]
    bx lr
    .ltorg
    endfunc main

    counting_handler SysTick_Handler, ticks
    vector_table
)");
