// The server over real sockets, with the real image behind it: what GDB
// never sends on its own (damaged packets, noise, a packet of 1 MB), an
// interrupt byte while the core runs, a client that vanishes mid-run, and
// a second client while one is attached.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gdb/machine_target.h"
#include "gdb/packet.h"
#include "gdb/server.h"
#include "observe/report.h"

namespace tarvex::gdb {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

class Client {
public:
    explicit Client(uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ADD_FAILURE() << "connect failed";
        }
    }
    ~Client() { close(); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    void close() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    void send(const std::string &bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            at += static_cast<size_t>(n);
        }
    }
    // One byte, or 0 with nothing within the timeout, or -1 at end of stream.
    int byte(std::chrono::milliseconds timeout = 5000ms) {
        if (!m_buf.empty()) {
            const int c = static_cast<unsigned char>(m_buf.front());
            m_buf.erase(0, 1);
            return c;
        }
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
            return 0;
        }
        char c = 0;
        return ::recv(m_fd, &c, 1, 0) == 1 ? static_cast<unsigned char>(c) : -1;
    }
    // The next packet's payload (acknowledged unless in no-ack mode); acks
    // before it are skipped; "<timeout>" or "<closed>" otherwise.
    std::string packet(std::chrono::milliseconds timeout = 5000ms) {
        int c = 0;
        while ((c = byte(timeout)) != '$') {
            if (c == 0) {
                return "<timeout>";
            }
            if (c < 0) {
                return "<closed>";
            }
        }
        std::string payload;
        while ((c = byte()) != '#') {
            if (c <= 0) {
                return "<closed>";
            }
            payload += static_cast<char>(c);
        }
        const std::string sum{static_cast<char>(byte()), static_cast<char>(byte())};
        EXPECT_EQ(frame(payload).substr(payload.size() + 2), sum) << payload;
        if (ack) {
            send("+");
        }
        return payload;
    }
    // Sends a command; its reply, skipping console output.
    std::string ask(const std::string &payload) {
        send(frame(payload));
        std::string r;
        do {
            r = packet();
        } while (r.size() > 1 && r[0] == 'O' && r != "OK");
        return r;
    }
    void unread(char ch) { m_buf.insert(0, 1, ch); }
    bool ack = true;

private:
    int m_fd = -1;
    std::string m_buf;
};

std::string le32(uint32_t v) {
    return to_hex(std::vector<uint8_t>{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                       static_cast<uint8_t>(v >> 16),
                                       static_cast<uint8_t>(v >> 24)});
}

uint32_t from_le32(const std::string &hex) {
    const auto b = from_hex(hex).value_or(std::vector<uint8_t>(4));
    return static_cast<uint32_t>(b.at(0) | b.at(1) << 8 | b.at(2) << 16) |
           static_cast<uint32_t>(b.at(3)) << 24;
}

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No budget, as under `boardemu --gdb`: only the server stops a run.
        // Every pass of a wait runs, so that a long wait keeps the core
        // busy for as long as a test needs it running (counted, a minute
        // of waiting ends at once).
        emu::Options o;
        o.max_instructions = UINT64_MAX / 4;
        o.count_loops = false;
        start(o, emu::History::Limits{});
    }
    // The server on the image, its history kept within `limits` (none:
    // no history).
    void start(const emu::Options &o, std::optional<emu::History::Limits> limits) {
        const char *dir = std::getenv("FIRMWARE_DIR");
        ASSERT_NE(dir, nullptr) << "FIRMWARE_DIR not set";
        machine =
            std::make_unique<emu::Machine>(emu::load_image(std::string(dir) + "/firmware.elf"), o);
        target = std::make_unique<MachineTarget>(*machine, limits);
        server = std::make_unique<Server>(*target, "127.0.0.1", 0, log);
        thread = std::thread([this] { server->serve(false); });
    }
    void TearDown() override {
        if (server) {
            server->stop();
            thread.join();
        }
    }
    // The core in the middle of a wait of a minute (far more than any test
    // takes): pc at ms_wait, r0 the milliseconds, lr back to reset.
    void start_long_wait(Client &c) {
        ASSERT_EQ(c.ask("P0=" + le32(60000)), "OK");
        ASSERT_EQ(c.ask("Pe=" + le32(machine->symbol("start"))), "OK");
        ASSERT_EQ(c.ask("Pf=" + le32(machine->symbol("ms_wait"))), "OK");
        c.send(frame("c"));
    }
    bool pc_in_wait(Client &c) {
        const std::string fn = machine->function_at(from_le32(c.ask("pf")));
        return fn.find("count_passes") != std::string::npos || fn == "ms_wait";
    }

    std::ostringstream log;
    std::unique_ptr<emu::Machine> machine;
    std::unique_ptr<MachineTarget> target;
    std::unique_ptr<Server> server;
    std::thread thread;
};

