/*
 * Puts payloads into the packet form of GDB's remote protocol and takes them out again. Outgoing
 * data is framed in one call, while incoming characters go one by one through Decoder::feed(),
 * which keeps its state between calls. Escaping is a separate layer: binary data has to be escaped
 * before frame(), and a decoded payload still holds its escapes.
 */
#include "gdb/packet.h"

namespace tarvex::gdb {

namespace {

constexpr char digits[] = "0123456789abcdef";

// Accepts both cases, though output is in lower case. Callers test for the negative value to
// detect a character that is no hex digit.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

// The sum is kept modulo 256: "OK" is 0x4F + 0x4B = 0x9A, so its frame is "$OK#9a".
uint8_t checksum(std::string_view payload) {
    uint8_t sum = 0;
    for (char c : payload) {
        sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    }
    return sum;
}

std::string frame(std::string_view payload) {
    const uint8_t sum = checksum(payload);
    std::string out;
    out.reserve(payload.size() + 4);
    out += '$';
    out += payload;
    out += '#';
    out += digits[sum >> 4];
    out += digits[sum & 15];
    return out;
}

std::string escape_binary(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    for (char c : data) {
        // These four have a meaning in the protocol, '*' as the mark of run-length encoding in
        // replies. '#', 0x23, is sent as '}' followed by 0x03.
        if (c == '$' || c == '#' || c == '}' || c == '*') {
            out += '}';
            out += static_cast<char>(c ^ 0x20);
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> unescape_binary(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '}') {
            // An escape mark with nothing after it makes the whole input invalid.
            if (++i == data.size()) {
                return std::nullopt;
            }
            out += static_cast<char>(data[i] ^ 0x20);
        } else {
            out += data[i];
        }
    }
    return out;
}

std::string to_hex(const std::vector<uint8_t> &bytes) {
    std::string out;
    out.reserve(2 * bytes.size());
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string to_hex(std::string_view text) {
    return to_hex(std::vector<uint8_t>(text.begin(), text.end()));
}

// Empty input is valid and gives no bytes; an odd length or a bad digit gives nullopt.
std::optional<std::vector<uint8_t>> from_hex(std::string_view hex) {
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_value(hex[i]);
        const int lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::optional<uint32_t> parse_hex32(std::string_view text) {
    // Eight digits fill 32 bits exactly, so the shift below loses nothing.
    if (text.empty() || text.size() > 8) {
        return std::nullopt;
    }
    uint32_t v = 0;
    for (char c : text) {
        const int d = hex_value(c);
        if (d < 0) {
            return std::nullopt;
        }
        v = v << 4 | static_cast<uint32_t>(d);
    }
    return v;
}

// Returns an event only when this character completes one. The interrupt character and the
// acknowledgements count as such only between packets; inside one they are data.
std::optional<Event> Decoder::feed(char c) {
    switch (m_state) {
    case State::Idle:
        if (c == '$') {
            m_state = State::Payload;
            m_payload.clear();
            m_length = 0;
            m_sum = 0;
        } else if (c == '+') {
            return Event{Event::Kind::Ack, {}};
        } else if (c == '-') {
            return Event{Event::Kind::Nack, {}};
        } else if (c == '\x03') {
            return Event{Event::Kind::Interrupt, {}};
        }
        return std::nullopt;
    case State::Payload:
        if (c == '#') {
            m_state = State::Check1;
        } else if (c == '$') {
            // The client gave up on the packet and sent the next one.
            m_payload.clear();
            m_length = 0;
            m_sum = 0;
            return Event{Event::Kind::Truncated, {}};
        } else {
            m_sum = static_cast<uint8_t>(m_sum + static_cast<uint8_t>(c));
            // The length goes on counting past the limit while storing stops, so an oversized
            // packet is read to its end without taking more memory.
            if (++m_length <= m_max) {
                m_payload += c;
            }
        }
        return std::nullopt;
    case State::Check1:
        m_check_hi = c;
        m_state = State::Check2;
        return std::nullopt;
    case State::Check2: {
        m_state = State::Idle;
        // Size is judged before the checksum, as a cut payload is of no use even if the sum is
        // right.
        if (m_length > m_max) {
            m_payload.clear();
            m_payload.shrink_to_fit();
            return Event{Event::Kind::Oversized, {}};
        }
        const int hi = hex_value(m_check_hi);
        const int lo = hex_value(c);
        if (hi < 0 || lo < 0 || (hi << 4 | lo) != m_sum) {
            return Event{Event::Kind::BadChecksum, {}};
        }
        // The payload is moved out, which is fine because the next '$' clears it.
        return Event{Event::Kind::Packet, std::move(m_payload)};
    }
    }
    return std::nullopt;
}

} // namespace tarvex::gdb
