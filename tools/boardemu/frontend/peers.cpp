#include "frontend/peers.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "frontend/timing.h"
#include "machine/machine.h"
#include "observe/report.h"

namespace tarvex::emu::bench {
namespace {

struct Workload {
    const char *name;
    const char *file; // peer_emu_<file>.elf, peer_qemu_<file>.elf
};
constexpr Workload workloads[] = {
    {"xorshift, 5-instruction blocks", "alu"},
    {"RAM copy 64 KiB x 640", "copy"},
    {"polling a peripheral register", "poll"},
    {"subs/bne loop (not counted)", "delay"},
};

// The timer the peer's start code reads runs at 25 MHz: under -icount
// shift=0 (a nanosecond an instruction) a tick is 40 instructions.
constexpr uint64_t instructions_a_tick = 40;

struct Samples {
    std::vector<double> seconds;
    double min() const { return *std::min_element(seconds.begin(), seconds.end()); }
    double max() const { return *std::max_element(seconds.begin(), seconds.end()); }
    double median() const {
        std::vector<double> s = seconds;
        std::sort(s.begin(), s.end());
        return s[s.size() / 2];
    }
};

struct Qemu {
    double seconds = 0;
    uint64_t ticks = 0;
};

// One QEMU run to its semihosting exit: the wall-clock time of the process
// and the timer ticks its start code printed.
Qemu run_qemu(const std::string &qemu, const std::string &image, bool icount) {
    std::vector<std::string> args = {
        qemu,      "-M",      "mps2-an500", "-nographic",          "-monitor",
        "none",    "-serial", "none",       "-semihosting-config", "enable=on,target=native",
        "-kernel", image};
    if (icount) {
        args.insert(args.end(), {"-icount", "shift=0"});
    }
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::array<int, 2> out{};
    if (pipe(out.data()) != 0) {
        throw Failed("qemu: no pipe");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    Qemu r;
    std::string text;
    int status = 0;
    r.seconds = timed([&] {
        const int err = posix_spawnp(&pid, qemu.c_str(), &actions, nullptr, argv.data(), environ);
        close(out[1]);
        if (err != 0) {
            return;
        }
        std::array<char, 256> buf{};
        ssize_t n = 0;
        while ((n = read(out[0], buf.data(), buf.size())) > 0) {
            text.append(buf.data(), static_cast<size_t>(n));
        }
        waitpid(pid, &status, 0);
    });
    close(out[0]);
    posix_spawn_file_actions_destroy(&actions);
    const size_t at = text.find("ticks ");
    if (pid == 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos) {
        throw Failed(fmt::format("{} on {} did not end by its exit: {}", qemu, image, text));
    }
    r.ticks = std::stoull(text.substr(at + 6, 8), nullptr, 16);
    return r;
}

double mips(uint64_t instructions, double seconds) {
    return static_cast<double>(instructions) / seconds / 1e6;
}

} // namespace

void peers(const std::string &folder, const std::string &qemu, int runs, double time_limit) {
    const auto path = [&](const char *machine, const char *file) {
        return fmt::format("{}/peer_{}_{}.elf", folder, machine, file);
    };
    // Start-up: the empty workload, a process for QEMU; for the emulator
    // the machine made and reset (its runs below time the run alone).
    const Image empty = load_image(path("emu", "empty"));
    Samples emu_start, tcg_start, icount_start;
    struct Row {
        Image image;
        uint64_t instructions = 0;
        uint64_t ticks = 0;
        Samples emu, tcg, icount;
    };
    std::vector<Row> rows;
    for (const Workload &w : workloads) {
        Row r;
        r.image = load_image(path("emu", w.file));
        rows.push_back(std::move(r));
    }
    Options options;
    options.count_loops = false; // every pass run, as QEMU runs it
    options.max_instructions = 2'000'000'000;
    for (int round = 0; round < runs; ++round) {
        emu_start.seconds.push_back(timed([&] {
            Machine m(empty, options);
            m.reset();
            m.run();
        }));
        tcg_start.seconds.push_back(run_qemu(qemu, path("qemu", "empty"), false).seconds);
        icount_start.seconds.push_back(run_qemu(qemu, path("qemu", "empty"), true).seconds);
        for (size_t i = 0; i < rows.size(); ++i) {
            Row &r = rows[i];
            Machine m(r.image, options);
            m.reset();
            Stop s;
            bounded(m, time_limit, [&] { r.emu.seconds.push_back(timed([&] { s = m.run(); })); });
            if (s.reason != StopReason::Idle) {
                throw Failed(
                    fmt::format("{}: {}", workloads[i].name, not_settled(m, s, time_limit)));
            }
            r.instructions = m.instructions();
            const std::string image = path("qemu", workloads[i].file);
            r.tcg.seconds.push_back(run_qemu(qemu, image, false).seconds);
            const Qemu ic = run_qemu(qemu, image, true);
            r.icount.seconds.push_back(ic.seconds);
            r.ticks = ic.ticks;
        }
    }
    fmt::print("Peers: {} rounds, every kind in each; QEMU {} -M mps2-an500, plain TCG and "
               "-icount shift=0, each less its start-up (the median run of an empty workload)\n",
               runs, qemu);
    fmt::print("  start-up: boardemu {:.1f} ms (machine made, reset and run), QEMU TCG {:.1f} "
               "ms, QEMU icount {:.1f} ms\n",
               emu_start.median() * 1e3, tcg_start.median() * 1e3, icount_start.median() * 1e3);
    fmt::print("  {:<32} {:>13} {:>13} {:>22} {:>22} {:>22} {:>17} {:>17}\n", "workload",
               "instructions", "icount's", "boardemu MIPS", "QEMU TCG MIPS", "QEMU icount MIPS",
               "vs TCG", "vs icount");
    fmt::print("  {:<32} {:>13} {:>13} {:>22} {:>22} {:>22} {:>17} {:>17}\n", "", "", "",
               "med (min-max)", "med (min-max)", "med (min-max)", "med (min-max)", "med (min-max)");
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row &r = rows[i];
        const uint64_t counted = r.ticks * instructions_a_tick;
        // The timer brackets the start code's loops and main, the
        // emulator counts from reset: they differ by the few instructions
        // around them and by the tick's granularity.
        const uint64_t apart =
            counted > r.instructions ? counted - r.instructions : r.instructions - counted;
        if (apart > 2 * instructions_a_tick) {
            throw Failed(fmt::format("{}: the emulator counts {} instructions, QEMU's icount {}",
                                     workloads[i].name, r.instructions, counted));
        }
        const auto less = [](const Samples &s, const Samples &start) {
            Samples out;
            for (const double t : s.seconds) {
                out.seconds.push_back(std::max(t - start.median(), 1e-6));
            }
            return out;
        };
        const Samples tcg = less(r.tcg, tcg_start);
        const Samples icount = less(r.icount, icount_start);
        const auto rate = [&](const Samples &s) {
            return fmt::format("{:.0f} ({:.0f}-{:.0f})", mips(r.instructions, s.median()),
                               mips(r.instructions, s.max()), mips(r.instructions, s.min()));
        };
        // Ratios of speed: above 1, the emulator is the faster.
        const auto ratio = [&](const Samples &peer) {
            return fmt::format("{:.2f} ({:.2f}-{:.2f})", peer.median() / r.emu.median(),
                               peer.min() / r.emu.max(), peer.max() / r.emu.min());
        };
        fmt::print("  {:<32} {:>13} {:>13} {:>22} {:>22} {:>22} {:>17} {:>17}\n", workloads[i].name,
                   group_digits(r.instructions), group_digits(counted), rate(r.emu), rate(tcg),
                   rate(icount), ratio(tcg), ratio(icount));
    }
}

} // namespace tarvex::emu::bench
