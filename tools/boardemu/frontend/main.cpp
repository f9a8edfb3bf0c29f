// boardemu: boot a firmware image on the emulated board and show what it did.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <locale>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicorn/unicorn.h>

#include "cli.h"
#include "files.h"
#include "frontend/arguments.h"
#include "frontend/script.h"
#include "frontend/serial_io.h"
#include "frontend/status.h"
#include "gdb/serve.h"
#include "machine/history.h"
#include "machine/machine.h"
#include "observe/coverage.h"
#include "observe/itm_stream.h"
#include "observe/report.h"
#include "observe/waveform.h"
#include "web/server.h"

namespace {

using namespace tarvex::emu;

// Bounds both --max-instructions and --history-every. The larger value that run() sets for a
// debugger is assigned directly, so it does not pass this check.
constexpr uint64_t max_budget = 1'000'000'000'000'000; // about two years at 16 MHz
constexpr double min_clock_mhz = 0.001;
constexpr double max_clock_mhz = 216; // the device's maximum core clock

// The bounds are captured by value because the returned check is kept by the option and runs
// during parsing, after this call has ended.
tarvex::cli::Check counts(uint64_t lo, uint64_t hi) {
    return [lo, hi](std::string &text) { return count_argument(text, lo, hi); };
}

tarvex::cli::Check reals(double lo, double hi) {
    return [lo, hi](std::string &text) { return real_argument(text, lo, hi); };
}

// An output file is opened before anything runs, so that a path that
// cannot be written costs no run.
struct Output {
    // The option as typed, such as "--vcd". The wiring in run() and finish_outputs compare this
    // string to decide what a stream receives, so a new kind of output needs its name here and in
    // those places.
    std::string option;
    std::string path;
    std::ofstream stream;
};

// With --json, standard output holds one JSON document and nothing else,
// whatever went wrong: the error too.
void json_error(const std::string &message, int status) {
    const nlohmann::json j = {{"error", message}, {"exit_status", status}};
    // The replace handler turns bytes that are not valid UTF-8, such as those of an odd file name
    // in the message, into the replacement character. The default handler would throw instead, and
    // the error would never be printed.
    std::cout << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

// Explains a stream that failed. The reason comes from errno, so call this straight after the
// failure, before other work can overwrite it. A directory is named first; the error_code overload
// keeps that test from throwing on a path that cannot be examined.
std::string open_error(const std::string &path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        return "is a directory";
    }
    return std::error_code(errno, std::generic_category()).message();
}

} // namespace

