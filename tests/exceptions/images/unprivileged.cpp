// The start of an RTOS: main sets PRIMASK and BASEPRI, starts SysTick and
// drops to an unprivileged thread on the process stack. There PRIMASK
// still holds SysTick back, and its own `cpsie i` and MSR writes to the
// masks change nothing. Its read of the SCS is a BusFault, escalated to
// HardFault under PRIMASK; that handler clears PRIMASK. A write of STIR is
// a BusFault until `svc #0` opens STIR to it (CCR.USERSETMPEND), after
// which it pends IRQ 0 itself; `svc #1` makes it privileged. The SVC
// handler, entered from unprivileged code, is privileged: its `cpsid i`
// takes effect.
asm(".include \"" TEST_IMAGE_COMMON "\"\n"
    R"(
    .equ CPUID, 0xE000ED00
    .equ STIR, 0xE000EF00
    .bss
    .align 3
task_stack: .space 512
task_top:
    word ticks
    word irq_runs
    word ticks_masked
    word ticks_unpriv_unmask
    word ticks_privileged
    word irq_runs_privileged
    word svc_primask
    word hfsr_seen
    word svc_control
    word control_after
    word basepri_after
    word faults
fault_cfsr: .space 8
fault_bfar: .space 8
fault_pc: .space 8
    .global fault_cfsr, fault_bfar, fault_pc

    .text
    @ About 1500 cycles: SysTick (RVR 99) wraps several times.
    .macro spin
    movs r0, #0
    ldr r1, =500
1:  adds r0, #1
    cmp r0, r1
    bne 1b
    .endm
    .macro keep value_reg, name
    ldr r2, =\name
    str \value_reg, [r2]
    .endm

    func main
    push {r4, lr}
    ldr r0, =SHCSR
    ldr r1, [r0]
    orr r1, r1, #(1 << 17) @ BUSFAULTENA
    str r1, [r0]
    ldr r0, =NVIC_ISER
    movs r1, #1 @ IRQ 0
    str r1, [r0]
    cpsid i
    movs r0, #0x40
    msr basepri, r0
    ldr r0, =SYST_RVR
    movs r1, #99
    str r1, [r0]
    ldr r0, =SYST_CSR
    movs r1, #7
    str r1, [r0]
    ldr r0, =task_top
    msr psp, r0
    movs r0, #3 @ nPRIV and SPSEL: unprivileged, on the process stack
    msr control, r0
    isb
    spin
    .global unpriv_here
unpriv_here:
    ldr r1, =ticks
    ldr r1, [r1]
    keep r1, ticks_masked
    movs r0, #0
    msr primask, r0 @ ignored: unprivileged
    msr basepri, r0
    cpsie i
    spin
    ldr r1, =ticks
    ldr r1, [r1]
    keep r1, ticks_unpriv_unmask
    ldr r0, =CPUID
    .global scs_read_here
scs_read_here:
    ldr r1, [r0]
    ldr r0, =STIR
    movs r1, #0
    .global stir_here
stir_here:
    str r1, [r0]
    movs r0, #0
    svc #0
    ldr r0, =STIR
    movs r1, #0
    str r1, [r0] @ pends IRQ 0
    movs r0, #1
    svc #1
    mrs r1, control
    keep r1, control_after
    mrs r1, basepri
    keep r1, basepri_after
    movs r0, #0
    msr basepri, r0
    spin
    ldr r1, =ticks
    ldr r1, [r1]
    keep r1, ticks_privileged
    ldr r1, =irq_runs
    ldr r1, [r1]
    keep r1, irq_runs_privileged
    ldr r0, =SYST_CSR
    movs r1, #0
    str r1, [r0]
    movs r0, #0
    msr control, r0
    isb
    pop {r4, pc}
    .ltorg
    endfunc main

    @ r0 of the caller: 0 opens STIR to unprivileged code, 1 makes the
    @ thread privileged.
    func SVC_Handler
    mrs r1, control
    keep r1, svc_control
    cpsid i
    mrs r1, primask
    keep r1, svc_primask
    cpsie i
    tst lr, #4
    ite eq
    mrseq r3, msp
    mrsne r3, psp
    ldr r3, [r3] @ the stacked r0
    cbnz r3, 1f
    ldr r0, =CCR
    ldr r1, [r0]
    orr r1, r1, #2 @ USERSETMPEND
    str r1, [r0]
    bx lr
1:  mrs r0, control
    bic r0, r0, #1 @ nPRIV
    msr control, r0
    bx lr
    .ltorg
    endfunc SVC_Handler

    @ r0: the frame. Records CFSR (and clears it), BFAR and the stacked PC,
    @ and returns past the 16-bit access that faulted.
    func record
    fault_slot faults, fault_cfsr
    ldr r1, =BFAR
    ldr r3, [r1]
    ldr r1, =fault_bfar
    str r3, [r1, r2]
    ldr r3, [r0, #24]
    ldr r1, =fault_pc
    str r3, [r1, r2]
    adds r3, #2
    str r3, [r0, #24]
    bx lr
    .ltorg
    endfunc record

    .macro frame_to_r0
    tst lr, #4
    ite eq
    mrseq r0, msp
    mrsne r0, psp
    .endm

    func BusFault_Handler
    frame_to_r0
    push {r4, lr} @ after finding the frame: it moves MSP
    bl record
    pop {r4, pc}
    endfunc BusFault_Handler

    @ The escalated BusFault: HFSR kept, and PRIMASK cleared for the thread.
    func HardFault_Handler
    frame_to_r0
    push {r4, lr}
    ldr r1, =HFSR
    ldr r3, [r1]
    str r3, [r1] @ write 1 to clear
    keep r3, hfsr_seen
    bl record
    cpsie i
    pop {r4, pc}
    .ltorg
    endfunc HardFault_Handler

    counting_handler SysTick_Handler, ticks
    counting_handler IRQ0_Handler, irq_runs
    vector_table
)");
