/*
 * Buffers text both ways under one mutex: output enters by write() and leaves by take() or tail(),
 * typed bytes enter by type() and leave singly by read(). Each write goes to both the pending and
 * the kept list, trimmed to different sizes, so the pending bytes are always the end of the kept
 * ones. read() sleeps on the condition variable until type(), end_read() or close() changes the
 * state and notifies.
 */
#include "web/console.h"

#include <algorithm>

namespace tarvex::web {

namespace {

// Drops whole pieces from the front, then the front of the first, until
// at most cap bytes remain; the bytes dropped.
size_t trim(std::vector<Console::Piece> &pieces, size_t &bytes, size_t cap) {
    size_t dropped = 0;
    size_t whole = 0;
    // A whole piece goes only if at least cap bytes remain without it. With cap 10 and pieces of
    // 4, 5 and 8 bytes, the 4 goes (13 left), the 5 stays because only 8 would be left, and the
    // cut below takes 3 bytes off its front.
    while (bytes > cap && whole < pieces.size() && bytes - pieces[whole].text.size() >= cap) {
        bytes -= pieces[whole].text.size();
        dropped += pieces[whole].text.size();
        ++whole;
    }
    pieces.erase(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(whole));
    if (bytes > cap) {
        const size_t cut = bytes - cap;
        pieces.front().text.erase(0, cut);
        bytes -= cut;
        dropped += cut;
    }
    return dropped;
}

} // namespace

void Console::add(std::vector<Piece> &to, std::string_view source, std::string_view text) {
    if (!to.empty() && to.back().source == source) {
        to.back().text.append(text);
    } else {
        to.push_back({std::string(source), std::string(text)});
    }
}

void Console::write(std::string_view source, std::string_view text) {
    if (text.empty()) {
        return;
    }
    const std::lock_guard hold(m_lock);
    // A piece longer than a frame keeps only its end.
    if (text.size() > kept_bytes) {
        // For 70,000 bytes into an empty console this counts 4,464, and the trim to a frame counts
        // 49,152 more, leaving 16,384.
        m_dropped += text.size() - kept_bytes;
        text.remove_prefix(text.size() - kept_bytes);
    }
    add(m_pending, source, text);
    m_pending_bytes += text.size();
    m_dropped += trim(m_pending, m_pending_bytes, frame_bytes);
    add(m_kept, source, text);
    m_kept_bytes += text.size();
    (void)trim(m_kept, m_kept_bytes, kept_bytes);
}

Console::Frame Console::take() {
    const std::lock_guard hold(m_lock);
    Frame f{std::move(m_pending), m_dropped, ++m_taken};
    m_pending.clear();
    m_pending_bytes = 0;
    m_dropped = 0;
    return f;
}

Console::Frame Console::tail() const {
    const std::lock_guard hold(m_lock);
    // What waits for the next frame is the end of the kept bytes.
    Frame f{m_kept, 0, m_taken};
    size_t waiting = m_pending_bytes;
    while (waiting > 0 && !f.pieces.empty()) {
        std::string &last = f.pieces.back().text;
        const size_t cut = std::min(waiting, last.size());
        last.erase(last.size() - cut);
        waiting -= cut;
        if (last.empty()) {
            f.pieces.pop_back();
        }
    }
    return f;
}

bool Console::type(std::string_view text) {
    {
        const std::lock_guard hold(m_lock);
        // Only unread bytes count against the limit; those already read are discarded below.
        if (m_input.size() - m_input_at + text.size() > input_bytes) {
            return false;
        }
        m_input.erase(0, m_input_at);
        m_input_at = 0;
        m_input.append(text);
    }
    m_typed.notify_all();
    return true;
}

std::optional<uint8_t> Console::read(const std::function<void()> &waiting) {
    std::unique_lock hold(m_lock);
    if (m_input_at == m_input.size() && !m_closed && waiting) {
        // The callback runs unlocked, as std::mutex is not recursive. The wait rechecks the input,
        // so a byte typed meanwhile is not missed.
        hold.unlock();
        waiting();
        hold.lock();
    }
    m_reading = true;
    m_end_read = false;
    m_typed.wait(hold, [this] { return m_input_at < m_input.size() || m_end_read || m_closed; });
    m_reading = false;
    // Unread bytes come before end of input, even after close().
    if (m_input_at == m_input.size()) {
        return std::nullopt;
    }
    return static_cast<uint8_t>(m_input[m_input_at++]);
}

bool Console::reading() const {
    const std::lock_guard hold(m_lock);
    return m_reading;
}

void Console::end_read() {
    {
        const std::lock_guard hold(m_lock);
        // With no read waiting this stores false, so the request cannot end a later read.
        m_end_read = m_reading;
    }
    m_typed.notify_all();
}

void Console::close() {
    {
        const std::lock_guard hold(m_lock);
        m_closed = true;
    }
    m_typed.notify_all();
}

} // namespace tarvex::web
