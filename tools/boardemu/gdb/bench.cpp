// boardemu-gdb-bench: what a debugger costs a run. Boots the image to its
// idle loop once plainly and once as GDB would, through the server with a
// client attached (no acknowledgements, no breakpoint): from the `c` packet
// to the stop reply. Best of several runs of each, the ratio of the bests.
#include <algorithm>
#include <chrono>
#include <iostream>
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
#include "gdb/machine_target.h"
#include "gdb/packet.h"
#include "gdb/server.h"
#include "machine/machine.h"
#include "observe/report.h"

namespace {

using namespace tarvex;
using clock_type = std::chrono::steady_clock;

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
            throw std::runtime_error("cannot connect to the server");
        }
    }
    ~Client() { ::close(m_fd); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    std::string ask(const std::string &payload) {
        const std::string f = gdb::frame(payload);
        if (::send(m_fd, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size())) {
            throw std::runtime_error("send failed");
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
            throw std::runtime_error("no QStartNoAckMode");
        }
        m_ack = false;
    }

private:
    char byte() {
        pollfd p{m_fd, POLLIN, 0};
        char c = 0;
        if (::poll(&p, 1, 30000) <= 0 || ::recv(m_fd, &c, 1, 0) != 1) {
            throw std::runtime_error("no reply from the server");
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
    std::string path;
    int runs = 5;
    app.add_option("image", path, "firmware.elf or firmware.bin")->required();
    app.add_option("--runs", runs, "runs of each kind; the best counts")
        ->capture_default_str()
        ->transform([](std::string &text) { return emu::count_argument(text, 1, 1000); },
                    "1 to 1000");
    if (const auto status = app.parse(argc, argv, emu::exit_code(emu::Status::Input))) {
        return *status;
    }

    try {
        const emu::Image image = emu::load_image(path);
        double plain = 1e9;
        double served = 1e9;
        uint64_t instructions = 0;
        for (int i = 0; i < runs; ++i) {
            emu::Machine m(image);
            m.reset();
            const auto t0 = clock_type::now();
            const emu::Stop s = m.run();
            plain = std::min(plain, std::chrono::duration<double>(clock_type::now() - t0).count());
            if (s.reason != emu::StopReason::Idle) {
                std::cerr << "boardemu-gdb-bench: the firmware did not settle\n";
                return 1;
            }
            instructions = m.instructions();

            emu::Machine d(image);
            gdb::MachineTarget target(d);
            std::ostringstream log;
            gdb::Server server(target, "127.0.0.1", 0, log);
            std::thread t([&server] { server.serve(true); });
            {
                Client c(server.port());
                c.ask("qSupported:swbreak+;hwbreak+");
                c.no_ack();
                c.ask("g");
                const auto t1 = clock_type::now();
                const std::string stop = c.ask("c");
                served =
                    std::min(served, std::chrono::duration<double>(clock_type::now() - t1).count());
                if (stop.rfind("T05", 0) != 0 || d.instructions() != instructions) {
                    std::cerr << "boardemu-gdb-bench: unexpected stop '" << stop << "'\n";
                    return 1;
                }
                c.ask("D");
            }
            t.join();
        }
        fmt::print("boot of {} to its idle loop: {} instructions, best of {} runs\n", path,
                   emu::group_digits(instructions), runs);
        fmt::print("  plain run                 {:8.1f} ms\n", plain * 1e3);
        fmt::print("  continue through GDB      {:8.1f} ms\n", served * 1e3);
        fmt::print("  ratio GDB/plain           {:8.3f}     (goal: at most 1.20)\n",
                   served / plain);
    } catch (const std::exception &e) {
        std::cerr << "boardemu-gdb-bench: " << e.what() << "\n";
        return 1;
    }
}
