// Hard-float RTOS start-up code touches the MPU, the FP context registers,
// MVFR0 and DBGMCU: the run goes on past them, with the values the chip
// has. Two MPU regions are set by RBAR with VALID and an alias, the FPU's
// context control is read, DBGMCU's freeze registers are written.
asm(".include \"" TEST_IMAGE_COMMON "\"\n"
    R"(
    .equ MPU_TYPE, 0xE000ED90
    .equ MPU_CTRL, 0xE000ED94
    .equ MPU_RNR,  0xE000ED98
    .equ MPU_RBAR, 0xE000ED9C
    .equ FPCCR,    0xE000EF34
    .equ MVFR0,    0xE000EF40
    .equ DBGMCU,   0xE0042000
    .bss
    word mpu_type
    word region1_rasr
    word fpccr
    word mvfr0
    word idcode
    word apb1_fz
    word done

    .text
    func main
    ldr r0, =MPU_TYPE
    ldr r1, [r0]
    ldr r2, =mpu_type
    str r1, [r2]
    ldr r0, =MPU_RBAR
    ldr r1, =0x20000010 @ region 0, VALID
    ldr r2, =0x03000023 @ 256 KiB, full access, enabled
    ldr r3, =0x90400011 @ region 1, VALID
    ldr r4, =0x06000021 @ 64 KiB, read only, enabled
    stm r0, {r1-r4}     @ RBAR, RASR, RBAR_A1, RASR_A1
    ldr r0, =MPU_RNR
    movs r1, #1
    str r1, [r0]
    ldr r1, [r0, #8]    @ RASR of region 1
    ldr r2, =region1_rasr
    str r1, [r2]
    ldr r0, =MPU_CTRL
    movs r1, #0         @ left off: the checks are the firmware's business here
    str r1, [r0]
    ldr r0, =FPCCR
    ldr r1, [r0]
    ldr r2, =fpccr
    str r1, [r2]
    ldr r0, =MVFR0
    ldr r1, [r0]
    ldr r2, =mvfr0
    str r1, [r2]
    ldr r0, =DBGMCU
    ldr r1, [r0]
    ldr r2, =idcode
    str r1, [r2]
    ldr r1, =0x00001800 @ freeze two timers under the debugger
    str r1, [r0, #8]
    ldr r1, [r0, #8]
    ldr r2, =apb1_fz
    str r1, [r2]
    movs r1, #7
    str r1, [r0, #4]
    ldr r0, =done
    movs r1, #1
    str r1, [r0]
    bx lr
    .ltorg
    endfunc main
    vector_table
)");
