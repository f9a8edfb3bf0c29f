// Execution from the execute-never peripheral space: a call through a
// pointer to GPIOA. With MemManage enabled its handler sees CFSR.IACCVIOL
// and the peripheral address as the stacked PC; with it disabled the same
// call escalates to HardFault with HFSR.FORCED. Each handler records what
// it saw and returns to the caller through the stacked LR. Last, a call to
// 0x60000000, executable by the memory map but with nothing there: a
// BusFault IBUSERR.
asm(".include \"" TEST_IMAGE_COMMON "\"\n"
    R"(
    .bss
    word faults
cfsr_seen: .space 12
pc_seen: .space 12
    word hfsr_seen
    .global cfsr_seen, pc_seen

    .text
    func main
    push {r4, lr}
    ldr r0, =SHCSR
    ldr r1, [r0]
    orr r1, r1, #(1 << 16) @ MEMFAULTENA
    str r1, [r0]
    ldr r4, =0x40020001
    blx r4
    ldr r0, =SHCSR
    ldr r1, [r0]
    bic r1, r1, #(1 << 16)
    str r1, [r0]
    blx r4
    ldr r0, =SHCSR
    ldr r1, [r0]
    orr r1, r1, #(1 << 17) @ BUSFAULTENA
    str r1, [r0]
    ldr r4, =0x60000001
    blx r4
    pop {r4, pc}
    .ltorg
    endfunc main

    @ r0: the frame. Records CFSR (and clears it) and the stacked PC in
    @ slot `faults`, then returns to where the call came from.
    func record
    ldr r1, =faults
    ldr r2, [r1]
    adds r3, r2, #1
    str r3, [r1]
    lsls r2, r2, #2
    ldr r1, =CFSR
    ldr r3, [r1]
    str r3, [r1] @ write 1 to clear
    ldr r1, =cfsr_seen
    str r3, [r1, r2]
    ldr r3, [r0, #24]
    ldr r1, =pc_seen
    str r3, [r1, r2]
    ldr r3, [r0, #20] @ stacked LR: back to the caller
    bic r3, r3, #1
    str r3, [r0, #24]
    bx lr
    .ltorg
    endfunc record

    func MemManage_Handler
    push {r4, lr}
    mrs r0, msp
    adds r0, #8
    bl record
    pop {r4, pc}
    endfunc MemManage_Handler

    func BusFault_Handler
    push {r4, lr}
    mrs r0, msp
    adds r0, #8
    bl record
    pop {r4, pc}
    endfunc BusFault_Handler

    func HardFault_Handler
    push {r4, lr}
    ldr r1, =HFSR
    ldr r2, [r1]
    str r2, [r1] @ write 1 to clear
    ldr r1, =hfsr_seen
    str r2, [r1]
    mrs r0, msp
    adds r0, #8
    bl record
    pop {r4, pc}
    endfunc HardFault_Handler
    vector_table
)");
