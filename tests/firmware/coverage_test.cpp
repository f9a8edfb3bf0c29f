// Coverage of the real image, measured in the emulator: the tracefile says
// what ran, checked against what the firmware is known to do and against
// exact per-instruction counts.
#include <fstream>
#include <sstream>

#include "firmware_fixture.h"
#include "frontend/script.h"

namespace tarvex::test {
namespace {

class Coverage : public Firmware {
protected:
    Options options() const override {
        Options o;
        o.coverage = true;
        return o;
    }

    void boot() {
        const Stop s = m->boot();
        ASSERT_EQ(s.reason, StopReason::Idle) << s.message;
    }
    void script(const std::string &line) {
        std::ostringstream log;
        const std::vector<Step> steps{parse_step(line, "test", *m)};
        ASSERT_EQ(run_script(*m, steps, log), Status::Settled) << log.str();
    }
    Tracefile trace() const { return coverage(m->image(), *m->hit_map()); }

    // The record of the source file whose path ends in `suffix`.
    static const FileCoverage &file(const Tracefile &t, const std::string &suffix,
                                    std::string *path = nullptr) {
        for (const auto &[p, f] : t.files) {
            if (p.size() >= suffix.size() &&
                p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0) {
                if (path != nullptr) {
                    *path = p;
                }
                return f;
            }
        }
        throw std::runtime_error("no source file " + suffix + " in the tracefile");
    }
    // The line of the source file that holds `text`.
    static unsigned line_of(const std::string &path, const std::string &text) {
        std::ifstream in(path);
        std::string line;
        for (unsigned n = 1; std::getline(in, line); ++n) {
            if (line.find(text) != std::string::npos) {
                return n;
            }
        }
        throw std::runtime_error("no line '" + text + "' in " + path);
    }
    // Executions of a function, by the name a person writes.
    static std::optional<uint64_t> calls(const Tracefile &t, const std::string &name) {
        for (const auto &[p, f] : t.files) {
            for (const auto &[fn, rec] : f.functions) {
                if (elf::readable_name(fn) == name) {
                    return rec.count;
                }
            }
        }
        return std::nullopt;
    }
    // Both outcomes of the only conditional branch on a line: taken, not taken.
    static std::pair<std::optional<uint64_t>, std::optional<uint64_t>>
    outcomes(const FileCoverage &f, unsigned line) {
        EXPECT_EQ(f.branches.count({line, 1, 0}), 0U) << "more than one branch on line " << line;
        const auto taken = f.branches.find({line, 0, 0});
        const auto not_taken = f.branches.find({line, 0, 1});
        if (taken == f.branches.end() || not_taken == f.branches.end()) {
            ADD_FAILURE() << "no branch record on line " << line;
            return {};
        }
        return {taken->second, not_taken->second};
    }
};

TEST_F(Coverage, BootRunsTheBringUpAndNotTheScan) {
    boot();
    const Tracefile t = trace();
    for (const char *fn : {"start", "main_entry", "tarvex_init", "led_init", "keyboard_init",
                           "ms_wait", "count_passes", "set_led_green"}) {
        const auto n = calls(t, fn);
        ASSERT_TRUE(n.has_value()) << fn << " has no function record";
        EXPECT_GT(*n, 0U) << fn;
    }
    for (const char *fn : {"keyboard_scan", "activate_row", "set_led_red", "read_input_pin"}) {
        const auto n = calls(t, fn);
        ASSERT_TRUE(n.has_value()) << fn << " has no function record";
        EXPECT_EQ(*n, 0U) << fn;
    }
    EXPECT_EQ(calls(t, "tarvex_init"), 1U);
    EXPECT_EQ(calls(t, "enable_gpio_x_rcc"), 3U); // ports B, C and A

    // Code that never ran: its lines count 0 and its branches are "-".
    std::string path;
    const FileCoverage &kb = file(t, "src/Tarvex/keyboard.cpp", &path);
    const unsigned guard = line_of(path, "if (row_nb < number_of_rows)");
    EXPECT_EQ(kb.lines.at(guard), 0U);
    EXPECT_EQ(outcomes(kb, guard),
              std::make_pair(std::optional<uint64_t>{}, std::optional<uint64_t>{}));
    EXPECT_EQ(kb.lines.at(line_of(path, "set_output_pin(row_port, probe_row, true)")), 0U);
}

// A run that stops at an address (run_to, the return of a call) has not
// executed the block there: the block hook sees it, the tracefile must not.
TEST_F(Coverage, StopAddressIsNotExecuted) {
    ASSERT_EQ(m->run_to("main_entry").reason, StopReason::Breakpoint);
    Tracefile t = trace();
    EXPECT_EQ(calls(t, "start"), 1U);
    EXPECT_EQ(calls(t, "main_entry"), 0U);
    std::string path;
    const FileCoverage &main = file(t, "src/main.cpp", &path);
    EXPECT_EQ(main.lines.at(line_of(path, "tarvex_init();")), 0U);

    // The idle loop of a settled boot did run, once (GCC gives its branch
    // no line of its own, so the hit map tells).
    const Stop s = m->boot();
    ASSERT_EQ(s.reason, StopReason::Idle);
    t = trace();
    EXPECT_EQ(calls(t, "main_entry"), 1U);
    EXPECT_EQ(file(t, "src/main.cpp").lines.at(line_of(path, "tarvex_init();")), 1U);
    uint64_t idle_runs = 0;
    for (const BlockHits &b : m->hit_map()->blocks()) {
        idle_runs += b.addr == s.pc ? b.count : 0;
    }
    EXPECT_EQ(idle_runs, 1U);
}

// The guard of activate_row, by the row a script selects: 9 lies outside
// the matrix and must take the branch past the call that drives the row
// low, 4 must fall through into it. Both toolchains compile the guard as a
// branch around the call.
TEST_F(Coverage, ActivateRowGuardOutcomeFollowsTheRow) {
    struct Case {
        uint32_t row;
        uint64_t taken;
        uint64_t not_taken;
        uint64_t guarded_line; // executions of the call behind the guard
    };
    for (const Case c : {Case{9, 1, 0, 0}, Case{4, 0, 1, 1}}) {
        SCOPED_TRACE(c.row);
        m = std::make_unique<Machine>(firmware_image(), options()); // counts of this row only
        boot();
        script("call activate_row " + std::to_string(c.row));
        const Tracefile t = trace();
        std::string path;
        const FileCoverage &kb = file(t, "src/Tarvex/keyboard.cpp", &path);
        const unsigned guard = line_of(path, "if (row_nb < number_of_rows)");
        EXPECT_EQ(kb.lines.at(guard), 1U);
        EXPECT_EQ(outcomes(kb, guard), std::make_pair(std::optional<uint64_t>{c.taken},
                                                      std::optional<uint64_t>{c.not_taken}));
        EXPECT_EQ(kb.lines.at(line_of(path, "set_output_pin(row_port, row_nb, false)")),
                  c.guarded_line);
        EXPECT_EQ(calls(t, "activate_row"), 1U);
        EXPECT_EQ(calls(t, "keyboard_scan"), 0U);
    }
}

// Lines that never ran count 0, whatever code the compiler puts after
// them: clang gives the join code after a branch line 0 (no line), and it
// was counted to the statement before it (`return;` of a port out of
// range ran 3 times, the `}` of activate_row's guard once for row 9).
TEST_F(Coverage, CodeOfNoLineIsCountedToNone) {
    boot();
    script("call activate_row 9");
    const Tracefile t = trace();
    std::string gpio;
    const FileCoverage &g = file(t, "src/Tarvex/gpio_helper.cpp", &gpio);
    std::string kb_path;
    const FileCoverage &kb = file(t, "src/Tarvex/keyboard.cpp", &kb_path);
    const unsigned guarded = line_of(kb_path, "set_output_pin(row_port, row_nb, false)");
    struct Case {
        const FileCoverage &f;
        unsigned line;
    };
    for (const Case c : {Case{g, line_of(gpio, "if (gpio_x >= port_count)") + 1}, Case{kb, guarded},
                         Case{kb, guarded + 1}}) {
        const auto it = c.f.lines.find(c.line);
        if (it != c.f.lines.end()) { // a line with no code has no record
            EXPECT_EQ(it->second, 0U) << "line " << c.line;
        }
    }
    EXPECT_GT(g.lines.at(line_of(gpio, "RCC->AHB1ENR = RCC->AHB1ENR")), 0U);
}

// Line and branch counts come from whole blocks; an exact per-instruction
// hook on the wait loop's nop must agree with them.
TEST_F(Coverage, WaitLoopCountsMatchExactInstructionCounts) {
    const uint32_t nop = wait_nop();
    m->watch(nop);
    boot();
    const uint64_t passes = m->hits(nop);
    ASSERT_EQ(passes, 2000U * 960U); // ms_wait(2000) at 960 passes a millisecond

    const Tracefile t = trace();
    std::string path;
    const FileCoverage &time = file(t, "src/Tarvex/time.cpp", &path);
    const auto calls_of_loop = calls(t, "count_passes");
    ASSERT_TRUE(calls_of_loop.has_value());
    EXPECT_EQ(time.lines.at(line_of(path, "__asm__ volatile(\"nop\")")), passes);
    EXPECT_EQ(time.lines.at(line_of(path, "while (i < passes)")), passes + *calls_of_loop);

    // One outcome goes round again, the other leaves once per call; which is
    // the taken one depends on how the compiler laid the loop out.
    const auto [taken, not_taken] = outcomes(time, line_of(path, "while (i < passes)"));
    ASSERT_TRUE(taken && not_taken);
    EXPECT_EQ(std::minmax(*taken, *not_taken), std::minmax(passes, *calls_of_loop));
}

// Calls from the test API after the boot add to the counts of the boot,
// also across a reset: coverage is of everything the machine ran.
TEST_F(Coverage, CountsAddUpAcrossCallsAndResets) {
    boot();
    const uint64_t after_boot = *calls(trace(), "set_led_green");
    call("set_led_green", {1});
    call("set_led_green", {0});
    boot();
    EXPECT_EQ(after_boot, 1U);
    EXPECT_EQ(calls(trace(), "set_led_green"), 4U);
    EXPECT_EQ(calls(trace(), "start"), 2U);
}

// The tracefile written and read back is the same; merging two runs sums
// their counts, and a branch that never ran in one takes the other's count.
TEST_F(Coverage, TracefileRoundTripAndMerge) {
    boot();
    const Tracefile booted = trace();
    script("call activate_row 9");
    const Tracefile scripted = trace();

    std::stringstream text;
    write_lcov(text, scripted);
    const Tracefile back = read_lcov(text, "round trip");
    ASSERT_EQ(back.files.size(), scripted.files.size());
    for (const auto &[path, f] : scripted.files) {
        const FileCoverage &g = back.files.at(path);
        EXPECT_EQ(g.lines, f.lines) << path;
        EXPECT_EQ(g.branches, f.branches) << path;
        ASSERT_EQ(g.functions.size(), f.functions.size()) << path;
        for (const auto &[name, fn] : f.functions) {
            EXPECT_EQ(g.functions.at(name).count, fn.count) << name;
            EXPECT_EQ(g.functions.at(name).line, fn.line) << name;
        }
    }

    Tracefile merged = booted;
    merged.merge(back);
    size_t branches_seen = 0;
    for (const auto &[path, f] : scripted.files) {
        const FileCoverage &a = booted.files.at(path);
        const FileCoverage &sum = merged.files.at(path);
        for (const auto &[line, n] : f.lines) {
            EXPECT_EQ(sum.lines.at(line), n + a.lines.at(line)) << path << ":" << line;
        }
        for (const auto &[key, n] : f.branches) {
            const auto &before = a.branches.at(key);
            if (!n && !before) {
                EXPECT_FALSE(sum.branches.at(key).has_value());
            } else {
                EXPECT_EQ(sum.branches.at(key), n.value_or(0) + before.value_or(0));
                branches_seen += before ? 0U : 1U;
            }
        }
    }
    EXPECT_GT(branches_seen, 0U) << "no branch ran in the script only: the case is not exercised";
}

} // namespace
} // namespace tarvex::test