TEST_F(ServerTest, BadChecksumIsRefusedAndTheResentPacketAnswered) {
    Client c(server->port());
    c.send("$?#00");
    EXPECT_EQ(c.byte(), '-');
    c.send(frame("?"));
    EXPECT_EQ(c.byte(), '+');
    EXPECT_EQ(c.packet(), "T05thread:1;");
}

TEST_F(ServerTest, NoiseBetweenPacketsIsIgnored) {
    Client c(server->port());
    c.send("garbage\xff\x7f#12"s);
    EXPECT_EQ(c.ask("qC"), "QC1");
}

TEST_F(ServerTest, MegabytePacketGetsAnErrorAndTheServerGoesOn) {
    Client c(server->port());
    c.send("$M20000000,80000:" + std::string(1 << 20, '0') + "#00");
    EXPECT_EQ(c.packet(), "E01");
    EXPECT_EQ(c.ask("m20000000,4"), to_hex(machine->peek(0x20000000, 4)));
}

TEST_F(ServerTest, TruncatedPacketIsRefused) {
    Client c(server->port());
    c.send("$m20000000,4");
    c.send(frame("qC"));
    EXPECT_EQ(c.byte(), '-'); // for the cut one
    EXPECT_EQ(c.packet(), "QC1");
}

TEST_F(ServerTest, InterruptByteStopsARunningCore) {
    Client c(server->port());
    start_long_wait(c);
    EXPECT_EQ(c.packet(300ms), "<timeout>"); // still running
    c.send("\x03");
    EXPECT_EQ(c.packet(), "T02thread:1;");
    EXPECT_TRUE(pc_in_wait(c));
}

// Regression: bytes sent while the core ran were all kept (512 MB took
// the server from 18 to 543 MB); now a packet's worth is, and the interrupt
// byte behind the flood still stops the core.
TEST_F(ServerTest, FloodWhileRunningIsBoundedAndTheInterruptGetsThrough) {
    Client c(server->port());
    // Settled in the idle loop, the core runs until interrupted.
    EXPECT_EQ(c.ask("c"), "T05thread:1;");
    c.send(frame("c"));
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 256; ++i) {
        c.send(chunk);
    }
    c.send("\x03");
    EXPECT_EQ(c.packet(10000ms), "T02thread:1;");
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64L << 10) << "KiB more at the peak";
    EXPECT_EQ(c.ask("qC"), "QC1");
}

TEST_F(ServerTest, InterruptInTheSamePacketAsTheResume) {
    Client c(server->port());
    ASSERT_EQ(c.ask("P0=" + le32(60000)), "OK");
    ASSERT_EQ(c.ask("Pf=" + le32(machine->symbol("ms_wait"))), "OK");
    c.send(frame("c") + "\x03");
    EXPECT_EQ(c.packet(), "T02thread:1;");
}

// GDB's `next` over a line that never ends is steps, one after the other;
// a Ctrl-C between two of them stops the next one before it runs.
TEST_F(ServerTest, InterruptBetweenStepsStopsTheNextResume) {
    Client c(server->port());
    EXPECT_EQ(c.ask("vCont;s:1"), "T05thread:1;");
    const std::string pc = c.ask("pf");
    c.send("\x03");
    for (const char *resume : {"vCont;s:1", "vCont;c"}) {
        EXPECT_EQ(c.ask(resume), "T02thread:1;") << resume;
        EXPECT_EQ(c.ask("pf"), pc) << "the core moved";
        c.send("\x03");
    }
}

