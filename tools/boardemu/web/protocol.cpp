/*
 * Translates between the page's JSON text and the program's types, and holds the helpers for
 * tokens and query strings. Incoming text goes through parse_command(), which checks size, syntax,
 * type and then the fields of that type, and returns either a Command or a reason that
 * error_message() can send back. Outgoing messages are built as JSON objects and all serialised by
 * dump(). The greeting, the pin states and the activity share one convention: a wire is known by
 * its position in emu::wiring(), so the three must keep the same order.
 */
#include "web/protocol.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/random.h>
#include <unicorn/unicorn.h>

#include "board/board.h"
#include "board/wiring.h"
#include "cpu/exceptions.h"
#include "observe/report.h"

namespace tarvex::web {

namespace {

using nlohmann::json;

const char *run_name(RunState r) {
    switch (r) {
    case RunState::Running:
        return "running";
    case RunState::Paused:
        return "paused";
    case RunState::Settled:
        return "settled";
    case RunState::Stopped:
        return "stopped";
    case RunState::Halted:
        return "halted";
    case RunState::Debugged:
        return "debugging";
    }
    return "stopped";
}

const char *role_name(emu::Role r) {
    switch (r) {
    case emu::Role::Led:
        return "led";
    case emu::Role::Row:
        return "row";
    case emu::Role::Column:
        return "column";
    }
    return "";
}

const char *pull_name(int pull) {
    static constexpr std::array<const char *, 4> names = {"none", "up", "down", "reserved"};
    // The mask keeps the index within 0 to 3, so at() cannot throw; a pull of 5, for instance,
    // reads as 1, "up".
    return names.at(static_cast<size_t>(pull & 3));
}

std::string dump(const json &j) {
    // Invalid UTF-8 is replaced, where the library's default would throw. Console text needs this:
    // firmware can write any bytes, and trimming by byte count can split a multi-byte character.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// An integer field from lo to hi, or why not.
std::variant<int, BadMessage> number(const json &j, const char *name, int lo, int hi) {
    const auto it = j.find(name);
    if (it == j.end() || !it->is_number_integer()) {
        return BadMessage{fmt::format("'{}' must be a whole number", name)};
    }
    // Read as 64 bits and checked before narrowing, so 4294967296 is refused and does not turn
    // into 0. A value such as 1.0 has already failed above, since the library holds it as floating
    // point.
    const auto v = it->get<int64_t>();
    if (v < lo || v > hi) {
        return BadMessage{fmt::format("'{}' must be from {} to {}", name, lo, hi)};
    }
    return static_cast<int>(v);
}

std::variant<Command, BadMessage> key_command(const json &j, Command c) {
    // The bounds are inclusive, hence the minus one. The row is checked first, so when both fields
    // are bad the answer names the row.
    const auto row = number(j, "row", 0, emu::matrix_rows - 1);
    if (const auto *bad = std::get_if<BadMessage>(&row)) {
        return *bad;
    }
    const auto column = number(j, "column", 0, emu::matrix_columns - 1);
    if (const auto *bad = std::get_if<BadMessage>(&column)) {
        return *bad;
    }
    c.row = std::get<int>(row);
    c.column = std::get<int>(column);
    return c;
}

} // namespace

std::variant<Command, BadMessage> parse_command(std::string_view text) {
    if (text.size() > max_message) {
        return BadMessage{fmt::format("message of {} bytes: at most {}", text.size(), max_message)};
    }
    // With exceptions turned off, malformed text gives a discarded value, which the next test
    // refuses together with valid JSON that is not an object, such as an array.
    const json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        return BadMessage{"not a JSON object"};
    }
    const auto type = j.find("type");
    if (type == j.end() || !type->is_string()) {
        return BadMessage{"no 'type'"};
    }
    using Kind = Command::Kind;
    const std::string t = type->get<std::string>();
    Command c;
    if (t == "press" || t == "release") {
        c.kind = t == "press" ? Kind::Press : Kind::Release;
        return key_command(j, c);
    }
    // These commands carry no fields of their own, so the name alone decides; any extra fields in
    // the message are ignored.
    static const std::array<std::pair<const char *, Kind>, 4> plain = {
        {{"run", Kind::Run}, {"pause", Kind::Pause}, {"step", Kind::Step}, {"reset", Kind::Reset}}};
    for (const auto &[name, kind] : plain) {
        if (t == name) {
            c.kind = kind;
            return c;
        }
    }
    if (t == "speed") {
        const auto v = j.find("value");
        if (v == j.end() || !v->is_string() || (*v != "realtime" && *v != "full")) {
            return BadMessage{"'value' must be \"realtime\" or \"full\""};
        }
        c.kind = Kind::SetSpeed;
        c.speed = *v == "full" ? Speed::Full : Speed::RealTime;
        return c;
    }
    if (t == "call") {
        const auto f = j.find("function");
        // Only an empty name is refused here; whether the function exists is not checked.
        if (f == j.end() || !f->is_string() || f->get<std::string>().empty()) {
            return BadMessage{"'function' must name a function"};
        }
        c.kind = Kind::Call;
        c.function = f->get<std::string>();
        return c;
    }
    if (t == "input") {
        const auto typed = j.find("text");
        // An empty string is accepted, unlike an empty function name.
        if (typed == j.end() || !typed->is_string()) {
            return BadMessage{"'text' must be a string"};
        }
        c.kind = Kind::Input;
        c.text = typed->get<std::string>();
        return c;
    }
    return BadMessage{fmt::format("unknown type '{}'", t)};
}

std::string error_message(std::string_view why) {
    return dump({{"type", "error"}, {"message", why}});
}

std::string hello_message(const emu::Machine &m) {
    json wires = json::array();
    for (const emu::Wire &w : emu::wiring()) {
        // The page must remember this order: state_message() sends its pins without names, and
        // activity_json() refers to a wire by its index here.
        wires.push_back({{"pin", emu::pin_name(w.pin)},
                         {"role", role_name(w.role)},
                         {"index", w.index},
                         {"signal", w.signal},
                         {"name", emu::pin_role(w.pin)}});
    }
    return dump({{"type", "hello"},
                 {"rows", emu::matrix_rows},
                 {"columns", emu::matrix_columns},
                 {"wiring", wires},
                 {"symbols", m.has_symbols()}});
}

namespace {

json activity_json(const emu::Machine &m, const Activity::Frame &a) {
    const auto &wires = emu::wiring();
    json pins = json::array();
    for (const emu::LevelChange &c : a.changes) {
        // The distance from the start of the table is the index sent as "wire". A pin that is not
        // in the table gives the table's size, one past the last valid index.
        const auto w = std::find_if(wires.begin(), wires.end(),
                                    [&c](const emu::Wire &x) { return x.pin == c.pin; });
        pins.push_back({{"i", c.instruction},
                        {"t", m.seconds_at(c.instruction)},
                        {"wire", w - wires.begin()},
                        {"level", emu::level_name(c.level)}});
    }
    json trace = json::array();
    for (const emu::Access &x : a.accesses) {
        trace.push_back({{"i", x.instruction},
                         {"t", m.seconds_at(x.instruction)},
                         {"fn", m.function_at(x.pc)},
                         {"text", emu::describe(x)}});
    }
    json exceptions = json::array();
    for (const emu::ExceptionEvent &e : a.exceptions) {
        exceptions.push_back({{"i", e.instruction},
                              {"t", m.seconds_at(e.instruction)},
                              {"name", emu::exc::name(e.exception)},
                              {"entry", e.entry},
                              {"pc", e.pc},
                              {"cause", e.cause}});
    }
    return {{"pins", pins},
            {"pins_more", a.changes_more},
            {"trace", trace},
            {"trace_more", a.accesses_more},
            {"exceptions", exceptions},
            {"exceptions_more", a.exceptions_more}};
}

} // namespace

std::string state_message(const emu::Machine &m, RunState run, Speed speed, const std::string &stop,
                          const Activity::Frame *activity) {
    const emu::Board &b = m.board();
    json pins = json::array();
    for (const emu::Wire &w : emu::wiring()) {
        pins.push_back({{"mode", emu::mode_name(b.mode(w.pin))},
                        {"level", emu::level_name(b.levels().level(w.pin))},
                        {"open_drain", b.open_drain(w.pin)},
                        {"pull", pull_name(b.pull(w.pin))}});
    }
    json keys = json::array();
    for (int r = 0; r < emu::matrix_rows; ++r) {
        for (int c = 0; c < emu::matrix_columns; ++c) {
            if (b.pressed(r, c)) {
                // Two integers in braces make a JSON array, so a key at row 2, column 3 is sent as
                // [2,3]. Only pressed keys are listed, and an empty list means none is down.
                keys.push_back({r, c});
            }
        }
    }
    json lit = json::array();
    // The page gets three booleans without names, so this order of red, green, blue is part of the
    // protocol.
    for (const emu::Led l : {emu::Led::Red, emu::Led::Green, emu::Led::Blue}) {
        lit.push_back(b.lit(l));
    }
    // Bit 0 of the program counter is cleared because Arm uses it to mark Thumb code: 0x101 is
    // sent as 0x100. The clock rate is the one at the current instruction count, and without
    // activity the field is sent as null.
    return dump({{"type", "state"},
                 {"run", run_name(run)},
                 {"speed", speed == Speed::Full ? "full" : "realtime"},
                 {"instructions", m.instructions()},
                 {"seconds", m.seconds()},
                 {"clock_hz", m.time_base().hz_at(m.instructions())},
                 {"pc", m.reg(UC_ARM_REG_PC) & ~1U},
                 {"led", b.led_colour()},
                 {"lit", lit},
                 {"pins", pins},
                 {"keys", keys},
                 {"stop", stop},
                 {"activity", activity != nullptr ? activity_json(m, *activity) : json()}});
}

std::string console_message(const Console::Frame &f, bool replay) {
    json out = json::array();
    for (const Console::Piece &p : f.pieces) {
        out.push_back({{"source", p.source}, {"text", p.text}});
    }
    // Live frames and the replayed tail share this form. A tail carries the number of the last
    // frame taken, so after a replay numbered 7 a live frame 7 is already shown and frame 8 is
    // new.
    return dump({{"type", "console"},
                 {"pieces", out},
                 {"dropped", f.dropped},
                 {"frame", f.number},
                 {"replay", replay}});
}

std::string call_message(std::string_view function, const emu::Machine::Call &c) {
    // r0 is sent whatever ended the call, so it is the function's result only when "returned" is
    // true.
    return dump({{"type", "called"},
                 {"function", function},
                 {"stop", emu::stop_name(c.stop.reason)},
                 {"returned", c.stop.reason == emu::StopReason::Returned},
                 {"r0", c.r0},
                 {"instructions", c.instructions}});
}

std::string random_token() {
    std::array<unsigned char, 16> bytes{};
    size_t got = 0;
    // getrandom() may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from where it got to. Any other error throws, as going on would leave zero bytes
    // in the token.
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("web: no random source for the token");
        }
        got += static_cast<size_t>(n);
    }
    std::string token;
    for (const unsigned char b : bytes) {
        // Two digits for each byte keep the leading zero (10 becomes "0a"), so the token always
        // has 32 characters.
        token += fmt::format("{:02x}", b);
    }
    return token;
}

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    // Differences are gathered with no early exit, so for equal lengths every byte is read
    // wherever the first mismatch lies. Unequal lengths have already returned above.
    unsigned diff = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned>(static_cast<unsigned char>(a[i]) ^
                                      static_cast<unsigned char>(b[i]));
    }
    return diff == 0;
}

std::string query_value(std::string_view query, std::string_view name) {
    // Takes one pair per round, and the first match wins. For "a=1&token=x" and the name "token",
    // "a=1" is passed over and "x" returned. A pair without '=' is skipped, a value keeps any
    // further '=' and is not percent-decoded, and a missing name looks the same as an empty value.
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
            return std::string(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) {
            break;
        }
        query.remove_prefix(amp + 1);
    }
    return {};
}

} // namespace tarvex::web
