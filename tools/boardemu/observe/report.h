// What a person (or a script) sees of a run: the decoded register trace, a
// short timeline of what the board saw, and the final state.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp> // the full header only where JSON is built

#include "machine/machine.h"

namespace tarvex::emu {

// "GPIOB.MODER 0x00000280 -> 0x00000080  pin 4: input"
std::string describe(const Access &a);

struct TimelineEntry {
    uint64_t instruction = 0;
    std::string text;
};
// Clocks switched on, pins configured (one line per burst of configuration
// writes on a port), LED colour changes.
std::vector<TimelineEntry> timeline(const Machine &m);
// "SysTick entered", "HardFault: UsageFault UNDEFINSTR at 0x... in main".
std::string exception_text(const Machine &m, const ExceptionEvent &e);
// Core clock changes and software resets.
std::vector<TimelineEntry> chip_events(const Machine &m);

// "output open-drain", "input pull-up", ...
std::string pin_config(const Board &b, PinRef p);

std::string format_time(double seconds);
std::string group_digits(uint64_t n); // 24961126 -> "24,961,126"
// The registers accessed most over the run, for a run that never settled.
std::string busiest_registers(const Machine &m, size_t n = 3);
// The exceptions the run took, with how often: "SysTick 79, HardFault 1"; "" for none.
std::string exceptions_taken(const Machine &m);
std::string text_report(const Machine &m, const Stop &stop);
nlohmann::json json_report(const Machine &m, const Stop &stop);

} // namespace tarvex::emu
