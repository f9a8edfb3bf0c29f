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

// A figure of an earlier run of this bench, kept to print beside today's:
// million instructions a second and the ratios of speed against QEMU.
struct Earlier {
    double mips = 0; // 0: the workload was not in that run
    double vs_tcg = 0;
    double vs_icount = 0;
};

struct Workload {
    const char *name;
    const char *file; // peer_emu_<file>.elf, peer_qemu_<file>.elf
    // Plain TCG clocks SysTick by the host's time, not by instructions:
    // the peer runs another workload, so it is not timed.
    bool host_timed;
    bool bare_mmio;  // its bare engine has the word-store MMIO window (boardemu-bench's)
    double tcg_goal; // the least ratio against plain TCG aimed at
    Earlier was;
};
// `was`: recorded on 2026-12-24 from main at efcd57b, before the block
// hook's lean path (plain blocks without loads or stores, delay loops
// while loops are not counted), on the loaded 15-core build machine, 9
// rounds, medians. Figures of another day and load: the ratios compare
// better than the rates.
constexpr Workload workloads[] = {
    {"xorshift, 5-instruction blocks", "alu", false, false, 0.5, {658, 0.28, 0.72}},
    {"RAM copy 64 KiB x 640", "copy", false, false, 0.5, {432, 0.42, 0.69}},
    {"polling a peripheral register", "poll", false, true, 1.0, {52, 0.70, 2.14}},
    {"subs/bne loop (not counted)", "delay", false, false, 0.5, {136, 0.10, 0.36}},
    {"xorshift + SysTick every 1,000", "tick", true, false, 0.5, {}},
};
// Every workload at least as fast as QEMU under icount.
constexpr double icount_goal = 1.0;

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

