/*
 * Requests and WebSocket messages arrive on civetweb's worker threads, pass refusal() and become
 * commands posted to the Runner. Its messages come back through broadcast(), and the answer to a
 * single command through send_to(). m_clients, under m_clients_lock, lists the open sockets, and
 * writes to them happen with that lock held. The Runner has to exist before civetweb starts and
 * outlive it, because the callbacks use it. serve() wraps this in a process that runs until a
 * signal, with a GDB server on the same Runner if asked.
 */
#include "web/server.h"

#include <array>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <civetweb.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include "frontend/arguments.h"
#include "gdb/server.h"
#include "web/debug_target.h"
#include "web/page.h"

namespace tarvex::web {

namespace {

Server &server_of(const mg_connection *conn) {
    return *static_cast<Server *>(mg_get_user_data(mg_get_context(conn)));
}

// A missing header reads as an empty string, which the comparisons in refusal() then reject.
std::string header(const mg_connection *conn, const char *name) {
    const char *v = mg_get_header(conn, name);
    return v == nullptr ? std::string{} : std::string{v};
}

std::string resolve(const std::string &host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        throw std::runtime_error(fmt::format("web: cannot resolve host '{}'", host));
    }
    // The hints ask for AF_INET alone, so the result has the size of a sockaddr_in. It is copied
    // out before the list is freed.
    sockaddr_in addr{};
    std::memcpy(&addr, found->ai_addr, sizeof addr);
    ::freeaddrinfo(found);
    std::array<char, INET_ADDRSTRLEN> text{};
    inet_ntop(AF_INET, &addr.sin_addr, text.data(), text.size());
    return text.data();
}

// Callers hold m_clients_lock, so on_close() cannot take the connection off the list during the
// write.
void send_text(mg_connection *conn, const std::string &text) {
    mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_TEXT, text.data(), text.size());
}

} // namespace

Server::Server(emu::Machine &m, const std::string &host, uint16_t port, std::ostream &log,
               Slices slices)
    : m_log(log)
    , m_token(random_token()) {
    // Done first: a host that does not resolve throws before the library or a thread has started.
    const std::string ip = resolve(host);
    mg_init_library(0);
    mg_callbacks callbacks{};
    // civetweb takes plain function pointers, so the lambdas capture nothing and find the Server
    // through the user data given to mg_start.
    callbacks.begin_request = [](mg_connection *conn) { return server_of(conn).on_request(conn); };
    callbacks.log_message = [](const mg_connection *conn, const char *message) {
        server_of(conn).note(fmt::format("web: {}", message));
        // Non-zero tells civetweb that the message has been dealt with.
        return 1;
    };
    const std::string listen = fmt::format("{}:{}", ip, port);
    // No document root: the server hands out the page and nothing else.
    // No Nagle: a frame waits for nothing, not for the page's acknowledgement of the last.
    std::array<const char *, 11> options = {"listening_ports",
                                            listen.c_str(),
                                            "num_threads",
                                            "8",
                                            "request_timeout_ms",
                                            "10000",
                                            "enable_keep_alive",
                                            "no",
                                            "tcp_nodelay",
                                            "1",
                                            nullptr};
    // The machine runs from here on; until a page connects, broadcast() finds no clients.
    m_runner = std::make_unique<Runner>(
        m, [this](const std::string &s) { broadcast(s); }, slices);
    m_context = mg_start(&callbacks, this, options.data());
    if (m_context == nullptr) {
        m_runner.reset();
        throw std::runtime_error(fmt::format("web: cannot listen on {}", listen));
    }
    std::array<mg_server_port, 4> ports{};
    if (mg_get_server_ports(m_context, static_cast<int>(ports.size()), ports.data()) < 1) {
        // A constructor that throws gets no destructor call, so civetweb is stopped here by hand,
        // before the Runner goes.
        mg_stop(m_context);
        m_runner.reset();
        throw std::runtime_error(fmt::format("web: no port open on {}", listen));
    }
    // Read back from civetweb, since with port 0 the system picks the number. The authority has to
    // carry the real one, as Host and Origin are compared with it.
    m_port = static_cast<uint16_t>(ports[0].port);
    m_authority = fmt::format("{}:{}", ip, m_port);
    mg_set_request_handler(
        m_context, "/",
        [](mg_connection *conn, void *self) { return static_cast<Server *>(self)->on_page(conn); },
        this);
    // Returning 0 accepts the connection; on_request() has already checked its Host, Origin and
    // token.
    mg_set_websocket_handler(
        m_context, "/ws", [](const mg_connection *, void *) { return 0; },
        [](mg_connection *conn, void *self) { static_cast<Server *>(self)->on_ready(conn); },
        [](mg_connection *conn, int bits, char *data, size_t len, void *self) {
            return static_cast<Server *>(self)->on_data(conn, bits, data, len);
        },
        [](const mg_connection *conn, void *self) { static_cast<Server *>(self)->on_close(conn); },
        this);
}

