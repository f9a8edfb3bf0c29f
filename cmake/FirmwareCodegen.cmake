# Code generation for the firmware: the CPU, the ABI and what the image may
# depend on. Every flag here is part of the image's contract.

add_library(tarvex_codegen INTERFACE)

target_compile_features(tarvex_codegen INTERFACE cxx_std_20) # constinit for the header records

set(TARVEX_CPU_FLAGS
    -mcpu=cortex-m7        # the STM32F730 core
    -mthumb                # Thumb-2; the core has no Arm state
    -mfpu=fpv5-sp-d16      # the single-precision FPU, named so the ABI attributes match
    -mfloat-abi=softfp     # soft-float calling convention: no FPU instruction is needed
)

target_compile_options(tarvex_codegen INTERFACE
    ${TARVEX_CPU_FLAGS}
    # No optimisation, because the layout and the tests depend on the code
    # as written: the layout allows only the library's exported constants in
    # .rodata, and from -O1 on GCC turns port_regs' if-chain into a lookup
    # table there (CSWTCH, 20 more bytes); inlining removes the static
    # helpers that the firmware tests find the wait loop by (count_passes,
    # passes counted at its nop), that the emulator's trace names for each
    # register access, and that the stack bound's chains run through; and
    # the boot's timeline (13 instructions a wait pass, green after about
    # 25 million instructions) is that of this code.
    -O0
    -g                     # symbols and lines for the emulator's reports
    -ffreestanding         # no hosted library: byte loops stay loops, never memcpy/memset calls
    -fno-exceptions        # no unwinder, no runtime library
    -fno-rtti
    -fno-unwind-tables     # and no tables for them in the image
    -fno-asynchronous-unwind-tables
    -fno-threadsafe-statics  # one thread; no __cxa_guard_* calls
    -fno-use-cxa-atexit    # nothing is ever destroyed
    # At -O0 GCC keeps every namespace-scope constant in .rodata, referenced
    # or not; the layout allows only the library's exported constants there.
    $<$<CXX_COMPILER_ID:GNU>:-ftoplevel-reorder>
    # Frame sizes and the call graph for the worst-case stack bound that
    # every link checks (tools/memreport): GCC writes both per object; clang
    # writes the frame sizes into the ELF (.stack_sizes, by function
    # address), and the calls are read from the linked code.
    $<$<CXX_COMPILER_ID:GNU>:-fstack-usage -fcallgraph-info=su>
    $<$<CXX_COMPILER_ID:Clang>:-fstack-size-section>
)

target_link_options(tarvex_codegen INTERFACE
    ${TARVEX_CPU_FLAGS}
    $<$<CXX_COMPILER_ID:GNU>:-nostartfiles> # start is the entry; no crt0 (clang adds none with -nostdlib)
    -nostdlib              # no C, C++ or compiler runtime library
    -Wl,--entry=start
    -Wl,--fatal-warnings   # a linker warning is an error, like a compiler warning
    # The memory-usage summary of every link: GNU ld prints it itself; for
    # lld the memory report after the link covers it.
    $<$<CXX_COMPILER_ID:GNU>:-Wl,--print-memory-usage>
)
