// The board's pins over a run, for a person: a Value Change Dump that
// GTKWave and sigrok read, and a timeline picture (SVG) that needs no tool.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "machine/machine.h"

namespace tarvex::emu {

// VCD signal name of a wired pin: "led_green_PB5", "row3_PA3", "col5_PC5".
std::string signal_name(PinRef p);

// IEEE 1364 VCD, 1 us timescale, one 1-bit wire per wired pin. Time is the
// instruction count at the estimated core clock, as the timeline has it.
// Written as the run goes: the header and the levels at reset when made
// (after the machine's reset), each change as it comes (the board's
// LevelLog::on_change), the closing time stamp by finish(). Nothing is
// held but the level each pin shows, whatever the run's length.
//
// A debugger that goes back in time runs the past again: a change before
// the latest one written is in the file already and is not written again.
// Past that time (or at the end), the pins whose level differs from what
// the file shows (a change from outside made in the past gave the run
// another future) are written first, under a comment that says so. A run
// left before that time ends with a comment saying where it was left.
class VcdWriter {
public:
    VcdWriter(std::ostream &out, const Machine &m);
    void change(const LevelChange &c);
    void finish();

private:
    // The pins the file shows at another level than the machine's, but
    // `except`, written at t.
    void catch_up(uint64_t t, size_t except);
    // Written at time stamp t, on from the latest one.
    void stamp(uint64_t t);
    void value(size_t pin, Level l);

    std::ostream &m_out;
    const Machine &m_machine; // the run's end, for finish()
    const TimeBase &m_time;
    uint64_t m_last = 0;        // time stamp of the last change written
    uint64_t m_latest = 0;      // instruction count of the last change written
    bool m_again = false;       // changes before m_latest came since
    std::vector<Level> m_shown; // each pin's level as the file has it
};

// The whole VCD of a run whose changes the machine kept.
void write_vcd(std::ostream &out, const Machine &m);

// The same signals as a picture. Stretches in which no pin changes and that
// take more than a tenth of the run are drawn short and marked with their
// real length. It draws the changes the board's level log kept (the first
// LevelLog::changes_kept) and ends where they do, saying so.
void write_svg(std::ostream &out, const Machine &m);

} // namespace tarvex::emu
