// wfi under PRIMASK: a pending interrupt, or SysTick's next wrap, wakes the
// core without being taken; the code after wfi runs, and `cpsie i` then
// lets the exception in.
asm(".include \"" TEST_IMAGE_COMMON "\"\n"
    R"(
    .bss
    word irq_woke
    word irq_runs_masked
    word tick_woke
    word ticks_masked
    word irq_runs
    word ticks

    .text
    func main
    cpsid i
    ldr r0, =NVIC_ISER
    movs r1, #1
    str r1, [r0]
    ldr r0, =NVIC_ISPR
    str r1, [r0]
    wfi
    ldr r0, =irq_woke
    str r1, [r0]
    ldr r0, =irq_runs
    ldr r2, [r0]
    ldr r0, =irq_runs_masked
    str r2, [r0]
    cpsie i
    isb
    cpsid i
    ldr r0, =SYST_RVR
    movs r1, #99
    str r1, [r0]
    ldr r0, =SYST_CVR
    str r1, [r0]
    ldr r0, =SYST_CSR
    movs r1, #7
    str r1, [r0]
    wfi
    ldr r0, =tick_woke
    movs r1, #1
    str r1, [r0]
    ldr r0, =ticks
    ldr r2, [r0]
    ldr r0, =ticks_masked
    str r2, [r0]
    cpsie i
    isb
    ldr r0, =SYST_CSR
    movs r1, #0
    str r1, [r0]
    bx lr
    .ltorg
    endfunc main

    counting_handler IRQ0_Handler, irq_runs

    counting_handler SysTick_Handler, ticks
    vector_table
)");
