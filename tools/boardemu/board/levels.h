// The wired pins' levels over a run, as the board solves them: the levels
// at reset, every change as it happens, and the LED colours they made. The
// one record the report, the timeline, the waveforms and the scripts read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "board/wiring.h"
#include "machine/snapshot.h"

namespace tarvex::emu {

// A wired pin as the board last solved it: its line's level, and whether its
// own output driver is on (MODER output), which an LED needs to light.
struct PinState {
    Level level = Level::Floating;
    bool output = false;
    bool operator==(const PinState &) const = default;
};

struct LevelChange {
    uint64_t instruction = 0;
    PinRef pin;
    Level level;
};

// The LED's colours: a bit per Led that is lit.
using LedMask = uint8_t;
std::string led_colour(LedMask lit); // "green", "red+blue", "off"

// A change of the LED's colour, and what made it: the write of `value` to
// register `reg`, or no write (reg 0: a key, a probe, a reset).
struct LedChange {
    uint64_t instruction = 0;
    uint32_t reg = 0;
    uint32_t value = 0; // the register after the write
    LedMask lit = 0;
};

class LevelLog {
public:
    // The first ones; a firmware that blinks for hours does not grow it.
    static constexpr size_t led_changes_kept = size_t{1} << 16;
    // The first level changes kept for a picture of the run (1 MB); the
    // picture ends where they do. A waveform of every change is streamed
    // through on_change instead.
    static constexpr size_t changes_kept = size_t{1} << 16;

    // At reset: the wired pins' states in wiring() order; nothing changed yet.
    void start(std::vector<PinState> states);
    // Forget the changes so far (the levels stay).
    void clear();
    // Whether changes() holds the level changes (the first changes_kept,
    // for a picture of the run) or none (they are only streamed to
    // on_change).
    void keep_all(bool keep) { m_keep = keep; }
    void snapshot(StateIo &io) {
        io(m_now, m_not_kept, m_first_not_kept, m_lit, m_led_moved);
        io.log(m_changes);
        io.log(m_led);
    }

    // The board's side: pin `wire` (its index in wiring()) is in state s
    // from instruction `at` on. settle() ends the batch of one event (see
    // LedChange): the LED's colour is looked at once the whole batch is in.
    void set(size_t wire, PinState s, uint64_t at);
    void settle(uint64_t at, uint32_t reg, uint32_t value) {
        if (m_led_moved) {
            settle_led(at, reg, value);
        }
    }

    const std::vector<PinState> &initial() const { return m_initial; }
    PinState state(PinRef p) const;
    Level level(PinRef p) const { return state(p).level; }
    // Lit only while an output drives the line high: a pull-up alone is far
    // too weak to light an LED.
    bool lit(Led c) const;
    LedMask leds() const;
    const std::vector<LevelChange> &changes() const { return m_changes; }
    // The changes past changes_kept, and the instruction of the first.
    uint64_t changes_not_kept() const { return m_not_kept; }
    uint64_t first_not_kept() const { return m_first_not_kept; }
    const std::vector<LedChange> &led_changes() const { return m_led; }

    // Each level change as it happens (a waveform written as the run goes).
    std::function<void(const LevelChange &)> on_change;

private:
    void settle_led(uint64_t at, uint32_t reg, uint32_t value);

    std::vector<PinState> m_initial;
    std::vector<PinState> m_now;
    std::vector<LevelChange> m_changes;
    uint64_t m_not_kept = 0;
    uint64_t m_first_not_kept = 0;
    std::vector<LedChange> m_led;
    LedMask m_lit = 0; // the colour of the last LED change
    bool m_keep = true;
    bool m_led_moved = false; // an LED pin changed in this batch
};

} // namespace tarvex::emu