Server::~Server() {
    // mg_stop waits for the worker threads, so no callback can reach m_runner after it. In the
    // other order a late message could be posted to a Runner already destroyed.
    mg_stop(m_context);
    m_runner.reset();
}

// Worker threads log at the same time; the lock keeps their lines whole.
void Server::note(const std::string &line) {
    const std::lock_guard hold(m_log_lock);
    m_log << line << std::endl;
}

std::string Server::refusal(const mg_connection *conn) const {
    const mg_request_info *r = mg_get_request_info(conn);
    const std::string host = header(conn, "Host");
    if (host != m_authority) {
        return fmt::format("Host '{}' is not {}", host, m_authority);
    }
    if (std::strcmp(r->local_uri, "/ws") != 0) {
        return {};
    }
    const std::string origin = header(conn, "Origin");
    // A client that sends no Origin fails here as well.
    if (origin != "http://" + m_authority) {
        return fmt::format("Origin '{}' is not the page's", origin);
    }
    const std::string token =
        query_value(r->query_string == nullptr ? "" : r->query_string, "token");
    if (!same_secret(token, m_token)) {
        return "no valid token";
    }
    return {};
}

int Server::on_request(mg_connection *conn) {
    const std::string why = refusal(conn);
    if (why.empty()) {
        return 0; // on to the page or the WebSocket
    }
    const mg_request_info *r = mg_get_request_info(conn);
    // The reason goes to the log only; the client reads just "Forbidden", 9 letters and a newline,
    // hence the length of 10.
    note(fmt::format("web: refused {} {} from {}: {}", r->request_method, r->local_uri,
                     r->remote_addr, why));
    // Written out: civetweb's error page leaves the status line off once a
    // request asks for a WebSocket.
    mg_printf(conn, "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: "
                    "10\r\nConnection: close\r\n\r\nForbidden\n");
    return 403;
}

int Server::on_page(mg_connection *conn) {
    const mg_request_info *r = mg_get_request_info(conn);
    // A handler for "/" also gets the paths below it that have no handler of their own, so the
    // exact path is checked here.
    if (std::strcmp(r->local_uri, "/") != 0) {
        mg_send_http_error(conn, 404, "%s", "Not found\n");
        return 404;
    }
    if (std::strcmp(r->request_method, "GET") != 0 && std::strcmp(r->request_method, "HEAD") != 0) {
        mg_send_http_error(conn, 405, "%s", "Only GET\n");
        return 405;
    }
    const std::string_view page = page_html();
    // The page runs its own inline script and talks to this server alone.
    mg_printf(conn,
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: text/html; charset=utf-8\r\n"
              "Content-Length: %zu\r\n"
              "Cache-Control: no-store\r\n"
              "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; "
              "style-src 'unsafe-inline'; img-src data:; connect-src ws://%s; "
              "frame-ancestors 'none'\r\n"
              "X-Content-Type-Options: nosniff\r\n"
              "Connection: close\r\n\r\n",
              page.size(), m_authority.c_str());
    // HEAD gets the same headers, the page's length included, but no body.
    if (std::strcmp(r->request_method, "GET") == 0) {
        mg_write(conn, page.data(), page.size());
    }
    return 200;
}

void Server::on_ready(mg_connection *conn) {
    // Held across all three sends: a broadcast from the runner waits, so the hello is the first
    // message a new page gets, and whatever is broadcast afterwards reaches it too.
    const std::lock_guard hold(m_clients_lock);
    m_clients[conn] = m_next_id++;
    send_text(conn, m_runner->hello());
    send_text(conn, m_runner->latest());
    send_text(conn, m_runner->console_tail());
}

