// The server over real sockets, with the real image behind it: who may load
// the page and open the WebSocket (Host, Origin, token), what a malformed,
// oversized or unknown message gets, and the board driven through it (keys
// the firmware sees, run control). The client side's framing is written
// out here so that every byte a hostile page could send can be sent.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "frontend/arguments.h"
#include "gdb/packet.h"
#include "gdb/server.h"
#include "web/debug_target.h"
#include "web/protocol.h"
#include "web/server.h"

namespace tarvex::web {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class Socket {
public:
    explicit Socket(uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ADD_FAILURE() << "connect failed";
        }
    }
    ~Socket() { ::close(m_fd); }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;

    void send(const std::string &bytes) const {
        ASSERT_EQ(::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Up to n bytes, waiting at most 5 s for the first; "" when closed.
    std::string receive(size_t n = 65536) {
        if (!m_pending.empty()) {
            std::string out = m_pending.substr(0, n);
            m_pending.erase(0, out.size());
            return out;
        }
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) {
            return {};
        }
        std::string buf(n, '\0');
        const ssize_t got = ::recv(m_fd, buf.data(), n, 0);
        buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return buf;
    }
    // Nothing has come, nor comes for `ms` milliseconds.
    bool quiet_for(int ms) {
        pollfd p{m_fd, POLLIN, 0};
        return m_pending.empty() && ::poll(&p, 1, ms) == 0;
    }
    std::string exactly(size_t n) {
        std::string out;
        while (out.size() < n) {
            const std::string part = receive(n - out.size());
            if (part.empty()) {
                break;
            }
            out += part;
        }
        return out;
    }
    // The response head, up to the blank line; what follows stays pending.
    std::string head() {
        std::string out;
        size_t end = std::string::npos;
        while ((end = out.find("\r\n\r\n")) == std::string::npos) {
            const std::string part = receive();
            if (part.empty()) {
                return out;
            }
            out += part;
        }
        m_pending = out.substr(end + 4) + m_pending;
        return out.substr(0, end + 4);
    }
    std::string all() {
        std::string out;
        for (std::string part = receive(); !part.empty(); part = receive()) {
            out += part;
        }
        return out;
    }

private:
    int m_fd = -1;
    std::string m_pending;
};

// A client frame: masked, as the protocol requires of clients.
std::string frame(const std::string &payload, int opcode = 1, bool fin = true) {
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const size_t n = payload.size();
    if (n < 126) {
        f += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xFF);
    } else {
        f += static_cast<char>(0x80 | 127);
        for (int i = 7; i >= 0; --i) {
            f += static_cast<char>((n >> (8 * i)) & 0xFF);
        }
    }
    const std::array<char, 4> mask = {'\x12', '\x34', '\x56', '\x78'};
    f.append(mask.data(), mask.size());
    for (size_t i = 0; i < n; ++i) {
        f += static_cast<char>(payload[i] ^ mask.at(i % 4));
    }
    return f;
}

class WebTest : public ::testing::Test {
public:
    void SetUp() override {
        const char *dir = std::getenv("FIRMWARE_DIR");
        ASSERT_NE(dir, nullptr) << "FIRMWARE_DIR not set";
        emu::Options opt;
        opt.max_instructions = slice;
        m.emplace(emu::load_image(std::string(dir) + "/firmware.elf"), opt);
        m->reset();
        server.emplace(*m, "127.0.0.1", 0, log);
    }
    void TearDown() override { server.reset(); }

    std::string request(const std::string &path, const std::string &headers) {
        Socket s(server->port());
        s.send(fmt::format("GET {} HTTP/1.1\r\n{}\r\n", path, headers));
        return s.head();
    }
    // The headers of a WebSocket upgrade, with this Host and Origin.
    static std::string upgrade(const std::string &host, const std::string &origin) {
        std::string h = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: "
                        "13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
        if (!host.empty()) {
            h += "Host: " + host + "\r\n";
        }
        if (!origin.empty()) {
            h += "Origin: " + origin + "\r\n";
        }
        return h;
    }
    std::string own_origin() const { return "http://" + server->authority(); }

