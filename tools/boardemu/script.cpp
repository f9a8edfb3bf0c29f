/*
 * Turns the text of a test script into steps and plays them on an emulated machine. parse_script
 * cuts the input into lines and hands each to parse_step, which checks words, ranges and function
 * names against the machine, so a malformed line throws ScriptError before anything runs.
 * run_script then takes the steps in order, with the machine's instruction count as the clock: it
 * is noted once at the start, and 'at' times and the "+" column count from there. The result of
 * the latest call is carried from step to step for 'expect'. The first step that fails ends the
 * run with a nonzero status.
 */
#include "script.h"

#include <istream>
#include <ostream>
#include <sstream>

#include <fmt/format.h>

#include "report.h"

namespace tarvex::emu {

namespace {

// Being noreturn lets number() and duration() end in a catch block that calls this, with no return
// after it.
[[noreturn]] void bad(const std::string &source, const std::string &why) {
    throw ScriptError(source + ": " + why);
}

// Base 0 takes the radix from the prefix: "16", "0x10" and "020" all give 16.
uint32_t number(const std::string &word, const std::string &source) {
    try {
        size_t used = 0;
        const unsigned long v = std::stoul(word, &used, 0);
        // stoul stops quietly at the first character it cannot use, so "12ab" gives 12 with used =
        // 2 of 4 and is refused here. The range is checked as well because unsigned long has 64
        // bits on some platforms.
        if (used != word.size() || v > 0xFFFFFFFFUL) {
            bad(source, fmt::format("'{}' is not a 32-bit number", word));
        }
        // The range check above makes this cast lossless.
        return static_cast<uint32_t>(v);
    } catch (const std::logic_error &) {
        bad(source, fmt::format("'{}' is not a number", word));
    }
}

// "2ms", "150us", "1s" at the machine's clock, or a bare instruction count.
uint64_t duration(const std::string &word, const std::string &source, const Machine &m) {
    struct Unit {
        const char *suffix;
        double seconds;
    };
    // "s" has to come last: "2ms" ends in "s" too, and would be cut to "2m" and refused if seconds
    // were tried first.
    for (const Unit &u : {Unit{"us", 1e-6}, Unit{"ms", 1e-3}, Unit{"s", 1.0}}) {
        const std::string suffix = u.suffix;
        // The word must be longer than the suffix, so a lone "ms" is not taken as a duration
        // without a number; it falls through to number(), which refuses it.
        if (word.size() > suffix.size() &&
            word.compare(word.size() - suffix.size(), suffix.size(), suffix) == 0) {
            const std::string value = word.substr(0, word.size() - suffix.size());
            try {
                size_t used = 0;
                const double v = std::stod(value, &used);
                if (used != value.size() || v < 0) {
                    bad(source, fmt::format("'{}' is not a duration", word));
                }
                // Fractions of an instruction are dropped. At a clock of 100 MHz, "2ms" is 2 *
                // 0.001 * 100,000,000 = 200,000 instructions.
                return static_cast<uint64_t>(v * u.seconds * m.options().clock_hz);
            } catch (const std::logic_error &) {
                bad(source, fmt::format("'{}' is not a duration", word));
            }
        }
    }
    // A bare count goes through number() and so is limited to 32 bits, while a count worked out
    // from a unit is not: "10s" at 500 MHz gives 5,000,000,000.
    return number(word, source);
}

// Fills s.row and s.column from "ROW,COLUMN". They are written before the checks, so the step is
// of use only if this returns.
void key(const std::string &word, const std::string &source, Step &s) {
    char comma = 0;
    char extra = 0;
    // The fourth conversion is there to catch trailing text: "3,5" converts three items, "3,5x"
    // four. "3;5" also converts three and is refused by the comparison with the comma.
    if (std::sscanf(word.c_str(), "%d%c%d%c", &s.row, &comma, &s.column, &extra) != 3 ||
        comma != ',') {
        bad(source, fmt::format("'{}' is no key: expected ROW,COLUMN", word));
    }
    if (s.row < 0 || s.row >= matrix_rows || s.column < 0 || s.column >= matrix_columns) {
        bad(source, fmt::format("key {} is outside the matrix (rows 0-{}, columns 0-{})", word,
                                matrix_rows - 1, matrix_columns - 1));
    }
}

// The time stamp that opens a step's output line: the machine's own time, then the time since the
// script began. `settled` is the instruction count at that beginning.
std::string when(const Machine &m, uint64_t settled) {
    return fmt::format(
        "{:>10} +{:<10}", format_time(m.seconds()),
        format_time(static_cast<double>(m.instructions() - settled) / m.options().clock_hz));
}

} // namespace

// Parses one line into a step, with `source` as the prefix of its error messages. The machine is
// only asked for its clock rate and its symbols; nothing runs here.
Step parse_step(const std::string &line, const std::string &source, const Machine &m) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) {
        // A word that starts with '#' ends the step, so "press 1,2 # note" has two words. A '#'
        // inside a word stays part of it.
        if (w[0] == '#') {
            break;
        }
        words.push_back(w);
    }
    Step s;
    s.source = source;
    s.text = line;
    size_t i = 0;
    // 'at' is a prefix to another step, not a step itself. The step's own words then start at
    // index 2, so a second 'at' there ends up as an unknown step.
    if (!words.empty() && words[0] == "at") {
        if (words.size() < 3) {
            bad(source, "'at' needs a time and a step, e.g. 'at 10ms call keyboard_scan'");
        }
        s.at = duration(words[1], source, m);
        i = 2;
    }
    if (i >= words.size()) {
        bad(source, "empty step");
    }
    const std::string &cmd = words[i];
    // Number of words after the command, whether or not an 'at' came first.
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
        // The function name counts as one word, hence 1 to 5. Four arguments are what the ARM
        // calling convention passes in r0 to r3.
        if (argc < 1 || argc > 5) {
            bad(source, "'call' takes a function name and up to 4 arguments");
        }
        s.kind = Step::Kind::Call;
        s.function = words[i + 1];
        // The address is not kept. The lookup is made for its exception, so that a misspelt name
        // is reported with its line before the script starts.
        try {
            (void)m.symbol(s.function);
        } catch (const ImageError &) {
            bad(source, fmt::format("no function '{}' in the image", s.function));
        }
        for (size_t k = i + 2; k < words.size(); ++k) {
            s.args.push_back(number(words[k], source));
        }
    } else if (cmd == "expect") {
        need(1, "expect true | false | NUMBER");
        s.kind = Step::Kind::Expect;
        // Sets either expect_bool or expect_value, and run_script picks the comparison by which
        // one is there. The two differ: with r0 = 0x100, 'expect 256' holds but 'expect true'
        // fails, since the low byte is 0.
        if (words[i + 1] == "true" || words[i + 1] == "false") {
            s.expect_bool = words[i + 1] == "true";
        } else {
            s.expect_value = number(words[i + 1], source);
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
            fmt::format("unknown step '{}' (settle, press, release, call, expect, wait, show, at)",
                        cmd));
    }
    return s;
}

