// The board around the CPU: the STM32F730's peripherals on its bus (GPIO
// ports A to I, RCC, the flash interface, PWR, and the core's system
// control space), and the board's wiring: the 9 x 6 key matrix and the RGB
// LED, with the electrical behaviour of the pins. No CPU engine here: the
// machine feeds bus accesses in, and the outside world (a test, a script)
// presses keys and reads levels.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "board/console.h"
#include "board/levels.h"
#include "board/serial_ports.h"
#include "board/wiring.h"
#include "devices/bus.h"
#include "devices/dwt.h"
#include "devices/flash.h"
#include "devices/gpio.h"
#include "devices/itm.h"
#include "devices/mpu.h"
#include "devices/nvic.h"
#include "devices/pwr.h"
#include "devices/rcc.h"
#include "devices/scb.h"
#include "devices/systick.h"
#include "devices/usart.h"
#include "machine/memory_map.h"

namespace tarvex::emu {

inline constexpr int pins_per_port = 16;

enum Port : int { PA = 0, PB = 1, PC = 2, PD = 3, PE = 4, PF = 5, PG = 6, PH = 7, PI = 8 };

enum class Mode : uint8_t { Input = 0, Output = 1, Alternate = 2, Analog = 3 };

char port_letter(int port);
std::string pin_name(PinRef p); // "PB5"
const char *level_name(Level l);
const char *mode_name(Mode m);

// Name of a peripheral register ("GPIOB.MODER", "RCC.AHB1ENR"), or empty
// when addr is no register of the chip.
std::string register_name(uint32_t addr);
// The chip's register at addr (its table row), or nullptr.
const Reg *register_at(uint32_t addr);
// What a change of that register means, by its fields ("pin 4: input").
std::string register_change(uint32_t addr, uint32_t before, uint32_t after);
// The GPIO port (0 for A) whose registers hold addr, from the chip's bus;
// -1 for any other address.
int gpio_port_at(uint32_t addr);

struct BoardParams {
    double hse_hz = 0; // crystal on the HSE pins; 0: none
};

class Board {
public:
    explicit Board(BoardParams params = {});
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    // Reset values of the device's reference manual; keys released.
    void reset();
    // A system reset: the chip's registers only (keys stay as they are).
    void reset_chip();
    // Every device's registers and state, the exception state, the keys,
    // the probes and the levels.
    void snapshot(StateIo &io);

    // Bus side. addr is absolute; size is 1, 2 or 4 and addr is size-aligned
    // (the machine reports unaligned accesses as faults before they get here).
    BusResult read(uint32_t addr, unsigned size) { return m_bus.read(addr, size); }
    BusResult write(uint32_t addr, unsigned size, uint32_t value) {
        const BusResult r = m_bus.write(addr, size, value);
        m_levels.settle(m_instruction, addr & ~3U, r.after);
        return r;
    }
    Bus &bus() { return m_bus; }
    const Bus &bus() const { return m_bus; }
    // The cycle the devices see as now; the machine sets it before an access.
    DeviceClock &clock() { return m_clock; }
    // The instruction count level changes carry from now on, as the access
    // log's do: the start of the block making an access during a run, the
    // machine's count between runs. reset() sets 0.
    void set_instruction(uint64_t n) { m_instruction = n; }

    // Register contents without any side effect (IDR is computed from the
    // pin levels). Test and report use.
    uint32_t peek(int port, GpioReg reg) const;
    void poke(int port, GpioReg reg, uint32_t value); // IDR and BSRR are not storable
    uint32_t ahb1enr() const { return m_rcc.peek(Rcc::AHB1ENR); }
    void set_ahb1enr(uint32_t v) { m_rcc.poke(Rcc::AHB1ENR, v); }
    bool clock_on(int port) const { return ((ahb1enr() >> port) & 1U) != 0; }

