#include "frontend/serial_io.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace tarvex::emu {

std::optional<SerialRoute> parse_serial(const std::string &text) {
    const size_t eq = text.find('=');
    const int port = serial_port_index(text.substr(0, eq));
    if (port < 0) {
        return std::nullopt;
    }
    SerialRoute s;
    s.port = static_cast<size_t>(port);
    if (eq == std::string::npos) {
        return s;
    }
    const std::string to = text.substr(eq + 1);
    if (to.empty()) {
        return std::nullopt;
    }
    s.to = to == "pty" ? SerialRoute::To::Pty : SerialRoute::To::File;
    s.path = to;
    return s;
}

Pty::~Pty() {
    if (fd >= 0) {
        ::close(fd);
    }
}

Pty::Pty(Pty &&other) noexcept
    : fd(other.fd)
    , port(other.port)
    , name(std::move(other.name)) {
    other.fd = -1;
}

void Pty::send(uint8_t byte) const {
    // Nobody reading, or the terminal's buffer full: the byte is lost, as
    // on a line with nothing at its other end.
    (void)!::write(fd, &byte, 1);
}

Pty open_pty(size_t port) {
    Pty p;
    p.port = port;
    const int fd = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0 || ::grantpt(fd) != 0 || ::unlockpt(fd) != 0) {
        p.name = std::string("no pseudo-terminal: ") + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return p;
    }
    termios t{};
    if (::tcgetattr(fd, &t) == 0) {
        ::cfmakeraw(&t); // bytes as they are, both ways
        ::tcsetattr(fd, TCSANOW, &t);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    p.fd = fd;
    p.name = ::ptsname(fd);
    return p;
}

Stop serve_ptys(Machine &m, std::span<const Pty> ptys, Stop stop) {
    std::vector<bool> opened(ptys.size(), false);
    const uint64_t budget = m.options().max_instructions;
    // Polls (of 100 ms) every opened terminal has stayed closed: a program
    // that opens the terminal twice (stty, then the session) is no end.
    int closed_polls = 0;
    constexpr int closed_polls_to_end = 10;
    while (stop.reason == StopReason::Idle || stop.reason == StopReason::Asleep) {
        std::vector<pollfd> fds;
        for (const Pty &p : ptys) {
            fds.push_back({p.fd, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) {
            break;
        }
        bool typed = false;
        bool open = false;
        for (size_t i = 0; i < ptys.size(); ++i) {
            // The controlling side hangs up while no program holds the terminal.
            const bool held = (fds[i].revents & POLLHUP) == 0;
            opened[i] = opened[i] || held;
            open = open || held || !opened[i];
            if ((fds[i].revents & POLLIN) == 0) {
                continue;
            }
            std::array<char, 256> buf{};
            const ssize_t n = ::read(ptys[i].fd, buf.data(), buf.size());
            if (n > 0) {
                m.type(ptys[i].port, std::string_view(buf.data(), static_cast<size_t>(n)));
                typed = true;
            }
        }
        closed_polls = open ? 0 : closed_polls + 1;
        if (closed_polls >= closed_polls_to_end) {
            break; // every terminal came and went
        }
        if (!typed) {
            if (std::all_of(fds.begin(), fds.end(),
                            [](const pollfd &f) { return (f.revents & POLLHUP) != 0; })) {
                ::usleep(100'000); // nobody holds a terminal yet: poll() would not wait
            }
            continue;
        }
        stop = m.run_for(budget - std::min(budget, m.instructions()));
    }
    return stop;
}

} // namespace tarvex::emu
