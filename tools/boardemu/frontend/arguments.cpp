/*
 * Parses and range-checks numeric text. Whole numbers go through one prefix stripper, shared by
 * the parser and the spelling check, so both agree on the base. The two argument checkers tell
 * malformed text from a value out of range, and rewrite the caller's string only on success. The
 * address parser reads its port as plain decimal, so 0x50 is refused there.
 */
#include "frontend/arguments.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

namespace tarvex::emu {

namespace {

constexpr size_t quoted_max = 40;

// Whether text is digits of the grammar, whatever their value.
bool digits(std::string_view text, int base) {
    return !text.empty() &&
           text.find_first_not_of(base == 16 ? "0123456789abcdefABCDEF" : "0123456789") ==
               std::string_view::npos;
}

std::string_view without_hex_prefix(std::string_view text, int &base) {
    base = 10;
    // At least one character must follow the prefix: a bare "0x" stays decimal and fails at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    return text;
}

} // namespace

std::optional<uint64_t> whole_number(std::string_view text) {
    int base = 10;
    const std::string_view body = without_hex_prefix(text, base);
    uint64_t v = 0;
    // from_chars takes no sign and no spaces: "-1" and " 1" fail here.
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, base);
    // The end check refuses trailing text such as "12k", where from_chars itself succeeds after
    // 12.
    if (body.empty() || end != body.data() + body.size() || ec != std::errc()) {
        return std::nullopt;
    }
    return v;
}

bool whole_digits(std::string_view text) {
    int base = 10;
    return digits(without_hex_prefix(text, base), base);
}

std::string quoted(std::string_view word) {
    if (word.size() <= quoted_max) {
        return std::string(word);
    }
    return fmt::format("{}... ({} characters)", word.substr(0, quoted_max), word.size());
}

std::string count_argument(std::string &text, uint64_t lo, uint64_t hi) {
    const std::string range = fmt::format("a whole number from {} to {}", lo, hi);
    const std::optional<uint64_t> v = whole_number(text);
    // No value but valid digits means overflow: 18446744073709551616 falls through to the range
    // message.
    if (!v && !whole_digits(text)) {
        return fmt::format("'{}' is not {}", quoted(text), range);
    }
    if (!v || *v < lo || *v > hi) {
        return fmt::format("{} is out of range: expected {}", quoted(text), range);
    }
    text = std::to_string(*v);
    return {};
}

std::string real_argument(std::string &text, double lo, double hi) {
    const std::string range = fmt::format("a number from {} to {}", lo, hi);
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // An overflow such as 1e400 is well formed and consumed whole, so it passes here and is
    // refused below as out of range.
    if (text.empty() || end != text.data() + text.size() || ec == std::errc::invalid_argument) {
        return fmt::format("'{}' is not {}", quoted(text), range);
    }
    // Written so that NaN fails it too.
    if (ec == std::errc::result_out_of_range || !std::isfinite(v) || !(v >= lo && v <= hi)) {
        return fmt::format("{} is out of range: expected {}", quoted(text), range);
    }
    // The shortest decimal that reads back as the same double.
    text = fmt::format("{}", v);
    return {};
}

std::optional<HostPort> host_port(const std::string &text) {
    const size_t colon = text.rfind(':');
    // Splitting at the last colon leaves earlier ones in the host: "::1:80" gives "::1" and 80.
    HostPort a{colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon), 0};
    const std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
    // Digits only: from_chars takes no sign and no spaces (" 0" is no port).
    const char *last = port.data() + port.size();
    const auto [end, ec] = std::from_chars(port.data(), last, a.port);
    // The 16-bit port makes 65536 an overflow error; ":80" fails on its empty host.
    if (port.empty() || end != last || ec != std::errc() || a.host.empty()) {
        return std::nullopt;
    }
    return a;
}

} // namespace tarvex::emu
