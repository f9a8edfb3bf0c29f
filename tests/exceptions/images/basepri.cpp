// BASEPRI and CCR as the M7 implements them: BASEPRI holds the top four
// bits of a priority, CCR.STKALIGN stays set, and ICSR.VECTPENDING hides a
// pending interrupt that BASEPRI masks (but not one PRIMASK holds back).
// IRQ 0 at priority 0x80 is pended under BASEPRI 0x80; lowering BASEPRI
// to 0 lets it in.
asm(".include \"" TEST_IMAGE_COMMON "\"\n"
    R"(
    .bss
    word ccr_cleared
    word basepri_read
    word icsr_basepri
    word icsr_primask
    word runs_masked
    word irq_runs

    .text
    func main
    ldr r0, =CCR
    movs r1, #0
    str r1, [r0]
    ldr r1, [r0]
    ldr r2, =ccr_cleared
    str r1, [r2]
    movs r0, #0xFF
    msr basepri, r0
    mrs r1, basepri
    ldr r2, =basepri_read
    str r1, [r2]
    movs r0, #0x80
    msr basepri, r0
    ldr r0, =NVIC_IPR
    movs r1, #0x80
    strb r1, [r0]
    ldr r0, =NVIC_ISER
    movs r1, #1
    str r1, [r0]
    ldr r0, =NVIC_ISPR
    str r1, [r0]
    ldr r0, =ICSR
    ldr r1, [r0]
    ldr r2, =icsr_basepri
    str r1, [r2]
    cpsid i
    movs r3, #0
    msr basepri, r3
    ldr r1, [r0]
    ldr r2, =icsr_primask
    str r1, [r2]
    ldr r0, =irq_runs
    ldr r1, [r0]
    ldr r2, =runs_masked
    str r1, [r2]
    cpsie i
    isb
    bx lr
    .ltorg
    endfunc main

    counting_handler IRQ0_Handler, irq_runs
    vector_table
)");
