/*
 * Reads a line-based script and plays it on an emulated board. load_script passes the file's text
 * to parse_script, which builds one Step per line through parse_step; a malformed line throws
 * ScriptError naming its place, so no step runs until the whole script has parsed. run_script then
 * carries out the steps in order, logs them to a stream and stops with a Status at the first one
 * that fails. Parsing needs the Machine as well: its clock turns times into instruction counts and
 * its image resolves function names, so parse and run with the same one.
 */
#include "frontend/script.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <istream>
#include <limits>
#include <ostream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "elf_file.h"
#include "frontend/arguments.h"
#include "observe/report.h"

namespace tarvex::emu {

namespace {

// Puts the place in front of the reason, as in "keys.txt:3: empty step". Being noreturn, it lets
// callers go on after a check as if the check had passed, such as number() dereferencing its
// optional.
[[noreturn]] void bad(const std::string &source, const std::string &why) {
    throw ScriptError(source + ": " + why);
}

// Decimal or 0x-hex, as the command line's numbers (frontend/arguments.h).
uint64_t number(const std::string &word, const std::string &source, uint64_t max) {
    const std::optional<uint64_t> v = whole_number(word);
    if (!v && !whole_digits(word)) {
        bad(source, fmt::format("'{}' is not a number (decimal or 0x-hex, no sign)", quoted(word)));
    }
    // A word made of digits that whole_number still refuses lands here, so an oversized number is
    // reported as too wide and not as malformed. With max at UINT32_MAX, 0x100000000 gets the
    // 32-bit message.
    if (!v || *v > max) {
        bad(source,
            fmt::format("'{}' is not a {}-bit number", quoted(word), max == UINT32_MAX ? 32 : 64));
    }
    return *v;
}

// The bound given to number() is what makes the narrowing cast lossless.
uint32_t word32(const std::string &word, const std::string &source) {
    return static_cast<uint32_t>(number(word, source, UINT32_MAX));
}

// A wait longer than the budget is a typing error: the whole run may not
// last that long.
uint64_t within_budget(double instructions, const std::string &word, const std::string &source,
                       const Machine &m) {
    const uint64_t budget = m.options().max_instructions;
    // Written as a negated <= so that NaN fails it too, and infinity with it: a huge duration can
    // overflow to infinity when multiplied by the clock, and casting that to an integer would be
    // undefined.
    if (!(instructions <= static_cast<double>(budget))) {
        bad(source, fmt::format("'{}' is beyond the instruction budget of {} instructions ({} at "
                                "{:g} MHz)",
                                quoted(word), group_digits(budget),
                                format_time(static_cast<double>(budget) / m.options().clock_hz),
                                m.options().clock_hz / 1e6));
    }
    // The cast drops any fraction: 1.5us at 1 MHz becomes 1 instruction.
    return static_cast<uint64_t>(instructions);
}

// "2ms", "150us", "1s" at the machine's clock, or a bare instruction count.
uint64_t duration(const std::string &word, const std::string &source, const Machine &m) {
    struct Unit {
        const char *suffix;
        double seconds;
    };
    // One instruction counts as one clock cycle, so "2ms" at 100 MHz is 2 * 1e-3 * 1e8 = 200,000
    // instructions. The bare "s" has to come last: "2ms" ends in it as well, and would leave "2m"
    // as the value.
    for (const Unit &u : {Unit{"us", 1e-6}, Unit{"ms", 1e-3}, Unit{"s", 1.0}}) {
        const std::string suffix = u.suffix;
        // The strict > keeps at least one character for the value. A lone "s" therefore matches no
        // unit and is refused by number() below.
        if (word.size() > suffix.size() &&
            word.compare(word.size() - suffix.size(), suffix.size(), suffix) == 0) {
            std::string value = word.substr(0, word.size() - suffix.size());
            // A real number with the command line's grammar: no sign, inf or nan.
            if (!real_argument(value, 0, std::numeric_limits<double>::max()).empty()) {
                bad(source, fmt::format("'{}' is not a duration", quoted(word)));
            }
            const double v = std::stod(value);
            return within_budget(v * u.seconds * m.options().clock_hz, word, source, m);
        }
    }
    return within_budget(static_cast<double>(number(word, source, UINT64_MAX)), word, source, m);
}

} // namespace

Key parse_key(const std::string &word, const std::string &source) {
    Key k;
    const size_t comma = word.find(',');
    // from_chars takes no sign, no spaces and no overflow.
    auto whole = [&](size_t from, size_t to, int &out) {
        const char *first = word.data() + from;
        const char *last = word.data() + to;
        const auto [end, ec] = std::from_chars(first, last, out);
        return first != last && end == last && ec == std::errc();
    };
    // The npos test must come first, since whole() would otherwise form a pointer from npos. Both
    // halves must be used up entirely, so "1,", ",2" and "1, 2" are refused.
    if (comma == std::string::npos || !whole(0, comma, k.row) ||
        !whole(comma + 1, word.size(), k.column)) {
        bad(source, fmt::format("'{}' is no key: expected ROW,COLUMN", quoted(word)));
    }
    // from_chars does read a leading minus into an int, so "-1,2" gets this far and is refused by
    // the lower bound. The word can be printed unquoted here, as only digits, minus signs and one
    // comma can have passed.
    if (k.row < 0 || k.row >= matrix_rows || k.column < 0 || k.column >= matrix_columns) {
        bad(source, fmt::format("key {} is outside the matrix (rows 0-{}, columns 0-{})", word,
                                matrix_rows - 1, matrix_columns - 1));
    }
    return k;
}

namespace {

void key(const std::string &word, const std::string &source, Step &s) {
    const Key k = parse_key(word, source);
    s.row = k.row;
    s.column = k.column;
}

// The two time columns of a log line: the machine's total time, then the time since `settled`, the
// instruction count at which run_script began.
std::string when(const Machine &m, uint64_t settled) {
    return fmt::format(
        "{:>10} +{:<10}", format_time(m.seconds()),
        format_time(static_cast<double>(m.instructions() - settled) / m.options().clock_hz));
}

} // namespace

// The bytes of a quoted string at the start of `text` ("hi\n"), with C's
// escapes \n \r \t \0 \\ \" and \xHH; nothing but a comment may follow.
std::string quoted_bytes(std::string_view text, const std::string &source) {
    size_t i = text.find_first_not_of(" \t");
    if (i == std::string_view::npos || text[i] != '"') {
        bad(source, "'type' takes a serial port and a quoted string: type USART1 \"text\\n\"");
    }
    std::string out;
    // Stops on the closing quote or at the end of the text; the check after the loop tells the two
    // apart. An escaped quote does not end the string, because the escape branch steps over it.
    for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] != '\\') {
            out.push_back(text[i]);
            continue;
        }
        // A backslash as the last character leaves i at the end, which is then reported as a
        // missing closing quote.
        if (++i >= text.size()) {
            break;
        }
        static constexpr std::string_view from = "nrt0\\\"";
        // Entry for entry the values of the letters in `from`. The explicit length is needed
        // because of the NUL in the middle: measured as a C string the view would stop after 3
        // characters, and looking up 0, backslash or quote would read past it.
        static constexpr std::string_view to{"\n\r\t\0\\\"", 6};
        if (const size_t e = from.find(text[i]); e != std::string_view::npos) {
            out.push_back(to[e]);
        } else if (text[i] == 'x' && i + 2 < text.size() &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 1])) != 0 &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2])) != 0) {
            // Exactly two digits are taken, unlike in C: \x414 is 0x41 ('A') followed by the
            // character '4'. Moving i by 2 leaves it on the second digit, and the loop's own step
            // goes past it.
            out.push_back(
                static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            bad(source, fmt::format("'\\{}' is no escape (\\n \\r \\t \\0 \\\\ \\\" \\xHH)",
                                    quoted(std::string(1, text[i]))));
        }
    }
    if (i >= text.size()) {
        bad(source, "the string has no closing quote");
    }
    const size_t rest = text.find_first_not_of(" \t", i + 1);
    if (rest != std::string_view::npos && text[rest] != '#') {
        bad(source, "nothing may follow the string but a comment");
    }
    return out;
}

