// Exception frames under the MPU. An unprivileged task on the process stack,
// with RAM open to it but its stack read-only to it:
//   1. SysTick comes: its frame cannot be pushed there (MSTKERR). MemManage
//      is taken first, on that unwritten frame, and points PSP at a frame
//      main prepared on a stack the task may write; SysTick, still
//      pending, is taken after it.
//   2. The task's `svc`: the handler makes the task's stack privileged only,
//      so its return cannot pop the frame (MUNSTKERR). MemManage is taken
//      on that frame and opens the stack again but for its top 32 bytes,
//      which it leaves read-only; the return, tried again, pops the frame.
//   3. The task loads S0-S15 and calls `svc` again: the entry reserves the
//      FP state on its stack, and the handler's first FP instruction cannot
//      write it into those 32 bytes (MLSPERR). MemManage preempts the
//      handler before that instruction and opens the 32 bytes; the
//      instruction runs again and writes the state, the handler changes
//      S0-S15, and the task finds its own values after the return.
//   4. The same once more, but the handler first puts MemManage below its
//      own priority: the FP instruction runs with the state unwritten, and
//      MemManage, pending, is taken after the return.
// MemManage keeps CFSR, its EXC_RETURN, PSP, FPCCR and, for a fault in a
// handler, the stacked PC of each fault.
asm(".include \"" TEST_IMAGE_COMMON "\"\n"
    R"(
    .equ MPU_CTRL, 0xE000ED94
    .equ MPU_RNR, 0xE000ED98
    .equ MPU_RBAR, 0xE000ED9C
    .equ MPU_RASR, 0xE000EDA0
    .equ MSTKERR, 1 << 4
    .equ MUNSTKERR, 1 << 3
    .bss
    word ticks
    word svc_runs
    word after_svc
    word faults
    word pended_fp_done
fault_cfsr: .space 16
fault_lr: .space 16
fault_psp: .space 16
fault_fpccr: .space 16
fault_pc: .space 16
fp_seen: .space 64
    .global fault_cfsr, fault_lr, fault_psp, fault_fpccr, fault_pc, fp_seen
    .align 8
ro_stack: .space 256 @ read-only to the task
ro_top:
task_stack: .space 256
task_top:
    .global ro_top, task_top

    .text
    .align 2
    .global task_values
task_values:
    .float 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0
    .float 9.0, 10.0, 11.0, 12.0, 13.0, 14.0, 15.0, 16.0
handler_values:
    .float -1.5, -2.5, -3.5, -4.5, -5.5, -6.5, -7.5, -8.5
    .float -9.5, -10.5, -11.5, -12.5, -13.5, -14.5, -15.5, -16.5

    @ RBAR: address, VALID, region. RASR: XN, AP, SIZE (2^(SIZE+1)), ENABLE.
    .macro region rbar, rasr
    ldr r0, =MPU_RBAR
    ldr r1, =\rbar
    str r1, [r0]
    ldr r0, =MPU_RASR
    ldr r1, =\rasr
    str r1, [r0]
    dsb
    isb
    .endm
    .macro region_off n
    ldr r0, =MPU_RNR
    movs r1, #\n
    str r1, [r0]
    ldr r0, =MPU_RASR
    movs r1, #0
    str r1, [r0]
    dsb
    isb
    .endm

    func main
    ldr r0, =SHCSR
    ldr r1, [r0]
    orr r1, r1, #(1 << 16) @ MEMFAULTENA
    str r1, [r0]
    ldr r0, =SHPR2
    movs r1, #0x80
    lsls r1, r1, #24 @ SVCall below MemManage
    str r1, [r0]
    enable_fpu
    @ The frame MemManage moves the task to: it goes on in task_b.
    ldr r0, =task_top - 32
    ldr r1, =task_b
    str r1, [r0, #24]
    mov r1, #0x01000000 @ xPSR: Thumb
    str r1, [r0, #28]
    region 0x90000010, 0x0600002F @ 16 MB of code: read-only
    region 0x20000011, 0x13000023 @ 256 KB of RAM: full access, execute-never
    region ro_stack + 0x12, 0x0200000F @ 256 bytes: unprivileged read-only
    ldr r0, =MPU_CTRL
    movs r1, #5 @ ENABLE, PRIVDEFENA
    str r1, [r0]
    dsb
    isb
    ldr r0, =SYST_RVR
    movs r1, #99
    str r1, [r0]
    ldr r2, =ro_top
    movs r3, #3 @ nPRIV and SPSEL
    ldr r0, =SYST_CSR
    movs r1, #7
    str r1, [r0]
    msr psp, r2
    msr control, r3
    isb
    .global task_a
task_a:
    b task_a
    .ltorg
    endfunc main

    @ Unprivileged, on task_stack, which holds no frame of its own: the
    @ first svc's frame lies in its top 32 bytes, as the extended frame's
    @ last FP words do.
    func task_b
    svc #0
    ldr r0, =after_svc
    movs r1, #1
    str r1, [r0]
    ldr r0, =task_values
    vldmia r0, {s0-s15}
    svc #0
    ldr r0, =fp_seen
    vstmia r0, {s0-s15}
    svc #0
    .global task_done
task_done:
    b task_done
    .ltorg
    endfunc task_b

    func SysTick_Handler
    ldr r0, =ticks
    ldr r1, [r0]
    adds r1, #1
    str r1, [r0]
    ldr r0, =SYST_CSR
    movs r1, #0
    str r1, [r0]
    bx lr
    .ltorg
    endfunc SysTick_Handler

    func SVC_Handler
    ldr r0, =svc_runs
    ldr r1, [r0]
    adds r2, r1, #1
    str r2, [r0]
    cmp r1, #1
    beq lazy_fp_here
    bhi 1f
    region task_stack + 0x13, 0x0100000F @ the task's stack: privileged only
    bx lr
    .global lazy_fp_here, pended_fp_here
lazy_fp_here:
    vmov.f32 s0, #1.0
    ldr r0, =handler_values
    vldmia r0, {s0-s15}
    bx lr
1:  ldr r0, =SHPR1
    movs r1, #0xC0 @ MemManage below SVCall
    str r1, [r0]
    region task_top - 32 + 0x14, 0x02000009 @ 32 bytes: unprivileged read-only
    b pended_fp_here
pended_fp_here:
    vmov.f32 s0, #2.0
    ldr r0, =pended_fp_done
    movs r1, #1
    str r1, [r0]
    bx lr
    .ltorg
    endfunc SVC_Handler

    func MemManage_Handler
    push {r4, lr}
    fault_slot faults, fault_cfsr
    ldr r1, =fault_lr
    str lr, [r1, r2]
    mrs r4, psp
    ldr r1, =fault_psp
    str r4, [r1, r2]
    ldr r1, =FPCCR
    ldr r4, [r1]
    ldr r1, =fault_fpccr
    str r4, [r1, r2]
    tst lr, #4 @ from a handler: its frame on MSP, above r4 and lr
    ite eq
    ldreq r4, [sp, #8 + 24]
    movne r4, #0
    ldr r1, =fault_pc
    str r4, [r1, r2]
    tst r3, #MSTKERR
    bne 1f
    tst r3, #MUNSTKERR
    bne 2f
    region_off 4
    pop {r4, pc}
1:  ldr r0, =task_top - 32
    msr psp, r0
    pop {r4, pc}
2:  region_off 3
    region task_top - 32 + 0x14, 0x02000009 @ 32 bytes: unprivileged read-only
    pop {r4, pc}
    .ltorg
    endfunc MemManage_Handler
    vector_table
)");
