// boardemu: boot a firmware image on the emulated board and show what it did.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <locale>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <fstream>

#include "machine.h"
#include "report.h"
#include "script.h"
#include "serve.h"
#include "waveform.h"

namespace {

using namespace tarvex::emu;

// The process's exit status, which scripts can test. Command-line errors and script results are
// mapped onto these values below.
enum Exit : int { ExitIdle = 0, ExitFault = 1, ExitBudget = 2, ExitInput = 3, ExitExpect = 4 };

struct Key {
    int row = 0;
    int column = 0;
};

// Reads ROW,COLUMN and throws the option parser's own error type for anything else, so main
// reports it as bad input.
Key parse_key(const std::string &text) {
    Key k;
    char comma = 0;
    char extra = 0;
    // The fourth conversion is there to fail: "2,3" yields three, while "2,3x" also fills extra,
    // yields four and is refused. "2;3" yields three too, so the separator is compared separately.
    if (std::sscanf(text.c_str(), "%d%c%d%c", &k.row, &comma, &k.column, &extra) != 3 ||
        comma != ',' || k.row < 0 || k.row >= matrix_rows || k.column < 0 ||
        k.column >= matrix_columns) {
        throw CLI::ValidationError("--press",
                                   fmt::format("'{}' is no key: expected ROW,COLUMN with "
                                               "ROW 0-{} and COLUMN 0-{}",
                                               text, matrix_rows - 1, matrix_columns - 1));
    }
    return k;
}

} // namespace

