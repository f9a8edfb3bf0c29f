// An `ldrd` from an address that is not word-aligned: UsageFault UNALIGNED
// (always, whatever CCR.UNALIGN_TRP says). The handler steps over the
// instruction and returns; main goes on.
asm(".include \"" TEST_IMAGE_COMMON "\"\n"
    R"(
    .bss
    .balign 8
buffer: .space 16
    word stacked_pc
    word cfsr
    word cfsr_after_clear
    word resumed

    .text
    func main
    ldr r0, =SHCSR
    ldr r1, [r0]
    orr r1, r1, #(1 << 18) @ USGFAULTENA
    str r1, [r0]
    ldr r0, =buffer + 2
    .global ldrd_here
ldrd_here:
    ldrd r2, r3, [r0]
    ldr r0, =resumed
    movs r1, #1
    str r1, [r0]
    bx lr
    .ltorg
    endfunc main

    func UsageFault_Handler
    mrs r0, msp
    ldr r1, [r0, #24]
    ldr r2, =stacked_pc
    str r1, [r2]
    adds r1, #4 @ past the 4-byte ldrd
    str r1, [r0, #24]
    ldr r1, =CFSR
    ldr r2, [r1]
    ldr r3, =cfsr
    str r2, [r3]
    str r2, [r1] @ write 1 to clear
    ldr r2, [r1]
    ldr r3, =cfsr_after_clear
    str r2, [r3]
    bx lr
    .ltorg
    endfunc UsageFault_Handler
    vector_table
)");
