#include "gdb/serve.h"

#include <charconv>
#include <stdexcept>
#include <system_error>

#include "gdb/machine_target.h"
#include "gdb/server.h"

namespace tarvex::gdb {

void serve(emu::Machine &m, const std::string &address, bool once, std::ostream &log) {
    const size_t colon = address.rfind(':');
    const std::string host = colon == std::string::npos ? "127.0.0.1" : address.substr(0, colon);
    const std::string port_text = colon == std::string::npos ? address : address.substr(colon + 1);
    // Digits only: from_chars takes no sign and no spaces (" 0" is no port).
    uint16_t port = 0;
    const char *last = port_text.data() + port_text.size();
    const auto [end, ec] = std::from_chars(port_text.data(), last, port);
    if (port_text.empty() || end != last || ec != std::errc() || host.empty()) {
        throw std::invalid_argument("--gdb: '" + address + "' is no [HOST:]PORT");
    }
    MachineTarget target(m);
    Server server(target, host, port, log);
    log << "gdb: listening on " << server.host() << ":" << server.port() << std::endl;
    server.serve(once);
}

} // namespace tarvex::gdb
