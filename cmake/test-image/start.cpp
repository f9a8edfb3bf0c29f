// Start code of a test image: the two entry words the boot loader reads at
// image offset 0x20, and a reset handler that sets up C++ memory, runs
// main and idles in a branch to itself (where the emulator settles).
#include "start.h"

[[gnu::section(".entry_words"), gnu::used]] const start::EntryWords entry_words{_stack_top,
                                                                                reset_handler};

extern "C" void reset_handler() {
    start::memory();
#ifdef WORKLOAD_REPEAT // a workload made longer, for a peer with a slow start
    for (int i = 0; i < WORKLOAD_REPEAT; ++i) {
        main();
    }
#else
    main();
#endif
    for (;;) {
        __asm__ volatile("b ."); // idle: the emulator stops here
    }
}
