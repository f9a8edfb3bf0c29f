// boardemu-bench-exceptions: what taking exceptions costs. Runs the same
// CPU-bound loop (tests/exceptions/images/tick_load) with and without a 1 kHz
// SysTick, best of several runs each, and prints the cost of a tick next
// to what its handler's instructions cost at the measured speed.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "machine/machine.h"
#include "observe/report.h"

namespace {

using namespace tarvex::emu;
using clock_type = std::chrono::steady_clock;

struct Run {
    double seconds = 1e9;
    uint64_t instructions = 0;
    uint64_t ticks = 0;
};

Run best_of(const Image &image, uint32_t reload, int runs) {
    Run best;
    for (int i = 0; i < runs; ++i) {
        Machine m(image);
        m.run_to("main");
        m.write32(m.symbol("tick_enable"), reload);
        const auto t0 = clock_type::now();
        const Stop s = m.run();
        const double t = std::chrono::duration<double>(clock_type::now() - t0).count();
        if (s.reason != StopReason::Idle) {
            throw std::runtime_error("the image did not settle: " + s.message);
        }
        if (t < best.seconds) {
            best = {t, m.instructions(), m.read32(m.symbol("ticks"))};
        }
    }
    return best;
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"Time the same CPU-bound loop with and without a 1 kHz SysTick."};
    std::string path;
    int runs = 9;
    app.add_option("image", path, "tick_load.elf (built by the firmware presets)")->required();
    app.add_option("--runs", runs, "runs of each kind; the best counts")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    CLI11_PARSE(app, argc, argv);
    try {
        const Image image = load_image(path);
        const Run quiet = best_of(image, 0, runs);
        const double mips = static_cast<double>(quiet.instructions) / quiet.seconds / 1e6;
        fmt::print("{}: xorshift loop, best of {} runs\n", path, runs);
        fmt::print("  no SysTick          {:8.1f} ms  {} instructions ({:.0f} MIPS)\n",
                   quiet.seconds * 1e3, group_digits(quiet.instructions), mips);
        // 1 kHz is the usual tick; 100 kHz makes the cost of one stand out
        // of the run-to-run noise.
        for (const auto &[rate, reload] :
             {std::pair{"1 kHz", 15999U}, std::pair{"100 kHz", 159U}}) {
            const Run r = best_of(image, reload, runs);
            const auto ticks = static_cast<double>(r.ticks);
            const double per_tick = (r.seconds - quiet.seconds) / ticks;
            const double handler_insns =
                static_cast<double>(r.instructions - quiet.instructions) / ticks;
            fmt::print("  SysTick at {:<7}  {:8.1f} ms  {} ticks: {:.2f} us a tick, its {:.0f} "
                       "handler instructions {:.3f} us; {:.2f}% of the run\n",
                       rate, r.seconds * 1e3, group_digits(r.ticks), per_tick * 1e6, handler_insns,
                       handler_insns / mips, 100 * (r.seconds / quiet.seconds - 1));
        }
    } catch (const std::exception &e) {
        std::cerr << "boardemu-bench-exceptions: " << e.what() << "\n";
        return 1;
    }
}
