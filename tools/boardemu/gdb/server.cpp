#include "gdb/server.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gdb/packet.h"
#include "gdb/session.h"

namespace tarvex::gdb {

namespace {

constexpr int poll_ms = 50;          // how often a wait looks at stop()
constexpr int ack_timeout_ms = 2000; // for the client's '+'
constexpr int send_timeout_s = 5;    // a client that stops reading
constexpr int max_retransmits = 5;
// What a client sends while the core runs is kept for after the stop up to
// this much: GDB sends nothing then but an interrupt byte, which is never
// dropped; the rest of a flood is.
constexpr size_t run_inbox_cap = 2 * Session::packet_size;

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string peer_name(const sockaddr_in &a) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a.sin_port));
}

// Wakes the watcher when the core stops, so that the stop reply does not
// wait for the watcher's poll to time out.
class WakePipe {
public:
    WakePipe() {
        if (::pipe2(m_fds, O_CLOEXEC) != 0) {
            throw std::runtime_error(fmt::format("gdb: pipe: {}", std::strerror(errno)));
        }
    }
    ~WakePipe() {
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
    WakePipe(const WakePipe &) = delete;
    WakePipe &operator=(const WakePipe &) = delete;
    int read_end() const { return m_fds[0]; }
    void wake() {
        if (::write(m_fds[1], "x", 1) < 0) {
            // Full: a wake-up is pending anyway.
        }
    }
    void drain() {
        char buf[16];
        if (::read(m_fds[0], buf, sizeof buf) < 0) {
            // Nothing there: a spurious wake-up.
        }
    }

private:
    int m_fds[2] = {-1, -1};
};

} // namespace

// One connection: the bytes not yet decoded, and the run-time watch for
// an interrupt byte or a dropped connection.
struct Server::Client {
    int fd = -1;
    std::string inbox;
    size_t inbox_at = 0;
    bool dropped = false;
    bool ack = true;

    // Waits for the client's acknowledgement of a packet; other bytes are
    // kept for the decoder.
    enum class AckResult { Ack, Nack, Timeout };
    AckResult wait_ack() {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(ack_timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, poll_ms) <= 0) {
                continue;
            }
            char c = 0;
            if (::recv(fd, &c, 1, 0) != 1) {
                dropped = true;
                return AckResult::Timeout;
            }
            if (c == '+') {
                return AckResult::Ack;
            }
            if (c == '-') {
                return AckResult::Nack;
            }
            inbox += c;
        }
        return AckResult::Timeout;
    }

    void send_packet(const std::string &payload) {
        const std::string framed = frame(payload);
        for (int i = 0; i <= max_retransmits && !dropped; ++i) {
            if (!send_all(fd, framed)) {
                dropped = true;
                return;
            }
            if (!ack || wait_ack() != AckResult::Nack) {
                return;
            }
        }
    }
    void send_raw(std::string_view bytes) {
        if (!send_all(fd, bytes)) {
            dropped = true;
        }
    }
};

Server::Server(Target &target, const std::string &host, uint16_t port, std::ostream &log)
    : m_target(target)
    , m_log(log) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        throw std::runtime_error(fmt::format("gdb: cannot resolve host '{}'", host));
    }
    sockaddr_in addr{};
    std::memcpy(&addr, found->ai_addr, sizeof addr);
    ::freeaddrinfo(found);
    addr.sin_port = htons(port);

    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0) {
        throw std::runtime_error(fmt::format("gdb: socket: {}", std::strerror(errno)));
    }
    const int one = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(m_listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(m_listener, 1) != 0) {
        const std::string why = std::strerror(errno);
        ::close(m_listener);
        throw std::runtime_error(fmt::format("gdb: cannot listen on {}:{}: {}", host, port, why));
    }
    socklen_t len = sizeof addr;
    ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&addr), &len);
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr.sin_addr, buf, sizeof buf);
    m_host = buf;
    m_port = ntohs(addr.sin_port);
}

Server::~Server() {
    if (m_listener >= 0) {
        ::close(m_listener);
    }
}

