// PRIMASK holds a pending SysTick back: ICSR shows it pending, the handler
// has not run; `cpsie i` lets it in at once.
asm(".include \"" TEST_IMAGE_COMMON "\"\n"
    R"(
    .bss
    word ticks
    word icsr_masked
    word ticks_masked
    word ticks_after

    .text
    func main
    cpsid i
    ldr r0, =SYST_RVR
    movs r1, #99
    str r1, [r0]
    ldr r0, =SYST_CVR
    str r1, [r0]
    ldr r0, =SYST_CSR
    movs r1, #7
    str r1, [r0]
    movs r0, #0
    ldr r1, =500
1:  adds r0, #1 @ about 1500 cycles: several wraps
    cmp r0, r1
    bne 1b
    ldr r0, =ICSR
    ldr r1, [r0]
    ldr r2, =icsr_masked
    str r1, [r2]
    ldr r0, =ticks
    ldr r1, [r0]
    ldr r2, =ticks_masked
    str r1, [r2]
    cpsie i
    ldr r0, =ticks
    ldr r1, [r0]
    ldr r2, =ticks_after
    str r1, [r2]
    ldr r0, =SYST_CSR
    movs r1, #0
    str r1, [r0]
    bx lr
    .ltorg
    endfunc main

    counting_handler SysTick_Handler, ticks
    vector_table
)");
