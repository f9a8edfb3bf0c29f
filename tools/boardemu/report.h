// What a person (or a script) sees of a run: the decoded register trace, a
// short timeline of what the board saw, and the final state.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp> // the full header only where JSON is built

#include "machine.h"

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

// The role of a wired pin ("LED green", "row 3", "column 5"), or "".
std::string pin_role(PinRef p);
// "output open-drain", "input pull-up", ...
std::string pin_config(const Board &b, PinRef p);

std::string format_time(double seconds);
std::string group_digits(uint64_t n); // 24961126 -> "24,961,126"
std::string text_report(const Machine &m, const Stop &stop);
nlohmann::json json_report(const Machine &m, const Stop &stop);

} // namespace tarvex::emu
