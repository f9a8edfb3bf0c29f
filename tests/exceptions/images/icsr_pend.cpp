// ICSR's set bits leave the other exceptions alone: with PRIMASK holding
// them back, main pends PendSV and then SysTick by two writes; each pends
// one and neither clears the other, so both handlers run once PRIMASK is
// cleared.
asm(".include \"" TEST_IMAGE_COMMON "\"\n"
    R"(
    .bss
    word icsr_both
    word pendsv_runs
    word systick_runs

    .text
    func main
    cpsid i
    ldr r0, =ICSR
    ldr r1, =0x10000000 @ PENDSVSET
    str r1, [r0]
    ldr r1, =0x04000000 @ PENDSTSET
    str r1, [r0]
    ldr r1, [r0]
    ldr r2, =icsr_both
    str r1, [r2]
    cpsie i
    isb
    bx lr
    .ltorg
    endfunc main

    counting_handler PendSV_Handler, pendsv_runs

    counting_handler SysTick_Handler, systick_runs
    vector_table
)");
