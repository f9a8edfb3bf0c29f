// The ITM's writes as the trace port sends them (SWO), so that a viewer
// of recorded SWO data (itmdump, orbcat, a probe vendor's tool) reads the
// file the emulator writes: a synchronisation packet first, then each
// write as an instrumentation packet, a header byte (port << 3 | size
// code 1, 2 or 3 for 1, 2 or 4 bytes) and the payload, low byte first.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace tarvex::emu {

// The packet of one stimulus write.
std::string itm_packet(unsigned port, uint32_t payload, unsigned size);
// Five zero bytes and 0x80: where a decoder finds the packets' boundaries.
inline constexpr char itm_sync[] = {0, 0, 0, 0, 0, '\x80'};

class ItmStream {
public:
    explicit ItmStream(std::ostream &out);
    void write(unsigned port, uint32_t payload, unsigned size);

private:
    std::ostream &m_out;
};

} // namespace tarvex::emu
