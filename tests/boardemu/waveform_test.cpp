// Waveforms and scripts on the real image.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "frontend/script.h"
#include "machine/machine.h"
#include "observe/report.h"
#include "observe/waveform.h"

namespace tarvex::emu {
namespace {

// FIRMWARE_DIR names the directory of the image; unset, the path becomes ./firmware.elf. The null
// check comes first because building a std::string from a null pointer is undefined.
std::string firmware() {
    const char *d = std::getenv("FIRMWARE_DIR");
    return std::string(d != nullptr ? d : ".") + "/firmware.elf";
}

// A small VCD reader: the changes of each variable by name.
struct Vcd {
    std::string timescale;
    // Change records in a VCD carry only the short identifier, so the declarations must fill this
    // map before a change can be filed under its signal's name.
    std::map<std::string, std::string> id_to_name;
    // Pairs of time stamp and level character in file order: front() is the first level written
    // for a signal, back() the one it ended on. A level other than 0, 1 or z is not kept.
    std::map<std::string, std::vector<std::pair<uint64_t, char>>> changes; // by name
    int widths_other_than_one = 0;
};

// Works on whitespace-separated words, so line breaks carry no meaning. A time stamp holds for the
// changes after it until the next one, and words that match no branch, such as $end, are skipped.
Vcd parse_vcd(const std::string &text) {
    Vcd v;
    std::istringstream in(text);
    std::string tok;
    // Changes listed before the first time stamp count as time 0.
    uint64_t now = 0;
    while (in >> tok) {
        if (tok == "$timescale") {
            // Expects number and unit as two words, which gives "1 us" with a single space. A
            // header written as "1us" would put $end into b.
            std::string a, b;
            in >> a >> b;
            v.timescale = a;
            v.timescale += " ";
            v.timescale += b;
        } else if (tok == "$var") {
            // Reading the closing $end here also fixes the format: the name must be one word,
            // since a second word would land in `end` and be lost.
            std::string type, width, id, name, end;
            in >> type >> width >> id >> name >> end;
            v.id_to_name[id] = name;
            // A declaration counts once, even when both its type and its width are unexpected.
            v.widths_other_than_one += (type != "wire" || width != "1") ? 1 : 0;
        } else if (tok[0] == '#') {
            now = std::stoull(tok.substr(1));
        } else if ((tok[0] == '0' || tok[0] == '1' || tok[0] == 'z') &&
                   v.id_to_name.count(tok.substr(1)) != 0) {
            // The word "0!" is level 0 for identifier "!". Looking the identifier up first keeps
            // header words that happen to start with 0, 1 or z from being taken for changes.
            v.changes[v.id_to_name[tok.substr(1)]].push_back({now, tok[0]});
        }
    }
    return v;
}

TEST(Waveform, VcdOfTheBootShowsBringUpAndTheGreenLed) {
    Machine m(load_image(firmware()));
    ASSERT_EQ(m.boot().reason, StopReason::Idle);
    std::ostringstream out;
    write_vcd(out, m);
    const Vcd v = parse_vcd(out.str());
    EXPECT_EQ(v.timescale, "1 us");
    EXPECT_EQ(v.id_to_name.size(), 18U) << "3 LED lines, 9 rows, 6 columns";
    EXPECT_EQ(v.widths_other_than_one, 0) << "sigrok drops files with multi-bit variables";
    // Green: low from led_init on, high once the wait is over.
    const auto &green = v.changes.at("led_green_PB5");
    // One entry would be just the starting level; the second proves that the line moved.
    ASSERT_GE(green.size(), 2U);
    EXPECT_EQ(green.back().second, '1');
    // At 16 MHz and one instruction a cycle, 16 instructions make a microsecond: 32,000,000
    // instructions are 2,000,000 us. The LED's last change must lie within 5 us of the end of the
    // boot.
    const auto lit_us = static_cast<uint64_t>(static_cast<double>(m.instructions()) / 16.0);
    EXPECT_NEAR(static_cast<double>(green.back().first), static_cast<double>(lit_us), 5.0);
    EXPECT_GT(green.back().first, 1'000'000U) << "after the nominal two-second wait";
    // Rows: floating at reset, driven low once keyboard_init makes them
    // open-drain outputs (ODR is 0), early in the boot.
    const auto &row0 = v.changes.at("row0_PA0");
    EXPECT_EQ(row0.front().second, 'z');
    EXPECT_EQ(row0.back().second, '0');
    // back() is the last change of all, so this also shows that the row did not move again after
    // the first millisecond.
    EXPECT_LT(row0.back().first, 1000U);
    // Columns: pulled up by keyboard_init.
    EXPECT_EQ(v.changes.at("col3_PC3").back().second, '1');
}

TEST(Waveform, ScriptedKeyShowsOnItsColumn) {
    Machine m(load_image(firmware()));
    ASSERT_EQ(m.boot().reason, StopReason::Idle);
    // Row 4 is selected while the key is held, and the release comes last so that the column's
    // final two changes frame the wait.
    std::istringstream script("press 4,3\ncall activate_row 4\nwait 1ms\nrelease 4,3\n");
    const auto steps = parse_script(script, "key", m);
    std::ostringstream log;
    ASSERT_EQ(run_script(m, steps, log), Status::Settled) << log.str();
    std::ostringstream out;
    write_vcd(out, m);
    const Vcd v = parse_vcd(out.str());
    const auto &col3 = v.changes.at("col3_PC3");
    // Guards the size() - 2 index below. Changes before the last two are left open.
    ASSERT_GE(col3.size(), 3U);
    // Low from the moment activate_row selects row 4 (before its own settle
    // wait of 100 passes), through the 1 ms wait, high again on release.
    EXPECT_EQ(col3[col3.size() - 2].second, '0');
    EXPECT_EQ(col3.back().second, '1');
    // In microseconds: the 1 ms wait gives 1000, and what activate_row still runs after selecting
    // the row comes on top, hence a range and not an exact value.
    const uint64_t held = col3.back().first - col3[col3.size() - 2].first;
    EXPECT_GT(held, 1000U);
    EXPECT_LT(held, 1200U);
}

TEST(Waveform, SvgShowsEverySignalAndMarksTheLongWait) {
    Machine m(load_image(firmware()));
    ASSERT_EQ(m.boot().reason, StopReason::Idle);
    std::ostringstream out;
    write_svg(out, m);
    const std::string svg = out.str();
    // rfind with position 0 can match only at the start, so nothing may precede the root element.
    EXPECT_EQ(svg.rfind("<svg", 0), 0U);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
    for (const char *label : {"LED green", "LED red", "LED blue", "row 0", "row 8", "column 5"}) {
        EXPECT_NE(svg.find(label), std::string::npos) << label;
    }
    EXPECT_NE(svg.find(" s unchanged</text>"), std::string::npos)
        << "the compressed wait is marked";
}

// The report's Pins table keeps the levels in one column, also for the
// longest configuration a pin can have.
TEST(Report, PinsTableFitsTheLongestConfiguration) {
    Machine m(load_image(firmware()));
    const Stop s = m.boot();
    ASSERT_EQ(s.reason, StopReason::Idle);
    const PinRef red = led_pin(Led::Red); // output push-pull pull-up at boot
    const uint32_t moder = m.board().peek(red.port, MODER);
    // MODER holds two bits a pin: pin 5 would sit at shift 10, with mask 0xC00.
    const uint32_t shift = 2U * static_cast<uint32_t>(red.pin);
    // Clears the pin's mode field and writes 2, alternate function. Output type and pull stay as
    // the boot left them, which makes the description as long as it gets.
    m.board().poke(red.port, MODER, (moder & ~(3U << shift)) | 2U << shift);
    const std::string report = text_report(m, s);
    // The 7 skips the heading with both its newlines, so reading starts at the table's first line.
    std::istringstream in(report.substr(report.find("\nPins:\n") + 7));
    std::set<size_t> level_columns;
    bool long_row = false;
    // The table ends at the first blank line.
    for (std::string line; std::getline(in, line) && !line.empty();) {
        // Latches once the long text is seen. Without it the alignment check could pass on a table
        // that never held the long row.
        long_row =
            long_row || line.find("alternate function push-pull pull-up") != std::string::npos;
        // Records where the last word of the row starts. Rows that line up all insert the same
        // number, leaving one element in the set.
        level_columns.insert(line.find_last_of(' ') + 1);
    }
    EXPECT_TRUE(long_row) << report;
    EXPECT_EQ(level_columns.size(), 1U) << report;
}

TEST(Script, BadLinesAreRefusedWithLineNumberAndReason) {
    // Not booted: parsing checks names, numbers and the budget without running the firmware.
    Machine m(load_image(firmware()));
    struct Case {
        const char *script;
        const char *message;
    };
    const Case cases[] = {
        {"press 4,3\ncal activate_row 4\n", "s:2: unknown step 'cal'"},
        {"press 9,0\n", "s:1: key 9,0 is outside the matrix"},
        {"press 4\n", "s:1: '4' is no key"},
        {"# comment\n\ncall no_such_function\n", "s:3: no function 'no_such_function'"},
        {"call activate_row x\n", "s:1: 'x' is not a number"},
        {"call set_output_pin 1 2 3 4 5\n",
         "s:1: 'call' takes a function name and up to 4 arguments"},
        {"wait soon\n", "s:1: 'soon' is not a number"},
        {"wait -3ms\n", "s:1: '-3ms' is not a duration"},
        // stod reads these; no wait may be endless or undefined.
        {"wait infms\n", "s:1: 'infms' is not a duration"},
        {"wait nans\n", "s:1: 'nans' is not a duration"},
        {"wait 1e400s\n", "s:1: '1e400s' is not a duration"},
        // The default budget is 200,000,000 instructions, 12.5 s at 16 MHz.
        {"wait 13s\n", "s:1: '13s' is beyond the instruction budget of 200,000,000"},
        {"wait 200000001\n", "s:1: '200000001' is beyond the instruction budget"},
        {"at 1e9ms show\n", "s:1: '1e9ms' is beyond the instruction budget"},
        {"press 4,3x\n", "s:1: '4,3x' is no key"},
        {"press 4, 3\n", "s:1: 'press' takes 1 argument"},
        {"press 99999999999,0\n", "s:1: '99999999999,0' is no key"},
        {"expect maybe\n", "s:1: 'maybe' is not a number"},
        {"at 5ms\n", "s:1: 'at' needs a time and a step"},
        {"show now\n", "s:1: 'show' takes nothing"},
        // Numbers as on the command line: no sign (a negative wrapped to
        // a small count), nothing past the word's width.
        {"wait -18446744073709551615\n", "s:1: '-18446744073709551615' is not a number"},
        {"call activate_row -18446744073709551615\n", "'-18446744073709551615' is not a number"},
        {"call activate_row 4294967296\n", "s:1: '4294967296' is not a 32-bit number"},
        {"expect 0x100000000\n", "s:1: '0x100000000' is not a 32-bit number"},
        {"wait 18446744073709551616\n", "s:1: '18446744073709551616' is not a 64-bit number"},
        {"wait +3ms\n", "s:1: '+3ms' is not a duration"},
        {"wait 0x1p3ms\n", "s:1: '0x1p3ms' is not a duration"},
    };
    for (const Case &c : cases) {
        std::istringstream in(c.script);
        // Only ScriptError is caught. An exception from a number conversion, as 1e400 could raise,
        // would escape and fail the test, so the parser has to turn it into its own error.
        try {
            (void)parse_script(in, "s", m);
            ADD_FAILURE() << c.script << ": accepted";
        } catch (const ScriptError &e) {
            // A substring match, so an expected text may leave out the end of the message.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// A script line that could only come from a mistake (a file of one endless
// line, a pasted blob) is refused, and the message quotes a line's worth.
TEST(Script, LongLinesAndWordsAreRefusedWithoutEchoingThem) {
    Machine m(load_image(firmware()));
    struct Case {
        std::string line;
        const char *message;
    };
    // "wait " adds 5 characters to max_script_line, so the expected 1029 also pins the limit at
    // 1024. The other lines stay below it and reach the checks of the single words.
    const Case cases[] = {
        {"wait " + std::string(max_script_line, '7'), "a line of 1029 characters"},
        {"call " + std::string(1000, 'f'), "no function 'ffff"},
        {std::string(1000, 'x'), "unknown step 'xxxx"},
        {"wait " + std::string(1000, '9'), "is not a 64-bit number"},
    };
    for (const Case &c : cases) {
        try {
            (void)parse_step(c.line, "s:1", m);
            // Names the case by its message, since the line itself would flood the output.
            ADD_FAILURE() << c.message << ": accepted";
        } catch (const ScriptError &e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
            // The offending words have 1000 characters or more, so a message under 200 cannot have
            // quoted one whole.
            EXPECT_LT(what.size(), 200U) << what;
        }
    }
}

TEST(Script, FailedExpectationAndTimeInThePastStopTheScript) {
    Machine m(load_image(firmware()));
    ASSERT_EQ(m.boot().reason, StopReason::Idle);
    struct Case {
        const char *script;
        Status status;
        const char *message;
    };
    // Every stopping script ends with a `show`: its line must not appear.
    const Case cases[] = {
        {"call keyboard_scan\nexpect true\nshow\n", Status::Expect, "s:2: expected true"},
        {"expect 1\nshow\n", Status::Expect, "'expect' before any call"},
        {"wait 2ms\nat 1ms show\nshow\n", Status::Expect, "'at' lies in the past"},
        {"call keyboard_scan\nexpect 0\nshow\n", Status::Settled, "show: LED green"},
    };
    // The cases share one machine, but a call's result does not outlive its run_script: the second
    // script must still fail with "before any call" although the first one made a call.
    for (const Case &c : cases) {
        std::istringstream in(c.script);
        const auto steps = parse_script(in, "s", m);
        std::ostringstream log;
        EXPECT_EQ(run_script(m, steps, log), c.status) << c.script << log.str();
        EXPECT_NE(log.str().find(c.message), std::string::npos) << log.str();
        if (c.status != Status::Settled) {
            EXPECT_EQ(log.str().find("show:"), std::string::npos)
                << "a step ran after the failing one:\n"
                << log.str();
        }
    }
}

// Durations at the default 16 MHz: one instruction a cycle.
TEST(Script, DurationUnitsAndAtTiming) {
    Machine m(load_image(firmware()));
    struct Unit {
        const char *word;
        uint64_t instructions;
    };
    // 1.5us is 1.5 * 16 = 24 instructions. A bare number is a count of instructions, and a leading
    // zero does not make it octal: 010 is 10, not 8.
    for (const Unit &u :
         {Unit{"150us", 2'400}, Unit{"1.5us", 24}, Unit{"2ms", 32'000}, Unit{"1s", 16'000'000},
          Unit{"100", 100}, Unit{"010", 10}, Unit{"0x10", 16}}) {
        EXPECT_EQ(parse_step(std::string("wait ") + u.word, "s:1", m).instructions, u.instructions)
            << u.word;
        // The same word must give the same count as a time for `at`, which is kept in a field of
        // its own.
        EXPECT_EQ(parse_step(std::string("at ") + u.word + " show", "s:1", m).at, u.instructions)
            << u.word;
    }
    // `at` counts from when the firmware settled, not from the step before.
    ASSERT_EQ(m.boot().reason, StopReason::Idle);
    // The boot has already used instructions, so the script's share is measured from here.
    const uint64_t settled = m.instructions();
    std::istringstream in("wait 2ms\nat 5ms show\nat 5ms show\nat 6ms release all\n");
    const auto steps = parse_script(in, "s", m);
    std::ostringstream log;
    ASSERT_EQ(run_script(m, steps, log), Status::Settled) << log.str();
    // The wait reaches 2 ms, the first `at` runs on to 5 ms, the second finds its time already
    // reached, which is not the past, and the last ends at 6 ms: 96,000 instructions. The exact
    // match also shows that show and release take no time.
    EXPECT_EQ(m.instructions() - settled, 6U * 16'000) << log.str();
    EXPECT_NE(log.str().find("+5.000 ms   show"), std::string::npos) << log.str();
}

// Two lines that change within one microsecond both reach the waveform.
TEST(Waveform, ChangesInTheSameMicrosecondAreAllKept) {
    Machine m(load_image(firmware()));
    ASSERT_EQ(m.boot().reason, StopReason::Idle);
    // No function is called here: the boot leaves the rows driven low, so a press alone pulls its
    // column down, and no instruction runs between the two presses.
    std::istringstream script("press 4,3\npress 0,5\nwait 1ms\nrelease all\n");
    std::ostringstream log;
    ASSERT_EQ(run_script(m, parse_script(script, "keys", m), log), Status::Settled) << log.str();
    std::ostringstream out;
    write_vcd(out, m);
    const Vcd v = parse_vcd(out.str());
    const auto &col3 = v.changes.at("col3_PC3");
    const auto &col5 = v.changes.at("col5_PC5");
    // Both sizes are asserted before size() - 2 is used as an index.
    ASSERT_GE(col3.size(), 3U) << out.str();
    ASSERT_GE(col5.size(), 3U) << out.str();
    // Pressed together, released together: the same two time stamps.
    EXPECT_EQ(col3[col3.size() - 2], (std::pair<uint64_t, char>{col5[col5.size() - 2].first, '0'}));
    EXPECT_EQ(col5[col5.size() - 2].second, '0');
    EXPECT_EQ(col3.back(), (std::pair<uint64_t, char>{col5.back().first, '1'}));
    EXPECT_EQ(col5.back().second, '1');
    // Exactly 1000 us, since only the wait runs between press and release.
    EXPECT_EQ(col3.back().first - col3[col3.size() - 2].first, 1000U);
}

} // namespace
} // namespace tarvex::emu
