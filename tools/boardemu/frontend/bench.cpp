// boardemu-bench: what the board model costs, on a set of workloads, each
// a small image built in the repository (tools/boardemu/workloads) plus the
// boot of the firmware image. Each runs with the full model and, in the
// same process, on the bare engine (peripherals as plain RAM, no hooks,
// stopped at the same address); the register-polling workload is measured
// against a bare engine whose peripheral window is MMIO with callbacks that
// only load and store a word, the floor of any model that sees peripheral
// accesses. Best of several runs, so that a busy machine shows in the
// spread rather than in the ratio. The boot again with every pass of its
// waits run (the model's own cost per block), with the waveform
// written and with coverage recorded. Then the memory figures: a long run of
// a loop that polls a register, and one that toggles a pin with its VCD
// written as it goes, with the resident set before and after.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include "cli.h"
#include "frontend/arguments.h"
#include "frontend/status.h"
#include "machine/machine.h"
#include "observe/coverage.h"
#include "observe/report.h"
#include "observe/waveform.h"

namespace {

using namespace tarvex::emu;
using clock_type = std::chrono::steady_clock;

struct Timing {
    double best = 1e9;
    double worst = 0;
    void add(double s) {
        best = std::min(best, s);
        worst = std::max(worst, s);
    }
};

enum class Reference { Bare, BareMmio };

struct Workload {
    std::string name;
    std::string path;
    Reference reference;
    double goal;
    bool count_loops = true; // false: the model runs every pass of every loop
};

// An output that only counts what is written to it.
class CountingBuffer : public std::streambuf {
public:
    uint64_t bytes = 0;

protected:
    int_type overflow(int_type c) override {
        ++bytes;
        return c;
    }
    std::streamsize xsputn(const char *, std::streamsize n) override {
        bytes += static_cast<uint64_t>(n);
        return n;
    }
};

// Resident set of this process now, in bytes (Linux).
uint64_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            uint64_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

template <typename F> double timed(F &&f) {
    const auto t0 = clock_type::now();
    f();
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

struct Result {
    Timing full, reference, hooked;
    uint64_t instructions = 0;
};

// A workload that did not run as it must: its figures would mean nothing.
struct NotSettled : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Result measure(const Workload &w, int runs) {
    const Image image = load_image(w.path);
    Result r;
    Options model;
    model.count_loops = w.count_loops;
    for (int i = 0; i < runs; ++i) {
        Machine m(image, model);
        m.reset();
        Stop s;
        r.full.add(timed([&] { s = m.run(); }));
        if (s.reason != StopReason::Idle) {
            throw NotSettled(fmt::format("{}: the workload did not settle: {}", w.name, s.message));
        }
        r.instructions = m.instructions();
        Options o;
        o.board_model = false;
        o.bare_mmio = w.reference == Reference::BareMmio;
        Machine b(image, o);
        b.reset();
        r.reference.add(timed([&] { b.run(s.pc); }));
        // The floor of counting per block: the bare engine with an empty
        // block hook.
        o.bare_block_hook = true;
        Machine h(image, o);
        h.reset();
        r.hooked.add(timed([&] { h.run(s.pc); }));
        if ((b.reg(UC_ARM_REG_PC) & ~1U) != s.pc) {
            throw NotSettled(
                fmt::format("{}: the bare engine did not reach 0x{:08X}", w.name, s.pc));
        }
    }
    return r;
}

} // namespace

int main(int argc, char **argv) {
    tarvex::cli::App app{"Time workloads with the full board model against the bare engine, and "
                         "the memory of a long polling run."};
    app.footer("Exit status: 0 figures printed, 1 a workload that does not settle, 3 input it "
               "cannot use (an option, an image)\n");
    std::string path;
    std::string workloads;
    int runs = 5;
    uint64_t memory_instructions = 1'000'000'000;
    app.add_option("image", path, "firmware.elf or firmware.bin (the boot workload)")->required();
    app.add_option("--workloads", workloads,
                   "folder of the workload images (default: test-images beside the image)");
    app.add_option("--runs", runs, "runs of each kind; the best counts")
        ->capture_default_str()
        ->transform([](std::string &text) { return count_argument(text, 1, 1000); }, "1 to 1000");
    app.add_option("--memory-instructions", memory_instructions,
                   "length of the polling run for the memory figure (0: skip it)")
        ->capture_default_str();
    if (const auto status = app.parse(argc, argv, exit_code(Status::Input))) {
        return *status;
    }
    if (workloads.empty()) {
        workloads = (std::filesystem::path(path).parent_path() / "test-images").string();
    }

    try {
        const std::vector<Workload> set = {
            {"delay loop", workloads + "/bench_delay.elf", Reference::Bare, 1.2},
            {"xorshift (ALU only)", workloads + "/bench_alu.elf", Reference::Bare, 1.2},
            {"RAM copy", workloads + "/bench_copy.elf", Reference::Bare, 1.2},
            {"register polling", workloads + "/bench_poll.elf", Reference::BareMmio, 2.0},
            {"boot of " + std::filesystem::path(path).filename().string(), path, Reference::Bare,
             1.10},
            // What the model costs where it runs every pass: the boot
            // without its waits counted.
            {"boot, every pass run", path, Reference::Bare, 1.10, false},
        };
        fmt::print("{} runs each, best counts; reference: bare engine (polling: bare engine with "
                   "a word-store MMIO window); empty hook: the reference with an empty hook on "
                   "every block, over the reference\n",
                   runs);
        fmt::print("  {:<24} {:>13} {:>10} {:>10} {:>7} {:>6} {:>10} {:>12}\n", "workload",
                   "instructions", "model ms", "bare ms", "ratio", "goal", "model MIPS",
                   "empty hook");
        for (const Workload &w : set) {
            const Result r = measure(w, runs);
            const double ratio = r.full.best / r.reference.best;
            fmt::print(
                "  {:<24} {:>13} {:>10.1f} {:>10.1f} {:>7.3f} {:>6.2f} {:>10.0f} {:>12.3f}{}\n",
                w.name, group_digits(r.instructions), r.full.best * 1e3, r.reference.best * 1e3,
                ratio, w.goal, static_cast<double>(r.instructions) / r.full.best / 1e6,
                r.hooked.best / r.reference.best, ratio <= w.goal ? "" : "  above goal");
        }

        // The boot with the waveform written, as --vcd does.
        const Image boot = load_image(path);
        Timing vcd;
        for (int i = 0; i < runs; ++i) {
            Machine w(boot);
            w.reset();
            vcd.add(timed([&] {
                w.run();
                std::ostringstream dump;
                write_vcd(dump, w);
            }));
        }
        fmt::print("  boot with the VCD written: {:.1f} ms\n", vcd.best * 1e3);

        // The boot recording coverage, against the same boot without it; the
        // mapping to source lines comes after the run and is timed on its own.
        Timing plain;
        Timing cov;
        Timing mapping;
        for (int i = 0; i < runs; ++i) {
            Machine p(boot);
            p.reset();
            plain.add(timed([&] { p.run(); }));
            Options c;
            c.coverage = true;
            Machine k(boot, c);
            k.reset();
            cov.add(timed([&] { k.run(); }));
            if (k.has_symbols()) {
                mapping.add(timed([&] {
                    std::ostringstream info;
                    write_lcov(info, coverage(k.image(), *k.hit_map()));
                }));
            }
        }
        fmt::print("  boot with coverage recorded: {:.1f} ms, {:.3f} of the boot without it (goal: "
                   "at most 1.30)",
                   cov.best * 1e3, cov.best / plain.best);
        if (mapping.worst > 0) {
            fmt::print(", then {:.1f} ms to map it to lines", mapping.best * 1e3);
        }
        fmt::print("\n");

        if (memory_instructions > 0) {
            Options o;
            o.max_instructions = memory_instructions;
            Machine m(load_image(workloads + "/bench_spin.elf"), o);
            m.reset();
            const uint64_t before = resident_bytes();
            Stop s;
            const double t = timed([&] { s = m.run(); });
            const uint64_t after = resident_bytes();
            fmt::print("memory: {} instructions polling GPIOA.IDR ({}) in {:.1f} s: resident "
                       "{:.1f} MB before, {:.1f} MB after (goal: under 64 MB)\n",
                       group_digits(m.instructions()), stop_name(s.reason), t,
                       static_cast<double>(before) / 1e6, static_cast<double>(after) / 1e6);

            // The waveform of a long run goes to its file as it is made.
            Options k = o;
            k.keep_levels = false;
            Machine b(load_image(workloads + "/bench_blink.elf"), k);
            b.reset();
            CountingBuffer counted;
            std::ostream sink(&counted);
            VcdWriter wave(sink, b);
            uint64_t changes = 0;
            b.on_level = [&](const LevelChange &c) {
                ++changes;
                wave.change(c);
            };
            const uint64_t b_before = resident_bytes();
            const double bt = timed([&] { s = b.run(); });
            wave.finish();
            const uint64_t b_after = resident_bytes();
            fmt::print("memory: {} instructions toggling PB5 ({}), {} level changes, {:.1f} MB of "
                       "VCD written as it went, in {:.1f} s: resident {:.1f} MB before, {:.1f} MB "
                       "after (goal: under 64 MB)\n",
                       group_digits(b.instructions()), stop_name(s.reason), group_digits(changes),
                       static_cast<double>(counted.bytes) / 1e6, bt,
                       static_cast<double>(b_before) / 1e6, static_cast<double>(b_after) / 1e6);
        }
    } catch (const NotSettled &e) {
        std::cerr << "boardemu-bench: " << e.what() << "\n";
        return exit_code(Status::Fault);
    } catch (const std::exception &e) {
        std::cerr << "boardemu-bench: " << e.what() << "\n";
        return exit_code(Status::Input);
    }
}