void Server::serve(bool once) {
    while (!m_stop) {
        pollfd p{m_listener, POLLIN, 0};
        if (::poll(&p, 1, poll_ms) <= 0) {
            continue;
        }
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd =
            ::accept4(m_listener, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        const int one = 1;
        // Small packets, one at a time: Nagle's delay would stall each one.
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const timeval tv{send_timeout_s, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        m_log << "gdb: client " << peer_name(peer) << " attached" << std::endl;
        serve_client(fd);
        ::close(fd);
        m_log << "gdb: client " << peer_name(peer) << " gone" << std::endl;
        if (once) {
            return;
        }
    }
}

void Server::refuse() {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(m_listener, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    send_all(fd, frame("E.another debugger is attached"));
    // Closed with the client's first packet unread, the socket would be
    // reset and the reply lost: the reply goes first, then what the client
    // sent is read until it closes too or for a bounded time.
    ::shutdown(fd, SHUT_WR);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ack_timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        char buf[512];
        if (::poll(&p, 1, poll_ms) > 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) {
            break;
        }
    }
    ::close(fd);
    m_log << "gdb: refused " << peer_name(peer) << ": another debugger is attached" << std::endl;
}

void Server::serve_client(int fd) {
    // Nothing a client sends ends the server: what fails is logged.
    try {
        serve_packets(fd);
    } catch (const std::exception &e) {
        m_log << "gdb: " << e.what() << std::endl;
    }
    // Detached, killed or dropped: the client's breakpoints go with it.
    try {
        m_target.detach();
    } catch (const std::exception &e) {
        m_log << "gdb: detach: " << e.what() << std::endl;
    }
}

void Server::serve_packets(int fd) {
    Client c;
    c.fd = fd;
    Session session(m_target);
    Decoder decoder(Session::packet_size);
    std::thread watcher;
    std::atomic<bool> running{false};
    WakePipe wake;

    // The firmware's output for GDB's console, while the core runs: framed
    // and sent without waiting for the '+' (the watcher reads meanwhile, and
    // an acknowledgement it finds is dropped by the decoder).
    m_target.console_out = [&c](std::string_view text) {
        for (const auto &p : console_packets(text)) {
            c.send_raw(frame(p));
        }
    };
    struct Detach {
        Target &t;
        ~Detach() { t.console_out = nullptr; } // whichever way the client goes
    } detach_console{m_target};
    session.on_run = [&](bool run) {
        if (run) {
            // An interrupt byte may have come in with the resume packet.
            const size_t at = c.inbox.find('\x03', c.inbox_at);
            if (at != std::string::npos) {
                c.inbox.erase(at, 1);
                m_target.interrupt();
            }
            running = true;
            watcher = std::thread([&] {
                while (running) {
                    pollfd p[3] = {
                        {fd, POLLIN, 0}, {m_listener, POLLIN, 0}, {wake.read_end(), POLLIN, 0}};
                    if (::poll(p, 3, poll_ms) <= 0) {
                        continue;
                    }
                    if (p[2].revents != 0) {
                        wake.drain();
                        continue;
                    }
                    // The client first: one that has gone leaves the next
                    // connection waiting for the server, not refused.
                    if (p[0].revents != 0) {
                        char buf[4096];
                        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                        if (n <= 0) {
                            c.dropped = true;
                            m_target.interrupt();
                            return;
                        }
                        for (ssize_t i = 0; i < n; ++i) {
                            if (buf[i] == '\x03') {
                                m_target.interrupt();
                            } else if (c.inbox.size() < run_inbox_cap) {
                                c.inbox += buf[i];
                            }
                        }
                    }
                    if ((p[1].revents & POLLIN) != 0) {
                        refuse();
                    }
                }
            });
        } else {
            running = false;
            wake.wake();
            watcher.join();
            // A request that came after the stop has nothing left to stop.
            m_target.cancel_interrupt();
        }
    };

    while (!m_stop && !c.dropped) {
        if (c.inbox_at == c.inbox.size()) {
            c.inbox.clear();
            c.inbox_at = 0;
            pollfd p[2] = {{fd, POLLIN, 0}, {m_listener, POLLIN, 0}};
            if (::poll(p, 2, poll_ms) <= 0) {
                continue;
            }
            if (p[0].revents != 0) {
                char buf[4096];
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    c.dropped = true;
                    break;
                }
                c.inbox.append(buf, static_cast<size_t>(n));
            }
            if ((p[1].revents & POLLIN) != 0) {
                refuse();
            }
            continue;
        }
        const auto e = decoder.feed(c.inbox[c.inbox_at++]);
        if (!e) {
            continue;
        }
        switch (e->kind) {
        case Event::Kind::Packet: {
            if (c.ack) {
                c.send_raw("+");
            }
            Session::Reply r;
            try {
                r = session.handle(e->payload);
            } catch (const std::exception &ex) {
                m_log << "gdb: " << ex.what() << std::endl;
                r = {{"E01"}};
            }
            if (c.dropped) {
                return; // gone while the core ran
            }
            for (const auto &p : r.packets) {
                c.send_packet(p);
            }
            c.ack = !session.no_ack();
            if (r.close) {
                return;
            }
            break;
        }
        case Event::Kind::BadChecksum:
        case Event::Kind::Truncated:
            // Asks for the packet again; without acknowledgements, an error.
            if (c.ack) {
                c.send_raw("-");
            } else {
                c.send_packet("E01");
            }
            break;
        case Event::Kind::Oversized:
            if (c.ack) {
                c.send_raw("+");
            }
            c.send_packet("E01");
            break;
        case Event::Kind::Interrupt:
            // Between runs (GDB steps a line instruction by instruction):
            // the next resume stops at once.
            m_target.interrupt();
            break;
        case Event::Kind::Ack:
        case Event::Kind::Nack:
            break;
        }
    }
    if (watcher.joinable()) {
        running = false;
        wake.wake();
        watcher.join();
    }
}

} // namespace tarvex::gdb
