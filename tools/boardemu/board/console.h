// What the firmware prints through the chip's own channels, as the board
// keeps it: the ITM's stimulus writes (port 0 as text) and the bytes each
// serial port sent on a pin. One record that the report, --json and the
// front ends read; the front ends stream it through the callbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarvex::emu {

class Console {
public:
    explicit Console(size_t serial_ports);

    // A write sent on an ITM stimulus port: payload of size 1, 2 or 4.
    void itm(unsigned port, uint32_t payload, unsigned size);
    // Port 0's bytes, in order (the payloads little-endian, as the port
    // takes them), and how many writes every port sent.
    const std::string &itm_text() const { return m_itm_text; }
    uint64_t itm_writes() const { return m_itm_writes; }

    // A byte serial port `port` (its index on the board) sent on its pin.
    void serial(size_t port, uint8_t byte);
    const std::string &serial_text(size_t port) const { return m_serial.at(port); }

    std::function<void(unsigned, uint32_t, unsigned)> on_itm;
    std::function<void(size_t, uint8_t)> on_serial;

private:
    std::string m_itm_text;
    uint64_t m_itm_writes = 0;
    std::vector<std::string> m_serial;
};

} // namespace tarvex::emu
