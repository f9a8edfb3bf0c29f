// The FP context across exceptions, one SVCall per phase. Each entry's
// record keeps the handler's LR, the frame's address, CONTROL, FPCCR and
// FPCAR as the handler finds them and the frame's words before the
// handler's first FP instruction; then the handler loads S0-S15 and FPSCR
// of its own (except in phase 3) and keeps FPCCR and the frame's FP words
// again. After each return the thread stores its FP registers.
//   0: FPU enabled, no FP instruction yet: the basic frame.
//   1: the thread has an FP context, FPCCR.LSPEN clear: stacked at entry.
//   2: the same with LSPEN: the space reserved, written by the handler's
//      first FP instruction.
//   3: lazy, and the handler uses no FP: nothing is ever written.
//   4: PendSV with its own FP context takes the SVCall: a handler's
//      extended frame, nested above the thread's.
// Then the thread switches the FPU off and its next FP instruction is a
// NOCP UsageFault, escalated to HardFault, which keeps CFSR and the
// stacked PC and stays.
// Below the thread's stack pointer every phase with an FP context first
// fills 32 words with `marker`, so what was never written shows.
asm(".include \"" TEST_IMAGE_COMMON "\"\n"
    R"(
    .equ record_size, 256 @ lr, frame, control, fpccr, fpcar, 26 frame words, fpccr, 17 words
    .equ marker, 0xA5A5A5A5

    .bss
    .align 3
    word phase
    word control_after_basic @ the thread's CONTROL after phase 0
    word control_with_fp     @ ... once it has used FP
    word fpccr_after_unused  @ FPCCR after the return of phase 3
    word pendsv_lr
    word nocp_cfsr
    word nocp_pc
    .global records, thread_after, untouched, pendsv_after
records: .space 5 * record_size
thread_after: .space 5 * 68 @ S0-S15 and FPSCR after each phase's return
untouched: .space 68        @ phase 3's reserved FP words after its return
pendsv_after: .space 68     @ PendSV's S0-S15 and FPSCR after its SVCall

    .text
    .align 2
    .global thread_values, handler_values, pendsv_values
thread_values:
    .float 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0
    .float 9.0, 10.0, 11.0, 12.0, 13.0, 14.0, 15.0, 16.0
    .word 0x02400000 @ FPSCR: DN, round towards plus infinity
handler_values:
    .float -1.5, -2.5, -3.5, -4.5, -5.5, -6.5, -7.5, -8.5
    .float -9.5, -10.5, -11.5, -12.5, -13.5, -14.5, -15.5, -16.5
    .word 0x01000000 @ FZ
pendsv_values:
    .float 101.0, 102.0, 103.0, 104.0, 105.0, 106.0, 107.0, 108.0
    .float 109.0, 110.0, 111.0, 112.0, 113.0, 114.0, 115.0, 116.0
    .word 0x00C00000 @ round towards zero

    @ r0: 17 words to load into S0-S15 and FPSCR.
    func load_fp
    vldmia r0, {s0-s15}
    ldr r1, [r0, #64]
    vmsr fpscr, r1
    bx lr
    endfunc load_fp

    @ r0: where S0-S15 and FPSCR go.
    func store_fp
    vstmia r0!, {s0-s15}
    vmrs r1, fpscr
    str r1, [r0]
    bx lr
    endfunc store_fp

    @ r0: source, r1: destination, r2: words.
    func copy_words
1:  ldr r3, [r0], #4
    str r3, [r1], #4
    subs r2, #1
    bne 1b
    bx lr
    endfunc copy_words

    @ 32 words below the caller's SP hold the marker (leaf: no push).
    func fill_markers
    ldr r1, =marker
    mov r0, sp
    movs r2, #32
1:  str r1, [r0, #-4]!
    subs r2, #1
    bne 1b
    bx lr
    .ltorg
    endfunc fill_markers

    .macro set_phase n
    ldr r0, =phase
    movs r1, #\n
    str r1, [r0]
    .endm
    .macro set_fpccr value
    ldr r0, =FPCCR
    ldr r1, =\value
    str r1, [r0]
    .endm
    .macro thread_store n
    ldr r0, =thread_after + \n * 68
    bl store_fp
    .endm

    func main
    push {r4, lr}
    enable_fpu

    set_phase 0
    svc #0
    mrs r0, control
    ldr r1, =control_after_basic
    str r0, [r1]

    set_phase 1
    set_fpccr 0x80000000 @ ASPEN only
    bl fill_markers
    ldr r0, =thread_values
    bl load_fp
    mrs r0, control
    ldr r1, =control_with_fp
    str r0, [r1]
    svc #0
    thread_store 1

    set_phase 2
    set_fpccr 0xC0000000
    bl fill_markers
    ldr r0, =thread_values
    bl load_fp
    svc #0
    thread_store 2

    set_phase 3
    bl fill_markers
    ldr r0, =thread_values
    bl load_fp
    svc #0
    thread_store 3
    ldr r0, =FPCCR
    ldr r0, [r0]
    ldr r1, =fpccr_after_unused
    str r0, [r1]
    ldr r0, =records + 3 * record_size
    ldr r0, [r0, #4]
    adds r0, #0x20
    ldr r1, =untouched
    movs r2, #17
    bl copy_words

    set_phase 4
    ldr r0, =SHPR3
    ldr r1, =0x00F00000 @ PendSV below SVCall
    str r1, [r0]
    bl fill_markers
    ldr r0, =thread_values
    bl load_fp
    ldr r0, =ICSR
    ldr r1, =0x10000000 @ PENDSVSET
    str r1, [r0]
    dsb
    isb
    thread_store 4
    store_word CPACR, 0
    dsb
    isb
    .global nocp_here
nocp_here:
    vmov s0, r0
    pop {r4, pc}
    .ltorg
    endfunc main

    func HardFault_Handler
    ldr r0, =CFSR
    ldr r0, [r0]
    ldr r1, =nocp_cfsr
    str r0, [r1]
    ldr r0, [sp, #24] @ the stacked PC, on MSP with the thread
    ldr r1, =nocp_pc
    str r0, [r1]
1:  b 1b
    .ltorg
    endfunc HardFault_Handler

    func SVC_Handler
    push {r4, r5, lr}
    ldr r0, =phase
    ldr r5, [r0]
    ldr r4, =records
    add r4, r4, r5, lsl #8
    str lr, [r4, #0]
    add r0, sp, #12 @ the frame, above what this handler pushed
    str r0, [r4, #4]
    mrs r1, control
    str r1, [r4, #8]
    ldr r1, =FPCCR
    ldr r2, [r1]
    str r2, [r4, #12]
    ldr r2, [r1, #4] @ FPCAR
    str r2, [r4, #16]
    add r1, r4, #20
    tst lr, #0x10 @ a basic frame has 8 words
    ite ne
    movne r2, #8
    moveq r2, #26
    bl copy_words
    cmp r5, #3
    beq 1f
    ldr r0, =handler_values
    bl load_fp @ the first FP instruction of the handler
    ldr r0, =FPCCR
    ldr r0, [r0]
    str r0, [r4, #124]
    ldr r0, [r4, #0]
    tst r0, #0x10
    bne 1f
    ldr r0, [r4, #4]
    adds r0, #0x20
    add r1, r4, #128
    movs r2, #17
    bl copy_words
1:  pop {r4, r5, pc}
    .ltorg
    endfunc SVC_Handler

    func PendSV_Handler
    push {r4, lr}
    ldr r0, =pendsv_lr
    str lr, [r0]
    ldr r0, =pendsv_values
    bl load_fp
    svc #0
    ldr r0, =pendsv_after
    bl store_fp
    pop {r4, pc}
    .ltorg
    endfunc PendSV_Handler
    vector_table
)");
