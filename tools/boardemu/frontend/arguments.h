// Checks of numeric command-line values, in the shape of a CLI11 transform:
// each returns "" and rewrites the text in a canonical form the option's
// own conversion reads back unchanged, or returns why the value is refused.
// Free of CLI11, so that the parsing rules are plain functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::emu {

// The one grammar of whole numbers, in options and scripts alike: decimal
// or 0x-hex digits only (no sign, no spaces; 010 is ten), nothing for any
// other text or a value past 2^64 - 1.
std::optional<uint64_t> whole_number(std::string_view text);
// Whether text is written in that grammar, whatever its value.
bool whole_digits(std::string_view text);
// A word of input as a message quotes it: at most a line's worth, cut with
// "..." (a 10 MB token is not echoed whole).
std::string quoted(std::string_view word);

// A whole number from lo to hi, decimal or 0x-hex; no sign, no fraction.
std::string count_argument(std::string &text, uint64_t lo, uint64_t hi);
// A finite real number from lo to hi.
std::string real_argument(std::string &text, double lo, double hi);

// A listening address, [HOST:]PORT: the host 127.0.0.1 unless given, the
// port from 0 (any free one) to 65535; nullopt for anything else.
struct HostPort {
    std::string host;
    uint16_t port = 0;
};
std::optional<HostPort> host_port(const std::string &text);

} // namespace tarvex::emu
