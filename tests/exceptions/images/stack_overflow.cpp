// A recursion without end: 128 bytes a level until the stack pointer goes
// below _stack_end.
asm(".include \"" TEST_IMAGE_COMMON "\"\n"
    R"(
    .text
    func main
    b recurse
    endfunc main

    func recurse
    push {r4-r7, lr}
    sub sp, #108
    bl recurse
    add sp, #108
    pop {r4-r7, pc}
    endfunc recurse
    vector_table
)");
