#include "frontend/timing.h"

#include <algorithm>
#include <iostream>

#include <fmt/format.h>

#include "frontend/arguments.h"
#include "frontend/status.h"
#include "observe/report.h"

namespace tarvex::emu::bench {

std::string not_settled(const Machine &m, const Stop &s) {
    if (!s.message.empty()) {
        return s.message;
    }
    if (s.reason == StopReason::Budget) {
        return fmt::format("the instruction budget of {} ran out at 0x{:08X}{}",
                           group_digits(m.options().max_instructions), s.pc,
                           s.function.empty() ? "" : " in " + s.function);
    }
    return fmt::format("stopped ({}) at 0x{:08X} after {} instructions", stop_name(s.reason), s.pc,
                       group_digits(m.instructions()));
}

void Timing::add(double seconds) {
    best = std::min(best, seconds);
    worst = std::max(worst, seconds);
}

std::vector<Timing> interleaved(int rounds, const std::vector<std::function<double()>> &kinds) {
    std::vector<Timing> out(kinds.size());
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
