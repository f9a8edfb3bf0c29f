// boardemu-web-bench: what a page costs the machine it watches. The boot to
// the idle loop at full speed with a page attached (a WebSocket client that
// reads every frame) against the plain run, for the slice lengths the runner
// could take; then a firmware that toggles a pin as fast as it can, with the
// page's frames, the pin changes they stood for and the process's memory
// (RSS) for each second of the run.
#include <array>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cli.h"
#include "frontend/arguments.h"
#include "frontend/status.h"
#include "frontend/timing.h"
#include "machine/machine.h"
#include "observe/report.h"
#include "web/server.h"

namespace {

using namespace tarvex;
using Clock = std::chrono::steady_clock;

// The page's side of the WebSocket, as little of it as the bench needs:
// the upgrade, masked text frames out, the server's frames in.
class Page {
public:
    // Connects over loopback and completes the upgrade, so that a constructed Page can send and
    // receive frames at once. It throws Failed if the server cannot be reached or answers with
    // another status than 101.
    explicit Page(const web::Server &s)
        : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(s.port());
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Without TCP_NODELAY the kernel may hold back a small command while earlier data is
        // unacknowledged, and that delay would be measured as the page's cost.
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            throw emu::bench::Failed("cannot connect to the page's server");
        }
        put(fmt::format("GET /ws?token={} HTTP/1.1\r\nHost: {}\r\nOrigin: http://{}\r\n"
                        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: "
                        "13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
                        s.token(), s.authority(), s.authority()));
        std::string head;
        // Read byte by byte to stop exactly at the blank line. A larger read could swallow the
        // start of the server's first frame, which next() would then miss.
        while (head.find("\r\n\r\n") == std::string::npos) {
            head += take(1);
        }
        if (head.find(" 101 ") == std::string::npos) {
            throw emu::bench::Failed("the WebSocket was refused: " + head);
        }
    }
    ~Page() { ::close(m_fd); }
    Page(const Page &) = delete;
    Page &operator=(const Page &) = delete;

    void send(const nlohmann::json &j) {
        const std::string text = j.dump();
        // 0x81 marks a final text frame; the second byte has the mask bit and a 7-bit length.
        // {"type":"pause"} has 16 characters, giving 0x90. Longer texts would need the extended
        // length, which is not built here.
        std::string f{'\x81', static_cast<char>(0x80 | text.size())}; // short: < 126 bytes
        // The protocol requires a client's frames to carry a four-byte mask between length and
        // payload.
        f.append(4, '\0');                                            // a mask of zeros
        put(f + text);
    }
    // The next message, waiting at most 30 s.
    nlohmann::json next() {
        // The low 7 bits of the second byte are the length, unless they are 126 or 127: then the
        // length follows in 2 or 8 bytes, high byte first. After 126, the bytes 0x01 0x2C mean
        // 300.
        const std::string h = take(2);
        uint64_t n = static_cast<unsigned char>(h[1]) & 0x7FU;
        const size_t extra = n == 126 ? 2 : n == 127 ? 8 : 0;
        if (extra != 0) {
            n = 0;
            for (const char c : take(extra)) {
                n = (n << 8) | static_cast<unsigned char>(c);
            }
        }
        bytes += 2 + extra + n;
        // With exceptions off, a payload that is not JSON gives a discarded value and no parse
        // error is thrown.
        return nlohmann::json::parse(take(n), nullptr, false);
    }
    uint64_t bytes = 0; // received since the upgrade

private:
    // A partial send counts as a failure. MSG_NOSIGNAL turns a closed connection into an error
    // return; otherwise SIGPIPE could end the process.
    void put(const std::string &b) const {
        if (::send(m_fd, b.data(), b.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(b.size())) {
            throw emu::bench::Failed("send to the page's server failed");
        }
    }
    // Returns exactly n bytes, looping because TCP may deliver a frame in pieces. The 30 s limit
    // applies to each wait for more data; a timeout, an error and a closed connection all throw.
    std::string take(size_t n) const {
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
            pollfd p{m_fd, POLLIN, 0};
            const ssize_t r = ::poll(&p, 1, 30000) > 0 ? ::recv(m_fd, &out[got], n - got, 0) : -1;
            if (r <= 0) {
                throw emu::bench::Failed("the page's server went quiet");
            }
            got += static_cast<size_t>(r);
        }
        return out;
    }
    int m_fd;
};

