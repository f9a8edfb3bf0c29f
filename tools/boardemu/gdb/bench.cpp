// boardemu-gdb-bench: what a debugger costs a run. Boots the image to its
// idle loop once plainly and once as GDB would, through the server with a
// client attached (no acknowledgements, no breakpoint): from the `c` packet
// to the stop reply. Best of several runs of each, the ratio of the bests.
// Then the memory a long session takes: the resident size after many
// steps, watchpoint and breakpoint pairs, each against the session's start.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli.h"
#include "frontend/arguments.h"
#include "frontend/status.h"
#include "frontend/timing.h"
#include "gdb/machine_target.h"
#include "gdb/packet.h"
#include "gdb/server.h"
#include "gdb/session.h"
#include "machine/machine.h"
#include "machine/memory_map.h"
#include "observe/report.h"

namespace {

using namespace tarvex;

// A minimal client: sends a packet, returns the reply after console output.
class Client {
public:
    explicit Client(uint16_t port)
        : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            throw emu::bench::Failed("cannot connect to the server");
        }
    }
    ~Client() { ::close(m_fd); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    std::string ask(const std::string &payload) {
        const std::string f = gdb::frame(payload);
        if (::send(m_fd, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size())) {
            throw emu::bench::Failed("send failed");
        }
        for (;;) {
            std::string r = packet();
            if (m_ack) {
                ::send(m_fd, "+", 1, MSG_NOSIGNAL);
            }
            if (r.empty() || r[0] != 'O' || r == "OK") {
                return r;
            }
        }
    }
    void no_ack() {
        if (ask("QStartNoAckMode") != "OK") {
            throw emu::bench::Failed("no QStartNoAckMode");
        }
        m_ack = false;
    }

private:
    char byte() {
        pollfd p{m_fd, POLLIN, 0};
        char c = 0;
        if (::poll(&p, 1, 30000) <= 0 || ::recv(m_fd, &c, 1, 0) != 1) {
            throw emu::bench::Failed("no reply from the server");
        }
        return c;
    }
    std::string packet() {
        while (byte() != '$') {
        }
        std::string payload;
        for (char c = byte(); c != '#'; c = byte()) {
            payload += c;
        }
        byte();
        byte();
        return payload;
    }
    int m_fd;
    bool m_ack = true;
};

// The process's resident set now, in bytes (VmRSS).
uint64_t resident() {
    std::ifstream status("/proc/self/status");
    std::string key;
    uint64_t kb = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> kb;
            return kb * 1024;
        }
        status.ignore(1 << 16, '\n');
    }
    throw emu::bench::Failed("no VmRSS in /proc/self/status");
}

// `ops` debugger operations of each kind, as packets to a session on the
// image from reset (stepping goes through the boot instruction by
// instruction), and the resident set after each kind.
void memory(const emu::Image &image, uint64_t ops) {
    emu::Options o;
    o.max_instructions = UINT64_MAX / 4;
    emu::Machine m(image, o);
    gdb::MachineTarget target(m);
    gdb::Session session(target);
    const auto ask = [&](const std::string &p) {
        const auto r = session.handle(p);
        if (r.packets.empty() || r.packets.back()[0] == 'E') {
            throw emu::bench::Failed("'" + p + "' failed");
        }
    };
    // Warmed up: the first of each kind makes what the engine keeps for good.
    const std::string watch = fmt::format("{:x},4", emu::ram_base + 0x30000);
    const std::string bp = fmt::format("{:x},2", m.symbol("main_entry") & ~1U);
    ask("s");
    ask("Z2," + watch);
    ask("z2," + watch);
    ask("Z0," + bp);
    ask("z0," + bp);
    const uint64_t start = resident();
    struct Kind {
        const char *what;
        std::vector<std::string> packets;
    } kinds[] = {{"s", {"s"}},
                 {"Z2/z2 pairs", {"Z2," + watch, "z2," + watch}},
                 {"Z0/z0 pairs", {"Z0," + bp, "z0," + bp}}};
    fmt::print("memory over {} debugger operations of each kind (goal: within 16 MB of the "
               "start)\n",
               emu::group_digits(ops));
    fmt::print("  at the start              {:8.1f} MB\n", static_cast<double>(start) / 1e6);
    for (const auto &k : kinds) {
        const double seconds = emu::bench::timed([&] {
            for (uint64_t i = 0; i < ops; ++i) {
                for (const auto &p : k.packets) {
                    ask(p);
                }
            }
        });
        const uint64_t now = resident();
        fmt::print("  after {:<19} {:8.1f} MB  {:+7.1f} MB  ({:.1f} us each)\n", k.what,
                   static_cast<double>(now) / 1e6,
                   (static_cast<double>(now) - static_cast<double>(start)) / 1e6,
                   seconds * 1e6 / static_cast<double>(ops));
    }
    fmt::print("  stepped to {} instructions from reset\n", emu::group_digits(m.instructions()));
}