// Parses one line without running anything. Words are split at blanks, and a word that starts with
// '#' ends the step, while a '#' inside a word is kept. An optional "at TIME" comes first, then
// the command, whose index is i.
Step parse_step(const std::string &line, const std::string &source, const Machine &m) {
    if (line.size() > max_script_line) {
        bad(source, fmt::format("a line of {} characters: a step takes at most {}", line.size(),
                                max_script_line));
    }
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) {
        if (w[0] == '#') {
            break;
        }
        words.push_back(w);
    }
    Step s;
    s.source = source;
    s.text = line;
    size_t i = 0;
    if (!words.empty() && words[0] == "at") {
        if (words.size() < 3) {
            bad(source, "'at' needs a time and a step, e.g. 'at 10ms call keyboard_scan'");
        }
        // Stored relative to the start of the script; run_script adds the instruction count at
        // which it began.
        s.at = duration(words[1], source, m);
        i = 2;
    }
    if (i >= words.size()) {
        bad(source, "empty step");
    }
    const std::string &cmd = words[i];
    if (cmd == "type") {
        // The string may hold spaces and '#': read from the line itself.
        if (i + 1 >= words.size()) {
            bad(source, "'type' takes a serial port and a quoted string: type USART1 \"text\\n\"");
        }
        const int port = serial_port_index(words[i + 1]);
        if (port < 0) {
            bad(source, fmt::format("'{}' is no serial port (USART1, USART2, USART3, UART4, "
                                    "UART5, USART6, UART7, UART8)",
                                    quoted(words[i + 1])));
        }
        // The port name's first occurrence after the command word.
        const size_t name_at = line.find(words[i + 1], line.find(cmd) + cmd.size());
        s.kind = Step::Kind::Type;
        s.port = static_cast<size_t>(port);
        s.bytes =
            quoted_bytes(std::string_view(line).substr(name_at + words[i + 1].size()), source);
        return s;
    }
    const size_t argc = words.size() - i - 1;
    auto need = [&](size_t n, const char *usage) {
        if (argc != n) {
            bad(source, fmt::format("'{}' takes {}: {}", cmd,
                                    n == 0 ? "nothing" : std::to_string(n) + " argument", usage));
        }
    };
    if (cmd == "settle") {
        need(0, "settle");
        s.kind = Step::Kind::Settle;
    } else if (cmd == "press") {
        need(1, "press ROW,COLUMN");
        s.kind = Step::Kind::Press;
        key(words[i + 1], source, s);
    } else if (cmd == "release") {
        need(1, "release ROW,COLUMN | release all");
        if (words[i + 1] == "all") {
            s.kind = Step::Kind::ReleaseAll;
        } else {
            s.kind = Step::Kind::Release;
            key(words[i + 1], source, s);
        }
    } else if (cmd == "call") {
        // The function name counts as one of the words, hence 1 to 5 for up to 4 arguments.
        if (argc < 1 || argc > 5) {
            bad(source, "'call' takes a function name and up to 4 arguments");
        }
        s.kind = Step::Kind::Call;
        s.function = words[i + 1];
        uint32_t entry = 0;
        // Looking the function up now reports a misspelt name with its line before any step has
        // run.
        try {
            entry = m.symbol(s.function);
        } catch (const ImageError &) {
            bad(source, fmt::format("no function '{}' in the image", quoted(s.function)));
        }
        // Whether the function returns anything decides later if r0 means something, and so if an
        // `expect` may follow the call.
        s.result = elf::result_of(m.image().source, entry);
        for (size_t k = i + 2; k < words.size(); ++k) {
            s.args.push_back(word32(words[k], source));
        }
    } else if (cmd == "expect") {
        need(1, "expect true | false | NUMBER");
        s.kind = Step::Kind::Expect;
        // Sets exactly one of the two optionals, and run_script relies on that when it
        // dereferences them. `expect true` and `expect 1` differ: the first looks at the low byte
        // of r0, the second at the whole register. Numbers take no sign, so -1 has to be written
        // 0xFFFFFFFF.
        if (words[i + 1] == "true" || words[i + 1] == "false") {
            s.expect_bool = words[i + 1] == "true";
        } else {
            s.expect_value = word32(words[i + 1], source);
        }
    } else if (cmd == "wait") {
        need(1, "wait 2ms | wait 150us | wait INSTRUCTIONS");
        s.kind = Step::Kind::Wait;
        s.instructions = duration(words[i + 1], source, m);
    } else if (cmd == "show") {
        need(0, "show");
        s.kind = Step::Kind::Show;
    } else {
        bad(source,
            fmt::format(
                "unknown step '{}' (settle, press, release, call, expect, wait, show, type, at)",
                quoted(cmd)));
    }
    return s;
}

