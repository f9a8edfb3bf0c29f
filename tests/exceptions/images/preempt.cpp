// Priorities: SysTick 0xC0, IRQ 5 0x40, PendSV 0xE0. IRQ 5 pended in the
// SysTick handler preempts it; PendSV pended in either waits for both and
// runs once; NMI pended from thread mode comes last. Each handler logs a
// letter on entry (upper case) and before returning (lower case).
asm(".include \"" TEST_IMAGE_COMMON "\"\n"
    R"(
    .bss
    word log_len
log_text: .space 16
    .global log_text

    .text
    func main
    push {lr}
    ldr r0, =SHPR3
    ldr r1, =0xC0E00000 @ SysTick 0xC0, PendSV 0xE0
    str r1, [r0]
    ldr r0, =NVIC_IPR + 5
    movs r1, #0x40
    strb r1, [r0]
    ldr r0, =NVIC_ISER
    movs r1, #(1 << 5)
    str r1, [r0]
    ldr r0, =ICSR
    mov r1, #(1 << 26) @ PENDSTSET
    str r1, [r0]
    isb
    ldr r0, =ICSR
    mov r1, #(1 << 31) @ NMIPENDSET
    str r1, [r0]
    isb
    pop {pc}
    .ltorg
    endfunc main

    func log_char @ r0: the letter
    ldr r1, =log_len
    ldr r2, [r1]
    ldr r3, =log_text
    strb r0, [r3, r2]
    adds r2, #1
    str r2, [r1]
    bx lr
    .ltorg
    endfunc log_char

    func pend_pendsv
    ldr r0, =ICSR
    mov r1, #(1 << 28) @ PENDSVSET
    str r1, [r0]
    isb
    bx lr
    .ltorg
    endfunc pend_pendsv

    func SysTick_Handler
    push {lr}
    movs r0, #'S'
    bl log_char
    ldr r0, =NVIC_ISPR
    movs r1, #(1 << 5)
    str r1, [r0]
    isb
    movs r0, #'s'
    bl log_char
    bl pend_pendsv
    movs r0, #'x'
    bl log_char
    pop {pc}
    .ltorg
    endfunc SysTick_Handler

    func IRQ5_Handler
    push {lr}
    movs r0, #'I'
    bl log_char
    bl pend_pendsv
    movs r0, #'i'
    bl log_char
    pop {pc}
    endfunc IRQ5_Handler

    func PendSV_Handler
    push {lr}
    movs r0, #'P'
    bl log_char
    pop {pc}
    endfunc PendSV_Handler

    func NMI_Handler
    push {lr}
    movs r0, #'N'
    bl log_char
    pop {pc}
    endfunc NMI_Handler
    vector_table
)");
