// boardemu-bench-exceptions: what taking exceptions costs. Runs the same
// CPU-bound loop (tests/exceptions/images/tick_load) with and without a 1 kHz
// SysTick, best of several runs each, and prints the cost of a tick next
// to what its handler's instructions cost at the measured speed; then the
// same with a live FP context, whose ticks take the extended frame with
// the FP state reserved for lazy preservation; last, the same with the MPU
// enabled, whose checks run on every instruction.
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
// run-to-run noise. Reload 0: no SysTick, the baseline of the rates after
// it with the same FP context.
struct Rate {
    const char *name;
    uint32_t reload;
    bool fp = false;
    bool mpu = false;
};
constexpr Rate rates[] = {{"", 0},
                          {"1 kHz", 15999U},
                          {"100 kHz", 159U},
                          {"", 0, true},
                          {"1 kHz", 15999U, true},
                          {"100 kHz", 159U, true},
                          {"", 0, false, true},
                          {"1 kHz", 15999U, false, true}};

// The MPU as an RTOS sets it: the code window read-only, RAM read/write and
// execute-never, the rest the privileged background region.
void enable_mpu(Machine &m) {
    constexpr uint32_t rbar = 0xE000ED9C;
    constexpr uint32_t rasr = 0xE000EDA0;
    constexpr uint32_t ctrl = 0xE000ED94;
    m.write32(rbar, 0x90000010);
    m.write32(rasr, 0x0600002F);
    m.write32(rbar, 0x20000011);
    m.write32(rasr, 0x13000023);
    m.write32(ctrl, 5); // ENABLE, PRIVDEFENA
}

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
                m.write32(m.symbol("fp_context"), rates[i].fp ? 1U : 0U);
                if (rates[i].mpu) {
                    enable_mpu(m);
                }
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
        fmt::print("{}: xorshift loop, best of {} runs\n", path, runs);
        size_t base = 0;
        const double off = t[0].best;
        double mips = 0;
        for (size_t i = 0; i < std::size(rates); ++i) {
            const char *fp = rates[i].fp ? ", FP context" : rates[i].mpu ? ", MPU on" : "";
            if (rates[i].reload == 0) {
                base = i;
                mips = static_cast<double>(counts[i].instructions) / t[i].best / 1e6;
                fmt::print("  {:<30} {:8.1f} ms  {} instructions ({:.0f} MIPS){}\n",
                           fmt::format("no SysTick{}", fp), t[i].best_ms(),
                           group_digits(counts[i].instructions), mips,
                           rates[i].mpu
                               ? fmt::format(", {:.1f}x the run with the MPU off", t[i].best / off)
                               : "");
                continue;
            }
            const double quiet = t[base].best;
            const auto ticks = static_cast<double>(counts[i].ticks);
            const double per_tick = (t[i].best - quiet) / ticks;
            const double handler_insns =
                static_cast<double>(counts[i].instructions - counts[base].instructions) / ticks;
            fmt::print("  {:<30} {:8.1f} ms  {} ticks: {:.2f} us a tick, its {:.0f} handler "
                       "instructions {:.3f} us; {:.2f}% of the run\n",
                       fmt::format("SysTick at {}{}", rates[i].name, fp), t[i].best_ms(),
                       group_digits(counts[i].ticks), per_tick * 1e6, handler_insns,
                       handler_insns / mips, 100 * (t[i].best / quiet - 1));
        }
    });
}
