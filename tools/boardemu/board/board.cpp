/*
 * Assembles the chip from separate devices on a bus and computes what the board's wires do. The
 * constructor maps the devices, some behind a clock-enable bit, joins them by callbacks and then
 * calls reset. Pin effects of register writes arrive in drive_changed through a port's changed
 * callback; keys, probes and poke go through moved, which also settles the log. drive_changed
 * drops the cached IDR values, solves the affected nets and hands the wired pins' states to
 * m_levels, stamped with m_instruction. Serial bytes pass only while routed finds a pin set to the
 * matching alternate function.
 */
#include "board/board.h"

#include <stdexcept>

#include <fmt/format.h>

namespace tarvex::emu {

namespace {

// Reset values of the ports: GPIOA and GPIOB come out of reset with their
// debug pins (JTAG/SWD) in alternate-function mode, some with pulls; every
// other port is all inputs without pulls.
GpioReset port_reset(int port) {
    if (port == PA) {
        return {0xA8000000, 0x0C000000, 0x64000000};
    }
    if (port == PB) {
        return {0x00000280, 0x000000C0, 0x00000100};
    }
    return {};
}

// The limit is the width of the uint64_t mask in drive_changed; raising it needs a wider mask
// there.
constexpr size_t max_wires = 64; // a bit each while the nets are solved

unsigned pin_index(PinRef p) {
    return static_cast<unsigned>(p.pin);
}

bool is_row(PinRef p) {
    // The wiring table decides the role, not the port or pin number. A pin that is not in the
    // table has no wire and is neither row nor column.
    const Wire *w = wire_at(p);
    return w != nullptr && w->role == Role::Row;
}
bool is_column(PinRef p) {
    const Wire *w = wire_at(p);
    return w != nullptr && w->role == Role::Column;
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
    return MODER.MODE.value_name(static_cast<uint32_t>(m));
}

namespace {
const Board &chip() {
    // A board with default parameters, built on first use and used only to look up addresses, so
    // the functions below need no running board. The Board constructor must not call them, as that
    // would re-enter this initialisation.
    static const Board b;
    return b;
}
} // namespace

std::string register_name(uint32_t addr) {
    return chip().bus().name(addr);
}

const Reg *register_at(uint32_t addr) {
    return chip().bus().reg(addr);
}

std::string register_change(uint32_t addr, uint32_t before, uint32_t after) {
    return chip().bus().describe(addr, before, after);
}

int gpio_port_at(uint32_t addr) {
    const Bus::Mapping *m = chip().bus().find(addr);
    for (int port = 0; m != nullptr && port < port_count; ++port) {
        // Devices are compared by address, so the mapping and the ports must come from the same
        // board, here chip(). An unmapped address or another device gives -1.
        if (m->device == &chip().gpio(port)) {
            return port;
        }
    }
    return -1;
}

Board::Board(BoardParams params)
    : m_rcc(RccParams{16e6, params.hse_hz, 64})
    , m_nvic(m_exceptions)
    , m_scb(m_exceptions)
    , m_dwt(m_debug)
    , m_itm(m_debug)
    , m_console(serial_port_count) {
    // Checked before anything is solved, because drive_changed indexes a fixed array and shifts a
    // 64-bit mask by wire number.
    if (wiring().size() > max_wires) {
        throw std::logic_error("more wired pins than the level solver tracks");
    }
    // The wiring of the chip: every block on the bus, the GPIO ports and
    // PWR gated by their clock enables, the timers on the core clock.
    const uint32_t *ahb1enr = m_rcc.word_ptr("AHB1ENR");
    // These point at the live enable words inside m_rcc, and the callbacks below capture this, so
    // a Board must stay at one address once built.
    const uint32_t *apb1enr = m_rcc.word_ptr("APB1ENR");
    for (int port = 0; port < port_count; ++port) {
        m_gpio.at(static_cast<size_t>(port)) =
            std::make_unique<GpioPort>(fmt::format("GPIO{}", port_letter(port)), port_reset(port));
        GpioPort &g = gpio(port);
        // The port has no view of the board: it asks here for its pin levels, and reports here
        // which pins may now drive differently.
        g.input = [this, port] { return idr(port); };
        g.changed = [this, port](uint32_t pins) { drive_changed(port, pins); };
        m_bus.map(gpio_base + static_cast<uint32_t>(port) * gpio_stride, g, ahb1enr,
                  Rcc::AHB1ENR.gpio(port).mask());
    }
    m_bus.map(rcc_base, m_rcc);
    m_bus.map(flash_if_base, m_flash);
    m_bus.map(pwr_base, m_pwr, apb1enr, Rcc::APB1ENR.PWREN.mask());
    m_bus.map(scs_base, m_scs);
    m_bus.map(scs_base + systick_offset, m_systick);
    m_bus.map(scs_base + nvic_offset, m_nvic);
    m_bus.map(scs_base + scb_offset, m_scb);
    m_bus.map(scs_base + mpu_offset, m_mpu);
    m_bus.map(scs_base + debug_offset, m_debug);
    m_bus.map(scs_base + scb_ops_offset, m_scb_ops);
    m_bus.map(itm_base, m_itm);
    m_bus.map(dwt_base, m_dwt);
    m_bus.map(dbgmcu_base, m_dbgmcu);
    // Covers the devices mapped so far. The serial ports are mapped later and attach to the clock
    // in their own loop.
    for (const auto &m : m_bus.mappings()) {
        m.device->attach(m_clock);
    }
    // Looked up at each call, so the answer follows the current state of RCC.
    m_pwr.pll_ready = [this] { return Rcc::CR.PLLRDY.test(m_rcc.peek(Rcc::CR)); };
    m_debug.demcr_changed = [this] { m_dwt.sync(); };
    m_itm.sent = [this](unsigned port, uint32_t payload, unsigned size) {
        m_console.itm(port, payload, size);
    };
    m_scb_ops.stir = [this](unsigned line) { m_nvic.set_pending(line, true); };
    m_systick.connect({&m_exceptions, exc::SysTick});
    m_event_sources = {&m_systick};
    // The serial ports: gated and held in reset by their APB bit, their
    // kernel clock from RCC, TX to the console when a pin carries it.
    const uint32_t *apb2enr = m_rcc.word_ptr("APB2ENR");
    for (size_t i = 0; i < serial_port_count; ++i) {
        const SerialPort &p = serial_ports()[i];
        m_usart.at(i) = std::make_unique<Usart>(p.name);
        Usart &u = usart(i);
        m_bus.map(p.base, u, p.bus == 1 ? apb1enr : apb2enr, p.enable);
        u.attach(m_clock);
        u.connect({&m_exceptions, exc::first_irq + p.irq});
        // Core clock ticks for one tick of the port's kernel clock at time t: 64 MHz over 16 MHz
        // gives 4. It is worked out on each call, so a clock change by the firmware is taken into
        // account.
        u.ticks = [this, i, bus = p.bus](uint64_t t) {
            return m_rcc.hclk_hz(t) / m_rcc.uart_kernel_hz(static_cast<unsigned>(i), bus, t);
        };
        u.sent = [this, i](uint8_t byte) {
            const SerialPort &port = serial_ports()[i];
            // Routing is checked for each byte, so a pin set up late takes effect from the next
            // one. An unrouted byte is dropped, with a message only if a warning handler is set.
            if (routed(port.tx)) {
                m_console.serial(i, byte);
            } else if (warned) {
                warned(fmt::format("{} TX is not routed to a pin (none of its TX pins is in its "
                                   "alternate function): what it sends reaches no output",
                                   port.name));
            }
        };
        // The handler is tested when a warning comes, not here, so it can be set after the board
        // is built.
        u.warned = [this](std::string w) {
            if (warned) {
                warned(std::move(w));
            }
        };
        m_event_sources.push_back(&u);
    }
    m_rcc.reset_asserted = [this](uint32_t reg, uint32_t bits) {
        if (reg == Rcc::apb1rstr || reg == Rcc::apb2rstr) {
            const int bus = reg == Rcc::apb1rstr ? 1 : 2;
            for (size_t i = 0; i < serial_port_count; ++i) {
                const SerialPort &p = serial_ports()[i];
                // The enable bit is tested against the reset register as well, which relies on a
                // port having the same bit position in both. The bus number keeps equal bits of
                // APB1 and APB2 apart.
                if (p.bus == bus && (bits & p.enable) != 0) {
                    usart(i).reset();
                }
            }
        }
        // A GPIO port held in reset returns to its reset values.
        if (reg == Rcc::AHB1RSTR) {
            for (int port = 0; port < port_count; ++port) {
                if (Rcc::AHB1RSTR.GPIORST.test(bits, static_cast<unsigned>(port))) {
                    gpio(port).reset();
                }
            }
            // A reset port may have released lines on any net, so every wired pin is solved again.
            // As with other register writes, the log is not settled here.
            drive_changed(-1, 0xFFFF);
        }
    };
    reset();
}

// Resets the chip but not its surroundings: held keys, probes and the instruction count stay. The
// levels that result go to the existing log, while reset() below clears all of these and starts
// the log afresh.
void Board::reset_chip() {
    m_exceptions.reset();
    for (const auto &m : m_bus.mappings()) {
        m.device->reset();
    }
    moved(-1, 0xFFFF);
}

void Board::reset() {
    m_exceptions.reset();
    for (const auto &m : m_bus.mappings()) {
        m.device->reset();
    }
    // Cleared before the levels are taken, since keys and probes decide them. The cached IDR
    // values go too, as they belong to the old state.
    m_keys = {};
    m_external = {};
    m_idr = {};
    m_instruction = 0;
    std::vector<PinState> states;
    states.reserve(wired_pins().size());
    for (const auto &p : wired_pins()) {
        // States are listed in wiring order, the same index that drive_changed later passes to
        // m_levels.
        states.push_back(state(p, level(p)));
    }
    m_levels.start(std::move(states));
}

const std::vector<PinRef> &Board::wired_pins() {
    static const std::vector<PinRef> pins = [] {
        std::vector<PinRef> v;
        for (const Wire &w : wiring()) {
            v.push_back(w.pin);
        }
        return v;
    }();
    return pins;
}

uint32_t Board::reg(int port, GpioReg r) const {
    return m_gpio.at(static_cast<size_t>(port))->peek(r);
}

uint32_t Board::peek(int port, GpioReg r) const {
    return r == BSRR ? 0 : reg(port, r);
}

void Board::poke(int port, GpioReg r, uint32_t value) {
    GpioPort &g = gpio(port);
    const Reg *d = g.reg_at(r);
    // Unknown offsets and registers with no writable bit are ignored; otherwise only the writable
    // bits are passed on.
    if (d == nullptr || d->writable == 0) {
        return;
    }
    g.poke(r, value & d->writable);
    moved(port, 0xFFFF);
}

Mode Board::mode(PinRef p) const {
    return static_cast<Mode>(MODER.MODE.get(reg(p.port, MODER), pin_index(p)));
}

bool Board::open_drain(PinRef p) const {
    return OTYPER.OT.get(reg(p.port, OTYPER), pin_index(p)) == 1;
}

int Board::pull(PinRef p) const {
    return static_cast<int>(PUPDR.PUPD.get(reg(p.port, PUPDR), pin_index(p)));
}

std::optional<bool> Board::own_drive(PinRef p) const {
    // A probe comes first and replaces the pin's own output in any mode. An empty result means the
    // pin leaves the line to others and to the pulls.
    if (const auto &ext =
            m_external.at(static_cast<size_t>(p.port)).at(static_cast<size_t>(p.pin))) {
        return ext;
    }
    if (mode(p) != Mode::Output) {
        return std::nullopt;
    }
    const bool high = ODR.OD.test(reg(p.port, ODR), pin_index(p));
    if (open_drain(p)) {
        // Open-drain: 0 pulls the line low, 1 switches the driver off.
        return high ? std::nullopt : std::optional<bool>(false);
    }
    return high;
}

std::vector<PinRef> Board::net(PinRef p) const {
    // Only matrix lines can be joined by keys. Past this point wire_at(p) is not null, so w can be
    // used unchecked.
    if (!is_row(p) && !is_column(p)) {
        return {p};
    }
    std::array<bool, matrix_rows> row_in{};
    std::array<bool, matrix_columns> col_in{};
    const Wire *w = wire_at(p);
    if (w->role == Role::Row) {
        row_in.at(static_cast<size_t>(w->index)) = true;
    } else {
        col_in.at(static_cast<size_t>(w->index)) = true;
    }
    // Spreads through held keys until a pass adds nothing. With only key (2,3) held and a start at
    // row 2, the first pass adds column 3 and the second ends the loop. The result lists rows
    // before columns and includes the starting pin.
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
    std::vector<PinRef> net;
    for (int r = 0; r < matrix_rows; ++r) {
        if (row_in.at(static_cast<size_t>(r))) {
            net.push_back(row_pin(r));
        }
    }
    for (int c = 0; c < matrix_columns; ++c) {
        if (col_in.at(static_cast<size_t>(c))) {
            net.push_back(column_pin(c));
        }
    }
    return net;
}

Level Board::level(PinRef p) const {
    return solve(net(p));
}

Level Board::solve(const std::vector<PinRef> &net) const {
    // A driven low wins (open-drain rows are wired-AND); then a driven
    // high; then the pulls; otherwise the line floats.
    bool any_high = false;
    bool pull_up = false;
    bool pull_down = false;
    // Pin order does not affect the result: a driven low returns at once, and the rest is only
    // collected. A pull-up on one pin and a pull-down on another, with no driver, give high.
    for (const auto &q : net) {
        if (const auto d = own_drive(q)) {
            if (!*d) {
                return Level::Low;
            }
            any_high = true;
        }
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
    // Cached until a line may have moved: polling loops read IDR far more
    // often than anything changes.
    auto &cached = m_idr.at(static_cast<size_t>(port));
    // The cache stays right only if everything that can change a level empties m_idr, as
    // drive_changed, reset and snapshot do. A new input to the levels must do the same.
    if (!cached) {
        cached = compute_idr(port);
    }
    return *cached;
}

uint32_t Board::compute_idr(int port) const {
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

bool Board::routed(std::span<const PinFunction> pins) const {
    for (const PinFunction &f : pins) {
        const GpioPort &g = gpio(f.pin.port);
        const auto pin = static_cast<unsigned>(f.pin.pin);
        // Each of the two registers holds eight pins: pin 9 is field 1 of AFRH. One pin with both
        // the right mode and the right function number is enough.
        const uint32_t afr = g.peek(pin < 8 ? AFRL : AFRH);
        if (mode(f.pin) == Mode::Alternate && gpio::Afrl::AF.get(afr, pin % 8) == f.af) {
            return true;
        }
    }
    return false;
}

void Board::type(size_t port, std::string_view bytes, uint64_t t) {
    const SerialPort &p = serial_ports()[port];
    // Checked once for the whole text; without a routed RX pin none of it reaches the port.
    if (!routed(p.rx)) {
        if (warned) {
            warned(fmt::format("{} RX is not routed to a pin (none of its RX pins is in its "
                               "alternate function): what was typed to it is lost",
                               p.name));
        }
        return;
    }
    usart(port).receive(bytes, t);
}

void Board::press(int row, int column) {
    m_keys.at(static_cast<size_t>(row)).at(static_cast<size_t>(column)) = true;
    // A key can merge or split nets beyond its own row and column, so all wired pins are solved
    // again.
    moved(-1, 0xFFFF);
}

void Board::release(int row, int column) {
    m_keys.at(static_cast<size_t>(row)).at(static_cast<size_t>(column)) = false;
    moved(-1, 0xFFFF);
}

void Board::release_all() {
    m_keys = {};
    moved(-1, 0xFFFF);
}

bool Board::pressed(int row, int column) const {
    return m_keys.at(static_cast<size_t>(row)).at(static_cast<size_t>(column));
}

void Board::drive(PinRef p, std::optional<bool> level) {
    m_external.at(static_cast<size_t>(p.port)).at(static_cast<size_t>(p.pin)) = level;
    // Naming the one pin is enough, because drive_changed solves the whole net it is on.
    moved(p.port, 1U << p.pin);
}

PinState Board::state(PinRef p, Level l) const {
    // Keeps the output mode beside the level, so a line held high by a pull differs from one whose
    // pin is an output.
    return {l, mode(p) == Mode::Output};
}

void Board::moved(int port, uint32_t pins) {
    // The new levels must be in the log before it is settled. This is the path for changes that do
    // not come from a register write.
    drive_changed(port, pins);
    m_levels.settle(m_instruction, 0, 0);
}

void Board::drive_changed(int port, uint32_t pins) {
    // All ports are dropped, not just the one that changed, since a net can include pins
    // elsewhere. This happens even for a pin with no wire, which the loops below skip.
    m_idr = {};
    // Each net the pins are on is solved once; the wired pins on it take
    // its level, and go to the log in wiring order.
    const auto &wires = wiring();
    uint64_t solved = 0; // a bit per wire
    std::array<Level, max_wires> levels{};
    for (size_t i = 0; i < wires.size(); ++i) {
        const PinRef p = wires[i].pin;
        // A negative port selects all ports. Wires already solved as part of an earlier net are
        // skipped: if a key joins wires 4 and 13, handling wire 4 marks both.
        if ((port >= 0 && p.port != port) || ((pins >> p.pin) & 1U) == 0 ||
            ((solved >> i) & 1U) != 0) {
            continue;
        }
        const std::vector<PinRef> n = net(p);
        const Level l = solve(n);
        for (const PinRef &q : n) {
            // The index is the distance from the start of the table, so wire_at must return a
            // pointer into wiring() itself.
            const auto j = static_cast<size_t>(wire_at(q) - wires.data());
            levels[j] = l;
            solved |= uint64_t{1} << j;
        }
    }
    for (size_t i = 0; i < wires.size(); ++i) {
        if (((solved >> i) & 1U) != 0) {
            // The level is shared by the net, but state() adds each pin's own mode.
            m_levels.set(i, state(wires[i].pin, levels[i]), m_instruction);
        }
    }
}

void Board::snapshot(StateIo &io) {
    for (auto &port : m_gpio) {
        port->snapshot(io);
    }
    for (Device *d :
         std::initializer_list<Device *>{&m_rcc, &m_flash, &m_pwr, &m_scs, &m_systick, &m_nvic,
                                         &m_scb, &m_mpu, &m_debug, &m_dbgmcu, &m_scb_ops, &m_dwt}) {
        d->snapshot(io);
    }
    // Keys, probes and the instruction count belong to the state beside the registers, because the
    // levels and their time stamps depend on them.
    io(m_clock, m_exceptions, m_keys, m_external, m_instruction);
    m_levels.snapshot(io);
    m_idr = {}; // computed again from the levels
}

} // namespace tarvex::emu
