// The GDB remote protocol's commands, against a Target: one packet in, the
// packets to send back out. No I/O here; the server owns the connection.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "gdb/target.h"

namespace tarvex::gdb {

class Session {
public:
    // The largest packet either side sends (told to the client in qSupported).
    static constexpr size_t packet_size = 0x4000;

    explicit Session(Target &target);

    struct Reply {
        std::vector<std::string> packets; // payloads, in order; none for `k`
        bool close = false;               // the client detached or killed
    };
    // `target extended-remote` (the `!` packet): the client restarts and
    // kills the run, and detaches, without the connection ending.
    bool extended() const { return m_extended; }
    Reply handle(std::string_view payload);
    // Stop reply for an event, and the console packets that go before it.
    static std::vector<std::string> stop_packets(const StopEvent &e);
    bool no_ack() const { return m_no_ack; }
    // Called with true before the core runs and with false once it has
    // stopped, so that the server can watch for an interrupt byte meanwhile.
    std::function<void(bool running)> on_run;

private:
    Reply resume(bool step, std::string_view addr);
    // The core runs (forwards or back) in `go`, with the server told.
    Reply run(const std::function<StopEvent()> &go);
    Reply vcont(std::string_view actions);
    Reply vpacket(std::string_view payload);
    void restart();
    std::string flash(std::string_view payload);
    std::string registers();
    std::string write_registers(std::string_view hex);
    std::string read_memory(std::string_view args);
    std::string write_memory(std::string_view args, bool binary);
    std::string point(bool insert, std::string_view args);
    Reply query(std::string_view payload);
    std::string xfer(std::string_view annex_args, const std::string &document);

    Target &m_target;
    size_t m_pc = 0; // index of pc in the target's registers
    bool m_no_ack = false;
    bool m_extended = false;
    // In extended mode: the run was killed (no process until the next
    // `run`), or started by the client (`run` rather than attached).
    bool m_killed = false;
    bool m_started = false;
    StopEvent m_last;
};

// Console output as O packets, split to fit the packet size.
std::vector<std::string> console_packets(std::string_view text);

} // namespace tarvex::gdb
