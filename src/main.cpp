#include "main.h"

#include "Tarvex/led.h"
#include "Tarvex/tarvex.h"
#include "Tarvex/time.h"

extern "C" void main_entry() {
    tarvex_init();
    ms_wait(2000);
    set_led_green(true);
    // Final state: the LED keeps its level; nothing touches a register again.
    for (;;) {
    }
}
