// boardemu-gdb-bench: what a debugger costs a run. Boots the image to its
// idle loop once plainly and once as GDB would, through the server with a
// client attached (no acknowledgements, no breakpoint): from the `c` packet
// to the stop reply. Best of several runs of each, the ratio of the bests.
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
#include "frontend/status.h"
#include "frontend/timing.h"
#include "gdb/machine_target.h"
#include "gdb/packet.h"
#include "gdb/server.h"
#include "machine/memory_map.h"
#include "machine/machine.h"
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

} // namespace

int main(int argc, char **argv) {
    tarvex::cli::App app{
        "Time a boot to the idle loop through the GDB server against a plain run."};
    app.footer(emu::bench::exit_statuses);
    std::string path;
    int runs = 5;
    app.add_option("image", path, "firmware.elf or firmware.bin")->required();
    emu::bench::add_runs_option(app, runs);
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
    });
}
