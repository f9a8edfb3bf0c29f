// An undefined instruction with UsageFault disabled: HardFault with
// HFSR.FORCED, and the stacked PC pointing at the instruction.
asm(".include \"" TEST_IMAGE_COMMON "\"\n"
    R"(
    .bss
    word stacked_pc
    word hfsr
    word cfsr

    .text
    func main
    .global undefined_here
undefined_here:
    udf #0
    b .
    endfunc main

    func HardFault_Handler
    tst lr, #4
    ite eq
    mrseq r0, msp
    mrsne r0, psp
    ldr r1, [r0, #24]
    ldr r2, =stacked_pc
    str r1, [r2]
    ldr r1, =HFSR
    ldr r1, [r1]
    ldr r2, =hfsr
    str r1, [r2]
    ldr r1, =CFSR
    ldr r1, [r1]
    ldr r2, =cfsr
    str r1, [r2]
    b .
    .ltorg
    endfunc HardFault_Handler
    vector_table
)");
