// CCR.UNALIGN_TRP: off, an unaligned word load just works; on, every
// unaligned halfword or word load and store is a UsageFault UNALIGNED at
// its own instruction (16- and 32-bit forms, register and immediate
// offsets), while byte accesses, aligned ones and a load whose IT
// condition fails run on. Off again, unaligned loads work again. The
// handler records each stacked PC and steps over the instruction.
asm(".include \"" TEST_IMAGE_COMMON "\"\n"
    R"(
    .bss
    .balign 8
buffer: .space 16
    word faults
pcs: .space 16
    word loaded
    .global pcs

    .text
    func main
    push {r4, lr}
    ldr r0, =SHCSR
    ldr r1, [r0]
    orr r1, r1, #(1 << 18) @ USGFAULTENA
    str r1, [r0]
    ldr r0, =buffer + 1
    ldr r1, [r0] @ trap off: runs
    ldr r4, =CCR
    ldr r2, [r4]
    orr r2, r2, #(1 << 3) @ UNALIGN_TRP
    str r2, [r4]
    dsb
    isb
    .global load16_here, store32_here, loadreg_here
load16_here:
    ldr r1, [r0]
store32_here:
    strh.w r1, [r0, #2]
    movs r3, #2
loadreg_here:
    ldrh r1, [r0, r3]
    ldrb r1, [r0] @ bytes are never unaligned
    ldr r2, =buffer
    ldr r1, [r2, #4] @ aligned
    cmp r0, r0
    it ne
    ldrne r1, [r0] @ not executed
    ldr r2, [r4]
    bic r2, r2, #(1 << 3)
    str r2, [r4]
    dsb
    isb
    ldr r1, [r0] @ trap off again: runs
    ldr r0, =loaded
    movs r1, #1
    str r1, [r0]
    pop {r4, pc}
    .ltorg
    endfunc main

    func UsageFault_Handler
    mrs r0, msp
    ldr r1, [r0, #24]
    ldr r2, =faults
    ldr r3, [r2]
    adds r12, r3, #1
    str r12, [r2]
    ldr r2, =pcs
    str r1, [r2, r3, lsl #2]
    ldrh r2, [r1] @ the faulting instruction: 2 or 4 bytes long
    and r2, r2, #0xF800
    cmp r2, #0xE800
    ite hs
    addhs r1, #4
    addlo r1, #2
    str r1, [r0, #24]
    ldr r1, =CFSR
    ldr r2, [r1]
    str r2, [r1] @ write 1 to clear
    bx lr
    .ltorg
    endfunc UsageFault_Handler
    vector_table
)");
