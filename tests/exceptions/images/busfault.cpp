// Precise BusFaults with BFAR: a write to the read-only Quad-SPI window,
// then a read of an address where nothing is mapped. The handler records
// CFSR and BFAR of each and steps over the 2-byte instruction.
asm(".include \"" TEST_IMAGE_COMMON "\"\n"
    R"(
    .bss
    word faults
cfsr_seen: .space 8
bfar_seen: .space 8
    .global cfsr_seen, bfar_seen

    .text
    func main
    ldr r0, =SHCSR
    ldr r1, [r0]
    orr r1, r1, #(1 << 17) @ BUSFAULTENA
    str r1, [r0]
    ldr r0, =0x90400000
    movs r1, #0
    str r1, [r0]
    ldr r0, =0x60000000
    ldr r1, [r0]
    bx lr
    .ltorg
    endfunc main

    func BusFault_Handler
    mrs r0, msp
    ldr r1, [r0, #24]
    adds r1, #2
    str r1, [r0, #24]
    ldr r0, =faults
    ldr r1, [r0]
    adds r2, r1, #1
    str r2, [r0]
    lsls r1, r1, #2
    ldr r2, =CFSR
    ldr r3, [r2]
    str r3, [r2] @ write 1 to clear
    ldr r0, =cfsr_seen
    str r3, [r0, r1]
    ldr r2, =BFAR
    ldr r3, [r2]
    ldr r0, =bfar_seen
    str r3, [r0, r1]
    bx lr
    .ltorg
    endfunc BusFault_Handler
    vector_table
)");
