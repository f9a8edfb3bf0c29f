// Checks of numeric command-line values, in the shape of a CLI11 transform:
// each returns "" and rewrites the text in a canonical form the option's
// own conversion reads back unchanged, or returns why the value is refused.
// Free of CLI11, so that the parsing rules are plain functions.
#pragma once

#include <cstdint>
#include <string>

namespace tarvex::emu {

// A whole number from lo to hi, decimal or 0x-hex; no sign, no fraction.
std::string count_argument(std::string &text, uint64_t lo, uint64_t hi);
// A finite real number from lo to hi.
std::string real_argument(std::string &text, double lo, double hi);

} // namespace tarvex::emu
