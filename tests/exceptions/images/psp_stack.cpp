// A thread on the process stack, as an RTOS task runs: its stack is in
// .bss, far below the main stack's _stack_end, and pushes and calls on it
// are no overflow. `overflow` then moves PSP into the main stack's
// region, where the next push would overwrite what the main stack holds.
asm(".include \"" TEST_IMAGE_COMMON "\"\n"
    R"(
    .bss
    .align 3
task_stack: .space 256
task_top:
    word task_done
    word overflow

    .text
    func main
    push {r4, lr}
    ldr r0, =task_top
    msr psp, r0
    movs r0, #2 @ SPSEL: the process stack
    msr control, r0
    isb
    push {r4-r7}
    bl task_work
    pop {r4-r7}
    ldr r0, =overflow
    ldr r0, [r0]
    cmp r0, #0
    beq 1f
    ldr r0, =0x20038100 @ inside the main stack's region
    msr psp, r0
    push {r4-r7}
    bl task_work
1:  movs r0, #0
    msr control, r0
    isb
    ldr r0, =task_done
    movs r1, #1
    str r1, [r0]
    pop {r4, pc}
    .ltorg
    endfunc main

    func task_work
    push {r4, lr}
    sub sp, #16
    add sp, #16
    pop {r4, pc}
    endfunc task_work
    vector_table
)");