TEST_F(ServerTest, SettledCoreLetsTimePassUntilInterrupted) {
    Client c(server->port());
    c.send(frame("c"));
    EXPECT_EQ(c.packet(), "O" + to_hex(std::string_view("settled: idle loop in main_entry\n")));
    EXPECT_EQ(c.packet(), "T05thread:1;");
    const uint64_t settled = machine->instructions();
    c.send(frame("c"));
    EXPECT_EQ(c.packet(200ms), "<timeout>");
    c.send("\x03");
    EXPECT_EQ(c.packet(), "T02thread:1;");
    // 200 ms of wall time at 16 MHz, give or take the machine's load.
    EXPECT_GT(machine->instructions(), settled + 1'000'000);
}

TEST_F(ServerTest, ClientGoneMidRunStopsTheCoreAndTheNextOneIsServed) {
    {
        Client c(server->port());
        ASSERT_EQ(c.ask("Z0," + fmt::format("{:x}", machine->symbol("set_led_green")) + ",2"),
                  "OK");
        start_long_wait(c);
        std::this_thread::sleep_for(100ms);
    }
    Client next(server->port());
    EXPECT_EQ(next.ask("?"), "T05thread:1;");
    EXPECT_TRUE(pc_in_wait(next));
    // The first client's breakpoint went with it.
    EXPECT_FALSE(machine->has_breakpoint(machine->symbol("set_led_green")));
}

// Regression: a breakpoint where no code can be answered E01 but left its
// hook in, and the detach that removed it ended the server.
TEST_F(ServerTest, RefusedPointsLeaveNothingAndTheServerGoesOn) {
    for (const char *point : {"Z0,fffffffe,2", "Z1,fffffffc,4", "Z0,0,2", "Z2,fffffffe,4"}) {
        {
            Client c(server->port());
            EXPECT_EQ(c.ask(point).substr(0, 1), "E") << point;
            EXPECT_FALSE(machine->has_breakpoint(0xfffffffe)) << point;
        }
        Client next(server->port());
        EXPECT_EQ(next.ask("qC"), "QC1") << "after " << point;
    }
}