// Reads on until a state message satisfies `ok`, dropping everything before it. States sent before
// a command took effect are skipped this way, so the condition must be one that they do not meet.
nlohmann::json until_state(Page &p, const std::function<bool(const nlohmann::json &)> &ok) {
    for (;;) {
        nlohmann::json j = p.next();
        if (j["type"] == "state" && ok(j)) {
            return j;
        }
    }
}

// This process's resident memory, which includes the server and the page as both run in it. The
// kernel gives the figure in kB: 20480 becomes 20. Returns 0 where there is no such line.
double rss_mb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024;
        }
    }
    return 0;
}

// The boot from reset at full speed, plain and as the page sees it: from
// its `run` to the first state that has settled. Each machine has booted
// once before, so that both run translated code.
void boot(const emu::Image &image, const emu::Options &opt, int runs, const std::string &path) {
    // Set by each warm() and compared with the paged run's count.
    uint64_t instructions = 0;
    auto warm = [&] {
        auto m = std::make_unique<emu::Machine>(image, opt);
        if (m->boot().reason != emu::StopReason::Idle) {
            throw emu::bench::Failed("the firmware did not settle");
        }
        instructions = m->instructions();
        m->reset();
        return m;
    };
    // Times one boot with a page attached. Pausing, setting the speed and resetting are each
    // confirmed or waited for before the clock starts, so the time covers only the run.
    auto paged = [&](web::Slices slices) {
        const auto m = warm();
        std::ostringstream log;
        // Port 0 lets the system pick a free one, which Page reads from the server. The order of
        // declaration matters: the page closes first, then the server goes, and the machine it
        // refers to last.
        web::Server server(*m, "127.0.0.1", 0, log, slices);
        Page page(server);
        page.send({{"type", "pause"}});
        (void)until_state(page, [](const auto &j) { return j["run"] == "paused"; });
        page.send({{"type", "speed"}, {"value", "full"}});
        page.send({{"type", "reset"}});
        (void)until_state(
            page, [](const auto &j) { return j["instructions"] == 0 && j["speed"] == "full"; });
        nlohmann::json settled;
        // The clock runs from sending `run` to receiving the first state that is neither paused
        // nor running, so delivery of that state is part of the measured cost.
        const double s = emu::bench::timed([&] {
            page.send({{"type", "run"}});
            settled = until_state(
                page, [](const auto &j) { return j["run"] != "paused" && j["run"] != "running"; });
        });
        // The times compare only if both runs did the same work, so the instruction count must
        // match the plain boot's exactly.
        if (settled["run"] != "settled" || settled["instructions"] != instructions) {
            throw emu::bench::Failed("the paged boot did not end as the plain one: " +
                                     settled.dump());
        }
        return s;
    };
    const std::array<uint64_t, 3> lengths = {web::full_slice, 2'000'000, 8'000'000};
    // The plain run is the first kind, and the paged ones follow in the order of `lengths`. The
    // warm-up stays outside the timed part.
    std::vector<std::function<double()>> kinds = {[&] {
        const auto m = warm();
        emu::Stop s;
        const double sec = emu::bench::timed([&] { s = m->run(); });
        if (s.reason != emu::StopReason::Idle) {
            throw emu::bench::Failed("the firmware did not settle");
        }
        return sec;
    }};
    // n is captured by value because the loop variable is gone when the function is called; paged
    // outlives the calls and can be captured by reference.
    for (const uint64_t n : lengths) {
        kinds.emplace_back([&paged, n] { return paged({web::slice, n}); });
    }
    const auto t = emu::bench::interleaved(runs, kinds);
    fmt::print("boot of {} at full speed, delay loops {}: {} instructions, best of {} runs\n", path,
               opt.count_loops ? "counted" : "run", emu::group_digits(instructions), runs);
    fmt::print("  plain run                              {:8.1f} ms\n", t[0].best_ms());
    // t[0] is the plain run, so the result for lengths[i] is t[i + 1]. A ratio of 1.05 means the
    // page made the boot 5 % slower.
    for (size_t i = 0; i < lengths.size(); ++i) {
        fmt::print("  page attached, slices of {:>9}    {:8.1f} ms   ratio {:.3f}{}\n",
                   emu::group_digits(lengths[i]), t[i + 1].best_ms(), t[i + 1].best / t[0].best,
                   lengths[i] == web::full_slice ? "   (the runner's; goal: at most 1.10)" : "");
    }
}

} // namespace