    // An open WebSocket, its greeting read.
    std::unique_ptr<Socket> open() {
        auto s = std::make_unique<Socket>(server->port());
        s->send(fmt::format("GET /ws?token={} HTTP/1.1\r\n{}\r\n", server->token(),
                            upgrade(server->authority(), own_origin())));
        EXPECT_NE(s->head().find(" 101 "), std::string::npos);
        EXPECT_EQ(message(*s)["type"], "hello");
        return s;
    }
    // The next server message (text frame), or a null json when none came.
    static json message(Socket &s) {
        const std::string h = s.exactly(2);
        if (h.size() < 2) {
            return nullptr;
        }
        size_t n = static_cast<unsigned char>(h[1]) & 0x7FU;
        if (n == 126) {
            const std::string e = s.exactly(2);
            n = (static_cast<size_t>(static_cast<unsigned char>(e[0])) << 8) |
                static_cast<unsigned char>(e[1]);
        } else if (n == 127) {
            const std::string e = s.exactly(8);
            n = 0;
            for (const char c : e) {
                n = (n << 8) | static_cast<unsigned char>(c);
            }
        }
        return json::parse(s.exactly(n), nullptr, false);
    }
    // Messages until one of `type` for which `until` holds, for up to 10 s.
    static json wait_for(Socket &s, const std::string &type,
                         const std::function<bool(const json &)> &until = nullptr) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            json j = message(s);
            if (j.is_null()) {
                break;
            }
            if (j["type"] == type && (!until || until(j))) {
                return j;
            }
        }
        return nullptr;
    }

    std::ostringstream log;
    std::optional<emu::Machine> m;
    std::optional<Server> server;
};

TEST_F(WebTest, PageOnlyForThePrintedHost) {
    const std::string own = server->authority();
    const std::string page = request("/", "Host: " + own + "\r\n");
    EXPECT_NE(page.find("200 OK"), std::string::npos) << page;
    EXPECT_NE(page.find("Content-Security-Policy"), std::string::npos);
    EXPECT_EQ(server->url(), "http://" + own + "/?token=" + server->token());
    EXPECT_EQ(server->token().size(), 32U);

    const std::string port = std::to_string(server->port());
    // A rebound DNS name, another port, the name instead of the address,
    // and no Host at all.
    const std::string hosts[] = {"rebind.example:" + port, "127.0.0.1:1", "localhost:" + port,
                                 "127.0.0.1", ""};
    for (const std::string &host : hosts) {
        SCOPED_TRACE(host);
        const std::string r = request("/", host.empty() ? std::string{} : "Host: " + host + "\r\n");
        EXPECT_NE(r.find(" 403 "), std::string::npos) << r;
    }
    EXPECT_NE(log.str().find("refused GET / from 127.0.0.1: Host 'rebind.example:"),
              std::string::npos)
        << log.str();
    EXPECT_NE(request("/other", "Host: " + own + "\r\n").find(" 404 "), std::string::npos);
}

