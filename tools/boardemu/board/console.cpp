/*
 * Stores the firmware's output before calling the optional callbacks, so a callback finds its data
 * already in the record.
 */
#include "board/console.h"

namespace tarvex::emu {

Console::Console(size_t serial_ports)
    : m_serial(serial_ports) {}

void Console::itm(unsigned port, uint32_t payload, unsigned size) {
    ++m_itm_writes;
    if (port == 0) {
        for (unsigned i = 0; i < size; ++i) {
            // Low byte first: payload 0x4241 of size 2 appends "AB".
            m_itm_text.push_back(static_cast<char>((payload >> (8 * i)) & 0xFFU));
        }
    }
    if (on_itm) {
        on_itm(port, payload, size);
    }
}

void Console::serial(size_t port, uint8_t byte) {
    m_serial.at(port).push_back(static_cast<char>(byte));
    if (on_serial) {
        on_serial(port, byte);
    }
}

} // namespace tarvex::emu