    GpioPort &gpio(int port) { return *m_gpio.at(static_cast<size_t>(port)); }
    const GpioPort &gpio(int port) const { return *m_gpio.at(static_cast<size_t>(port)); }
    Rcc &rcc() { return m_rcc; }
    const Rcc &rcc() const { return m_rcc; }
    Pwr &pwr() { return m_pwr; }
    FlashInterface &flash() { return m_flash; }
    Scb &scb() { return m_scb; }
    const Scb &scb() const { return m_scb; }
    ScbOps &scb_ops() { return m_scb_ops; }
    const ScbOps &scb_ops() const { return m_scb_ops; }
    Nvic &nvic() { return m_nvic; }
    Mpu &mpu() { return m_mpu; }
    // The core's exception state behind the NVIC and SCB registers.
    exc::State &exceptions() { return m_exceptions; }
    const exc::State &exceptions() const { return m_exceptions; }
    // The devices that act at times of their own, for the scheduler.
    const std::vector<EventSource *> &event_sources() const { return m_event_sources; }
    SysTick &systick() { return m_systick; }
    const SysTick &systick() const { return m_systick; }
    Dwt &dwt() { return m_dwt; }
    CoreDebug &debug() { return m_debug; }
    Itm &itm() { return m_itm; }
    // What the firmware printed on the ITM and the serial ports.
    Console &console() { return m_console; }
    const Console &console() const { return m_console; }

    // The serial port of index `port` (serial_ports()' order).
    Usart &usart(size_t port) { return *m_usart.at(port); }
    const Usart &usart(size_t port) const { return *m_usart.at(port); }
    // Whether a pin of `pins` is in the alternate function that connects it.
    bool routed(std::span<const PinFunction> pins) const;
    // What the report should say of the board's wiring, once (a port that
    // sends on no pin); set by the machine.
    std::function<void(std::string)> warned;

    // Outside world.
    // Bytes sent to a serial port's RX pin from cycle t on; lost, with a
    // warning, while no pin of its RX is in its alternate function.
    void type(size_t port, std::string_view bytes, uint64_t t);
    void press(int row, int column);
    void release(int row, int column);
    void release_all();
    bool pressed(int row, int column) const;
    // Drive a line from outside (a probe); nullopt stops driving it.
    void drive(PinRef p, std::optional<bool> level);

    // Electrical state. level() solves the pin's net now; levels() is the
    // record of the wired pins' levels that every observer reads.
    Level level(PinRef p) const;
    Mode mode(PinRef p) const;
    bool open_drain(PinRef p) const;
    int pull(PinRef p) const; // 0 none, 1 up, 2 down, 3 reserved
    bool lit(Led c) const { return m_levels.lit(c); }
    std::string led_colour() const { return emu::led_colour(m_levels.leds()); }
    LevelLog &levels() { return m_levels; }
    const LevelLog &levels() const { return m_levels; }
    static const std::vector<PinRef> &wired_pins();

private:
    uint32_t reg(int port, GpioReg r) const;
    uint32_t idr(int port) const;
    uint32_t compute_idr(int port) const;
    // What this pin alone does to its line: drives it, or leaves it to pulls.
    std::optional<bool> own_drive(PinRef p) const;
    // The pins one line is joined to: itself, and for a matrix line every
    // line that pressed keys join to it (a key joins row r to column c).
    std::vector<PinRef> net(PinRef p) const;
    Level solve(const std::vector<PinRef> &net) const;
    PinState state(PinRef p, Level l) const;
    // The drive of `pins` (a bit each) on `port` changed (port -1: on
    // every port): their nets are solved again and the levels that moved go
    // to the log. A bus write ends the log's batch itself; moved() is the
    // same for what no write did (keys, probes, resets).
    void drive_changed(int port, uint32_t pins);
    void moved(int port, uint32_t pins);

    DeviceClock m_clock;
    exc::State m_exceptions;
    std::array<std::unique_ptr<GpioPort>, port_count> m_gpio;
    Rcc m_rcc;
    FlashInterface m_flash;
    Pwr m_pwr;
    ScsControl m_scs;
    SysTick m_systick;
    Nvic m_nvic;
    Scb m_scb;
    Mpu m_mpu;
    CoreDebug m_debug;
    Dbgmcu m_dbgmcu;
    ScbOps m_scb_ops;
    Dwt m_dwt;
    Itm m_itm;
    std::array<std::unique_ptr<Usart>, serial_port_count> m_usart;
    Console m_console;
    Bus m_bus;
    std::vector<EventSource *> m_event_sources;
    std::array<std::array<bool, matrix_columns>, matrix_rows> m_keys{};
    std::array<std::array<std::optional<bool>, pins_per_port>, port_count> m_external{};
    mutable std::array<std::optional<uint32_t>, port_count> m_idr{};
    LevelLog m_levels;
    uint64_t m_instruction = 0;
};

} // namespace tarvex::emu
