#pragma once

extern "C" {
// The application; entered by start once RAM is prepared. Never returns.
[[noreturn]] void main_entry();
}
