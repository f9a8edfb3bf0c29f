// GDB remote serial protocol framing: checksums, hex, binary escapes, and a
// byte-at-a-time decoder of what a client sends. Pure functions, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::gdb {

uint8_t checksum(std::string_view payload);
// "$payload#cs". The payload goes out as it is: replies that may hold
// '$', '#', '}' or '*' pass through escape_binary first.
std::string frame(std::string_view payload);
// Binary data as the protocol carries it: '$', '#', '}' and '*' become '}'
// and the byte xor 0x20.
std::string escape_binary(std::string_view data);
// The reverse; nullopt for a '}' at the very end.
std::optional<std::string> unescape_binary(std::string_view data);

std::string to_hex(const std::vector<uint8_t> &bytes);
std::string to_hex(std::string_view text);
// Pairs of hex digits; nullopt for an odd length or any other character.
std::optional<std::vector<uint8_t>> from_hex(std::string_view hex);
// A hexadecimal number that fits 32 bits, the whole text; nullopt otherwise.
std::optional<uint32_t> parse_hex32(std::string_view text);

// What the client sent, one event at a time.
struct Event {
    enum class Kind {
        Packet,      // a whole packet with a good checksum
        BadChecksum, // a whole packet whose checksum does not match
        Oversized,   // a packet longer than the decoder's limit (dropped)
        Truncated,   // a packet cut short by the start of the next one
        Interrupt,   // 0x03 outside a packet
        Ack,
        Nack,
    };
    Kind kind;
    std::string payload; // Packet only
};

class Decoder {
public:
    explicit Decoder(size_t max_payload)
        : m_max(max_payload) {}
    // Bytes outside packets other than '+', '-' and 0x03 are line noise
    // and ignored.
    std::optional<Event> feed(char c);
    bool in_packet() const { return m_state != State::Idle; }

private:
    enum class State { Idle, Payload, Check1, Check2 };
    size_t m_max;
    State m_state = State::Idle;
    std::string m_payload;
    size_t m_length = 0; // the payload's length, also past m_max
    uint8_t m_sum = 0;
    char m_check_hi = 0;
};

} // namespace tarvex::gdb
