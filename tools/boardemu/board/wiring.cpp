/*
 * Builds the signal table once, on first use, and answers lookups in both directions: from a pin
 * to its wire through a port-by-pin array, and from a role and number to a pin by searching the
 * table. The wires are handed out as pointers into that one table, which is constant after
 * construction, so they stay valid and can be turned back into an index by subtraction.
 */
#include "board/wiring.h"

#include <array>

#include <fmt/format.h>

namespace tarvex::emu {

namespace {
constexpr int port_a = 0, port_b = 1, port_c = 2;
} // namespace

const std::vector<Wire> &wiring() {
    static const std::vector<Wire> table = [] {
        // The LEDs come first and in Led's order; positions in this table also index the level
        // log's states.
        std::vector<Wire> w{
            {{port_b, 4}, Role::Led, static_cast<int>(Led::Red), "led_red"},
            {{port_b, 5}, Role::Led, static_cast<int>(Led::Green), "led_green"},
            {{port_b, 0}, Role::Led, static_cast<int>(Led::Blue), "led_blue"},
        };
        // Needs at least matrix_rows names, as the loop below indexes it by row; the column names
        // likewise.
        static const char *rows[] = {"row0", "row1", "row2", "row3", "row4",
                                     "row5", "row6", "row7", "row8"};
        static const char *cols[] = {"col0", "col1", "col2", "col3", "col4", "col5"};
        for (int r = 0; r < matrix_rows; ++r) {
            w.push_back({{port_a, r}, Role::Row, r, rows[r]});
        }
        for (int c = 0; c < matrix_columns; ++c) {
            w.push_back({{port_c, c}, Role::Column, c, cols[c]});
        }
        return w;
    }();
    return table;
}

const Wire *wire_at(PinRef p) {
    // By port and pin: the electrical model asks on every level it computes.
    static const auto table = [] {
        std::array<std::array<const Wire *, 16>, 16> t{};
        for (const Wire &w : wiring()) {
            // Two wires on one pin would leave only the later one reachable here.
            t.at(static_cast<size_t>(w.pin.port)).at(static_cast<size_t>(w.pin.pin)) = &w;
        }
        return t;
    }();
    // Also turns away the {-1, -1} that find() gives for an unknown row or column, so such a pin
    // counts as unwired.
    if (p.port < 0 || p.port >= 16 || p.pin < 0 || p.pin >= 16) {
        return nullptr;
    }
    return table[static_cast<size_t>(p.port)][static_cast<size_t>(p.pin)];
}

namespace {
// A linear search, first match wins; row 4 gives port A pin 4.
PinRef find(Role role, int index) {
    for (const Wire &w : wiring()) {
        if (w.role == role && w.index == index) {
            return w.pin;
        }
    }
    return {-1, -1};
}
} // namespace

PinRef led_pin(Led c) {
    return find(Role::Led, static_cast<int>(c));
}
PinRef row_pin(int row) {
    return find(Role::Row, row);
}
PinRef column_pin(int column) {
    return find(Role::Column, column);
}

std::string pin_role(PinRef p) {
    const Wire *w = wire_at(p);
    if (w == nullptr) {
        return {};
    }
    switch (w->role) {
    case Role::Led: {
        // Indexed by the wire's number, so the order must stay that of Led.
        static const char *colours[] = {"red", "green", "blue"};
        return fmt::format("LED {}", colours[w->index]);
    }
    case Role::Row:
        return fmt::format("row {}", w->index);
    case Role::Column:
        return fmt::format("column {}", w->index);
    }
    return {};
}

} // namespace tarvex::emu
