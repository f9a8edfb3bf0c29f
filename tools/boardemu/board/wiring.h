// The board's wiring: which pin of the chip carries which signal. The
// electrical model, the report, the waveform, the timeline picture and the
// script language all read this one table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvex::emu {

inline constexpr int matrix_rows = 9;    // port A pins 0 to 8
inline constexpr int matrix_columns = 6; // port C pins 0 to 5

enum class Level : uint8_t { Low, High, Floating };

enum class Led : uint8_t { Red, Green, Blue };

struct PinRef {
    int port;
    int pin;
    bool operator==(const PinRef &) const = default;
};

enum class Role : uint8_t { Led, Row, Column };

struct Wire {
    PinRef pin;
    Role role;
    int index;          // LED colour (Led), row or column number
    const char *signal; // "led_red", "row0", "col3": waveform signal names
};

// LED red, green, blue, then rows 0 to 8, then columns 0 to 5.
const std::vector<Wire> &wiring();
// The wire on a pin, or nullptr.
const Wire *wire_at(PinRef p);
PinRef led_pin(Led c);
PinRef row_pin(int row);
PinRef column_pin(int column);
// "LED red", "row 4", "column 0", or "" for an unwired pin.
std::string pin_role(PinRef p);

} // namespace tarvex::emu