TEST_F(WebTest, WebSocketNeedsTokenOriginAndHost) {
    const std::string own = server->authority();
    struct Case {
        const char *name;
        std::string query;
        std::string host;
        std::string origin;
    };
    const std::string t = server->token();
    const Case cases[] = {
        {"no token", "", own, own_origin()},
        {"wrong token", "?token=" + std::string(32, '0'), own, own_origin()},
        {"token cut short", "?token=" + t.substr(0, 31), own, own_origin()},
        {"token with more", "?token=" + t + "0", own, own_origin()},
        {"another site's page", "?token=" + t, own, "http://evil.example"},
        {"an opaque origin", "?token=" + t, own, "null"},
        {"no origin", "?token=" + t, own, ""},
        {"the page's origin on https", "?token=" + t, own, "https://" + own},
        {"a rebound name", "?token=" + t, "rebind.example:" + std::to_string(server->port()),
         own_origin()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Socket s(server->port());
        s.send(fmt::format("GET /ws{} HTTP/1.1\r\n{}\r\n", c.query, upgrade(c.host, c.origin)));
        const std::string r = s.head();
        EXPECT_NE(r.find(" 403 "), std::string::npos) << r;
        EXPECT_EQ(r.find(" 101 "), std::string::npos);
    }
    Socket s(server->port());
    s.send(fmt::format("GET /ws?token={} HTTP/1.1\r\n{}\r\n", t, upgrade(own, own_origin())));
    EXPECT_NE(s.head().find(" 101 "), std::string::npos);
    const json hello = message(s);
    ASSERT_EQ(hello["type"], "hello");
    EXPECT_EQ(hello["rows"], emu::matrix_rows);
    EXPECT_EQ(hello["wiring"].size(), emu::wiring().size());
    EXPECT_EQ(hello["wiring"][1]["pin"], "PB5");
    EXPECT_EQ(message(s)["type"], "state");
}

TEST_F(WebTest, BadMessagesGetAnErrorAndTheConnectionGoesOn) {
    auto s = open();
    struct Case {
        const char *name;
        std::string frame;
        const char *why; // part of the error's message
    };
    const Case cases[] = {
        {"not JSON", frame("press 4,3"), "not a JSON object"},
        {"an array", frame("[1,2]"), "not a JSON object"},
        {"no type", frame(R"({"row":1})"), "no 'type'"},
        {"unknown type", frame(R"({"type":"format_flash"})"), "unknown type 'format_flash'"},
        {"row outside the matrix", frame(R"({"type":"press","row":9,"column":0})"),
         "'row' must be from 0 to 8"},
        {"column as text", frame(R"({"type":"press","row":1,"column":"3"})"),
         "'column' must be a whole number"},
        {"a negative column", frame(R"({"type":"release","row":1,"column":-1})"),
         "'column' must be from 0 to 5"},
        {"unknown speed", frame(R"({"type":"speed","value":"warp"})"), "'value' must be"},
        {"call without a name", frame(R"({"type":"call"})"), "'function' must name"},
        {"input that is no text", frame(R"({"type":"input","text":7})"), "'text' must be a string"},
        {"oversized", frame(std::string(max_message + 1, ' ')), "at most 4096"},
        {"binary", frame("{}", 2), "messages are JSON text"},
        {"fragmented", frame(R"({"type":)", 1, false) + frame(R"("run"})", 0), "one frame"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        s->send(c.frame);
        const json e = wait_for(*s, "error");
        ASSERT_FALSE(e.is_null());
        EXPECT_NE(e["message"].get<std::string>().find(c.why), std::string::npos) << e;
        if (std::string(c.name) == "fragmented") {
            (void)wait_for(*s, "error"); // the continuation frame has its own
        }
    }
    EXPECT_NE(log.str().find("web: bad message"), std::string::npos);
    // Still connected and obeyed.
    s->send(frame(R"({"type":"press","row":4,"column":3})"));
    EXPECT_FALSE(wait_for(*s, "state", [](const json &j) {
                     return j["keys"] == json::array({json::array({4, 3})});
                 }).is_null());
}

TEST_F(WebTest, BootsGreenAtFullSpeedAndTheFirmwareSeesAHeldKey) {
    auto s = open();
    s->send(frame(R"({"type":"speed","value":"full"})"));
    const json settled = wait_for(*s, "state", [](const json &j) { return j["run"] == "settled"; });
    ASSERT_FALSE(settled.is_null());
    EXPECT_EQ(settled["led"], "green");
    EXPECT_EQ(settled["lit"], json::array({false, true, false}));
    EXPECT_GT(settled["seconds"].get<double>(), 1.5);
    EXPECT_EQ(settled["stop"], "settled: idle loop in main_entry");
    for (const bool held : {true, false, true}) {
        SCOPED_TRACE(held);
        s->send(frame(
            fmt::format(R"({{"type":"{}","row":4,"column":3}})", held ? "press" : "release")));
        s->send(frame(R"({"type":"call","function":"keyboard_scan"})"));
        const json c = wait_for(*s, "called");
        ASSERT_FALSE(c.is_null());
        EXPECT_TRUE(c["returned"].get<bool>());
        EXPECT_EQ(c["r0"].get<uint32_t>() & 0xFFU, held ? 1U : 0U);
    }
    s->send(frame(R"({"type":"call","function":"no_such_function"})"));
    EXPECT_FALSE(wait_for(*s, "error").is_null());
}

TEST_F(WebTest, StateComesAtMostSixtyTimesASecond) {
    // Settled, the time moves on with every frame, so each frame has news.
    auto s = open();
    s->send(frame(R"({"type":"speed","value":"full"})"));
    ASSERT_FALSE(
        wait_for(*s, "state", [](const json &j) { return j["run"] == "settled"; }).is_null());
    // What was sent before the count starts is read first: a test slowed by
    // a busy machine would otherwise find frames of an earlier second queued
    // up and count them in this one. Frames come 1/60 s apart, so a gap of a
    // few milliseconds means none is waiting.
    for (int queued = 0; !s->quiet_for(5); ++queued) {
        ASSERT_LT(queued, 600) << "frames without a gap: no limit on the rate";
        ASSERT_FALSE(message(*s).is_null());
    }
    const auto end = std::chrono::steady_clock::now() + 1s;
    int states = 0;
    while (std::chrono::steady_clock::now() < end) {
        const json j = message(*s);
        ASSERT_FALSE(j.is_null());
        states += j["type"] == "state" ? 1 : 0;
    }
    EXPECT_LE(states, 62); // 61 frames in a second, one more on its way when it began
    EXPECT_GE(states, 2);  // and it does come
}

TEST_F(WebTest, PauseStepAndReset) {
    auto s = open();
    s->send(frame(R"({"type":"pause"})"));
    const json paused = wait_for(*s, "state", [](const json &j) { return j["run"] == "paused"; });
    ASSERT_FALSE(paused.is_null());
    // Paused, the count stays where it is; a step runs one instruction.
    const uint64_t at = paused["instructions"].get<uint64_t>();
    s->send(frame(R"({"type":"step"})"));
    const json stepped = wait_for(
        *s, "state", [at](const json &j) { return j["instructions"].get<uint64_t>() != at; });
    ASSERT_FALSE(stepped.is_null());
    EXPECT_EQ(stepped["instructions"].get<uint64_t>(), at + 1);
    EXPECT_EQ(stepped["run"], "paused");
    // Reset while paused: back to the reset vector, LED off, still paused.
    s->send(frame(R"({"type":"reset"})"));
    const json reset = wait_for(*s, "state", [](const json &j) { return j["instructions"] == 0; });
    ASSERT_FALSE(reset.is_null());
    EXPECT_EQ(reset["run"], "paused");
    EXPECT_EQ(reset["led"], "off");
    EXPECT_EQ(reset["pc"].get<uint32_t>(), m->image().reset & ~1U);
}

// The page and GDB on one machine: a GDB server over the page's runner, and
// a client that speaks the remote protocol byte by byte.
class WebWithGdb : public WebTest {
protected:
    void SetUp() override {
        WebTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        target.emplace(*m, server->runner());
        debugger.emplace(*target, "127.0.0.1", 0, gdb_log);
        serving = std::thread([this] { debugger->serve(false); });
    }
    void TearDown() override {
        if (debugger) {
            debugger->stop();
            serving.join();
        }
        debugger.reset();
        target.reset();
        WebTest::TearDown();
    }
    // The next packet's payload, console output skipped; "" when none came.
    static std::string packet(Socket &s) {
        for (;;) {
            std::string p;
            for (std::string c = s.exactly(1); c != "$"; c = s.exactly(1)) {
                if (c.empty()) {
                    return {};
                }
            }
            for (std::string c = s.exactly(1); c != "#"; c = s.exactly(1)) {
                if (c.empty()) {
                    return {};
                }
                p += c;
            }
            (void)s.exactly(2); // the checksum
            if (p.size() < 2 || p[0] != 'O' || p == "OK") {
                return p;
            }
        }
    }
    static std::string ask(Socket &s, const std::string &payload) {
        s.send(gdb::frame(payload));
        return packet(s);
    }
    std::unique_ptr<Socket> attach() {
        auto g = std::make_unique<Socket>(debugger->port());
        g->send(gdb::frame("QStartNoAckMode"));
        EXPECT_EQ(packet(*g), "OK");
        g->send("+");
        // GDB's first look at the core, which hands it over.
        EXPECT_TRUE(ask(*g, "?").starts_with("T"));
        EXPECT_FALSE(ask(*g, "g").empty());
        return g;
    }
    static std::string le32(uint32_t v) {
        return gdb::to_hex(
            std::vector<uint8_t>{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                 static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)});
    }
    // Sets the core up to call fn and return to ret, as GDB's `call` does.
    static void call_setup(Socket &g, uint32_t fn, uint32_t ret) {
        EXPECT_EQ(ask(g, "Pe=" + le32(ret | 1U)), "OK");
        EXPECT_EQ(ask(g, "Pf=" + le32(fn)), "OK");
    }

    std::ostringstream gdb_log;
    std::optional<DebugTarget> target;
    std::optional<gdb::Server> debugger;
    std::thread serving;
};

TEST_F(WebWithGdb, BreakpointShowsOnThePageAndTheDebuggedFirmwareSeesItsKeys) {
    auto s = open();
    s->send(frame(R"({"type":"speed","value":"full"})"));
    const json settled = wait_for(*s, "state", [](const json &j) { return j["run"] == "settled"; });
    ASSERT_FALSE(settled.is_null());
    const uint32_t idle = settled["pc"].get<uint32_t>();
    const uint32_t scan = m->symbol("keyboard_scan") & ~1U;

    auto g = attach();
    EXPECT_FALSE(wait_for(*s, "state", [](const json &j) {
                     return j["run"] == "halted" &&
                            j["stop"].get<std::string>().starts_with("halted by debugger");
                 }).is_null());
    // The page's run control waits for the debugger; its keys do not.
    s->send(frame(R"({"type":"run"})"));
    const json refused = wait_for(*s, "error");
    ASSERT_FALSE(refused.is_null());
    EXPECT_NE(refused["message"].get<std::string>().find("debugger"), std::string::npos);

    EXPECT_EQ(ask(*g, fmt::format("Z0,{:x},2", scan)), "OK");
    EXPECT_EQ(ask(*g, fmt::format("Z0,{:x},2", idle)), "OK");
    call_setup(*g, scan, idle);
    EXPECT_TRUE(ask(*g, "c").starts_with("T05")) << gdb_log.str();
    const json hit = wait_for(*s, "state", [scan](const json &j) {
        return j["run"] == "halted" && j["pc"].get<uint32_t>() == scan;
    });
    ASSERT_FALSE(hit.is_null());
    EXPECT_NE(hit["stop"].get<std::string>().find("in keyboard_scan"), std::string::npos) << hit;
    EXPECT_EQ(ask(*g, fmt::format("z0,{:x},2", scan)), "OK");

    for (const bool held : {true, false}) {
        SCOPED_TRACE(held);
        s->send(frame(
            fmt::format(R"({{"type":"{}","row":4,"column":3}})", held ? "press" : "release")));
        ASSERT_FALSE(wait_for(*s, "state", [held](const json &j) {
                         return j["keys"].empty() != held;
                     }).is_null());
        call_setup(*g, scan, idle);
        EXPECT_TRUE(ask(*g, "c").starts_with("T05"));
        // r0, little-endian: the low byte is the bool.
        EXPECT_EQ(ask(*g, "p0").substr(0, 2), held ? "01" : "00");
    }

    // A debugger's run: the page's turns (a frame, a key) stop it unseen by
    // GDB, which sees its own interrupt alone.
    EXPECT_EQ(ask(*g, fmt::format("z0,{:x},2", idle)), "OK");
    g->send(gdb::frame("c"));
    ASSERT_FALSE(
        wait_for(*s, "state", [](const json &j) { return j["run"] == "debugging"; }).is_null());
    s->send(frame(R"({"type":"press","row":1,"column":2})"));
    ASSERT_FALSE(wait_for(*s, "state", [](const json &j) {
                     return j["keys"] == json::array({json::array({1, 2})});
                 }).is_null());
    EXPECT_TRUE(g->quiet_for(200));
    g->send("\x03");
    EXPECT_TRUE(packet(*g).starts_with("T02"));

    // Detached, the page has the machine again.
    g->send(gdb::frame("D"));
    EXPECT_EQ(packet(*g), "OK");
    EXPECT_FALSE(wait_for(*s, "state", [](const json &j) {
                     return j["run"] != "halted" && j["run"] != "debugging";
                 }).is_null());
}

// Back in time through the page's debugger: the history begins with the
// client (here at a reset), the page shows each state GDB goes back to,
// and a key pressed on the page is a change of its own, still held when
// GDB goes back to a point after it.
TEST_F(WebWithGdb, GoingBackShowsThePastOnThePageAndKeepsItsKeys) {
    auto s = open();
    auto g = attach();
    EXPECT_NE(ask(*g, "qSupported:swbreak+;hwbreak+").find("ReverseStep+;ReverseContinue+"),
              std::string::npos);
    EXPECT_EQ(ask(*g, "qRcmd," + gdb::to_hex("reset")), "OK");
    const uint32_t wait = m->symbol("ms_wait") & ~1U;
    const uint32_t gate = m->symbol("enable_gpio_x_rcc") & ~1U;
    EXPECT_EQ(ask(*g, fmt::format("Z0,{:x},2", wait)), "OK");
    EXPECT_TRUE(ask(*g, "c").starts_with("T05")) << gdb_log.str();
    const json at_wait =
        wait_for(*s, "state", [wait](const json &j) { return j["pc"].get<uint32_t>() == wait; });
    ASSERT_FALSE(at_wait.is_null());
    const auto n = at_wait["instructions"].get<uint64_t>();
    EXPECT_EQ(ask(*g, fmt::format("z0,{:x},2", wait)), "OK");

    // A key at the present, then a few steps: one back is within them.
    s->send(frame(R"({"type":"press","row":4,"column":3})"));
    ASSERT_FALSE(wait_for(*s, "state", [](const json &j) { return !j["keys"].empty(); }).is_null());
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(ask(*g, "s").starts_with("T05"));
    }
    EXPECT_TRUE(ask(*g, "bs").starts_with("T05"));
    const json back = wait_for(
        *s, "state", [n](const json &j) { return j["instructions"].get<uint64_t>() == n + 2; });
    ASSERT_FALSE(back.is_null());
    EXPECT_EQ(back["run"], "halted");
    EXPECT_EQ(back["keys"], json::array({json::array({4, 3})}));
    // The page's run control still waits for the debugger.
    s->send(frame(R"({"type":"step"})"));
    const json refused = wait_for(*s, "error");
    ASSERT_FALSE(refused.is_null());
    EXPECT_NE(refused["message"].get<std::string>().find("debugger"), std::string::npos);

    // To the last breakpoint hit, then to the start of history: the reset,
    // before the key and before the LED's pins were outputs.
    EXPECT_EQ(ask(*g, fmt::format("Z0,{:x},2", gate)), "OK");
    EXPECT_TRUE(ask(*g, "bc").starts_with("T05"));
    const json hit = wait_for(*s, "state", [gate](const json &j) {
        return j["run"] == "halted" && j["pc"].get<uint32_t>() == gate;
    });
    ASSERT_FALSE(hit.is_null());
    EXPECT_LT(hit["instructions"].get<uint64_t>(), n);
    EXPECT_NE(hit["stop"].get<std::string>().find("in enable_gpio_x_rcc"), std::string::npos);
    EXPECT_EQ(ask(*g, fmt::format("z0,{:x},2", gate)), "OK");
    const std::string begin = ask(*g, "bc");
    EXPECT_NE(begin.find("replaylog:begin"), std::string::npos) << begin;
    const json start = wait_for(*s, "state", [this](const json &j) {
        return j["pc"].get<uint32_t>() == (m->image().reset & ~1U);
    });
    ASSERT_FALSE(start.is_null());
    EXPECT_EQ(start["instructions"], 0);
    EXPECT_TRUE(start["keys"].empty());
    EXPECT_NE(start["pins"], at_wait["pins"]);
}