// Does the whole job and returns the process's exit status. The order matters: options are checked
// first, then the machine is made, then the script is parsed against it, and only then are output
// files opened and so truncated. The callbacks are attached before the reset, the VCD writer and
// the held keys after it. From there one of three ways is taken: the web page, the debugger alone,
// or a plain run followed by report, script and outputs.
int run(int argc, char **argv) {
    tarvex::cli::App app{
        "Boot a Tarvex firmware image on the emulated board (STM32F730, Cortex-M7) and "
        "report what the board saw."};
    app.footer(fmt::format("Keys are ROW,COLUMN with ROW 0-{} and COLUMN 0-{} (as in a script's "
                           "press).\nTimes are estimates: instructions at --clock-mhz, one "
                           "instruction a cycle.\n\n{}",
                           matrix_rows - 1, matrix_columns - 1, exit_statuses));
    std::string image_path;
    Options opt;
    // Options holds hertz and the option takes megahertz. Starting from the default in opt lets
    // the help show it, and converting back after parsing leaves the clock unchanged when the
    // option is absent.
    double clock_mhz = opt.clock_hz / 1e6;
    bool trace = false;
    bool json = false;
    std::vector<std::string> presses;
    app.add_option("image", image_path, "firmware.elf, or a raw image (.bin) placed at 0x90400000")
        ->required();
    app.add_option("--seed", opt.seed, "seed of the garbage RAM holds at reset")
        ->capture_default_str()
        ->transform(counts(0, UINT64_MAX), fmt::format("0 to {}", UINT64_MAX));
    app.add_option("--max-instructions", opt.max_instructions, "stop after this many instructions")
        ->capture_default_str()
        ->transform(counts(1, max_budget), fmt::format("1 to {}", max_budget));
    app.add_option("--clock-mhz", clock_mhz,
                   "core clock for time estimates (one instruction a cycle)")
        ->capture_default_str()
        ->transform(reals(min_clock_mhz, max_clock_mhz),
                    fmt::format("{} to {}", min_clock_mhz, max_clock_mhz));
    // Zero stands for no crystal. It lies below the accepted 4 to 50, so it means the option was
    // not given.
    double hse_mhz = 0;
    app.add_option("--hse-mhz", hse_mhz,
                   "crystal on the board's HSE pins, 4 to 50 MHz (default: none, so HSE never "
                   "becomes ready)")
        ->transform(reals(4.0, 50.0), "4 to 50");
    std::string vtor_text;
    // Zero means no time limit; the accepted range starts above it, so the test for > 0 further
    // down tells whether a limit was asked for.
    double max_time = 0;
    bool no_stack_guard = false;
    app.add_option("--vtor", vtor_text,
                   "VTOR at entry, 128-byte aligned (default 0: the boot loader's table, which is "
                   "not here, so an exception before the firmware sets VTOR stops the run)");
    app.add_option("--max-time", max_time,
                   "end the run as planned (exit 0) after this much estimated time, in seconds "
                   "(0.000001 to 1000000); for firmware that keeps running in interrupts")
        ->transform(reals(1e-6, 1e6), "0.000001 to 1000000");
    app.add_flag("--no-stack-guard", no_stack_guard,
                 "do not stop when the stack pointer goes below _stack_end");
    app.add_option("--press", presses,
                   "hold the key at ROW,COLUMN down for the whole run (repeatable)");
    app.add_flag("--trace", trace,
                 "print every peripheral register access, decoded (to standard error with --json)");
    app.add_flag("--json", json,
                 "print a machine-readable summary instead of the report (script lines in it)");
    std::string vcd_path;
    std::string svg_path;
    std::string script_path;
    std::vector<std::string> steps_text;
    app.add_option("--vcd", vcd_path,
                   "write the pins over the run as a Value Change Dump (GTKWave, sigrok)");
    app.add_option("--svg", svg_path, "write the pins over the run as a timeline picture");
    app.add_option("--script", script_path,
                   "steps to run once the firmware has settled (see docs/emulator.md)");
    app.add_option("--step", steps_text, "one more step, after the script's (repeatable)");
    std::string gdb_address;
    bool gdb_once = false;
    app.add_option("--gdb", gdb_address,
                   "serve GDB's remote protocol on [HOST:]PORT (host 127.0.0.1 unless given; "
                   "port 0 picks a free one); the core waits at reset for a client");
    app.add_flag("--gdb-once", gdb_once, "with --gdb: end when the first client has gone");
    // The default limit is kept in bytes and shown in units of 2^20, hence the shift here and the
    // opposite one where the limits are built.
    uint64_t history_mib = History::Limits{}.bytes >> 20;
    uint64_t history_every = History::Limits{}.every;
    app.add_option("--history-memory", history_mib,
                   "with --gdb: MB (2^20 bytes) the history of the debugger's run may take, the "
                   "oldest snapshots dropped first past it; 0 keeps none (no reverse execution)")
        ->capture_default_str()
        ->transform(counts(0, 1U << 20), "0 to 1048576");
    app.add_option("--history-every", history_every,
                   "with --gdb: instructions between the history's snapshots (a step back "
                   "replays up to this many)")
        ->capture_default_str()
        ->transform(counts(1000, max_budget), fmt::format("1000 to {}", max_budget));
    std::string web_address;
    // Excluded with --json because the page's address goes to standard output, which --json
    // reserves for a single document.
    app.add_option("--web", web_address,
                   "serve the board live to a browser on [HOST:]PORT (host 127.0.0.1 unless "
                   "given; port 0 picks a free one) and print the page's address; with --gdb, "
                   "the page and the debugger share the machine")
        ->excludes("--json");
    std::string coverage_path;
    CoverageOptions coverage_opt;
    // A debugger stops the core inside blocks, which block counts do not see.
    app.add_option("--coverage", coverage_path,
                   "write an LCOV tracefile of the run, script included (needs the ELF)")
        ->excludes("--gdb")
        ->excludes("--web");
    app.add_option("--coverage-strip", coverage_opt.strip_prefix,
                   "remove this prefix from the source paths in the tracefile");
    bool no_semihosting = false;
    std::string semihosting_root;
    std::string semihosting_args;
    app.add_option("--semihosting-root", semihosting_root,
                   "the directory whose files semihosting may open, create, rename and remove "
                   "(paths relative to it; none outside it, through .. or a symlink, ever); "
                   "default: none, every host file is refused");
    app.add_option("--args", semihosting_args,
                   "the command line the firmware reads through semihosting (SYS_GET_CMDLINE)");
    app.add_flag("--no-semihosting", no_semihosting,
                 "treat bkpt 0xAB as the chip does without a debugger: a breakpoint that faults");
    std::string itm_path;
    app.add_option("--itm", itm_path,
                   "write every ITM stimulus port's writes to FILE as the trace port sends them "
                   "(SWO packets, for itmdump or orbcat); port 0 is printed as text either way");
    std::vector<std::string> serial_routes;
    app.add_option("--serial", serial_routes,
                   "PORT, PORT=FILE or PORT=pty: what a serial port sends, to standard output, a "
                   "file, or a new pseudo-terminal (its name printed) whose input reaches the "
                   "port's RX; PORT is USART1, USART2, USART3, UART4, UART5, USART6, UART7 or "
                   "UART8 (repeatable)");
    // A status here means the program ends now, and it can be 0, which is no error and gets no
    // error document. The JSON flag is looked up with count() since parsing may have stopped
    // before `json` was filled in.
    if (const auto status = app.parse(argc, argv, exit_code(Status::Input))) {
        if (*status != 0 && app.count("--json") > 0) {
            json_error(app.error(), *status);
        }
        return *status;
    }
    // Must come before max_time is turned into instructions below, which multiplies by
    // opt.clock_hz.
    opt.clock_hz = clock_mhz * 1e6;
    opt.hse_hz = hse_mhz * 1e6;
    // `--gdb ''` is a request too, refused by the server's address check.
    const bool gdb = app.count("--gdb") > 0;
    // Only the default is lifted: a --max-instructions given by hand still holds under the
    // debugger.
    if (gdb && app.count("--max-instructions") == 0) {
        opt.max_instructions = UINT64_MAX / 2; // under a debugger, runs end when it says
    }
    // No value means no history at all, which is how a size of 0 is passed on. Otherwise the size
    // goes back to bytes: 256 becomes 268,435,456, and the largest accepted, 1,048,576, becomes
    // 2^40, well within 64 bits. Both the debugger and the web server receive this.
    const std::optional<History::Limits> history =
        history_mib == 0 ? std::nullopt
                         : std::optional(History::Limits{history_every, history_mib << 20});
    // The page's runs go in slices (web/runner.h) of at most the budget.
    const bool web = app.count("--web") > 0;
    opt.stack_guard = !no_stack_guard;
    opt.semihosting = !no_semihosting;
    if (max_time > 0) {
        // Time is counted in instructions, one a cycle: 2 seconds at 16 MHz is 32,000,000. The
        // largest case, 1,000,000 seconds at 216 MHz, is 2.16e14 and fits easily.
        opt.max_time = static_cast<uint64_t>(max_time * opt.clock_hz);
    }
    // A stream takes the global locale when it is constructed, so this has to precede the opening
    // of the output files. It keeps numbers in them with a decimal point and without digit
    // grouping.
    std::locale::global(std::locale("C"));

    // Reports an error and hands back the exit code, so callers write `return fail(...)`. With
    // --json it prints a complete document, so it must not be called once another document has
    // gone to standard output.
    auto fail = [json](Status status, const std::string &message) {
        std::cerr << "boardemu: " << message << "\n";
        if (json) {
            json_error(message, exit_code(status));
        }
        return exit_code(status);
    };

    if (!vtor_text.empty()) {
        char *end = nullptr;
        // Base 0 accepts decimal, 0x and leading-zero octal.
        const unsigned long v = std::strtoul(vtor_text.c_str(), &end, 0);
        // strtoul accepts a minus sign and wraps the value round, so the sign is refused by hand.
        // The `end` tests catch text with no digits and text with something after them. The mask
        // keeps the low seven bits, which must be clear: 0x20000200 passes, while 0x20000240
        // leaves 0x40 and is refused.
        if (vtor_text[0] == '-' || end == vtor_text.c_str() || *end != '\0' || v > 0xFFFFFFFFUL ||
            (v & 0x7FU) != 0) {
            return fail(Status::Input, fmt::format("--vtor {}: expected an address aligned to 128 "
                                                   "bytes (such as 0x20000200)",
                                                   vtor_text));
        }
        opt.vtor = static_cast<uint32_t>(v);
    }

    std::vector<SerialRoute> serials;
    for (const auto &text : serial_routes) {
        const auto route = parse_serial(text);
        if (!route) {
            return fail(Status::Input,
                        fmt::format("--serial {}: expected PORT, PORT=FILE or PORT=pty with PORT "
                                    "one of USART1, USART2, USART3, UART4, UART5, USART6, UART7, "
                                    "UART8",
                                    text));
        }
        // One destination a port: serial_to below has a single slot for each, so a second route to
        // a stream would silently replace the first. `--serial USART1 --serial USART1=log` is
        // therefore refused.
        for (const SerialRoute &other : serials) {
            if (other.port == route->port) {
                return fail(Status::Input, fmt::format("--serial {}: {} is given twice", text,
                                                       serial_ports()[route->port].name));
            }
        }
        serials.push_back(*route);
    }

    std::vector<Key> keys;
    // Keys need no machine to be parsed, so a malformed one is refused before the image is even
    // loaded.
    try {
        for (const auto &p : presses) {
            keys.push_back(parse_key(p, "--press"));
        }
    } catch (const ScriptError &e) {
        return fail(Status::Input, e.what());
    }

    try {
        // Has to be set before the machine is constructed from opt. finish_outputs dereferences
        // m.hit_map() whenever a coverage path was given, and relies on this.
        opt.coverage = !coverage_path.empty();
        Machine m(load_image(image_path), opt);
        // The VCD is written as the run goes; only the picture needs every
        // change at the end.
        m.board().levels().keep_all(!svg_path.empty());
        // Checked before the outputs are opened, so a refusal leaves an existing tracefile as it
        // was.
        if (opt.coverage && !m.has_symbols()) {
            return fail(Status::Input,
                        image_path + ": coverage needs the ELF the build made (firmware.elf): a "
                                     "raw image has no symbols or line table");
        }
        // The whole script is parsed before anything runs.
        std::vector<Step> steps;
        try {
            if (!script_path.empty()) {
                steps = load_script(script_path, m);
            }
            // Steps from the command line follow those of the script file and are named from 1 in
            // errors, so the first is "--step 1".
            for (size_t i = 0; i < steps_text.size(); ++i) {
                steps.push_back(parse_step(steps_text[i], fmt::format("--step {}", i + 1), m));
            }
        } catch (const ScriptError &e) {
            return fail(Status::Input, e.what());
        }
        std::vector<Output> outputs;
        std::vector<std::pair<std::string, std::string>> files = {{"--vcd", vcd_path},
                                                                  {"--svg", svg_path},
                                                                  {"--coverage", coverage_path},
                                                                  {"--itm", itm_path}};
        // File routes are appended in the order of `serials`. The loop that connects ports to
        // streams depends on that order to pair them up again.
        for (const SerialRoute &sp : serials) {
            if (sp.to == SerialRoute::To::File) {
                files.emplace_back("--serial", sp.path);
            }
        }
        outputs.reserve(files.size()); // the streams stay where the callbacks find them
        for (const auto &[option, path] : files) {
            if (path.empty()) {
                continue;
            }
            // Opening truncates: an output must be neither an input nor
            // another output, nor a FIFO that would wait for a reader.
            std::vector<std::string> others{image_path, script_path};
            // Outputs opened so far count as taken, so with `--vcd out --svg out` the second is
            // refused instead of overwriting the first.
            for (const Output &o : outputs) {
                others.push_back(o.path);
            }
            if (const std::string why = tarvex::cli::output_refusal(path, others); !why.empty()) {
                return fail(Status::Input,
                            fmt::format("{} {}: cannot write: {}", option, path, why));
            }
            Output &o = outputs.emplace_back(Output{option, path, std::ofstream(path)});
            if (!o.stream) {
                return fail(Status::Input,
                            fmt::format("{} {}: cannot write: {}", option, path, open_error(path)));
            }
        }

        if (!semihosting_root.empty()) {
            m.semihost().set_files(HostFiles(semihosting_root));
        }
        m.semihost().set_cmdline(semihosting_args);
        // Console text, ITM port 0, serial output to the terminal and the trace all go through
        // `log`, which is what keeps standard output free for the document under --json.
        std::ostream &log = json ? std::cerr : std::cout;
        // The firmware's console as it writes it; with --json its output is
        // in the document, and goes to standard error as the run goes.
        m.semihost().on_output = [&log](Semihost::Stream s, std::string_view text) {
            std::ostream &to = s == Semihost::Stream::Err ? std::cerr : log;
            to.write(text.data(), static_cast<std::streamsize>(text.size()));
            // Flushed at each write, so a prompt without a newline is visible before the firmware
            // waits for an answer in read_input.
            to.flush();
        };
        m.semihost().read_input = []() -> std::optional<uint8_t> {
            // Blocks until a byte arrives. The result stays an int until it has been compared with
            // end of file: byte 0xFF arrives as 255 and is still distinct from eof, which a char
            // could not guarantee.
            const int c = std::cin.get();
            return c == std::char_traits<char>::eof() ? std::nullopt
                                                      : std::optional(static_cast<uint8_t>(c));
        };
        // The ITM's port 0 and the serial ports sent to standard output, as
        // the semihosting console; the packet file takes every port.
        std::optional<ItmStream> itm_file;
        for (Output &o : outputs) {
            if (o.option == "--itm") {
                itm_file.emplace(o.stream);
            }
        }
        // Starts as all null. A null entry means the port has no stream: it was not routed, or it
        // goes to a pseudo-terminal, which the serial callback looks up in `ptys`.
        std::array<std::ostream *, serial_port_count> serial_to{};
        std::vector<Pty> ptys;
        size_t next_file = 0;
        for (const SerialRoute &sp : serials) {
            if (sp.to == SerialRoute::To::Stdout) {
                serial_to.at(sp.port) = &log;
            } else if (sp.to == SerialRoute::To::File) {
                // Moves to the next serial file, passing over other outputs. With `--vcd a
                // --serial USART1=b --serial USART2 --serial UART4=c` the outputs are a, b, c:
                // USART1 skips index 0 and takes 1, USART2 takes none, and UART4 takes 2. The
                // post-increment below keeps two ports from sharing a file.
                while (outputs.at(next_file).option != "--serial") {
                    ++next_file;
                }
                serial_to.at(sp.port) = &outputs.at(next_file++).stream;
            } else {
                Pty &p = ptys.emplace_back(open_pty(sp.port));
                // On failure the descriptor is negative and `name` carries the reason in place of
                // the terminal's name.
                if (p.fd < 0) {
                    return fail(Status::Input, fmt::format("--serial {}=pty: {}",
                                                           serial_ports()[sp.port].name, p.name));
                }
                // Printed before the firmware starts, so that a terminal can be attached, and on
                // standard error, so that it never mixes with the JSON document.
                std::cerr << fmt::format("boardemu: {} is on {}\n", serial_ports()[sp.port].name,
                                         p.name);
            }
        }
        // This callback and the next hold references to locals of this block, so the machine may
        // only run while those are in scope.
        m.board().console().on_itm = [&log, &itm_file](unsigned port, uint32_t payload,
                                                       unsigned size) {
            if (port == 0) {
                // Lowest byte first: a 2-byte write of 0x4241 prints 0x41 and then 0x42, "AB".
                for (unsigned i = 0; i < size; ++i) {
                    log.put(static_cast<char>((payload >> (8 * i)) & 0xFFU));
                }
                log.flush();
            }
            if (itm_file) {
                itm_file->write(port, payload, size);
            }
        };
        // The port number is the same index as in serial_ports() and serial_to. As a port has at
        // most one route, a byte ends up in one stream, in one pseudo-terminal, or nowhere.
        m.board().console().on_serial = [&serial_to, &ptys](size_t port, uint8_t byte) {
            if (std::ostream *to = serial_to.at(port)) {
                to->put(static_cast<char>(byte));
                to->flush();
            }
            for (const Pty &p : ptys) {
                if (p.port == port) {
                    p.send(byte);
                }
            }
        };
        if (trace) {
            // Installed only on request, since it looks up a function name and formats a line for
            // every access.
            m.on_access = [&m, &log](const Access &a) {
                const std::string fn = m.function_at(a.pc);
                log << fmt::format("{:>12}  {:<22} {}\n", group_digits(a.instruction), fn,
                                   describe(a));
            };
        }
        // The keys stay pressed across the reset: they are the outside world.
        m.reset();
        std::optional<VcdWriter> vcd;
        for (Output &o : outputs) {
            if (o.option == "--vcd") {
                vcd.emplace(o.stream, m);
                m.board().levels().on_change = [&vcd](const LevelChange &c) { vcd->change(c); };
            }
        }
        // Done after the VCD writer is attached, so any level change a press causes is passed to
        // it.
        for (const auto &k : keys) {
            m.board().press(k.row, k.column);
        }
        // Each output written to its end and closed; "" or why one failed.
        auto finish_outputs = [&]() -> std::string {
            // Each of the three ways through run() calls this once, after the machine has stopped
            // for good. `vcd` and the hit map are dereferenced without a test because an entry
            // with that option exists only if they were set up. ITM and serial files were written
            // during the run and just need closing. The first failure ends the loop.
            for (Output &o : outputs) {
                if (o.option == "--vcd") {
                    vcd->finish();
                } else if (o.option == "--svg") {
                    write_svg(o.stream, m);
                } else if (o.option == "--coverage") {
                    write_lcov(o.stream, coverage(m.image(), *m.hit_map(), coverage_opt));
                }
                o.stream.close();
                // Tested after close(), which flushes what is still buffered. A stream's error
                // state also sticks, so a write that failed in the middle of the run, on a full
                // disk for instance, shows up here.
                if (!o.stream) {
                    return fmt::format("{} {}: cannot write: {}", o.option, o.path,
                                       open_error(o.path));
                }
            }
            return {};
        };
        // Tested before `gdb` because the two can be combined: the web server then gets the
        // debugger's settings and serves both. The branch below is for the debugger alone.
        if (web) {
            tarvex::web::serve(
                m, web_address, std::cout, std::cerr,
                gdb ? std::optional(tarvex::web::Debugging{gdb_address, gdb_once, history})
                    : std::nullopt);
            if (const std::string why = finish_outputs(); !why.empty()) {
                return fail(Status::Input, why);
            }
            return exit_code(Status::Settled);
        }
        if (gdb) {
            tarvex::gdb::serve(m, gdb_address, gdb_once, std::cerr, history);
            if (const std::string why = finish_outputs(); !why.empty()) {
                return fail(Status::Input, why);
            }
            if (json) {
                // The machine as the debugger left it.
                const uint32_t pc = m.reg(UC_ARM_REG_PC);
                // The report needs a Stop, and the debugger's session returns none, so one is made
                // from the current program counter.
                nlohmann::json j = json_report(
                    m, Stop{StopReason::Interrupted, pc, m.function_at(pc), "the debugger left"});
                j["exit_status"] = exit_code(Status::Settled);
                std::cout << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                          << "\n";
            }
            return exit_code(Status::Settled);
        }
        Stop stop = m.run();
        if (!ptys.empty()) {
            // Replaces the first stop, so the report and the exit status below describe where the
            // machine ended after the terminals were served.
            stop = serve_ptys(m, ptys, stop); // the terminals type on while they are open
        }
        // The text report comes out before the script runs. The JSON one waits until the end, as
        // it must include the script's lines and the final exit status.
        if (!json) {
            std::cout << fmt::format("boardemu: {} (RAM seed {})\n\n", image_path, opt.seed);
            std::cout << text_report(m, stop);
        }
        // Settled also covers having no steps, or steps that were skipped; the reason for the stop
        // then decides the status.
        Status script_status = Status::Settled;
        std::ostringstream script_lines;
        // Steps run only from an idle machine. After a fault, an exit, a time limit or a spent
        // budget they are skipped.
        if (!steps.empty() && stop.reason == StopReason::Idle) {
            if (json) {
                script_status = run_script(m, steps, script_lines);
            } else {
                std::cout << "\nScript (time since reset, +time since the firmware settled):\n";
                script_status = run_script(m, steps, std::cout);
            }
        }
        // After the script, so the files cover it too, and before the JSON document, so that a
        // failed write yields the error document alone and not two in a row.
        if (const std::string why = finish_outputs(); !why.empty()) {
            return fail(Status::Input, why);
        }
        Status status = script_status;
        std::string why;
        // A failed script keeps its own status. Nothing is lost by skipping the switch, since a
        // script runs only after an Idle stop, which would not change the status.
        if (status == Status::Settled) {
            switch (stop.reason) {
            case StopReason::Idle:
            case StopReason::Asleep:
            case StopReason::TimeLimit:
            case StopReason::Exited: // the firmware's own status, below
                break;
            case StopReason::Budget:
                status = Status::Budget;
                why = "instruction budget exhausted before the firmware settled";
                break;
            // Any reason not listed above counts as a fault, so a new kind of planned ending must
            // be added to the cases that break.
            default:
                status = Status::Fault;
                why = stop.message.empty() ? "stopped" : stop.message;
                break;
            }
        }
        if (json) {
            nlohmann::json j = json_report(m, stop);
            // Present whenever steps were given: if they were skipped, the array is empty and not
            // missing.
            if (!steps.empty()) {
                nlohmann::json lines = nlohmann::json::array();
                std::istringstream in(script_lines.str());
                for (std::string line; std::getline(in, line);) {
                    lines.push_back(line);
                }
                j["script"] = lines;
            }
            // The firmware's status is cut to one byte, as the system does with an exit status:
            // 259 is reported as 3. The return at the end applies the same test and mask, so
            // change both together.
            j["exit_status"] = status == Status::Settled && stop.reason == StopReason::Exited
                                   ? m.exit_status() & 0xFF
                                   : exit_code(status);
            std::cout << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
        }
        if (!why.empty()) {
            std::cerr << "boardemu: " << why << "\n";
        }
        if (status == Status::Settled && stop.reason == StopReason::Exited) {
            return m.exit_status() & 0xFF; // the firmware's own status
        }
        return exit_code(status);
    } catch (const std::exception &e) {
        // Whatever is thrown from loading the image onwards and not handled closer by ends here
        // and gets the Input status, as a JSON document too when --json was given.
        return fail(Status::Input, e.what());
    }
}

int main(int argc, char **argv) {
    // The argument is evaluated first, so run() has returned and its files and machine are gone
    // before standard output is closed.
    return tarvex::cli::close_stdout("boardemu", run(argc, argv), exit_code(Status::Input));
}