TEST_F(ServerTest, SecondClientIsRefusedWhileOneIsAttached) {
    Client first(server->port());
    EXPECT_EQ(first.ask("qC"), "QC1");
    Client second(server->port());
    // As GDB does: its first packet goes out before it reads anything.
    second.send(frame("qSupported:multiprocess+"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(second.packet(), "E.another debugger is attached");
    EXPECT_EQ(second.byte(), -1);
    EXPECT_EQ(first.ask("qC"), "QC1");
    EXPECT_NE(log.str().find("refused"), std::string::npos);
}

TEST_F(ServerTest, NoAckMode) {
    Client c(server->port());
    EXPECT_EQ(c.ask("QStartNoAckMode"), "OK");
    c.ack = false;
    // Replies come without a '+' before them, and a damaged packet gets an
    // error rather than a '-'.
    for (const auto &[request, reply] : {std::pair{frame("qC"), "QC1"}, {"$qC#00", "E01"}}) {
        c.send(request);
        const int first = c.byte();
        EXPECT_EQ(first, '$') << request;
        c.unread(static_cast<char>(first));
        EXPECT_EQ(c.packet(), reply) << request;
    }
}

// What `monitor` prints: its console output up to the OK.
std::string monitor(Client &c, const std::string &command) {
    c.send(frame("qRcmd," + to_hex(std::string_view(command))));
    std::string text;
    for (std::string p = c.packet(); p != "OK"; p = c.packet()) {
        if (p.empty() || p[0] != 'O') {
            return "<" + p + ">";
        }
        const auto bytes = from_hex(p.substr(1)).value_or(std::vector<uint8_t>{});
        text.append(bytes.begin(), bytes.end());
    }
    return text;
}

// A server whose history keeps a snapshot every `every` instructions within
// `bytes` (none: no history), with counted waits (the boot settles at once).
class HistoryServerTest : public ServerTest {
protected:
    void SetUp() override {}
    void start_with(std::optional<emu::History::Limits> limits) {
        emu::Options o;
        o.max_instructions = UINT64_MAX / 4;
        start(o, limits);
    }
};

// monitor checkpoint takes a snapshot where the core is and says where;
// back in the past it is refused; monitor history tells the span, the
// snapshots, their memory and where the core is in it.
TEST_F(HistoryServerTest, CheckpointAndHistorySayWhatIsKept) {
    start_with(emu::History::Limits{.every = 100'000, .bytes = size_t{64} << 20});
    Client c(server->port());
    const std::string help = monitor(c, "help");
    EXPECT_NE(help.find("  checkpoint "), std::string::npos) << help;
    EXPECT_NE(help.find("  history "), std::string::npos) << help;
    const std::string first = monitor(c, "history");
    EXPECT_EQ(first.rfind("history: instructions 0 to 0, the core at 0\n"
                          "  1 snapshot, one every 100,000 instructions\n  ",
                          0),
              0U)
        << first;
    EXPECT_NE(first.find(" MiB of 64.0 MiB; the oldest go first past it\n"), std::string::npos);

    ASSERT_EQ(c.ask("c").substr(0, 3), "T05"); // settled, after the boot
    const uint64_t at = machine->instructions();
    const size_t kept = target->history()->snapshots();
    ASSERT_GT(kept, 2U);
    ASSERT_NE(target->history()->kept().back().instruction, at);
    const std::string now = emu::group_digits(at);
    EXPECT_EQ(
        monitor(c, "checkpoint"),
        fmt::format("checkpoint: snapshot {} of {} at instruction {}\n", kept + 1, kept + 1, now));
    EXPECT_EQ(target->history()->kept().back().instruction, at);
    const std::string history = monitor(c, "history");
    EXPECT_EQ(history.rfind(fmt::format("history: instructions 0 to {}, the core at {}\n  {} "
                                        "snapshots, one every 100,000 instructions\n",
                                        now, now, kept + 1),
                            0),
              0U)
        << history;

    // One step back is before the checkpoint.
    ASSERT_EQ(c.ask("bs"), "T05thread:1;");
    ASSERT_EQ(machine->instructions(), at - 1);
    const std::string refused = monitor(c, "checkpoint");
    EXPECT_EQ(refused.rfind("monitor checkpoint: refused in the past: the core is at instruction " +
                                emu::group_digits(at - 1),
                            0),
              0U)
        << refused;
    EXPECT_EQ(target->history()->snapshots(), kept + 1);
    EXPECT_NE(monitor(c, "history")
                  .find(fmt::format("to {}, the core at {} (in the past)", now,
                                    emu::group_digits(at - 1))),
              std::string::npos);
}

// Past its memory bound the history drops its oldest snapshots: the memory
// stays within it, history begins later, and reverse-continue with nothing
// set ends there. Without history neither command has one to show.
TEST_F(HistoryServerTest, BoundDropsTheOldestSnapshots) {
    const size_t bound = size_t{1} << 20;
    start_with(emu::History::Limits{.every = 20'000, .bytes = bound});
    Client c(server->port());
    const std::string settled = c.ask("c");
    ASSERT_EQ(settled.substr(0, 3), "T05");
    const emu::History &h = *target->history();
    EXPECT_LE(h.bytes(), bound);
    const uint64_t begin = h.begin();
    EXPECT_GT(begin, 0U) << "the oldest went";
    const std::string history = monitor(c, "history");
    EXPECT_NE(history.find(fmt::format("history: instructions {} to ", emu::group_digits(begin))),
              std::string::npos)
        << history;
    EXPECT_NE(history.find("MiB of 1.0 MiB"), std::string::npos) << history;
    EXPECT_EQ(c.ask("bc"), "T05thread:1;replaylog:begin;");
    EXPECT_EQ(machine->instructions(), begin);
}

TEST_F(HistoryServerTest, NoHistoryNoCheckpoint) {
    start_with(std::nullopt);
    Client c(server->port());
    EXPECT_EQ(monitor(c, "history"),
              "history: none kept (--history-memory 0), so no reverse execution\n");
    EXPECT_EQ(monitor(c, "checkpoint"),
              "monitor checkpoint: no history is kept (--history-memory 0)\n");
    EXPECT_EQ(c.ask("qSupported:swbreak+").find("ReverseStep"), std::string::npos);
}

} // namespace
} // namespace tarvex::gdb