// Returning 1 keeps the connection open, 0 closes it. A rejected message is logged and answered,
// but does not end the connection.
int Server::on_data(mg_connection *conn, int bits, const char *data, size_t len) {
    const int opcode = bits & 0x0F;
    if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) {
        return 0;
    }
    if (opcode == MG_WEBSOCKET_OPCODE_PING || opcode == MG_WEBSOCKET_OPCODE_PONG) {
        return 1;
    }
    uint64_t id = 0;
    {
        // The id is copied out and the lock released before post(), which may call the reply on
        // this very thread; send_to() would then lock the same mutex twice.
        const std::lock_guard hold(m_clients_lock);
        const auto it = m_clients.find(conn);
        if (it == m_clients.end()) {
            return 0;
        }
        id = it->second;
    }
    std::string why;
    // 0x80 marks a message's last frame. A whole text message has 0x81; split in two it comes as
    // 0x01, which lacks the mark, and 0x80, whose opcode 0 is a continuation, and both are
    // refused.
    if ((bits & 0x80) == 0 || opcode == MG_WEBSOCKET_OPCODE_CONTINUATION) {
        why = "a message comes in one frame";
    } else if (opcode != MG_WEBSOCKET_OPCODE_TEXT) {
        why = "messages are JSON text";
    } else {
        auto parsed = parse_command(std::string_view(data, len));
        if (auto *c = std::get_if<Command>(&parsed)) {
            // The reply may run on the runner's thread after this socket has closed, so it carries
            // the id for send_to() to check.
            m_runner->post(std::move(*c), [this, conn, id](const std::string &answer) {
                send_to(conn, id, answer);
            });
            return 1;
        }
        why = std::get<BadMessage>(parsed).why;
    }
    note(fmt::format("web: bad message ({} bytes): {}", len, why));
    send_to(conn, id, error_message(why));
    return 1;
}

void Server::on_close(const mg_connection *conn) {
    const std::lock_guard hold(m_clients_lock);
    // The cast only matches the map's key type; the connection itself is not touched.
    m_clients.erase(const_cast<mg_connection *>(conn));
}

void Server::broadcast(const std::string &text) {
    // One lock for the whole loop, so no connection joins or leaves the map during the iteration.
    const std::lock_guard hold(m_clients_lock);
    for (const auto &[conn, id] : m_clients) {
        send_text(conn, text);
    }
}

void Server::send_to(mg_connection *conn, uint64_t id, const std::string &text) {
    const std::lock_guard hold(m_clients_lock);
    const auto it = m_clients.find(conn);
    // If the socket with id 3 closes and its memory serves a new one with id 4, an answer meant
    // for 3 finds the pointer but not the id, and is dropped.
    if (it != m_clients.end() && it->second == id) {
        send_text(conn, text);
    }
}

void serve(emu::Machine &m, const std::string &address, std::ostream &out, std::ostream &log,
           const std::optional<Debugging> &debugging) {
    // Both addresses are parsed before signals are blocked or threads started, so a bad one throws
    // with nothing to undo.
    const auto a = emu::host_port(address);
    if (!a) {
        throw std::invalid_argument("--web: '" + address + "' is no [HOST:]PORT");
    }
    const auto g = debugging ? emu::host_port(debugging->address) : std::nullopt;
    if (debugging && !g) {
        throw std::invalid_argument("--gdb: '" + debugging->address + "' is no [HOST:]PORT");
    }
    // The threads started from here on leave these signals to sigwait.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // New threads inherit the mask, so this has to come before the Server, whose constructor
    // starts the first ones.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    Server server(m, a->host, a->port, log);
    // Declared after the server, so destroyed before it: the target uses the server's Runner, and
    // the debugger uses the target.
    std::optional<DebugTarget> target;
    std::optional<gdb::Server> debugger;
    std::thread serving;
    if (debugging) {
        target.emplace(m, server.runner(), debugging->history);
        debugger.emplace(*target, g->host, g->port, log);
        log << "gdb: listening on " << debugger->host() << ":" << debugger->port() << std::endl;
        serving = std::thread([&debugger, once = debugging->once] {
            debugger->serve(once);
            // SIGTERM is blocked, so it stays pending even if sigwait has not been reached yet,
            // and the run ends by the same path as a signal from outside.
            if (once) {
                ::kill(::getpid(), SIGTERM); // the run ends with its one client
            }
        });
    }
    out << "web: " << server.url() << std::endl;
    int got = 0;
    sigwait(&stop_signals, &got);
    if (debugger) {
        debugger->stop();
        // The thread holds a reference to debugger, and destroying a std::thread that was not
        // joined would terminate the process.
        serving.join();
    }
}

} // namespace tarvex::web
