/*
 * Times workloads and turns what went wrong into text and an exit status. interleaved() collects
 * the seconds each kind of run returns, and bounded() limits a single run by interrupting the
 * machine from a second thread. not_settled() words the reason a run stopped early, and run()
 * prints what a bench body throws and picks the status.
 */
#include "frontend/timing.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "frontend/arguments.h"
#include "frontend/status.h"
#include "observe/report.h"

namespace tarvex::emu::bench {

std::string not_settled(const Machine &m, const Stop &s, double time_limit) {
    // A stop that brings its own message is reported with that alone, without address or
    // exceptions.
    if (!s.message.empty()) {
        return s.message;
    }
    const std::string at =
        fmt::format("0x{:08X}{}", s.pc, s.function.empty() ? "" : " in " + s.function);
    std::string why;
    if (s.reason == StopReason::Budget) {
        why = fmt::format("the instruction budget of {} ran out at {}",
                          group_digits(m.options().max_instructions), at);
    } else if (s.reason == StopReason::Interrupted) {
        why = fmt::format("its time bound of {:g} s a run (--time-limit) ended it at {} after {} "
                          "instructions",
                          time_limit, at, group_digits(m.instructions()));
    } else {
        why = fmt::format("stopped ({}) at {} after {} instructions", stop_name(s.reason), at,
                          group_digits(m.instructions()));
    }
    const std::string taken = exceptions_taken(m);
    return taken.empty() ? why : why + "; exceptions taken: " + taken;
}

void bounded(Machine &m, double seconds, const std::function<void()> &run) {
    // A plain bool is enough: the watch thread writes it, and it is read only after the inner
    // block has joined that thread.
    bool fired = false;
    {
        // Its destructor asks it to stop and joins it, also when run() throws.
        const std::jthread watch([&](const std::stop_token &stop) {
            std::mutex mutex;
            std::condition_variable_any wake;
            // Nothing notifies this wait and its predicate is constantly false, so it ends only
            // when the time is up or the jthread's destructor requests a stop.
            std::unique_lock lock(mutex);
            (void)wake.wait_for(lock, stop, std::chrono::duration<double>(seconds),
                                [] { return false; });
            if (!stop.stop_requested()) {
                fired = true;
                m.interrupt();
            }
        });
        run();
    }
    // The time may run out just as run() returns. The interrupt left over is taken here, or it
    // could end the machine's next run.
    if (fired) {
        (void)m.take_interrupt();
    }
}

void add_time_limit_option(cli::App &app, double &seconds) {
    app.add_option("--time-limit", seconds,
                   "wall-clock seconds each run of a workload may take; a run that has not "
                   "settled by then ends the bench (exit 1)")
        ->capture_default_str()
        ->transform([](std::string &text) { return real_argument(text, 0.001, 86400); },
                    "0.001 to 86400");
}

void Timing::add(double seconds) {
    // best starts at infinity and worst at 0, so the first run sets both.
    best = std::min(best, seconds);
    worst = std::max(worst, seconds);
}

std::vector<Timing> interleaved(int rounds, const std::vector<std::function<double()>> &kinds) {
    std::vector<Timing> out(kinds.size());
    // With 2 rounds of kinds A and B the calls go A, B, A, B, so B can use what A left behind in
    // the same round.
    for (int round = 0; round < rounds; ++round) {
        for (size_t k = 0; k < kinds.size(); ++k) {
            out[k].add(kinds[k]());
        }
    }
    return out;
}

void add_runs_option(cli::App &app, int &runs) {
    app.add_option("--runs", runs, "runs of each kind; the best counts")
        ->capture_default_str()
        ->transform([](std::string &text) { return count_argument(text, 1, 1000); }, "1 to 1000");
}

int run(const std::string &tool, const std::function<void()> &body) {
    // Failed is itself a std::exception, so its handler comes first; otherwise a failed run would
    // exit with 3 instead of 1.
    try {
        body();
        return 0;
    } catch (const Failed &e) {
        std::cerr << tool << ": " << e.what() << "\n";
        return exit_code(Status::Fault);
    } catch (const std::exception &e) {
        std::cerr << tool << ": " << e.what() << "\n";
        return exit_code(Status::Input);
    }
}

} // namespace tarvex::emu::bench