// The debugger's trace is heard besides the page's, and the page's own
// goes on once the debugger has gone.
TEST_F(WebWithGdb, ThePagesRegisterTraceOutlivesTheDebugger) {
    auto s = open();
    auto g = attach();
    ASSERT_FALSE(
        wait_for(*s, "state", [](const json &j) { return j["run"] == "halted"; }).is_null());
    EXPECT_EQ(ask(*g, "qRcmd," + gdb::to_hex("trace on")), "OK");
    EXPECT_EQ(ask(*g, "qRcmd," + gdb::to_hex("trace off")), "OK");
    g->send(gdb::frame("D"));
    EXPECT_EQ(packet(*g), "OK");
    ASSERT_FALSE(wait_for(*s, "state", [](const json &j) {
                     return j["run"] != "halted" && j["run"] != "debugging";
                 }).is_null());
    s->send(frame(R"({"type":"reset"})"));
    EXPECT_FALSE(wait_for(*s, "state", [](const json &j) {
                     return !j["activity"]["trace"].empty();
                 }).is_null());
}

// The console: the firmware's semihosting output on the page as it is
// written, and lines typed there read by its standard input.
TEST(WebConsole, SemihostingOutputAndInput) {
    const char *dir = std::getenv("FIRMWARE_DIR");
    ASSERT_NE(dir, nullptr) << "FIRMWARE_DIR not set";
    emu::Options opt;
    opt.max_instructions = slice;
    emu::Machine m(emu::load_image(std::string(dir) + "/semihosting-images/selftest.elf"), opt);
    m.semihost().set_cmdline("selftest echo");
    m.reset();
    std::ostringstream log;
    Server server(m, "127.0.0.1", 0, log);
    Socket s(server.port());
    s.send(fmt::format("GET /ws?token={} HTTP/1.1\r\n{}\r\n", server.token(),
                       WebTest::upgrade(server.authority(), "http://" + server.authority())));
    ASSERT_NE(s.head().find(" 101 "), std::string::npos);
    std::string shown;
    // The console's text until it holds `want`, for up to 10 s.
    auto until = [&](const std::string &want) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (shown.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
            const json j = WebTest::message(s);
            if (j.is_null()) {
                break;
            }
            if (j["type"] == "console") {
                for (const json &p : j["pieces"]) {
                    EXPECT_EQ(p["source"], "semihosting");
                    shown += p["text"].get<std::string>();
                }
            }
        }
        return shown.find(want) != std::string::npos;
    };
    s.send(frame(R"({"type":"speed","value":"full"})"));
    ASSERT_TRUE(until("selftest on the target\n")) << shown;
    for (const char *line : {"hello\n", "two words\n", "end\n"}) {
        SCOPED_TRACE(line);
        s.send(frame(json{{"type", "input"}, {"text", line}}.dump()));
        EXPECT_TRUE(until(std::string("echo: ") + line)) << shown;
    }
    EXPECT_TRUE(until("2 cases, 0 failed\n")) << shown;
    EXPECT_FALSE(WebTest::wait_for(s, "state", [](const json &j) {
                     return j["run"] == "stopped" &&
                            j["stop"].get<std::string>().find("exited") != std::string::npos;
                 }).is_null());
    // A page that connects later gets what was written.
    Socket late(server.port());
    late.send(fmt::format("GET /ws?token={} HTTP/1.1\r\n{}\r\n", server.token(),
                          WebTest::upgrade(server.authority(), "http://" + server.authority())));
    ASSERT_NE(late.head().find(" 101 "), std::string::npos);
    const json replay = WebTest::wait_for(late, "console");
    ASSERT_FALSE(replay.is_null());
    EXPECT_TRUE(replay["replay"].get<bool>());
    EXPECT_NE(replay.dump().find("echo: two words"), std::string::npos);
}