// Going back in a run of `span` instructions: the run forward with its
// snapshots, their memory, a reverse-stepi landing at points spread over
// the whole span (a restore and a replay each), and a reverse-continue
// with a watchpoint on a word the loop never writes, which looks through
// the whole history to find no writer.
void reverse(const std::string &path, uint64_t span) {
    emu::Options o;
    o.max_instructions = span;
    emu::Machine m(emu::load_image(path), o);
    gdb::MachineTarget target(m);
    const double forward = emu::bench::timed([&] { (void)target.resume(false); });
    const emu::History &h = *target.history();
    const auto &limits = h.limits();
    fmt::print("going back in {} instructions of {}:\n", emu::group_digits(m.instructions()),
               path);
    fmt::print("  run forward with snapshots {:8.1f} ms\n", forward * 1e3);
    fmt::print("  history                    {} snapshots, one every {} instructions\n",
               h.snapshots(), emu::group_digits(limits.every));
    fmt::print("  history memory             {:8.1f} MB   (goal: under 256 MB)\n",
               static_cast<double>(h.bytes()) / 1e6);
    const uint64_t end = m.instructions();
    double worst = 0;
    double sum = 0;
    constexpr int points = 16;
    for (int i = 0; i < points; ++i) {
        // reverse-stepi from just after each point: back to the point.
        const uint64_t at = h.begin() + (end - h.begin()) / points * static_cast<uint64_t>(i) +
                            limits.every - 1 - static_cast<uint64_t>(i);
        const double s = emu::bench::timed([&] {
            if (!target.history()->go_to(at)) {
                throw emu::bench::Failed("no way back");
            }
        });
        worst = std::max(worst, s);
        sum += s;
    }
    fmt::print(
        "  reverse-stepi, {} points   {:8.1f} ms mean, {:.1f} ms worst   (goal: under 100 ms)\n",
        points, sum / points * 1e3, worst * 1e3);
    (void)target.history()->go_to(end);
    // The word below the initial stack pointer's: written at most once at
    // the start.
    const uint32_t word = emu::ram_base + emu::ram_size - 0x100;
    if (!target.insert_point(gdb::PointType::Write, word, 4)) {
        throw emu::bench::Failed("watchpoint refused");
    }
    gdb::StopEvent e;
    const double who = emu::bench::timed([&] { e = target.reverse(false); });
    fmt::print(
        "  watch + reverse-continue   {:8.1f} ms   over the whole history{} (goal: under 2 s)\n",
        who * 1e3, e.history_begin ? ", no writer found" : "");
}

} // namespace

int main(int argc, char **argv) {
    tarvex::cli::App app{
        "Time a boot to the idle loop through the GDB server against a plain run."};
    app.footer(emu::bench::exit_statuses);
    std::string path;
    int runs = 5;
    uint64_t ops = 1'000'000;
    std::string reverse_image;
    uint64_t span = 1'000'000'000;
    app.add_option("image", path, "firmware.elf or firmware.bin")->required();
    app.add_option("--reverse", reverse_image,
                   "also time going back in a long run of this image (bench_blink.elf)");
    app.add_option("--span", span, "instructions of that run (default 10^9)");
    emu::bench::add_runs_option(app, runs);
    app.add_option("--ops", ops, "debugger operations of each kind for the memory figures")
        ->capture_default_str()
        ->transform([](std::string &text) { return emu::count_argument(text, 1, 100'000'000); },
                    "1 to 100,000,000");
    if (const auto status = app.parse(argc, argv, emu::exit_code(emu::Status::Input))) {
        return *status;
    }

    return emu::bench::run("boardemu-gdb-bench", [&] {
        const emu::Image image = emu::load_image(path);
        uint64_t instructions = 0;
        // `continue` from reset with a client attached; `watch` is a Z2
        // packet to send first (a watchpoint puts every instruction under
        // a hook until it is removed), or none.
        auto served = [&](const std::string &watch) {
            emu::Machine d(image);
            gdb::MachineTarget target(d);
            std::ostringstream log;
            gdb::Server server(target, "127.0.0.1", 0, log);
            std::thread th([&server] { server.serve(true); });
            double seconds = 0;
            std::string stop;
            {
                Client c(server.port());
                c.ask("qSupported:swbreak+;hwbreak+");
                c.no_ack();
                c.ask("g");
                if (!watch.empty() && c.ask(watch) != "OK") {
                    throw emu::bench::Failed("watchpoint refused");
                }
                seconds = emu::bench::timed([&] { stop = c.ask("c"); });
                c.ask("D");
            }
            th.join();
            if (stop.rfind("T05", 0) != 0 || d.instructions() != instructions) {
                throw emu::bench::Failed("unexpected stop '" + stop + "'");
            }
            return seconds;
        };
        // A word of the heap, which nothing writes.
        const std::string watch = fmt::format("Z2,{:x},4", emu::ram_base + 0x30000);
        const auto t = emu::bench::interleaved(
            runs, {[&] {
                       emu::Machine m(image);
                       m.reset();
                       emu::Stop s;
                       const double seconds = emu::bench::timed([&] { s = m.run(); });
                       if (s.reason != emu::StopReason::Idle) {
                           throw emu::bench::Failed("the firmware did not settle");
                       }
                       instructions = m.instructions();
                       return seconds;
                   },
                   [&] { return served(""); }, [&] { return served(watch); }});
        fmt::print("boot of {} to its idle loop: {} instructions, best of {} runs\n", path,
                   emu::group_digits(instructions), runs);
        fmt::print("  plain run                 {:8.1f} ms\n", t[0].best_ms());
        fmt::print("  continue through GDB      {:8.1f} ms\n", t[1].best_ms());
        fmt::print("  ratio GDB/plain           {:8.3f}     (goal: at most 1.20)\n",
                   t[1].best / t[0].best);
        fmt::print("  continue, a watchpoint set {:7.1f} ms     (every instruction hooked)\n",
                   t[2].best_ms());
        memory(image, ops);
        if (!reverse_image.empty()) {
            reverse(reverse_image, span);
        }
    });
}
