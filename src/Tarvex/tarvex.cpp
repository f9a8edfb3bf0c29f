#include "Tarvex/tarvex.h"

#include "Tarvex/gpio_helper.h"
#include "Tarvex/keyboard.h"
#include "Tarvex/led.h"

extern "C" void tarvex_init() {
    // Each port's clock goes on before the first access to its registers:
    // a port without its clock ignores writes.
    enable_gpio_x_rcc(1);
    led_init();
    enable_gpio_x_rcc(2);
    enable_gpio_x_rcc(0);
    keyboard_init();
}