// The peer's time over the emulator's, round by round.
Samples per_round(const Samples &peer, const Samples &emu) {
    Samples out;
    for (size_t i = 0; i < peer.seconds.size() && i < emu.seconds.size(); ++i) {
        out.seconds.push_back(peer.seconds[i] / emu.seconds[i]);
    }
    return out;
}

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
        uint32_t stop_pc = 0;
        // bare, hooked: boardemu-bench's bare engine and the same with an
        // empty block hook, on the same image: the floor of the model.
        Samples emu, tcg, icount, bare, hooked;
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
            const Workload &w = workloads[i];
            Row &r = rows[i];
            Machine m(r.image, options);
            m.reset();
            Stop s;
            bounded(m, time_limit, [&] { r.emu.seconds.push_back(timed([&] { s = m.run(); })); });
            if (s.reason != StopReason::Idle) {
                throw Failed(fmt::format("{}: {}", w.name, not_settled(m, s, time_limit)));
            }
            r.instructions = m.instructions();
            r.stop_pc = s.pc;
            for (const bool hook : {false, true}) {
                Options bare;
                bare.board_model = false;
                bare.bare_mmio = w.bare_mmio;
                bare.bare_block_hook = hook;
                Machine b(r.image, bare);
                b.reset();
                (hook ? r.hooked : r.bare).seconds.push_back(timed([&] { b.run(r.stop_pc); }));
            }
            const std::string image = path("qemu", w.file);
            if (!w.host_timed) {
                r.tcg.seconds.push_back(run_qemu(qemu, image, false).seconds);
            }
            const Qemu ic = run_qemu(qemu, image, true);
            r.icount.seconds.push_back(ic.seconds);
            r.ticks = ic.ticks;
        }
    }
    fmt::print("Peers: {} rounds, every kind in each; QEMU {} -M mps2-an500, plain TCG and "
               "-icount shift=0, each less its start-up (the median run of an empty workload); "
               "ratios: each round's own, median (min-max)\n",
               runs, qemu);
    fmt::print("  start-up: boardemu {:.1f} ms (machine made, reset and run), QEMU TCG {:.1f} "
               "ms, QEMU icount {:.1f} ms\n",
               emu_start.median() * 1e3, tcg_start.median() * 1e3, icount_start.median() * 1e3);
    const auto less = [](const Samples &s, const Samples &start) {
        Samples out;
        for (const double t : s.seconds) {
            out.seconds.push_back(std::max(t - start.median(), 1e-6));
        }
        return out;
    };
    struct Figures {
        double emu = 0, bare = 0, hooked = 0;   // MIPS, medians
        double vs_tcg = 0, vs_icount = 0;       // medians of the rounds' ratios
        double floor_tcg = 0, floor_icount = 0; // the same for the empty hook
    };
    std::vector<Figures> figures;
    fmt::print("  {:<32} {:>13} {:>13} {:>22} {:>22} {:>22} {:>17} {:>17}\n", "workload",
               "instructions", "icount's", "boardemu MIPS", "QEMU TCG MIPS", "QEMU icount MIPS",
               "vs TCG", "vs icount");
    fmt::print("  {:<32} {:>13} {:>13} {:>22} {:>22} {:>22} {:>17} {:>17}\n", "", "", "",
               "med (min-max)", "med (min-max)", "med (min-max)", "med (min-max)", "med (min-max)");
    for (size_t i = 0; i < rows.size(); ++i) {
        const Workload &w = workloads[i];
        const Row &r = rows[i];
        const uint64_t counted = r.ticks * instructions_a_tick;
        // The timer brackets the start code's loops and main, the
        // emulator counts from reset: they differ by the few instructions
        // around them and by the tick's granularity.
        const uint64_t apart =
            counted > r.instructions ? counted - r.instructions : r.instructions - counted;
        if (apart > 2 * instructions_a_tick) {
            throw Failed(fmt::format("{}: the emulator counts {} instructions, QEMU's icount {}",
                                     w.name, r.instructions, counted));
        }
        const Samples icount = less(r.icount, icount_start);
        const auto rate = [&](const Samples &s) {
            return fmt::format("{:.0f} ({:.0f}-{:.0f})", mips(r.instructions, s.median()),
                               mips(r.instructions, s.max()), mips(r.instructions, s.min()));
        };
        // Ratios of speed (above 1, the emulator is the faster), a round
        // at a time: the two runs of a round are made one after the other,
        // so a slow spell of the shared machine slows both of them.
        const auto ratio = [](const Samples &rounds) {
            return fmt::format("{:.2f} ({:.2f}-{:.2f})", rounds.median(), rounds.min(),
                               rounds.max());
        };
        Figures f;
        f.emu = mips(r.instructions, r.emu.median());
        f.bare = mips(r.instructions, r.bare.median());
        f.hooked = mips(r.instructions, r.hooked.median());
        const Samples vs_icount = per_round(icount, r.emu);
        f.vs_icount = vs_icount.median();
        f.floor_icount = per_round(icount, r.hooked).median();
        std::string tcg_rate = "(host-timed)";
        std::string tcg_ratio = "-";
        if (!w.host_timed) {
            const Samples tcg = less(r.tcg, tcg_start);
            const Samples vs_tcg = per_round(tcg, r.emu);
            f.vs_tcg = vs_tcg.median();
            f.floor_tcg = per_round(tcg, r.hooked).median();
            tcg_rate = rate(tcg);
            tcg_ratio = ratio(vs_tcg);
        }
        figures.push_back(f);
        fmt::print("  {:<32} {:>13} {:>13} {:>22} {:>22} {:>22} {:>17} {:>17}\n", w.name,
                   group_digits(r.instructions), group_digits(counted), rate(r.emu), tcg_rate,
                   rate(icount), tcg_ratio, ratio(vs_icount));
    }
    fmt::print("  plain TCG runs SysTick on the host's clock, not by instructions: the SysTick "
               "row has no like-for-like TCG figure\n");

    // Against the recorded earlier run, and against the floor: the bare
    // engine (boardemu-bench's reference) and the same with an empty hook on
    // every block, on the same images. Where even that is below a goal, the
    // engine is the limit, not the model.
    fmt::print("Before and after (was: the recorded run of 2026-12-24 before the lean block "
               "hook, medians), and boardemu-bench's ratios on these images; a goal's floor is "
               "the bare engine with an empty hook on every block against the same peer\n");
    fmt::print("  {:<32} {:>14} {:>12} {:>12} {:>11} {:>15} {:>10} {:>10}  {}\n", "workload",
               "MIPS was/now", "vs TCG", "vs icount", "bare MIPS", "empty-hook MIPS", "model/bare",
               "hook/bare", "goals: vs icount >= 1.0, vs TCG >= 0.5 (polling 1.0)");
    for (size_t i = 0; i < rows.size(); ++i) {
        const Workload &w = workloads[i];
        const Figures &f = figures[i];
        // was/now; "-" for a workload the earlier run did not have.
        const auto pair = [](double was, double now, int digits) {
            const std::string before = was == 0 ? "-" : fmt::format("{:.{}f}", was, digits);
            return fmt::format("{}/{:.{}f}", before, now, digits);
        };
        std::string goals;
        const auto goal = [&](const char *peer, double ratio, double floor, double aim) {
            if (ratio >= aim) {
                return;
            }
            // floor: the bare engine with an empty hook against the peer;
            // below the aim, the engine itself is the limit.
            goals += fmt::format("{}vs {} < {:.1f} (floor {:.2f}{})", goals.empty() ? "" : ", ",
                                 peer, aim, floor, floor < aim ? ", the engine's" : "");
        };
        goal("icount", f.vs_icount, f.floor_icount, icount_goal);
        if (!w.host_timed) {
            goal("TCG", f.vs_tcg, f.floor_tcg, w.tcg_goal);
        }
        fmt::print("  {:<32} {:>14} {:>12} {:>12} {:>11.0f} {:>15.0f} {:>10.2f} {:>10.2f}  {}\n",
                   w.name, pair(w.was.mips, f.emu, 0),
                   w.host_timed ? std::string("-") : pair(w.was.vs_tcg, f.vs_tcg, 2),
                   pair(w.was.vs_icount, f.vs_icount, 2), f.bare, f.hooked, f.bare / f.emu,
                   f.bare / f.hooked, goals.empty() ? "met" : goals);
    }
}

} // namespace tarvex::emu::bench