// ITM port 0 and a serial port's TX on the same console, each under its
// own name.
TEST(WebConsole, ItmAndSerialOutputUnderTheirNames) {
    const char *dir = std::getenv("FIRMWARE_DIR");
    ASSERT_NE(dir, nullptr) << "FIRMWARE_DIR not set";
    const std::pair<const char *, const char *> cases[] = {{"serial_itm", "ITM"},
                                                           {"serial_echo", "USART1"}};
    for (const auto &[image, source] : cases) {
        SCOPED_TRACE(image);
        emu::Options opt;
        opt.max_instructions = slice;
        emu::Machine m(emu::load_image(std::string(dir) + "/test-images/" + image + ".elf"), opt);
        m.reset();
        std::ostringstream log;
        Server server(m, "127.0.0.1", 0, log);
        Socket s(server.port());
        s.send(fmt::format("GET /ws?token={} HTTP/1.1\r\n{}\r\n", server.token(),
                           WebTest::upgrade(server.authority(), "http://" + server.authority())));
        ASSERT_NE(s.head().find(" 101 "), std::string::npos);
        // The replay at connect may come before the firmware wrote anything;
        // a frame already in the replay is skipped by its number, as the
        // page does, so the text comes once.
        const std::string want =
            std::string(source) == "ITM" ? "hello from the ITM\n" : "echo ready\n";
        std::string shown;
        uint64_t seen = 0;
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (shown.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
            const json j = WebTest::wait_for(s, "console");
            if (j.is_null()) {
                break;
            }
            if (!j["replay"].get<bool>() && j["frame"].get<uint64_t>() <= seen) {
                continue;
            }
            seen = j["frame"].get<uint64_t>();
            for (const json &p : j["pieces"]) {
                EXPECT_EQ(p["source"], source);
                shown += p["text"].get<std::string>();
            }
        }
        EXPECT_EQ(shown, want);
    }
}

