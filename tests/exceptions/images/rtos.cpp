// Three tasks on the process stack, switched by PendSV at every SysTick
// (1 kHz at the 16 MHz HSI), as an RTOS on this core does with the FPU.
// Tasks a and b each keep 31 accumulators in s0-s30 and a step in s31:
// a round adds the step `iterations` times to every accumulator, stores
// them in `last` and compares them with `expected`, which main computed
// before the tasks started; `rounds` and `errors` count. Task c does
// integer work only. PendSV saves r4-r11 and EXC_RETURN on the task's
// stack, and s16-s31 when EXC_RETURN bit 4 is clear (the task has an FP
// context; the hardware frame holds s0-s15 and FPSCR). After `tick_limit`
// ticks SysTick stops and each task ends in a loop of its own.
asm(".include \"" TEST_IMAGE_COMMON "\"\n"
    R"(
    .equ tick_limit, 3000
    .equ iterations, 100
    .equ accumulators, 31
    @ A task's block: its start values and step (flash), then in RAM:
    .equ expected_at, 0          @ 31 words
    .equ rounds_at, 124
    .equ errors_at, 128
    .equ last_at, 132            @ 31 words
    .equ block_size, 256
    .equ stack_words, 256

    .bss
    .align 3
    word ticks
    word done
    word current                 @ the running task: 0, 1 or 2
    word c_count
    .global block_a, block_b, task_sp
block_a: .space block_size
block_b: .space block_size
task_sp: .space 12               @ each task's saved PSP
stack_a: .space 4 * stack_words
stack_a_top:
stack_b: .space 4 * stack_words
stack_b_top:
stack_c: .space 4 * stack_words
stack_c_top:

    .text
    .align 2
    .global start_a, start_b, tick_limit_word, iterations_word
tick_limit_word: .word tick_limit
iterations_word: .word iterations
    @ 31 start values, then the step.
start_a:
    .irp k, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30
    .float \k
    .endr
    .float 1.0
start_b:
    .float 1000.5, 1003.5, 1006.5, 1009.5, 1012.5, 1015.5, 1018.5, 1021.5, 1024.5, 1027.5
    .float 1030.5, 1033.5, 1036.5, 1039.5, 1042.5, 1045.5, 1048.5, 1051.5, 1054.5, 1057.5
    .float 1060.5, 1063.5, 1066.5, 1069.5, 1072.5, 1075.5, 1078.5, 1081.5, 1084.5, 1087.5
    .float 1090.5
    .float 0.25

    @ r0: block, r1: start values. expected = start + iterations * step.
    func init_block
    vldr s1, [r1, #4 * accumulators]
    ldr r2, =iterations
    vmov s2, r2
    vcvt.f32.u32 s2, s2
    vmul.f32 s1, s1, s2
    movs r2, #accumulators
1:  vldmia r1!, {s0}
    vadd.f32 s0, s0, s1
    vstmia r0!, {s0}
    subs r2, #1
    bne 1b
    bx lr
    .ltorg
    endfunc init_block

    @ r4: block, r5: start values. Never returns.
    func fp_task
round:
    vldmia r5, {s0-s31}
    ldr r6, =iterations
1:
    .irp k, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30
    vadd.f32 s\k, s\k, s31
    .endr
    subs r6, #1
    bne 1b
    add r0, r4, #last_at
    vstmia r0, {s0-s30}
    movs r1, #0                  @ mismatches
    movs r2, #0
2:  add r3, r4, r2, lsl #2
    ldr r6, [r3, #last_at]
    ldr r7, [r3, #expected_at]
    cmp r6, r7
    it ne
    addne r1, #1
    adds r2, #1
    cmp r2, #accumulators
    bne 2b
    ldr r2, [r4, #errors_at]
    add r2, r1
    str r2, [r4, #errors_at]
    ldr r2, [r4, #rounds_at]
    adds r2, #1
    str r2, [r4, #rounds_at]
    ldr r0, =done
    ldr r0, [r0]
    cmp r0, #0
    beq round
fp_task_done:
    b fp_task_done
    .ltorg
    endfunc fp_task

    func task_a_entry
    ldr r4, =block_a
    ldr r5, =start_a
    b fp_task
    .ltorg
    endfunc task_a_entry

    func task_b_entry
    ldr r4, =block_b
    ldr r5, =start_b
    b fp_task
    .ltorg
    endfunc task_b_entry

    func task_c_entry
    ldr r4, =c_count
    ldr r5, =done
1:  ldr r0, [r4]
    adds r0, #1
    str r0, [r4]
    ldr r0, [r5]
    cmp r0, #0
    beq 1b
task_c_done:
    b task_c_done
    .ltorg
    endfunc task_c_entry

    @ r0: stack top, r1: entry; returns the task's saved PSP. Its first
    @ switch-in pops r4-r11 and EXC_RETURN (thread, process stack, basic
    @ frame), then the return pops a basic frame that starts the task.
    func prepare_stack
    movs r2, #1
    lsls r2, r2, #24             @ xPSR: Thumb
    movs r3, #0
    stmdb r0!, {r1, r2}          @ return address, xPSR
    movs r2, #6                  @ r0-r3, r12, lr
1:  stmdb r0!, {r3}
    subs r2, #1
    bne 1b
    ldr r2, =0xFFFFFFFD
    stmdb r0!, {r2}
    movs r2, #8                  @ r4-r11
2:  stmdb r0!, {r3}
    subs r2, #1
    bne 2b
    bx lr
    .ltorg
    endfunc prepare_stack

    func main
    enable_fpu
    ldr r0, =block_a
    ldr r1, =start_a
    bl init_block
    ldr r0, =block_b
    ldr r1, =start_b
    bl init_block
    @ initial FP state handed to the tasks: none (main's context ends here)
    movs r0, #0
    msr control, r0
    ldr r0, =stack_b_top
    ldr r1, =task_b_entry
    bl prepare_stack
    ldr r1, =task_sp
    str r0, [r1, #4]
    ldr r0, =stack_c_top
    ldr r1, =task_c_entry
    bl prepare_stack
    ldr r1, =task_sp
    str r0, [r1, #8]
    store_word SHPR3, 0x80F00000 @ SysTick 0x80, PendSV 0xF0: the lowest
    store_word SYST_RVR, 16000 - 1
    store_word SYST_CVR, 0
    store_word SYST_CSR, 7       @ enable, TICKINT, the core clock
    ldr r0, =stack_a_top
    msr psp, r0
    movs r0, #2                  @ SPSEL: thread on the process stack
    msr control, r0
    isb
    b task_a_entry
    .ltorg
    endfunc main

    func SysTick_Handler
    ldr r0, =ticks
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    ldr r2, =tick_limit
    cmp r1, r2
    blo 1f
    store_word SYST_CSR, 0
    store_word done, 1
1:  store_word ICSR, 0x10000000  @ PENDSVSET
    bx lr
    .ltorg
    endfunc SysTick_Handler

    func PendSV_Handler
    mrs r0, psp
    isb
    tst lr, #0x10
    it eq
    vstmdbeq r0!, {s16-s31}      @ the first FP use: s0-s15 go to the frame first
    stmdb r0!, {r4-r11, lr}
    ldr r1, =current
    ldr r2, [r1]
    ldr r3, =task_sp
    str r0, [r3, r2, lsl #2]
    adds r2, #1
    cmp r2, #3
    it eq
    moveq r2, #0
    str r2, [r1]
    ldr r0, [r3, r2, lsl #2]
    ldmia r0!, {r4-r11, lr}
    tst lr, #0x10
    it eq
    vldmiaeq r0!, {s16-s31}
    msr psp, r0
    isb
    bx lr
    .ltorg
    endfunc PendSV_Handler
    vector_table
)");
