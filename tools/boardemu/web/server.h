// `boardemu --web [HOST:]PORT`: the board behind a page and a WebSocket.
//
// HTTP and WebSocket come from civetweb (Debian's libcivetweb-dev): a small
// C library that has both in one, is packaged and kept up to date, and
// builds in a second, where Boost.Beast would bring Asio and header-only
// templates into every file that includes it. Its worker threads only check
// requests and post commands; the machine stays on the runner's thread.
//
// Who may drive the board: a request is answered only when its Host is the
// address printed (a page of another site that a DNS name rebinds to the
// loopback address sends that name), and the WebSocket opens only with the
// run's token and an Origin that is the page's own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "machine/history.h"
#include "machine/machine.h"
#include "web/runner.h"

struct mg_context;
struct mg_connection;

namespace tarvex::web {

class Server {
public:
    // Listens on host:port (port 0 picks a free one) and starts the machine
    // on its own thread. Throws std::runtime_error when it cannot listen.
    Server(emu::Machine &m, const std::string &host, uint16_t port, std::ostream &log,
           Slices slices = {});
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // "127.0.0.1:8080": the one Host the server answers.
    const std::string &authority() const { return m_authority; }
    uint16_t port() const { return m_port; }
    const std::string &token() const { return m_token; }
    Runner &runner() { return *m_runner; }
    std::string url() const { return "http://" + m_authority + "/?token=" + m_token; }

    // civetweb's callbacks land here.
    int on_request(mg_connection *conn);
    int on_page(mg_connection *conn);
    void on_ready(mg_connection *conn);
    int on_data(mg_connection *conn, int bits, const char *data, size_t len);
    void on_close(const mg_connection *conn);
    void note(const std::string &line);

private:
    void broadcast(const std::string &text);
    void send_to(mg_connection *conn, uint64_t id, const std::string &text);
    std::string refusal(const mg_connection *conn) const;

    std::ostream &m_log;
    const std::string m_token;
    std::string m_authority;
    uint16_t m_port = 0;
    std::mutex m_log_lock;
    // The open WebSockets, each with an id of its own (civetweb reuses a
    // connection's memory for the next one).
    std::mutex m_clients_lock;
    std::map<mg_connection *, uint64_t> m_clients;
    uint64_t m_next_id = 1;
    std::unique_ptr<Runner> m_runner;
    mg_context *m_context = nullptr;
};

// A GDB server beside the page (`--gdb` with `--web`): its address,
// whether the first client's going ends the run, and the history it keeps.
struct Debugging {
    std::string address;
    bool once = false;
    std::optional<emu::History::Limits> history = emu::History::Limits{};
};

// Listens (127.0.0.1 unless a host is given), prints the page's address on
// out, and serves until SIGINT or SIGTERM (or, with a debugger that serves
// once, until its client has gone). Throws std::invalid_argument for an
// address it cannot parse.
void serve(emu::Machine &m, const std::string &address, std::ostream &out, std::ostream &log,
           const std::optional<Debugging> &debugging = std::nullopt);

} // namespace tarvex::web
