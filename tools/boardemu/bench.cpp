// boardemu-bench: how much the board model costs. Boots the image to its
// idle loop with the full model, and in the same process with the bare
// engine (peripherals as plain RAM, no hooks, stopping at the same idle
// address), then prints both times and the ratio; also with the waveform
// written and with coverage recorded. Best of several runs, so
// that a busy machine shows in the spread rather than in the ratio.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include "arguments.h"
#include "cli.h"
#include "coverage.h"
#include "machine.h"
#include "report.h"
#include "status.h"
#include "waveform.h"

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

} // namespace

int main(int argc, char **argv) {
    tarvex::cli::App app{
        "Time a boot of the image with the full board model against the bare engine."};
    app.footer("Exit status: 0 figures printed, 1 the firmware did not settle, 3 input it cannot "
               "use (an option, the image)\n");
    std::string path;
    int runs = 5;
    app.add_option("image", path, "firmware.elf or firmware.bin")->required();
    app.add_option("--runs", runs, "runs of each kind; the best counts")
        ->capture_default_str()
        ->transform([](std::string &text) { return count_argument(text, 1, 1000); }, "1 to 1000");
    if (const auto status = app.parse(argc, argv, exit_code(Status::Input))) {
        return *status;
    }

    try {
        const Image image = load_image(path);
        Timing full;
        Timing bare;
        Timing vcd;
        Timing cov;
        Timing mapping;
        uint64_t instructions = 0;
        uint32_t idle_pc = 0;
        for (int i = 0; i < runs; ++i) {
            Machine m(image);
            m.reset();
            const auto t0 = clock_type::now();
            const Stop s = m.run();
            full.add(std::chrono::duration<double>(clock_type::now() - t0).count());
            if (s.reason != StopReason::Idle) {
                std::cerr << "boardemu-bench: the firmware did not settle: " << s.message << "\n";
                return exit_code(Status::Fault);
            }
            instructions = m.instructions();
            idle_pc = s.pc;

            // The same boot with the waveform written, as --vcd does.
            Machine w(image);
            w.reset();
            const auto t2 = clock_type::now();
            w.run();
            std::ostringstream dump;
            write_vcd(dump, w);
            vcd.add(std::chrono::duration<double>(clock_type::now() - t2).count());

            // The same boot recording coverage; the mapping to source lines
            // comes after the run and is timed on its own.
            Options c;
            c.coverage = true;
            Machine k(image, c);
            k.reset();
            const auto t3 = clock_type::now();
            k.run();
            cov.add(std::chrono::duration<double>(clock_type::now() - t3).count());
            if (k.has_symbols()) {
                const auto t4 = clock_type::now();
                std::ostringstream info;
                write_lcov(info, coverage(k.image(), *k.hit_map()));
                mapping.add(std::chrono::duration<double>(clock_type::now() - t4).count());
            }

            Options o;
            o.board_model = false;
            Machine b(image, o);
            b.reset();
            const auto t1 = clock_type::now();
            b.run(idle_pc);
            bare.add(std::chrono::duration<double>(clock_type::now() - t1).count());
            if ((b.reg(UC_ARM_REG_PC) & ~1U) != idle_pc) {
                std::cerr << "boardemu-bench: the bare engine did not reach the idle loop\n";
                return exit_code(Status::Fault);
            }
        }
        fmt::print("boot of {} to its idle loop at 0x{:08X}: {} instructions, best of {} runs\n",
                   path, idle_pc, group_digits(instructions), runs);
        fmt::print("  full board model  {:8.1f} ms  (worst {:.1f} ms, {:.0f} MIPS)\n",
                   full.best * 1e3, full.worst * 1e3,
                   static_cast<double>(instructions) / full.best / 1e6);
        fmt::print("  bare engine       {:8.1f} ms  (worst {:.1f} ms)\n", bare.best * 1e3,
                   bare.worst * 1e3);
        fmt::print("  full model + VCD  {:8.1f} ms  (worst {:.1f} ms)\n", vcd.best * 1e3,
                   vcd.worst * 1e3);
        fmt::print("  model + coverage  {:8.1f} ms  (worst {:.1f} ms)", cov.best * 1e3,
                   cov.worst * 1e3);
        if (mapping.worst > 0) {
            fmt::print(", then {:.1f} ms to map it to lines", mapping.best * 1e3);
        }
        fmt::print("\n");
        fmt::print("  ratio model/bare  {:8.3f}     (goal: at most 1.10)\n", full.best / bare.best);
        fmt::print("  ratio VCD/bare    {:8.3f}     (goal: at most 1.50)\n", vcd.best / bare.best);
        fmt::print("  ratio cov/model   {:8.3f}     (goal: at most 1.30)\n", cov.best / full.best);
    } catch (const std::exception &e) {
        std::cerr << "boardemu-bench: " << e.what() << "\n";
        return exit_code(Status::Input);
    }
}
