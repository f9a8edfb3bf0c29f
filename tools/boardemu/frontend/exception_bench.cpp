// boardemu-bench-exceptions: what taking exceptions costs. Runs the same
// CPU-bound loop (tests/exceptions/images/tick_load) with and without a 1 kHz
// SysTick, best of several runs each, and prints the cost of a tick next
// to what its handler's instructions cost at the measured speed.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cli.h"
#include "frontend/status.h"
#include "frontend/timing.h"
#include "machine/machine.h"
#include "observe/report.h"

namespace {

using namespace tarvex::emu;

// 1 kHz is the usual tick; 100 kHz makes the cost of one stand out of the
// run-to-run noise. Reload 0: no SysTick.
struct Rate {
    const char *name;
    uint32_t reload;
};
constexpr Rate rates[] = {{"", 0}, {"1 kHz", 15999U}, {"100 kHz", 159U}};

// What a run does; the same for every run of a rate.
struct Counts {
    uint64_t instructions = 0;
    uint64_t ticks = 0;
};

} // namespace

int main(int argc, char **argv) {
    tarvex::cli::App app{"Time the same CPU-bound loop with and without a 1 kHz SysTick."};
    app.footer(bench::exit_statuses);
    std::string path;
    int runs = 9;
    app.add_option("image", path, "tick_load.elf (built by the firmware presets)")->required();
    bench::add_runs_option(app, runs);
    if (const auto status = app.parse(argc, argv, exit_code(Status::Input))) {
        return *status;
    }
    return bench::run("boardemu-bench-exceptions", [&] {
        const Image image = load_image(path);
        std::vector<Counts> counts(std::size(rates));
        std::vector<std::function<double()>> kinds;
        for (size_t i = 0; i < std::size(rates); ++i) {
            kinds.emplace_back([&image, &counts, i] {
                Machine m(image);
                m.run_to("main");
                m.write32(m.symbol("tick_enable"), rates[i].reload);
                Stop s;
                const double seconds = bench::timed([&] { s = m.run(); });
                if (s.reason != StopReason::Idle) {
                    throw bench::Failed("the image did not settle: " + bench::not_settled(m, s));
                }
                counts[i] = {m.instructions(), m.read32(m.symbol("ticks"))};
                return seconds;
            });
        }
        const auto t = bench::interleaved(runs, kinds);
        const double quiet = t[0].best;
        const double mips = static_cast<double>(counts[0].instructions) / quiet / 1e6;
        fmt::print("{}: xorshift loop, best of {} runs\n", path, runs);
        fmt::print("  no SysTick          {:8.1f} ms  {} instructions ({:.0f} MIPS)\n",
                   t[0].best_ms(), group_digits(counts[0].instructions), mips);
        for (size_t i = 1; i < std::size(rates); ++i) {
            const auto ticks = static_cast<double>(counts[i].ticks);
            const double per_tick = (t[i].best - quiet) / ticks;
            const double handler_insns =
                static_cast<double>(counts[i].instructions - counts[0].instructions) / ticks;
            fmt::print("  SysTick at {:<7}  {:8.1f} ms  {} ticks: {:.2f} us a tick, its {:.0f} "
                       "handler instructions {:.3f} us; {:.2f}% of the run\n",
                       rates[i].name, t[i].best_ms(), group_digits(counts[i].ticks), per_tick * 1e6,
                       handler_insns, handler_insns / mips, 100 * (t[i].best / quiet - 1));
        }
    });
}
