// An exception return restores every stacked register: main fills r0-r12,
// lr and the flags with known values on a stack that is 4 mod 8 (so the
// frame is padded), pends PendSV, and stores what it holds afterwards. The
// handler clobbers every caller-saved register and the flags.
asm(".include \"" TEST_IMAGE_COMMON "\"\n"
    R"(
    .bss
    word saved_sp
    word handler_sp
    word handler_xpsr
after: .space 60 @ r0-r12, lr, APSR
    .global after

    .text
    func main
    push {r4-r11, lr} @ nine words: SP is 4 mod 8 from here on
    ldr r0, =saved_sp
    mov r1, sp
    str r1, [r0]
    mov r0, #0xF0000000 @ N, Z, C and V set
    msr APSR_nzcvq, r0
    ldr r1, =0x10000000 @ PENDSVSET
    ldr r2, =0x22222222
    ldr r3, =0x33333333
    ldr r4, =0x44444444
    ldr r5, =0x55555555
    ldr r6, =0x66666666
    ldr r7, =0x77777777
    ldr r8, =0x88888888
    ldr r9, =0x99999999
    ldr r10, =0xAAAAAAAA
    ldr r11, =0xBBBBBBBB
    ldr r12, =0xCCCCCCCC
    ldr lr, =0xEEEEEEEE
    ldr r0, =ICSR
    str r1, [r0]
    isb
    push {r0-r12, lr}
    mrs r0, apsr
    push {r0}
    mov r0, sp
    ldr r1, =after
    movs r2, #15
1:  ldr r3, [r0], #4
    str r3, [r1], #4
    subs r2, #1
    bne 1b
    add sp, #60
    pop {r4-r11, pc}
    .ltorg
    endfunc main

    func PendSV_Handler
    ldr r0, =handler_sp
    mov r1, sp
    str r1, [r0]
    ldr r2, [r1, #28]
    ldr r0, =handler_xpsr
    str r2, [r0]
    movs r0, #0 @ Z set, N clear
    mov r1, r0
    mov r2, r0
    mov r3, r0
    mov r12, r0
    adds r0, #0
    bx lr
    .ltorg
    endfunc PendSV_Handler
    vector_table
)");
