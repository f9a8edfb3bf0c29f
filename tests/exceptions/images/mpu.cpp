// The MPU's checks: the code window read-only and executable, RAM read and
// write but execute-never, and a 256-byte buffer read-only but for its last
// subregion (SRD), which falls back to RAM's region. With PRIVDEFENA the
// privileged code reads RCC through the background region; without it the
// same read is a violation. A store to the read-only buffer and a call into
// RAM are MemManage faults; the handler records CFSR, MMFAR and the stacked
// PC and goes on past the store, or back to the caller of the call. With
// the MPU off again the buffer takes the store.
asm(".include \"" TEST_IMAGE_COMMON "\"\n"
    R"(
    .equ MMFAR, 0xE000ED34
    .equ MPU_CTRL, 0xE000ED94
    .equ MPU_RBAR, 0xE000ED9C
    .equ MPU_RASR, 0xE000EDA0
    .equ RCC_CR, 0x40023800
    .bss
    .align 8
guarded: .space 256
    .global guarded
    word ram_code
    word faults
    word rcc_seen
    word sub_seen
    word after_off
fault_cfsr: .space 12
fault_mmfar: .space 12
fault_pc: .space 12
    .global fault_cfsr, fault_mmfar, fault_pc

    .text
    .macro region rbar, rasr
    ldr r0, =MPU_RBAR
    ldr r1, =\rbar
    str r1, [r0]
    ldr r0, =MPU_RASR
    ldr r1, =\rasr
    str r1, [r0]
    .endm
    .macro mpu_ctrl value
    ldr r0, =MPU_CTRL
    movs r1, #\value
    str r1, [r0]
    dsb
    isb
    .endm

    func main
    push {r4, lr}
    ldr r0, =SHCSR
    ldr r1, [r0]
    orr r1, r1, #(1 << 16) @ MEMFAULTENA
    str r1, [r0]
    ldr r0, =ram_code
    movw r1, #0x4770 @ bx lr
    strh r1, [r0]
    @ RBAR: address, VALID, region. RASR: XN, AP, SRD, SIZE (2^(SIZE+1)), ENABLE.
    region 0x90000010, 0x0600002F @ 16 MB of code: read-only
    region 0x20000011, 0x13000023 @ 256 KB of RAM: read/write, execute-never
    region guarded + 0x12, 0x0600800F @ 256 bytes read-only, subregion 7 off
    mpu_ctrl 5 @ ENABLE, PRIVDEFENA
    ldr r0, =guarded
    movs r1, #1
    .global store_ro_here
store_ro_here:
    str r1, [r0]
    adds r0, #224
    str r1, [r0] @ subregion 7: RAM's region
    ldr r1, [r0]
    ldr r2, =sub_seen
    str r1, [r2]
    ldr r0, =RCC_CR
    ldr r1, [r0]
    ldr r2, =rcc_seen
    str r1, [r2]
    ldr r0, =ram_code + 1
    blx r0
    mpu_ctrl 1 @ ENABLE alone: no background region
    ldr r0, =RCC_CR
    .global background_here
background_here:
    ldr r1, [r0]
    mpu_ctrl 0
    ldr r0, =guarded
    movs r1, #1
    str r1, [r0]
    ldr r1, [r0]
    ldr r0, =after_off
    str r1, [r0]
    pop {r4, pc}
    .ltorg
    endfunc main

    @ The faulting access is a 16-bit load or store: the handler goes on
    @ after it. A fetch (IACCVIOL) returns to the caller through the
    @ stacked LR.
    func MemManage_Handler
    mrs r0, msp
    push {r4, lr}
    fault_slot faults, fault_cfsr
    ldr r1, =MMFAR
    ldr r4, [r1]
    ldr r1, =fault_mmfar
    str r4, [r1, r2]
    ldr r4, [r0, #24]
    ldr r1, =fault_pc
    str r4, [r1, r2]
    tst r3, #1 @ IACCVIOL
    ite ne
    ldrne r4, [r0, #20]
    addeq r4, #2
    bic r4, r4, #1
    str r4, [r0, #24]
    pop {r4, pc}
    .ltorg
    endfunc MemManage_Handler
    vector_table
)");
