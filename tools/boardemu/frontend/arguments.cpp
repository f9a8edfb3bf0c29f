#include "frontend/arguments.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

namespace tarvex::emu {

std::string count_argument(std::string &text, uint64_t lo, uint64_t hi) {
    const std::string range = fmt::format("a whole number from {} to {}", lo, hi);
    const char *first = text.data();
    const char *last = text.data() + text.size();
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        first += 2;
        base = 16;
    }
    uint64_t v = 0;
    // from_chars takes no sign and no spaces: "-1" and " 1" fail here.
    const auto [end, ec] = std::from_chars(first, last, v, base);
    if (first == last || end != last || ec == std::errc::invalid_argument) {
        return fmt::format("'{}' is not {}", text, range);
    }
    if (ec == std::errc::result_out_of_range || v < lo || v > hi) {
        return fmt::format("{} is out of range: expected {}", text, range);
    }
    text = std::to_string(v);
    return {};
}

std::string real_argument(std::string &text, double lo, double hi) {
    const std::string range = fmt::format("a number from {} to {}", lo, hi);
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || end != text.data() + text.size() || ec == std::errc::invalid_argument) {
        return fmt::format("'{}' is not {}", text, range);
    }
    // Written so that NaN fails it too.
    if (ec == std::errc::result_out_of_range || !std::isfinite(v) || !(v >= lo && v <= hi)) {
        return fmt::format("{} is out of range: expected {}", text, range);
    }
    text = fmt::format("{}", v);
    return {};
}

} // namespace tarvex::emu
