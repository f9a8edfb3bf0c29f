// The clock tree as firmware drives it: the AHB prescaler alone halves and
// restores the core clock; the PLL is selected before it is switched on
// (the switch completes once it locks), and configured outside the chip's
// ranges (PLLM 1, a 3.2 GHz VCO), which the report warns about.
asm(".include \"" TEST_IMAGE_COMMON "\"\n"
    R"(
    .equ RCC_CR,      0x40023800
    .equ RCC_PLLCFGR, 0x40023804
    .equ RCC_CFGR,    0x40023808
    .bss
    word polls_left

    .text
    func main
    ldr r0, =RCC_CFGR
    movs r1, #0x80 @ HPRE /2
    str r1, [r0]
    movs r2, #100
1:  subs r2, #1
    bne 1b
    movs r1, #0
    str r1, [r0]
    ldr r3, =RCC_PLLCFGR
    ldr r1, =(1 | 200 << 6) @ PLLM 1, PLLN 200, PLLP /2
    str r1, [r3]
    movs r1, #2 @ SW = PLL, the PLL still off
    str r1, [r0]
    ldr r3, =RCC_CR
    ldr r1, [r3]
    orr r1, r1, #(1 << 24) @ PLLON
    str r1, [r3]
    ldr r2, =1000
2:  ldr r1, [r0]
    and r1, r1, #0xC
    cmp r1, #8 @ SWS = PLL
    beq 3f
    subs r2, #1
    bne 2b
3:  ldr r0, =polls_left
    str r2, [r0]
    bx lr
    .ltorg
    endfunc main
    vector_table
)");
