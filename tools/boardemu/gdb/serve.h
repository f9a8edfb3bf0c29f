// `boardemu --gdb [HOST:]PORT`: the machine behind a GDB server.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "machine/history.h"
#include "machine/machine.h"

namespace tarvex::gdb {

// Listens (127.0.0.1 unless a host is given), says where on log, and serves
// clients until the first has gone (once) or forever, keeping a history
// within `history` to go back in (none: no reverse execution). Throws
// std::invalid_argument for an address it cannot parse and
// std::runtime_error when it cannot listen.
void serve(emu::Machine &m, const std::string &address, bool once, std::ostream &log,
           std::optional<emu::History::Limits> history = emu::History::Limits{});

} // namespace tarvex::gdb
