// `bx` to an even address: UsageFault INVSTATE on the target, with the
// Thumb bit clear in the stacked xPSR.
asm(".include \"" TEST_IMAGE_COMMON "\"\n"
    R"(
    .bss
    word stacked_pc
    word stacked_xpsr
    word cfsr

    .text
    func main
    ldr r0, =SHCSR
    ldr r1, [r0]
    orr r1, r1, #(1 << 18) @ USGFAULTENA
    str r1, [r0]
    ldr r0, =landing
    bic r0, r0, #1
    bx r0
    .ltorg
    endfunc main

    func landing
    b .
    endfunc landing

    func UsageFault_Handler
    mrs r0, msp
    ldr r1, [r0, #24]
    ldr r2, =stacked_pc
    str r1, [r2]
    ldr r1, [r0, #28]
    ldr r2, =stacked_xpsr
    str r1, [r2]
    ldr r1, =CFSR
    ldr r1, [r1]
    ldr r2, =cfsr
    str r1, [r2]
    b .
    .ltorg
    endfunc UsageFault_Handler
    vector_table
)");