TEST(WebConsole, OutputIsBoundedPerFrameAndKept) {
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, size_t>> writes; // source, bytes
        size_t frame_text;                                   // bytes in the frame
        uint64_t dropped;
        size_t pieces;
    };
    const size_t f = Console::frame_bytes;
    const Case cases[] = {
        {"a line", {{"semihosting", 6}}, 6, 0, 1},
        {"two sources in turn", {{"semihosting", 3}, {"usart1", 4}, {"semihosting", 5}}, 12, 0, 3},
        {"one source's writes joined", {{"semihosting", 3}, {"semihosting", 4}}, 7, 0, 1},
        {"a frame's worth", {{"semihosting", f}}, f, 0, 1},
        {"past a frame, the newest kept", {{"semihosting", f - 10}, {"usart1", 30}}, f, 20, 2},
        {"a whole piece dropped", {{"a", 10}, {"b", f}, {"c", 5}}, f, 15, 2},
        {"one write of 10 frames", {{"semihosting", 10 * f}}, f, 9 * f, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Console console;
        char fill = 'a';
        for (const auto &[source, n] : c.writes) {
            console.write(source, std::string(n, fill++));
        }
        const Console::Frame got = console.take();
        size_t text = 0;
        for (const auto &p : got.pieces) {
            text += p.text.size();
        }
        EXPECT_EQ(text, c.frame_text);
        EXPECT_EQ(got.dropped, c.dropped);
        EXPECT_EQ(got.pieces.size(), c.pieces);
        // The newest byte is always there, the next frame starts empty.
        EXPECT_EQ(got.pieces.back().text.back(), static_cast<char>(fill - 1));
        EXPECT_TRUE(console.take().pieces.empty());
        size_t kept = 0;
        for (const auto &p : console.tail().pieces) {
            kept += p.text.size();
        }
        EXPECT_LE(kept, Console::kept_bytes);
    }
}

