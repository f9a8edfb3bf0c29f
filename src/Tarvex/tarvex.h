#pragma once

extern "C" {
// Clocks of ports B, C and A on, LED and key matrix pins configured. Writes
// no output level.
void tarvex_init();
}
