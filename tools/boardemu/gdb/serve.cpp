#include "gdb/serve.h"

#include <stdexcept>

#include "gdb/machine_target.h"
#include "gdb/server.h"

namespace tarvex::gdb {

void serve(emu::Machine &m, const std::string &address, bool once, std::ostream &log) {
    const size_t colon = address.rfind(':');
    const std::string host = colon == std::string::npos ? "127.0.0.1" : address.substr(0, colon);
    const std::string port_text = colon == std::string::npos ? address : address.substr(colon + 1);
    size_t used = 0;
    unsigned long port = 0;
    try {
        port = std::stoul(port_text, &used, 10);
    } catch (const std::exception &) {
        used = 0;
    }
    if (used == 0 || used != port_text.size() || port > 65535 || host.empty()) {
        throw std::invalid_argument("--gdb: '" + address + "' is no [HOST:]PORT");
    }
    MachineTarget target(m);
    Server server(target, host, static_cast<uint16_t>(port), log);
    log << "gdb: listening on " << server.host() << ":" << server.port() << std::endl;
    server.serve(once);
}

} // namespace tarvex::gdb