// A page that connects at any moment shows every byte once: the tail it
// gets at connect and the frames after it neither overlap nor leave a gap,
// also when it connects between a frame's take and its sending (the tail
// used to hold what waited for the next frame, which then came again).
TEST(WebConsole, APageConnectingAtAnyMomentShowsEachByteOnce) {
    // w: write a letter run, t: take a frame, s: send the frame taken.
    const std::string ops = "wtswwtswtwswts";
    for (size_t connect = 0; connect <= ops.size(); ++connect) {
        SCOPED_TRACE(connect);
        Console console;
        std::string written;
        std::string shown;
        uint64_t seen = 0;
        bool connected = false;
        Console::Frame taken;
        char fill = 'a';
        for (size_t i = 0; i <= ops.size(); ++i) {
            if (i == connect) {
                const Console::Frame tail = console.tail();
                for (const auto &p : tail.pieces) {
                    shown += p.text;
                }
                seen = tail.number;
                connected = true;
            }
            if (i == ops.size()) {
                break;
            }
            if (ops[i] == 'w') {
                const std::string text(3, fill++);
                written += text;
                console.write("semihosting", text);
            } else if (ops[i] == 't') {
                taken = console.take();
            } else if (connected && taken.number > seen) { // as the page does
                for (const auto &p : taken.pieces) {
                    shown += p.text;
                }
                seen = taken.number;
            }
        }
        EXPECT_EQ(shown, written);
    }
}