int main(int argc, char **argv) {
    tarvex::cli::App app{"Time the boot with a page attached against a plain run, and watch the "
                         "page's rate and the memory while a firmware toggles a pin."};
    app.footer(emu::bench::exit_statuses);
    std::string path;
    std::string blink;
    int runs = 5;
    int seconds = 5;
    app.add_option("image", path, "firmware.elf to boot")->required();
    app.add_option("--toggler", blink,
                   "an image that toggles a pin without end (bench_toggle.elf)");
    app.add_option("--seconds", seconds, "how long the toggler runs")
        ->capture_default_str()
        ->transform([](std::string &text) { return emu::count_argument(text, 1, 600); },
                    "1 to 600");
    emu::bench::add_runs_option(app, runs);
    // A value here means the program ends now with that status.
    if (const auto status = app.parse(argc, argv, emu::exit_code(emu::Status::Input))) {
        return *status;
    }

    return emu::bench::run("boardemu-web-bench", [&] {
        const emu::Image image = emu::load_image(path);
        // Loops counted (the emulator's default: the boot's 2 s wait costs
        // next to nothing) and run instruction by instruction.
        for (const bool counted : {true, false}) {
            emu::Options opt;
            opt.count_loops = counted;
            boot(image, opt, runs, path);
        }

        if (blink.empty()) {
            return;
        }
        emu::Machine m(emu::load_image(blink));
        m.reset();
        std::ostringstream log;
        web::Server server(m, "127.0.0.1", 0, log);
        Page page(server);
        page.send({{"type", "speed"}, {"value", "full"}});
        fmt::print("\n{} at full speed with a page attached, second by second:\n", blink);
        fmt::print("  {:>6} {:>8} {:>14} {:>12} {:>10} {:>8}\n", "second", "frames", "pin changes",
                   "instructions", "bytes", "RSS MB");
        uint64_t last_instructions = 0;
        for (int sec = 1; sec <= seconds; ++sec) {
            // The deadline is looked at between messages only, so a row may run past its second by
            // the wait for its last message.
            const auto end = Clock::now() + std::chrono::seconds(1);
            uint64_t frames = 0;
            uint64_t changes = 0;
            page.bytes = 0;
            // Starting from the last known count makes a second without any state show 0
            // instructions.
            uint64_t at = last_instructions;
            while (Clock::now() < end) {
                const nlohmann::json j = page.next();
                // Other messages are not counted as frames, but next() has already added their
                // size to page.bytes.
                if (j["type"] != "state") {
                    continue;
                }
                ++frames;
                at = j["instructions"].get<uint64_t>();
                const auto &a = j["activity"];
                if (a.is_null()) {
                    continue; // the greeting's state
                }
                // The listed changes and the per-wire remainders together are all the changes: 64
                // listed and remainders adding up to 999,936 make 1,000,000.
                changes += a["pins"].size();
                for (const auto &n : a["pins_more"]) {
                    changes += n.get<uint64_t>();
                }
            }
            fmt::print("  {:>6} {:>8} {:>14} {:>12} {:>10} {:>8.1f}\n", sec, frames,
                       emu::group_digits(changes), emu::group_digits(at - last_instructions),
                       emu::group_digits(page.bytes), rss_mb());
            // States carry the running total, so each row prints the difference from the row
            // before.
            last_instructions = at;
        }
        fmt::print("  (goal: at most 60 frames a second, a million pin changes a second, the RSS "
                   "flat)\n");
    });
}
