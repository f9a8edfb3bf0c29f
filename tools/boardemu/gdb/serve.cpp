/*
 * Joins one emulated machine to a listening GDB server. The address is parsed before anything is
 * built, and the target is declared before the server that refers to it, so it outlives it.
 */
#include "gdb/serve.h"

#include <stdexcept>

#include "frontend/arguments.h"
#include "gdb/machine_target.h"
#include "gdb/server.h"

namespace tarvex::gdb {

void serve(emu::Machine &m, const std::string &address, bool once, std::ostream &log,
           std::optional<emu::History::Limits> history) {
    const auto a = emu::host_port(address);
    if (!a) {
        throw std::invalid_argument("--gdb: '" + address + "' is no [HOST:]PORT");
    }
    MachineTarget target(m, history);
    Server server(target, a->host, a->port, log);
    log << "gdb: listening on " << server.host() << ":" << server.port() << std::endl;
    server.serve(once);
}

} // namespace tarvex::gdb
