/*
 * Encodes stimulus writes as ITM packets and sends them to a stream, which must outlive the
 * ItmStream because that holds it by reference.
 */
#include "observe/itm_stream.h"

namespace tarvex::emu {

std::string itm_packet(unsigned port, uint32_t payload, unsigned size) {
    const unsigned code = size == 4 ? 3 : size; // 1 and 2 as they are
    // The port has five bits of the header; port 1 with four bytes gives 0x0B.
    std::string p(1, static_cast<char>(((port & 31U) << 3) | code));
    for (unsigned i = 0; i < size; ++i) {
        p.push_back(static_cast<char>((payload >> (8 * i)) & 0xFFU));
    }
    return p;
}

ItmStream::ItmStream(std::ostream &out)
    : m_out(out) {
    m_out.write(itm_sync, sizeof itm_sync);
}

void ItmStream::write(unsigned port, uint32_t payload, unsigned size) {
    const std::string p = itm_packet(port, payload, size);
    m_out.write(p.data(), static_cast<std::streamsize>(p.size()));
}

} // namespace tarvex::emu
