// `svc #42`: the handler finds the immediate through the stacked PC and
// returns with `pop {pc}`.
asm(".include \"" TEST_IMAGE_COMMON "\"\n"
    R"(
    .bss
    word svc_number
    word after_svc

    .text
    func main
    push {lr}
    svc #42
    ldr r0, =after_svc
    movs r1, #1
    str r1, [r0]
    pop {pc}
    .ltorg
    endfunc main

    func SVC_Handler
    tst lr, #4
    ite eq
    mrseq r0, msp
    mrsne r0, psp
    push {lr} @ after finding the frame: it moves MSP
    ldr r1, [r0, #24]
    ldrb r1, [r1, #-2] @ the low byte of the svc instruction
    ldr r2, =svc_number
    str r1, [r2]
    pop {pc}
    .ltorg
    endfunc SVC_Handler
    vector_table
)");