TEST(WebConsole, InputIsReadInOrderAndEndsOnRequest) {
    Console console;
    EXPECT_TRUE(console.type("ab"));
    EXPECT_FALSE(console.type(std::string(Console::input_bytes, 'x'))); // past the limit
    EXPECT_EQ(console.read(nullptr), std::optional<uint8_t>('a'));
    EXPECT_EQ(console.read(nullptr), std::optional<uint8_t>('b'));
    // Nothing typed: the read waits, and says so first.
    bool told = false;
    std::thread typist([&] {
        while (!console.reading()) {
            std::this_thread::sleep_for(1ms);
        }
        console.type("c");
    });
    EXPECT_EQ(console.read([&] { told = true; }), std::optional<uint8_t>('c'));
    typist.join();
    EXPECT_TRUE(told);
    std::thread ender([&] {
        while (!console.reading()) {
            std::this_thread::sleep_for(1ms);
        }
        console.end_read();
    });
    EXPECT_EQ(console.read(nullptr), std::nullopt);
    ender.join();
    console.close();
    EXPECT_EQ(console.read(nullptr), std::nullopt);
}

TEST(Protocol, ListeningAddress) {
    struct Case {
        const char *text;
        std::optional<std::pair<const char *, uint16_t>> want;
    };
    const Case cases[] = {
        {"0", {{"127.0.0.1", 0}}},
        {"8080", {{"127.0.0.1", 8080}}},
        {"0.0.0.0:65535", {{"0.0.0.0", 65535}}},
        {"localhost:1", {{"localhost", 1}}},
        {"65536", std::nullopt},
        {":80", std::nullopt},
        {"host:", std::nullopt},
        {"host:0x50", std::nullopt},
        {"-1", std::nullopt},
        {"80 ", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const auto a = emu::host_port(c.text);
        ASSERT_EQ(a.has_value(), c.want.has_value());
        if (a) {
            EXPECT_EQ(a->host, c.want->first);
            EXPECT_EQ(a->port, c.want->second);
        }
    }
}

TEST(Protocol, QueryValueAndSecrets) {
    EXPECT_EQ(query_value("token=abc", "token"), "abc");
    EXPECT_EQ(query_value("a=1&token=abc&b=2", "token"), "abc");
    EXPECT_EQ(query_value("xtoken=abc", "token"), "");
    EXPECT_EQ(query_value("token", "token"), "");
    EXPECT_TRUE(same_secret("abcd", "abcd"));
    EXPECT_FALSE(same_secret("abcd", "abce"));
    EXPECT_FALSE(same_secret("abcd", "abc"));
    EXPECT_NE(random_token(), random_token());
}

} // namespace
} // namespace tarvex::web
