// The benches' timing: wall-clock seconds of a piece of work, repeated in
// rounds in which every kind of run takes its turn, so that a moment of a
// busy machine slows the kinds alike; the best run of a kind counts and
// its worst shows the noise. Also what every bench's command line shares:
// the --runs option, and the exit statuses of a failed run.
#pragma once

#include <chrono>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli.h"
#include "machine/machine.h"

namespace tarvex::emu::bench {

struct Timing {
    double best = std::numeric_limits<double>::infinity(); // seconds
    double worst = 0;
    void add(double seconds);
    double best_ms() const { return best * 1e3; }
};

// The seconds f() takes.
template <typename F> double timed(F &&f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// `rounds` rounds in which each kind runs once, in order. A kind returns
// the seconds of the part it times (its set-up stays out: see timed()).
// Returns the timing of each kind, in the kinds' order.
std::vector<Timing> interleaved(int rounds, const std::vector<std::function<double()>> &kinds);

// A run that did not go as it must: its figures would mean nothing.
struct Failed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Why a run that had to settle did not: the fault, or the budget and where
// it ended ("the instruction budget of 200,000,000 ran out at 0x90400F2C"),
// or the time bound of `time_limit` seconds (bounded()); with the
// exceptions it took, which is where a tick storm's time went.
std::string not_settled(const Machine &m, const Stop &s, double time_limit = 0);

// The wall-clock bound of each run of a workload, in seconds (--time-limit).
// A workload that never settles (a tick storm keeps the core in its handler)
// would otherwise run to its instruction budget: minutes at a storm's pace.
inline constexpr double default_time_limit = 60;
// Calls run(), which runs `m`; once `seconds` have passed the machine is
// interrupted (Machine::interrupt), so that the run ends at its next block
// with StopReason::Interrupted. An interrupt that comes as the run ends on
// its own is dropped.
void bounded(Machine &m, double seconds, const std::function<void()> &run);
// --time-limit: that bound, 0.001 to 86400 s.
void add_time_limit_option(cli::App &app, double &seconds);

// --runs: rounds of each kind, 1 to 1000; the best counts.
void add_runs_option(cli::App &app, int &runs);

// For --help.
inline constexpr const char *exit_statuses =
    "Exit status: 0 figures printed, 1 a run that did not go as it must, 3 input it cannot use "
    "(an option, an image)\n";

// Runs the bench's body and returns its exit status: 0, or 1 for Failed and
// 3 for any other error, each printed as "TOOL: why".
int run(const std::string &tool, const std::function<void()> &body);

} // namespace tarvex::emu::bench