// Works in stages: parse the options, convert them to the machine's units, load the image, parse
// every step, then run, report, play the script and write the waveforms. Input errors found before
// the run end with ExitInput and no firmware executed.
int main(int argc, char **argv) {
    CLI::App app{"Boot a Tarvex firmware image on the emulated board (STM32F730, Cortex-M7) and "
                 "report what the board saw."};
    std::string image_path;
    Options opt;
    // Held in MHz for the option and seeded from the default in Options, so the help text shows
    // that default. It is converted back once parsing is done.
    double clock_mhz = opt.clock_hz / 1e6;
    bool trace = false;
    bool json = false;
    std::vector<std::string> presses;
    app.add_option("image", image_path, "firmware.elf, or a raw image (.bin) placed at 0x90400000")
        ->required();
    app.add_option("--seed", opt.seed, "seed of the garbage RAM holds at reset")
        ->capture_default_str();
    app.add_option("--max-instructions", opt.max_instructions, "stop after this many instructions")
        ->capture_default_str();
    app.add_option("--clock-mhz", clock_mhz,
                   "core clock for time estimates (one instruction a cycle)")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    // Zero stands for no crystal. The range check applies only to a value given on the command
    // line, so this default passes although it lies outside 4 to 50.
    double hse_mhz = 0;
    app.add_option("--hse-mhz", hse_mhz,
                   "crystal on the board's HSE pins, 4 to 50 MHz (default: none, so HSE never "
                   "becomes ready)")
        ->check(CLI::Range(4.0, 50.0));
    std::string vtor_text;
    double max_time = 0;
    bool no_stack_guard = false;
    app.add_option("--vtor", vtor_text,
                   "VTOR at entry (default 0: the boot loader's table, which is not here, so an "
                   "exception before the firmware sets VTOR stops the run)");
    app.add_option("--max-time", max_time,
                   "end the run as planned (exit 0) after this much estimated time, in seconds; "
                   "for firmware that keeps running in interrupts")
        ->check(CLI::PositiveNumber);
    app.add_flag("--no-stack-guard", no_stack_guard,
                 "do not stop when the stack pointer goes below _stack_end");
    app.add_option("--press", presses,
                   "hold the key at ROW,COLUMN down for the whole run (repeatable)");
    app.add_flag("--trace", trace, "print every peripheral register access, decoded");
    app.add_flag("--json", json, "print a machine-readable summary instead of the report");
    std::string vcd_path;
    std::string svg_path;
    std::string script_path;
    std::vector<std::string> steps_text;
    app.add_option("--vcd", vcd_path,
                   "write the pins over the run as a Value Change Dump (GTKWave, sigrok)");
    app.add_option("--svg", svg_path, "write the pins over the run as a timeline picture");
    app.add_option("--script", script_path,
                   "steps to run once the firmware has settled (see README)");
    app.add_option("--step", steps_text, "one more step, after the script's (repeatable)");
    std::string gdb_address;
    bool gdb_once = false;
    app.add_option("--gdb", gdb_address,
                   "serve GDB's remote protocol on [HOST:]PORT (host 127.0.0.1 unless given; "
                   "port 0 picks a free one); the core waits at reset for a client");
    app.add_flag("--gdb-once", gdb_once, "with --gdb: end when the first client has gone");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // Prints the help or the error. Help returns 0; the parser's other codes are folded into
        // ExitInput, so they can't be mistaken for a fault or a spent budget.
        const int rc = app.exit(e);
        return rc == 0 ? 0 : ExitInput;
    }
    opt.clock_hz = clock_mhz * 1e6;
    opt.hse_hz = hse_mhz * 1e6;
    // Asks whether the option was given, not what it holds, so an explicit limit still applies
    // under the debugger even when it equals the default.
    if (!gdb_address.empty() && app.count("--max-instructions") == 0) {
        opt.max_instructions = UINT64_MAX / 2; // under a debugger, runs end when it says
    }
    opt.stack_guard = !no_stack_guard;
    if (max_time > 0) {
        // Seconds become a count of instructions, one a cycle, so clock_hz must be set first: 0.5
        // s at 16 MHz is 8,000,000. Without the option the limit in Options stays as it was.
        opt.max_time = static_cast<uint64_t>(max_time * opt.clock_hz);
    }
    if (!vtor_text.empty()) {
        char *end = nullptr;
        const unsigned long v = std::strtoul(vtor_text.c_str(), &end, 0);
        // Base 0 accepts decimal, 0x hex and leading-zero octal. The tests refuse text without
        // digits, trailing characters, values beyond 32 bits and any of the low seven bits set:
        // 0x90400200 passes, 0x90400240 leaves 0x40 and fails.
        if (end == vtor_text.c_str() || *end != '\0' || v > 0xFFFFFFFFUL || (v & 0x7FU) != 0) {
            std::cerr << "boardemu: --vtor " << vtor_text
                      << ": expected an address aligned to 128 bytes (0x90400200)\n";
            return ExitInput;
        }
        opt.vtor = static_cast<uint32_t>(v);
    }
    std::locale::global(std::locale("C"));

    std::vector<Key> keys;
    try {
        for (const auto &p : presses) {
            keys.push_back(parse_key(p));
        }
    } catch (const CLI::ValidationError &e) {
        std::cerr << "boardemu: " << e.what() << "\n";
        return ExitInput;
    }

    try {
        // Built before the steps are parsed because the step parsers take the machine as an
        // argument.
        Machine m(load_image(image_path), opt);
        // The whole script is parsed before anything runs.
        std::vector<Step> steps;
        try {
            if (!script_path.empty()) {
                std::ifstream in(script_path);
                if (!in) {
                    std::cerr << "boardemu: " << script_path << ": cannot open file\n";
                    return ExitInput;
                }
                steps = parse_script(in, script_path, m);
            }
            for (size_t i = 0; i < steps_text.size(); ++i) {
                // Appended to the script's steps, and labelled from 1 so that an error names the
                // --step option it came from.
                steps.push_back(parse_step(steps_text[i], fmt::format("--step {}", i + 1), m));
            }
        } catch (const ScriptError &e) {
            std::cerr << "boardemu: " << e.what() << "\n";
            return ExitInput;
        }
        if (trace) {
            // Installed before the reset and the run, so accesses are printed from the start. The
            // lambda holds m by reference, which is valid because both live until the end of this
            // block.
            m.on_access = [&m](const Access &a) {
                const std::string fn = m.function_at(a.pc);
                std::cout << fmt::format("{:>12}  {:<22} {}\n", group_digits(a.instruction), fn,
                                         describe(a));
            };
        }
        // The keys stay pressed across the reset: they are the outside world.
        m.reset();
        for (const auto &k : keys) {
            m.board().press(k.row, k.column);
        }
        // The debugger session replaces the normal run: no report, script or waveform follows, and
        // the status is 0 however the firmware fared.
        if (!gdb_address.empty()) {
            tarvex::gdb::serve(m, gdb_address, gdb_once, std::cerr);
            return ExitIdle;
        }
        const Stop stop = m.run();
        if (json) {
            std::cout << json_report(m, stop).dump(2) << "\n";
        } else {
            std::cout << fmt::format("boardemu: {} (RAM seed {})\n\n", image_path, opt.seed);
            std::cout << text_report(m, stop);
        }
        int script_status = 0;
        // Steps need a settled machine. After any other stop they are skipped and script_status
        // stays 0, which leaves the exit status to the stop reason.
        if (!steps.empty() && stop.reason == StopReason::Idle) {
            std::cout << "\nScript (time since reset, +time since the firmware settled):\n";
            script_status = run_script(m, steps, std::cout);
        }
        // Written after the script, so the waveforms include what its steps did, and before the
        // exit status is chosen, so a failed run leaves them too.
        if (!vcd_path.empty()) {
            std::ofstream out(vcd_path);
            write_vcd(out, m);
        }
        if (!svg_path.empty()) {
            std::ofstream out(svg_path);
            write_svg(out, m);
        }
        // The script's result comes before the stop reason: the script runs only after an Idle
        // stop, so the switch below would return 0 and hide a failed step.
        if (script_status == 4) {
            return ExitExpect;
        }
        if (script_status != 0) {
            return ExitFault;
        }
        switch (stop.reason) {
        case StopReason::Idle:
        case StopReason::Asleep:
        case StopReason::TimeLimit:
            return ExitIdle;
        case StopReason::Budget:
            std::cerr << "boardemu: instruction budget exhausted before the firmware settled\n";
            return ExitBudget;
        // Every stop reason not named above counts as a fault, with a plain word printed when it
        // carries no message.
        default:
            std::cerr << "boardemu: " << (stop.message.empty() ? "stopped" : stop.message) << "\n";
            return ExitFault;
        }
    } catch (const ImageError &e) {
        std::cerr << "boardemu: " << e.what() << "\n";
        return ExitInput;
    } catch (const std::exception &e) {
        // Covers whatever else the block throws, from building the machine to writing the
        // waveforms, so ExitInput can also follow a run that had already started.
        std::cerr << "boardemu: " << e.what() << "\n";
        return ExitInput;
    }
}