std::vector<Step> parse_script(std::istream &in, const std::string &name, const Machine &m) {
    std::vector<Step> steps;
    std::string line;
    // n counts skipped lines too, so that "name:n" is the line number an editor shows.
    for (int n = 1; std::getline(in, line); ++n) {
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') {
            continue;
        }
        // Files with CRLF line ends leave a '\r' that getline keeps. It is removed so that it does
        // not end up in the step's text.
        if (line.back() == '\r') {
            line.pop_back();
        }
        steps.push_back(parse_step(line, fmt::format("{}:{}", name, n), m));
    }
    return steps;
}

// Returns 0 when all steps passed, 1 when the firmware did not settle or a call did not return,
// and 4 when an expectation failed or a step could not be carried out at its place in the script.
int run_script(Machine &m, const std::vector<Step> &steps, std::ostream &out) {
    const uint64_t settled = m.instructions();
    std::optional<uint32_t> last;
    for (const Step &s : steps) {
        // The time is absolute from the start of the script, not from the step before. After 'wait
        // 12ms', 'at 10ms' is already past and ends the run; a target equal to the present count
        // is accepted and idles for 0 instructions.
        if (s.at) {
            const uint64_t target = settled + *s.at;
            if (target < m.instructions()) {
                out << fmt::format("{}: 'at' lies in the past: the script is already at +{}\n",
                                   s.source,
                                   format_time(static_cast<double>(m.instructions() - settled) /
                                               m.options().clock_hz));
                return 4;
            }
            m.idle_for(target - m.instructions());
        }
        switch (s.kind) {
        case Step::Kind::Settle: {
            const Stop st = m.run();
            out << fmt::format("{} settle: {}\n", when(m, settled),
                               st.reason == StopReason::Idle ? "idle in " + st.function
                                                             : st.message);
            if (st.reason != StopReason::Idle) {
                return 1;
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
            // Arguments are echoed in decimal however the script wrote them: 0x10 shows as 16.
            for (uint32_t a : s.args) {
                args += (args.empty() ? "" : ", ") + std::to_string(a);
            }
            const Machine::Call c = m.call(s.function, s.args);
            if (c.stop.reason != StopReason::Returned) {
                out << fmt::format("{}: {}({}) did not return: {}\n", s.source, s.function, args,
                                   c.stop.message.empty() ? stop_name(c.stop.reason)
                                                          : c.stop.message);
                return 1;
            }
            // Reached only by a call that returned. The value stays until the next call, so
            // several 'expect' steps can test the same result.
            last = c.r0;
            // r0 is the result of a function that has one; `expect` reads a
            // bool from its low byte.
            out << fmt::format("{} call {}({}): returned r0 = 0x{:08X} after {} instructions\n",
                               when(m, settled), s.function, args, c.r0,
                               group_digits(c.instructions));
            break;
        }
        case Step::Kind::Expect: {
            // Parsing looks at one line at a time and cannot see this order, so it is checked
            // here.
            if (!last) {
                out << fmt::format("{}: 'expect' before any call\n", s.source);
                return 4;
            }
            // A bool result lives in the low byte of r0; the rest is not
            // defined for it.
            const bool ok = s.expect_bool ? (((*last & 0xFF) != 0) == *s.expect_bool)
                                          : (*last == *s.expect_value);
            const std::string want = s.expect_bool ? (*s.expect_bool ? "true" : "false")
                                                   : std::to_string(*s.expect_value);
            out << fmt::format("{} expect {}: {}\n", when(m, settled), want, ok ? "ok" : "FAILED");
            if (!ok) {
                out << fmt::format("{}: expected {}, the call returned 0x{:X}\n", s.source, want,
                                   *last);
                return 4;
            }
            break;
        }
        case Step::Kind::Wait:
            // The machine moves first and the line is written after, so its time stamp is the end
            // of the wait.
            m.idle_for(s.instructions);
            out << fmt::format(
                "{} wait {}\n", when(m, settled),
                format_time(static_cast<double>(s.instructions) / m.options().clock_hz));
            break;
        case Step::Kind::Show: {
            std::string rows;
            std::string cols;
            // One letter for each row in order, so the position in the string is the row number;
            // columns likewise. Levels other than Low and High show as '-'.
            for (int r = 0; r < matrix_rows; ++r) {
                const Level l = m.board().level(row_pin(r));
                rows += l == Level::Low ? 'L' : l == Level::High ? 'H' : '-';
            }
            for (int c = 0; c < matrix_columns; ++c) {
                const Level l = m.board().level(column_pin(c));
                cols += l == Level::Low ? 'L' : l == Level::High ? 'H' : '-';
            }
            out << fmt::format(
                "{} show: LED {}, rows 0-8 {}, columns 0-5 {} (L low, H high, - floating)\n",
                when(m, settled), m.board().led_colour(), rows, cols);
            break;
        }
        }
    }
    return 0;
}

} // namespace tarvex::emu
