#pragma once

extern "C" {
// Reset handler: entered through entry 1 of the vector table.
[[noreturn]] void start();
}
