// An undefined instruction in the HardFault handler itself: the core locks
// up.
asm(".include \"" TEST_IMAGE_COMMON "\"\n"
    R"(
    .text
    func main
    udf #1
    b .
    endfunc main

    func HardFault_Handler
    .global fault_in_handler
fault_in_handler:
    udf #2
    b .
    endfunc HardFault_Handler
    vector_table
)");
