// The page's console: what the firmware writes, each piece under the name
// of the source that wrote it ("semihosting", "semihosting:err"; a serial
// port adds its own with one write call), and what the page types for the
// firmware's standard input.
//
// Output waits here until the next frame takes it: at most frame_bytes of
// it per frame (the newest), with a count of what was dropped, and the last
// kept bytes for a page that connects later, so that a firmware that
// prints without end keeps its memory flat.
//
// Frames are numbered as they are taken, and the tail leaves out what
// waits for the next frame: a page that connects while a frame is on its
// way (its text already in the tail) knows it by the number and shows the
// text once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::web {

class Console {
public:
    static constexpr size_t frame_bytes = 16'384;
    static constexpr size_t kept_bytes = 65'536;
    static constexpr size_t input_bytes = 65'536;

    struct Piece {
        std::string source;
        std::string text;
    };
    struct Frame {
        std::vector<Piece> pieces;
        uint64_t dropped = 0; // bytes written since the last frame and not in it
        uint64_t number = 0;  // of the last frame taken, for the tail
    };

    // On the machine's thread.
    void write(std::string_view source, std::string_view text);
    // What was written since the last take; empty pieces when nothing was.
    Frame take();
    // The kept tail of what frames took, for a page that has just
    // connected (dropped is 0).
    Frame tail() const;

    // The page's input (any thread): false, nothing taken, past input_bytes
    // waiting.
    bool type(std::string_view text);
    // The next byte typed, on the machine's thread. With nothing typed it
    // waits (the run stands still, as at a terminal) until the page types,
    // or end_read() or close() give end of input; waiting is called first.
    std::optional<uint8_t> read(const std::function<void()> &waiting);
    bool reading() const;
    // The read waiting now, if any, gets end of input (any thread).
    void end_read();
    // Every read from now on gets end of input.
    void close();

private:
    static void add(std::vector<Piece> &to, std::string_view source, std::string_view text);

    mutable std::mutex m_lock;
    std::condition_variable m_typed;
    std::vector<Piece> m_pending;
    size_t m_pending_bytes = 0;
    uint64_t m_dropped = 0;
    uint64_t m_taken = 0; // frames
    std::vector<Piece> m_kept;
    size_t m_kept_bytes = 0;
    std::string m_input;
    size_t m_input_at = 0;
    bool m_reading = false;
    bool m_end_read = false;
    bool m_closed = false;
};

} // namespace tarvex::web
