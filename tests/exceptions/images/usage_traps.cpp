// The UsageFaults the engine would run through: an FPU instruction while
// CPACR leaves the FPU off (NOCP), and a division by zero with
// CCR.DIV_0_TRP set (DIVBYZERO; without it the quotient is 0). The
// handler records CFSR and the stacked PC of each and steps over the
// 4-byte instruction.
asm(".include \"" TEST_IMAGE_COMMON "\"\n"
    R"(
    .bss
    word faults
    word quotient
cfsr_seen: .space 8
pc_seen: .space 8
    .global cfsr_seen, pc_seen

    .text
    func main
    ldr r0, =SHCSR
    ldr r1, [r0]
    orr r1, r1, #(1 << 18) @ USGFAULTENA
    str r1, [r0]
    .global fpu_here
fpu_here:
    vmov s0, r0
    movs r1, #7
    movs r2, #0
    udiv r3, r1, r2 @ no trap yet
    ldr r0, =quotient
    str r3, [r0]
    ldr r0, =CCR
    ldr r3, [r0]
    orr r3, r3, #(1 << 4) @ DIV_0_TRP
    str r3, [r0]
    .global divide_here
divide_here:
    udiv r3, r1, r2
    bx lr
    .ltorg
    endfunc main

    func UsageFault_Handler
    mrs r0, msp
    ldr r1, [r0, #24]
    ldr r2, =faults
    ldr r3, [r2]
    adds r12, r3, #1
    str r12, [r2]
    lsls r3, r3, #2
    ldr r2, =pc_seen
    str r1, [r2, r3]
    adds r1, #4
    str r1, [r0, #24]
    ldr r1, =CFSR
    ldr r2, [r1]
    str r2, [r1] @ write 1 to clear
    ldr r0, =cfsr_seen
    str r2, [r0, r3]
    bx lr
    .ltorg
    endfunc UsageFault_Handler

    vector_table
)");
