#include "main.h"

#include "Tarvex/led.h"
#include "Tarvex/tarvex.h"
#include "Tarvex/time.h"

extern "C" void main_entry() {
    tarvex_init();
    ms_wait(2000);
    set_led_green(true);
    // Final state: the LED keeps its level and nothing touches a register
    // again. A jump rather than `for (;;) {}`: GCC at -O0 with -Wall puts a
    // nop into the empty loop, and this loop is nothing but a branch to itself.
idle:
    goto idle;
}