std::vector<Step> parse_script(std::istream &in, const std::string &name, const Machine &m) {
    std::vector<Step> steps;
    std::string line;
    // n also counts blank and comment lines, so the number in a message is the line's number in
    // the file.
    for (int n = 1; std::getline(in, line); ++n) {
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') {
            continue;
        }
        // For files with CRLF line ends. Splitting into words would skip the '\r', but
        // quoted_bytes allows only spaces and tabs after the closing quote and would refuse every
        // such `type` line. The line is not empty here, so back() is valid.
        if (line.back() == '\r') {
            line.pop_back();
        }
        steps.push_back(parse_step(line, fmt::format("{}:{}", name, n), m));
    }
    // A directory opens as a stream on Linux and fails at the first read.
    if (in.bad() || (in.fail() && !in.eof())) {
        throw ScriptError(name + ": cannot read the file");
    }
    return steps;
}

// Files above max_script_bytes are not accepted. Read errors are rethrown as ScriptError, so the
// caller handles them together with parse errors.
std::vector<Step> load_script(const std::string &path, const Machine &m) {
    std::vector<uint8_t> bytes;
    try {
        bytes = elf::read_file(path, max_script_bytes);
    } catch (const elf::Error &e) {
        throw ScriptError(e.what());
    }
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    return parse_script(in, path, m);
}

