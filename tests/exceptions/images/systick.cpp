// SysTick every 1000 cycles, counted by its handler. main sleeps in `wfi`
// for five ticks, then returns to the idle loop with SysTick still running.
asm(".include \"" TEST_IMAGE_COMMON "\"\n"
    R"(
    .bss
    word ticks

    .text
    func main
    ldr r0, =SYST_RVR
    ldr r1, =999
    str r1, [r0]
    ldr r0, =SYST_CVR
    str r1, [r0]
    ldr r0, =SYST_CSR
    movs r1, #7 @ ENABLE, TICKINT, CLKSOURCE: the core clock
    str r1, [r0]
    ldr r2, =ticks
1:  wfi
    ldr r1, [r2]
    cmp r1, #5
    blo 1b
    bx lr
    .ltorg
    endfunc main

    counting_handler SysTick_Handler, ticks
    vector_table
)");
