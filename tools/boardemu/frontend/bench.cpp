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
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include "cli.h"
#include "cpu/decoder.h"
#include "frontend/peers.h"
#include "frontend/status.h"
#include "frontend/timing.h"
#include "machine/machine.h"
#include "observe/coverage.h"
#include "observe/report.h"
#include "observe/waveform.h"

namespace {

using namespace tarvex::emu;
using bench::timed;
using bench::Timing;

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

struct Result {
    Timing full, reference, hooked;
    uint64_t instructions = 0;
};

Result measure(const Workload &w, int runs, double time_limit) {
    const Image image = load_image(w.path);
    Options model;
    model.count_loops = w.count_loops;
    Options bare;
    bare.board_model = false;
    bare.bare_mmio = w.reference == Reference::BareMmio;
    // The floor of counting per block: the bare engine with an empty block
    // hook.
    Options hooked = bare;
    hooked.bare_block_hook = true;
    Result r;
    uint32_t stop_pc = 0; // where the model settled: the bare runs stop there
    const auto t = bench::interleaved(
        runs,
        {[&] {
             Machine m(image, model);
             m.reset();
             Stop s;
             double seconds = 0;
             bench::bounded(m, time_limit, [&] { seconds = timed([&] { s = m.run(); }); });
             if (s.reason != StopReason::Idle) {
                 throw bench::Failed(fmt::format("{}: the workload did not settle: {}", w.name,
                                                 bench::not_settled(m, s, time_limit)));
             }
             r.instructions = m.instructions();
             stop_pc = s.pc;
             return seconds;
         },
         [&] {
             Machine b(image, bare);
             b.reset();
             const double seconds = timed([&] { b.run(stop_pc); });
             if ((b.reg(UC_ARM_REG_PC) & ~1U) != stop_pc) {
                 throw bench::Failed(
                     fmt::format("{}: the bare engine did not reach 0x{:08X}", w.name, stop_pc));
             }
             return seconds;
         },
         [&] {
             Machine h(image, hooked);
             h.reset();
             return timed([&] { h.run(stop_pc); });
         }});
    r.full = t[0];
    r.reference = t[1];
    r.hooked = t[2];
    return r;
}

} // namespace

int main(int argc, char **argv) {
    tarvex::cli::App app{"Time workloads with the full board model against the bare engine, and "
                         "the memory of a long polling run."};
    app.footer(bench::exit_statuses);
    std::string path;
    std::string workloads;
    int runs = 5;
    uint64_t memory_instructions = 1'000'000'000;
    app.add_option("image", path, "firmware.elf or firmware.bin (the boot workload)")->required();
    app.add_option("--workloads", workloads,
                   "folder of the workload images (default: test-images beside the image)");
    bench::add_runs_option(app, runs);
    double time_limit = bench::default_time_limit;
    bench::add_time_limit_option(app, time_limit);
    std::string peers;
    std::string qemu = "qemu-system-arm";
    app.add_option("--peers", peers,
                   "folder of the peer workloads (peer_emu_*.elf, peer_qemu_*.elf): time them on "
                   "QEMU too, first");
    app.add_option("--qemu", qemu, "the QEMU to run for --peers")->capture_default_str();
    app.add_option("--memory-instructions", memory_instructions,
                   "length of the polling run for the memory figure (0: skip it)")
        ->capture_default_str();
    if (const auto status = app.parse(argc, argv, exit_code(Status::Input))) {
        return *status;
    }
    if (workloads.empty()) {
        workloads = (std::filesystem::path(path).parent_path() / "test-images").string();
    }

    return bench::run("boardemu-bench", [&] {
        if (!peers.empty()) {
            bench::peers(peers, qemu, runs, time_limit);
        }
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
            const Result r = measure(w, runs, time_limit);
            const double ratio = r.full.best / r.reference.best;
            fmt::print(
                "  {:<24} {:>13} {:>10.1f} {:>10.1f} {:>7.3f} {:>6.2f} {:>10.0f} {:>12.3f}{}\n",
                w.name, group_digits(r.instructions), r.full.best_ms(), r.reference.best_ms(),
                ratio, w.goal, static_cast<double>(r.instructions) / r.full.best / 1e6,
                r.hooked.best / r.reference.best, ratio <= w.goal ? "" : "  above goal");
        }

        // The boot with the waveform written, as --vcd does.
        const Image boot = load_image(path);
        const Timing vcd = bench::interleaved(runs, {[&] {
                                                  Machine w(boot);
                                                  w.reset();
                                                  return timed([&] {
                                                      w.run();
                                                      std::ostringstream dump;
                                                      write_vcd(dump, w);
                                                  });
                                              }})[0];
        fmt::print("  boot with the VCD written: {:.1f} ms\n", vcd.best_ms());

        // The boot recording coverage, against the same boot without it; the
        // mapping to source lines comes after the run and is timed on its own.
        Options recording;
        recording.coverage = true;
        Timing mapping;
        const auto cov = bench::interleaved(
            runs, {[&] {
                       Machine p(boot);
                       p.reset();
                       return timed([&] { p.run(); });
                   },
                   [&] {
                       Machine k(boot, recording);
                       k.reset();
                       const double seconds = timed([&] { k.run(); });
                       if (k.has_symbols()) {
                           mapping.add(timed([&] {
                               std::ostringstream info;
                               write_lcov(info, coverage(k.image(), *k.hit_map()));
                           }));
                       }
                       return seconds;
                   }});
        fmt::print("  boot with coverage recorded: {:.1f} ms, {:.3f} of the boot without it (goal: "
                   "at most 1.30)",
                   cov[1].best_ms(), cov[1].best / cov[0].best);
        if (mapping.worst > 0) {
            fmt::print(", then {:.1f} ms to map it to lines", mapping.best_ms());
        }
        fmt::print("\n");

        // What decoding costs where the block watch meets a block the engine
        // translated for the first time: Capstone in detail mode over the
        // image's code, in runs of a short block's length. The boot decodes
        // each of its blocks once, so this times the boot's decoding too.
        if (const tarvex::elf::Section *text = boot.elf ? boot.elf->section(".text") : nullptr;
            text != nullptr && !text->bytes.empty()) {
            thumb::Decoder decoder;
            const std::span<const uint8_t> code(text->bytes);
            constexpr size_t run = 16;
            size_t decoded = 0;
            const Timing t = bench::interleaved(
                runs, {[&] {
                    decoded = 0;
                    return timed([&] {
                        for (size_t at = 0; at < code.size(); at += run) {
                            decoded += decoder
                                           .block(code.subspan(at, std::min(run, code.size() - at)),
                                                  text->addr + static_cast<uint32_t>(at))
                                           .size();
                        }
                    });
                }})[0];
            fmt::print("  Thumb decoding (Capstone, detail mode): {:.2f} us an instruction, over "
                       "the {} instructions of .text\n",
                       t.best * 1e6 / static_cast<double>(decoded), decoded);
        }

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
            Machine b(load_image(workloads + "/bench_blink.elf"), o);
            b.board().levels().keep_all(false);
            b.reset();
            CountingBuffer counted;
            std::ostream sink(&counted);
            VcdWriter wave(sink, b);
            uint64_t changes = 0;
            b.board().levels().on_change = [&](const LevelChange &c) {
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
    });
}