namespace {

// A call that runs this long is not coming back.
constexpr uint64_t call_budget = 100'000'000;

} // namespace

Status run_script(Machine &m, const std::vector<Step> &steps, std::ostream &out) {
    // Zero point of the script's own time: `at` steps and the "+" column count from here, while
    // the budget counts from reset.
    const uint64_t settled = m.instructions();
    // The run's one budget, from reset: the boot and every step draw on it.
    const uint64_t budget = m.options().max_instructions;
    // Clamped at 0, since the unsigned subtraction would wrap to a huge allowance if the count had
    // passed the budget.
    auto left = [&] { return budget - std::min(budget, m.instructions()); };
    auto out_of_budget = [&](const Step &s) {
        // Idles away what is left first, so the machine's clock stands at the budget when the
        // message is printed.
        m.idle_for(budget > m.instructions() ? budget - m.instructions() : 0);
        out << fmt::format(
            "{}: the instruction budget of {} ran out at +{}\n", s.source, group_digits(budget),
            format_time(static_cast<double>(m.instructions() - settled) / m.options().clock_hz));
        return Status::Budget;
    };
    // The last call: its function ("" before any), and r0 if it has a result.
    std::string last_call;
    bool last_void = false;
    uint32_t last = 0;
    for (const Step &s : steps) {
        if (s.at) {
            // With the script started at 1,000,000 instructions and a 100 MHz clock, `at 10ms`
            // means instruction 2,000,000. A target equal to the present count is allowed and
            // idles for 0.
            const uint64_t target = settled + *s.at;
            if (target < m.instructions()) {
                out << fmt::format("{}: 'at' lies in the past: the script is already at +{}\n",
                                   s.source,
                                   format_time(static_cast<double>(m.instructions() - settled) /
                                               m.options().clock_hz));
                return Status::Expect;
            }
            // Parsing only checked the time by itself against the budget; with the boot's
            // instructions added it can still lie beyond.
            if (target > budget) {
                return out_of_budget(s);
            }
            m.idle_for(target - m.instructions());
        }
        switch (s.kind) {
        case Step::Kind::Settle: {
            const Stop st = m.run_for(left());
            if (st.reason == StopReason::Budget) {
                return out_of_budget(s);
            }
            out << fmt::format("{} settle: {}\n", when(m, settled),
                               st.reason == StopReason::Idle ? "idle in " + st.function
                                                             : st.message);
            // The log line above is printed first, so the stop's message is shown before the run
            // ends as a fault.
            if (st.reason != StopReason::Idle) {
                return Status::Fault;
            }
            break;
        }
        case Step::Kind::Press:
            m.board().press(s.row, s.column);
            out << fmt::format("{} press {},{}\n", when(m, settled), s.row, s.column);
            break;
        case Step::Kind::Release:
            m.board().release(s.row, s.column);
            out << fmt::format("{} release {},{}\n", when(m, settled), s.row, s.column);
            break;
        case Step::Kind::ReleaseAll:
            m.board().release_all();
            out << fmt::format("{} release all\n", when(m, settled));
            break;
        case Step::Kind::Call: {
            std::string args;
            for (uint32_t a : s.args) {
                args += (args.empty() ? "" : ", ") + std::to_string(a);
            }
            // Two limits meet here. With 30,000,000 instructions left the call gets all of them;
            // with 500,000,000 left it gets call_budget, 100,000,000. left() == 0 then tells a
            // spent run, which ends as Budget, from a call that hung with budget to spare, which
            // ends as Fault.
            const Machine::Call c = m.call(s.function, s.args, std::min(call_budget, left()));
            if (c.stop.reason == StopReason::Budget && left() == 0) {
                return out_of_budget(s);
            }
            if (c.stop.reason != StopReason::Returned) {
                out << fmt::format("{}: {}({}) did not return: {}\n", s.source, s.function, args,
                                   c.stop.message.empty() ? stop_name(c.stop.reason)
                                                          : c.stop.message);
                return Status::Fault;
            }
            if (s.result == elf::Result::Nothing) {
                // r0 after a void function is whatever it left there.
                last_call = s.function;
                // `last` keeps its older value, so this flag is what stops a later `expect` from
                // testing the result of an earlier call.
                last_void = true;
                out << fmt::format(
                    "{} call {}({}): returned nothing (void) after {} instructions\n",
                    when(m, settled), s.function, args, group_digits(c.instructions));
                break;
            }
            // Only another call replaces these three, so an `expect` may come after presses or
            // waits, and several may test the same result.
            last_call = s.function;
            last_void = false;
            last = c.r0;
            // r0 is the result of a function that has one; `expect` reads a
            // bool from its low byte.
            out << fmt::format("{} call {}({}): returned r0 = 0x{:08X} after {} instructions\n",
                               when(m, settled), s.function, args, c.r0,
                               group_digits(c.instructions));
            break;
        }
        case Step::Kind::Expect: {
            if (last_call.empty() || last_void) {
                out << (last_call.empty()
                            ? fmt::format("{}: 'expect' before any call\n", s.source)
                            : fmt::format("{}: 'expect' after {}, which returns nothing\n",
                                          s.source, last_call));
                return Status::Expect;
            }
            // A bool result lives in the low byte of r0; the rest is not
            // defined for it.
            const bool ok = s.expect_bool ? (((last & 0xFF) != 0) == *s.expect_bool)
                                          : (last == *s.expect_value);
            // Numbers are echoed in decimal however they were written: `expect 0x10` is logged as
            // 16.
            const std::string want = s.expect_bool ? (*s.expect_bool ? "true" : "false")
                                                   : std::to_string(*s.expect_value);
            out << fmt::format("{} expect {}: {}\n", when(m, settled), want, ok ? "ok" : "FAILED");
            if (!ok) {
                out << fmt::format("{}: expected {}, the call returned 0x{:X}\n", s.source, want,
                                   last);
                return Status::Expect;
            }
            break;
        }
        case Step::Kind::Wait:
            // Parsing compared the wait with the whole budget, not with what earlier steps have
            // left of it. A wait that uses up exactly the rest still passes.
            if (s.instructions > left()) {
                return out_of_budget(s);
            }
            m.idle_for(s.instructions);
            out << fmt::format(
                "{} wait {}\n", when(m, settled),
                format_time(static_cast<double>(s.instructions) / m.options().clock_hz));
            break;
        case Step::Kind::Type:
            m.type(s.port, s.bytes);
            out << fmt::format("{} type {} {} bytes\n", when(m, settled),
                               serial_ports()[s.port].name, s.bytes.size());
            break;
        case Step::Kind::Show: {
            std::string rows;
            std::string cols;
            // A character's position is its row number: "HHL" would mean row 2 is low. A level
            // that is neither Low nor High prints as '-'.
            for (int r = 0; r < matrix_rows; ++r) {
                const Level l = m.board().levels().level(row_pin(r));
                rows += l == Level::Low ? 'L' : l == Level::High ? 'H' : '-';
            }
            for (int c = 0; c < matrix_columns; ++c) {
                const Level l = m.board().levels().level(column_pin(c));
                cols += l == Level::Low ? 'L' : l == Level::High ? 'H' : '-';
            }
            out << fmt::format(
                "{} show: LED {}, rows 0-8 {}, columns 0-5 {} (L low, H high, - floating)\n",
                when(m, settled), m.board().led_colour(), rows, cols);
            break;
        }
        }
    }
    // An empty step list ends here too, so a script of nothing but comments counts as settled.
    return Status::Settled;
}

} // namespace tarvex::emu
