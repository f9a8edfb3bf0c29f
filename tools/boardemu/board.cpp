/*
 * Models the GPIO ports, one RCC enable register, the key matrix and the LED pins as plain state
 * from which pin levels are computed on demand. Bus accesses enter through read and write; a write
 * checks the port clock, merges the written bytes into the register and calls notify_changes. Key
 * presses and probes change their own arrays and end in the same call. It recomputes the wired
 * pins with level, compares them with m_last_levels and tells the listeners what differs. IDR and
 * the LED state come from the same level calculation, so they agree with what the listeners hear.
 */
#include "board.h"

#include <fmt/format.h>

namespace tarvex::emu {

namespace {

// Bits that exist in each storable register; the rest read as 0.
constexpr uint32_t valid_bits(uint32_t offset) {
    // OTYPER and ODR hold one bit for each of the 16 pins. LCKR holds one more, bit 16, so its
    // mask is 17 bits wide.
    switch (offset) {
    case OTYPER:
    case ODR:
        return 0x0000FFFF;
    case LCKR:
        return 0x0001FFFF;
    default:
        return 0xFFFFFFFF;
    }
}

const char *gpio_reg_name(uint32_t offset) {
    switch (offset) {
    case MODER:
        return "MODER";
    case OTYPER:
        return "OTYPER";
    case OSPEEDR:
        return "OSPEEDR";
    case PUPDR:
        return "PUPDR";
    case IDR:
        return "IDR";
    case ODR:
        return "ODR";
    case BSRR:
        return "BSRR";
    case LCKR:
        return "LCKR";
    case AFRL:
        return "AFRL";
    case AFRH:
        return "AFRH";
    default:
        return nullptr;
    }
}

bool is_row(PinRef p) {
    return p.port == PA && p.pin < matrix_rows;
}
bool is_column(PinRef p) {
    return p.port == PC && p.pin < matrix_columns;
}

} // namespace

char port_letter(int port) {
    return static_cast<char>('A' + port);
}

std::string pin_name(PinRef p) {
    return fmt::format("P{}{}", port_letter(p.port), p.pin);
}

const char *level_name(Level l) {
    return l == Level::High ? "high" : l == Level::Low ? "low" : "floating";
}

const char *mode_name(Mode m) {
    switch (m) {
    case Mode::Input:
        return "input";
    case Mode::Output:
        return "output";
    case Mode::Alternate:
        return "alternate function";
    case Mode::Analog:
        return "analog";
    }
    // Reached only with a value outside the four enumerators; mode() keeps two bits, so it cannot
    // produce one.
    return "?";
}

std::string register_name(uint32_t addr) {
    if (addr >= gpio_base && addr < gpio_base + port_count * gpio_stride) {
        const int port = static_cast<int>((addr - gpio_base) / gpio_stride);
        // The remainder works on the absolute address because gpio_base is a multiple of the
        // stride. Clearing the low two bits names the register that holds the byte: 0x40020415 is
        // port 1, offset 0x15, rounded to 0x14, so "GPIOB.ODR".
        const char *reg = gpio_reg_name(addr % gpio_stride & ~3U);
        if (reg != nullptr) {
            return fmt::format("GPIO{}.{}", port_letter(port), reg);
        }
        return fmt::format("GPIO{}+0x{:03X}", port_letter(port), addr % gpio_stride);
    }
    if (addr >= rcc_base && addr < rcc_base + rcc_size) {
        if ((addr & ~3U) == rcc_base + rcc_ahb1enr) {
            return "RCC.AHB1ENR";
        }
        return fmt::format("RCC+0x{:03X}", addr - rcc_base);
    }
    return {};
}

Board::Board() {
    reset();
}

void Board::reset() {
    // Zeroes every register of every port, so only the values that differ from zero are set below.
    m_ports = {};
    // GPIOA and GPIOB come out of reset with their debug pins (JTAG/SWD) in
    // alternate-function mode, some with pulls; every other port is all
    // inputs without pulls.
    m_ports[PA].moder = 0xA8000000;
    m_ports[PA].ospeedr = 0x0C000000;
    m_ports[PA].pupdr = 0x64000000;
    m_ports[PB].moder = 0x00000280;
    m_ports[PB].ospeedr = 0x000000C0;
    m_ports[PB].pupdr = 0x00000100;
    // DTCM RAM clock on; every GPIO clock off.
    m_ahb1enr = 0x00100000;
    // Keys and probes must be cleared before the levels are taken, since level() depends on both.
    // The list is rebuilt without calling listeners, so a reset is not reported as a change.
    m_keys = {};
    m_external = {};
    m_last_levels.clear();
    for (const auto &p : wired_pins()) {
        m_last_levels.push_back(level(p));
    }
}

// Built once, on first use. The order matters because m_last_levels is indexed the same way: the
// LED pins are 0 to 2, the rows 3 to 11 and the columns 12 to 17.
const std::vector<PinRef> &Board::wired_pins() {
    static const std::vector<PinRef> pins = [] {
        std::vector<PinRef> v{led_pin(Led::Red), led_pin(Led::Green), led_pin(Led::Blue)};
        for (int r = 0; r < matrix_rows; ++r) {
            v.push_back({PA, r});
        }
        for (int c = 0; c < matrix_columns; ++c) {
            v.push_back({PC, c});
        }
        return v;
    }();
    return pins;
}

// Gives null for IDR and BSRR, which have no stored word, as well as for offsets without a
// register. A port outside the array throws from at().
uint32_t *Board::storage(int port, uint32_t offset) {
    GpioPort &g = m_ports.at(static_cast<size_t>(port));
    switch (offset) {
    case MODER:
        return &g.moder;
    case OTYPER:
        return &g.otyper;
    case OSPEEDR:
        return &g.ospeedr;
    case PUPDR:
        return &g.pupdr;
    case ODR:
        return &g.odr;
    case LCKR:
        return &g.lckr;
    case AFRL:
        return &g.afrl;
    case AFRH:
        return &g.afrh;
    default:
        return nullptr;
    }
}

uint32_t Board::peek(int port, GpioReg reg) const {
    if (reg == IDR) {
        return idr(port);
    }
    // The cast only lets a const method reuse storage(); the word is read and never changed
    // through the pointer.
    const uint32_t *s = const_cast<Board *>(this)->storage(port, reg);
    return s != nullptr ? *s : 0; // BSRR and reserved offsets read as 0
}

void Board::poke(int port, GpioReg reg, uint32_t value) {
    // Goes past the clock gate that write() applies, and silently ignores a register without
    // storage.
    if (uint32_t *s = storage(port, reg)) {
        *s = value & valid_bits(reg);
        notify_changes();
    }
}

BusResult Board::read(uint32_t addr, unsigned size) {
    BusResult r;
    // Registers are kept as whole words, so a narrow read shifts its byte lane down. One byte at
    // offset 0x15 has shift 8 and mask 0xFF; with ODR at 0x1234 it returns 0x12.
    const uint32_t shift = (addr & 3U) * 8;
    const uint32_t mask = access_mask(size);
    if (addr >= rcc_base && addr < rcc_base + rcc_size) {
        const uint32_t offset = (addr - rcc_base) & ~3U;
        r.known = offset == rcc_ahb1enr;
        r.before = r.after = r.known ? m_ahb1enr : 0;
        r.value = (r.before >> shift) & mask;
        return r;
    }
    // Whatever is not in the RCC range is taken as GPIO, so the caller must pass only addresses in
    // those two ranges.
    const int port = static_cast<int>((addr - gpio_base) / gpio_stride);
    const uint32_t offset = (addr - gpio_base) % gpio_stride & ~3U;
    // Set before the clock check, so that a gated access still tells whether the offset holds a
    // register.
    r.known = gpio_reg_name(offset) != nullptr;
    if (!clock_on(port)) {
        r.gated = true;
        return r;
    }
    if (r.known) {
        r.before = r.after = peek(port, static_cast<GpioReg>(offset));
    }
    r.value = (r.before >> shift) & mask;
    return r;
}

BusResult Board::write(uint32_t addr, unsigned size, uint32_t value) {
    BusResult r;
    const uint32_t shift = (addr & 3U) * 8;
    const uint32_t mask = access_mask(size) << shift;
    // The data is moved to its lane in the word: byte 0xAB at offset 0x15 becomes 0xAB00 under
    // mask 0xFF00. The result carries this shifted form, and bits outside the mask keep their old
    // value.
    const uint32_t data = (value << shift) & mask;
    r.value = data;
    if (addr >= rcc_base && addr < rcc_base + rcc_size) {
        const uint32_t offset = (addr - rcc_base) & ~3U;
        r.known = offset == rcc_ahb1enr;
        if (r.known) {
            r.before = m_ahb1enr;
            m_ahb1enr = (m_ahb1enr & ~mask) | data;
            r.after = m_ahb1enr;
        }
        return r;
    }
    const int port = static_cast<int>((addr - gpio_base) / gpio_stride);
    const uint32_t offset = (addr - gpio_base) % gpio_stride & ~3U;
    r.known = gpio_reg_name(offset) != nullptr;
    if (!clock_on(port)) {
        r.gated = true;
        return r;
    }
    if (!r.known) {
        return r;
    }
    GpioPort &g = m_ports.at(static_cast<size_t>(port));
    // BSRR acts on ODR, so before and after report ODR. Writing 0x00300010 with ODR at 0x20 clears
    // bits 4 and 5, then sets bit 4, which leaves 0x10. Lanes that a narrow write does not cover
    // are zero in data and change nothing.
    if (offset == BSRR) {
        // Set has priority over reset when both bits of a pin are written.
        r.before = r.after = g.odr;
        const uint32_t set = data & 0xFFFF;
        const uint32_t clear = data >> 16;
        g.odr = ((g.odr & ~clear) | set) & 0xFFFF;
        r.after = g.odr;
    } else if (offset == IDR) {
        r.before = r.after = idr(port); // read-only
    } else {
        // Never null here: the offset is a known register, and the two without storage were
        // handled above.
        uint32_t *s = storage(port, offset);
        r.before = *s;
        *s = ((*s & ~mask) | data) & valid_bits(offset);
        r.after = *s;
    }
    notify_changes();
    return r;
}

Mode Board::mode(PinRef p) const {
    // Each pin has a two-bit field. For PB4 after reset, 0x280 shifted right by 8 leaves 2, the
    // alternate function.
    return static_cast<Mode>((m_ports.at(static_cast<size_t>(p.port)).moder >> (2 * p.pin)) & 3U);
}

bool Board::open_drain(PinRef p) const {
    return ((m_ports.at(static_cast<size_t>(p.port)).otyper >> p.pin) & 1U) != 0;
}

int Board::pull(PinRef p) const {
    return static_cast<int>((m_ports.at(static_cast<size_t>(p.port)).pupdr >> (2 * p.pin)) & 3U);
}

// Has three answers: driven high, driven low, or empty when the pin leaves the line alone. A probe
// replaces whatever the pin itself would do, in any mode.
std::optional<bool> Board::own_drive(PinRef p) const {
    if (const auto &ext =
            m_external.at(static_cast<size_t>(p.port)).at(static_cast<size_t>(p.pin))) {
        return ext;
    }
    if (mode(p) != Mode::Output) {
        return std::nullopt;
    }
    const bool high = ((m_ports.at(static_cast<size_t>(p.port)).odr >> p.pin) & 1U) != 0;
    if (open_drain(p)) {
        // Open-drain: 0 pulls the line low, 1 switches the driver off.
        return high ? std::nullopt : std::optional<bool>(false);
    }
    return high;
}

Level Board::level(PinRef p) const {
    // The net of this pin: itself, plus every matrix line that pressed keys
    // join to it (a key joins row r to column c).
    std::vector<PinRef> net{p};
    if (is_row(p) || is_column(p)) {
        std::array<bool, matrix_rows> row_in{};
        std::array<bool, matrix_columns> col_in{};
        if (is_row(p)) {
            row_in.at(static_cast<size_t>(p.pin)) = true;
        } else {
            col_in.at(static_cast<size_t>(p.pin)) = true;
        }
        // Repeats until a pass adds no line, because a line joined late can bring in a key already
        // passed over. With keys (0,0), (1,0) and (1,1) held and a start at column 1, the passes
        // add row 1, then column 0, then row 0. Each repeat adds at least one line, so the loop
        // ends.
        for (bool grew = true; grew;) {
            grew = false;
            for (size_t r = 0; r < matrix_rows; ++r) {
                for (size_t c = 0; c < matrix_columns; ++c) {
                    if (m_keys[r][c] && row_in[r] != col_in[c]) {
                        row_in[r] = col_in[c] = true;
                        grew = true;
                    }
                }
            }
        }
        net.clear();
        for (int r = 0; r < matrix_rows; ++r) {
            if (row_in.at(static_cast<size_t>(r))) {
                net.push_back({PA, r});
            }
        }
        for (int c = 0; c < matrix_columns; ++c) {
            if (col_in.at(static_cast<size_t>(c))) {
                net.push_back({PC, c});
            }
        }
    }
    // A driven low wins (open-drain rows are wired-AND); then a driven
    // high; then the pulls; otherwise the line floats.
    bool any_high = false;
    bool pull_up = false;
    bool pull_down = false;
    // One driven low settles the net at once, but a driven high must wait for the other pins. With
    // a pulled-up column and a row output at 0, a pressed key gives low and a released one leaves
    // the column high.
    for (const auto &q : net) {
        if (const auto d = own_drive(q)) {
            if (!*d) {
                return Level::Low;
            }
            any_high = true;
        }
        // Pulls count in every pin mode, and pull-up wins when a net has both.
        pull_up = pull_up || pull(q) == 1;
        pull_down = pull_down || pull(q) == 2;
    }
    if (any_high) {
        return Level::High;
    }
    if (pull_up) {
        return Level::High;
    }
    if (pull_down) {
        return Level::Low;
    }
    return Level::Floating;
}

uint32_t Board::idr(int port) const {
    uint32_t v = 0;
    for (int pin = 0; pin < pins_per_port; ++pin) {
        const PinRef p{port, pin};
        // The Schmitt trigger is off in analog mode: the bit reads 0. A
        // floating line reads 0 too (on the chip it is undefined).
        if (mode(p) != Mode::Analog && level(p) == Level::High) {
            v |= 1U << pin;
        }
    }
    return v;
}

void Board::press(int row, int column) {
    m_keys.at(static_cast<size_t>(row)).at(static_cast<size_t>(column)) = true;
    notify_changes();
}

void Board::release(int row, int column) {
    m_keys.at(static_cast<size_t>(row)).at(static_cast<size_t>(column)) = false;
    notify_changes();
}

void Board::release_all() {
    m_keys = {};
    notify_changes();
}

bool Board::pressed(int row, int column) const {
    return m_keys.at(static_cast<size_t>(row)).at(static_cast<size_t>(column));
}

void Board::drive(PinRef p, std::optional<bool> level) {
    // A pin outside wired_pins() can be driven too: IDR shows it, but no listener is called.
    m_external.at(static_cast<size_t>(p.port)).at(static_cast<size_t>(p.pin)) = level;
    notify_changes();
}

bool Board::lit(Led c) const {
    const PinRef p = led_pin(c);
    // The mode test matters: after reset PB4 has a pull-up and reads high, but it is in
    // alternate-function mode, so red is not lit.
    return mode(p) == Mode::Output && level(p) == Level::High;
}

std::string Board::led_colour() const {
    std::string s;
    for (Led c : {Led::Red, Led::Green, Led::Blue}) {
        if (lit(c)) {
            s += s.empty() ? "" : "+";
            s += c == Led::Red ? "red" : c == Led::Green ? "green" : "blue";
        }
    }
    return s.empty() ? "off" : s;
}

void Board::notify_changes() {
    const auto &pins = wired_pins();
    for (size_t i = 0; i < pins.size(); ++i) {
        const Level now = level(pins[i]);
        if (i < m_last_levels.size() && m_last_levels[i] != now) {
            // Stored before the listeners run, so a listener that changes a pin itself does not
            // get this change reported again. Listeners run inside the call that caused the change
            // and must not add listeners, which could invalidate this loop.
            m_last_levels[i] = now;
            for (const auto &l : m_listeners) {
                l(pins[i], now);
            }
        }
    }
}

} // namespace tarvex::emu
