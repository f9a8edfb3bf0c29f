// Where boardemu sends a serial port (--serial PORT, PORT=FILE, PORT=pty),
// and the pseudo-terminal of PORT=pty: a terminal program opens its name
// (as QEMU's -serial pty), sees what the port sends and types to its RX.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "machine/machine.h"

namespace tarvex::emu {

struct SerialRoute {
    enum class To : uint8_t { Stdout, File, Pty };
    size_t port = 0; // serial_ports()' order
    To to = To::Stdout;
    std::string path; // for File
};
// "USART1", "USART1=out.txt", "UART4=pty"; nothing for any other text.
std::optional<SerialRoute> parse_serial(const std::string &text);

// The controlling side of a pseudo-terminal in raw mode, never blocking:
// what the firmware sends while no program holds the terminal is dropped.
class Pty {
public:
    Pty() = default;
    ~Pty();
    Pty(Pty &&other) noexcept;
    Pty &operator=(Pty &&) = delete;
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    int fd = -1;
    size_t port = 0;
    std::string name; // the terminal's path, or why there is none
    void send(uint8_t byte) const;
};
Pty open_pty(size_t port);

// With ptys: each time the firmware has settled, the input the terminals
// have is typed to their ports and the machine runs on, until every
// terminal that was opened has been closed again for a second or the run
// ends otherwise; what the last run's stop was.
Stop serve_ptys(Machine &m, std::span<const Pty> ptys, Stop stop);

} // namespace tarvex::emu
