// The GDB remote server: a TCP listener that serves one client at a time
// with a Session over a Target. Every wait is bounded, so a vanished or
// silent client never hangs it.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>

#include "gdb/target.h"

namespace tarvex::gdb {

class Server {
public:
    // Listens on host (a name or an IPv4 address) and port; port 0 picks a
    // free one. Throws std::runtime_error when it cannot.
    Server(Target &target, const std::string &host, uint16_t port, std::ostream &log);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    const std::string &host() const { return m_host; }
    uint16_t port() const { return m_port; }
    // Serves clients one after the other until stop(); with once, ends when
    // the first client has gone.
    void serve(bool once);
    void stop() { m_stop = true; } // any thread

private:
    struct Client;
    void serve_client(int fd);
    void serve_packets(int fd);
    void refuse();

    Target &m_target;
    std::ostream &m_log;
    std::string m_host;
    uint16_t m_port = 0;
    int m_listener = -1;
    std::atomic<bool> m_stop{false};
};

} // namespace tarvex::gdb
