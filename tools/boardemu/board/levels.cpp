/*
 * Holds the current state of the wired pins and turns the states it is given into two capped logs,
 * one of level changes and one of LED colours. start() sets the baseline, set() takes one event's
 * states pin by pin, and settle() then looks at the colour once, so a write that moves two LED
 * pins logs one colour change.
 */
#include "board/levels.h"

namespace tarvex::emu {

namespace {

size_t index_of(PinRef p) {
    const Wire *w = wire_at(p);
    // SIZE_MAX fails the bound check in state(), so an unwired pin reads as floating and not
    // driven.
    return w == nullptr ? SIZE_MAX : static_cast<size_t>(w - wiring().data());
}

} // namespace

std::string led_colour(LedMask lit) {
    std::string s;
    for (Led c : {Led::Red, Led::Green, Led::Blue}) {
        if (((static_cast<unsigned>(lit) >> static_cast<unsigned>(c)) & 1U) != 0) {
            s += s.empty() ? "" : "+";
            s += c == Led::Red ? "red" : c == Led::Green ? "green" : "blue";
        }
    }
    return s.empty() ? "off" : s;
}

void LevelLog::start(std::vector<PinState> states) {
    m_initial = std::move(states);
    m_now = m_initial;
    // leds() reads m_now, so this must follow its assignment.
    m_lit = leds();
    m_led_moved = false;
    clear();
}

void LevelLog::clear() {
    m_changes.clear();
    m_not_kept = 0;
    m_led.clear();
}

void LevelLog::set(size_t wire, PinState s, uint64_t at) {
    PinState &now = m_now.at(wire);
    if (now == s) {
        return;
    }
    const bool moved = now.level != s.level;
    now = s;
    const Wire &w = wiring()[wire];
    // Noted before the level test: a pulled-up input that becomes a high output keeps its level
    // but lights its LED.
    m_led_moved = m_led_moved || w.role == Role::Led;
    if (!moved) {
        return;
    }
    const LevelChange c{at, w.pin, s.level};
    if (m_keep && m_changes.size() < changes_kept) {
        m_changes.push_back(c);
    } else if (m_keep && m_not_kept++ == 0) {
        m_first_not_kept = at;
    }
    if (on_change) {
        on_change(c);
    }
}

void LevelLog::settle_led(uint64_t at, uint32_t reg, uint32_t value) {
    m_led_moved = false;
    const LedMask lit = leds();
    if (lit != m_lit) {
        // Updated even when the log is full, so the next comparison is against the latest colour.
        m_lit = lit;
        if (m_led.size() < led_changes_kept) {
            m_led.push_back({at, reg, value, lit});
        }
    }
}

PinState LevelLog::state(PinRef p) const {
    const size_t i = index_of(p);
    return i < m_now.size() ? m_now[i] : PinState{};
}

bool LevelLog::lit(Led c) const {
    const PinState s = state(led_pin(c));
    return s.output && s.level == Level::High;
}

LedMask LevelLog::leds() const {
    LedMask m = 0;
    for (Led c : {Led::Red, Led::Green, Led::Blue}) {
        m |= lit(c) ? static_cast<LedMask>(1U << static_cast<int>(c)) : LedMask{0};
    }
    return m;
}

} // namespace tarvex::emu
