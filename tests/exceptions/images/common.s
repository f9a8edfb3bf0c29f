@ Shared parts of the exception test images: the boot words, a vector
@ table whose unset entries are 0, and the register addresses. Each image
@ defines `main` and the handlers it needs; `start` zeroes .bss, points VTOR
@ at the table and calls main. Included by each image's top-level asm
@ through TEST_IMAGE_COMMON, the path of this file.
    .syntax unified
    .thumb
    .equ ICSR,   0xE000ED04
    .equ VTOR,   0xE000ED08
    .equ AIRCR,  0xE000ED0C
    .equ CCR,    0xE000ED14
    .equ SHPR1,  0xE000ED18
    .equ SHPR2,  0xE000ED1C
    .equ SHPR3,  0xE000ED20
    .equ SHCSR,  0xE000ED24
    .equ CFSR,   0xE000ED28
    .equ HFSR,   0xE000ED2C
    .equ BFAR,   0xE000ED38
    .equ CPACR,  0xE000ED88
    .equ FPCCR,  0xE000EF34
    .equ SYST_CSR, 0xE000E010
    .equ SYST_RVR, 0xE000E014
    .equ SYST_CVR, 0xE000E018
    .equ NVIC_ISER, 0xE000E100
    .equ NVIC_ISPR, 0xE000E200
    .equ NVIC_IPR,  0xE000E400

    .macro func name
    .global \name
    .type \name, %function
    .thumb_func
\name:
    .endm
    .macro endfunc name
    .size \name, . - \name
    .endm
    @ A handler that only counts its runs in the word `counter`.
    .macro counting_handler name, counter
    func \name
    ldr r0, =\counter
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    bx lr
    .ltorg
    endfunc \name
    .endm
    @ The word at `addr` becomes `value` (r0 and r1 change).
    .macro store_word addr, value
    ldr r0, =\addr
    ldr r1, =\value
    str r1, [r0]
    .endm
    @ CP10 and CP11 (the FPU): full access, in effect from the next
    @ instruction on.
    .macro enable_fpu
    ldr r0, =CPACR
    ldr r1, [r0]
    orr r1, r1, #0x00F00000
    str r1, [r0]
    dsb
    isb
    .endm
    @ A fault handler's record: r2 = 4 * the word `counter` (then
    @ incremented), CFSR read into r3, cleared and kept at `cfsr_words` + r2.
    @ Uses r1.
    .macro fault_slot counter, cfsr_words
    ldr r1, =\counter
    ldr r2, [r1]
    adds r3, r2, #1
    str r3, [r1]
    lsls r2, r2, #2
    ldr r1, =CFSR
    ldr r3, [r1]
    str r3, [r1] @ write 1 to clear
    ldr r1, =\cfsr_words
    str r3, [r1, r2]
    .endm
    .macro word name
    .global \name
    .type \name, %object
    .size \name, 4
\name: .word 0
    .endm

    .section .boot, "a"
    .space 0x20
    .word _stack_start
    .word start

    @ The table for VTOR, placed by `vector_table` at the end of each
    @ image, when every handler it defines is known: the others are 0.
    .macro vector name
    .ifdef \name
    .word \name
    .else
    .word 0
    .endif
    .endm
    .macro vector_table
    .section .vectors, "a"
    .word _stack_start
    .word start
    vector NMI_Handler
    vector HardFault_Handler
    vector MemManage_Handler
    vector BusFault_Handler
    vector UsageFault_Handler
    .word 0, 0, 0, 0
    vector SVC_Handler
    .word 0, 0
    vector PendSV_Handler
    vector SysTick_Handler
    vector IRQ0_Handler
    vector IRQ1_Handler
    vector IRQ2_Handler
    vector IRQ3_Handler
    vector IRQ4_Handler
    vector IRQ5_Handler
    vector IRQ6_Handler
    vector IRQ7_Handler
    .endm

    .text
    func start
    ldr r0, =_bss_start
    ldr r1, =_bss_end
    movs r2, #0
1:  cmp r0, r1
    bhs 2f
    str r2, [r0], #4
    b 1b
2:  ldr r0, =VTOR
    ldr r1, =0x90400200
    str r1, [r0]
    dsb
    isb
    bl main
idle:
    b idle
    .ltorg
    endfunc start
