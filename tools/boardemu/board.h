// The board around the CPU: GPIO ports A to E, the RCC clock enables, the
// 9 x 6 key matrix and the RGB LED, with the electrical behaviour of the
// pins. No CPU engine here: the machine feeds bus accesses in, and the
// outside world (a test, a script) presses keys and reads levels.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvex::emu {

inline constexpr uint32_t gpio_base = 0x40020000;
inline constexpr uint32_t gpio_stride = 0x400;
inline constexpr int port_count = 5; // A to E
inline constexpr int pins_per_port = 16;
inline constexpr uint32_t rcc_base = 0x40023800;
inline constexpr uint32_t rcc_size = 0x400;
inline constexpr uint32_t rcc_ahb1enr = 0x30;

inline constexpr int matrix_rows = 9;    // port A pins 0 to 8
inline constexpr int matrix_columns = 6; // port C pins 0 to 5

enum Port : int { PA = 0, PB = 1, PC = 2, PD = 3, PE = 4 };

// Register offsets within a GPIO block.
enum GpioReg : uint32_t {
    MODER = 0x00,
    OTYPER = 0x04,
    OSPEEDR = 0x08,
    PUPDR = 0x0C,
    IDR = 0x10,
    ODR = 0x14,
    BSRR = 0x18,
    LCKR = 0x1C,
    AFRL = 0x20,
    AFRH = 0x24,
};

// The bits of a register that an access of `size` bytes covers.
inline constexpr uint32_t access_mask(unsigned size) {
    return size >= 4 ? 0xFFFFFFFFU : (1U << (8 * size)) - 1U;
}

enum class Level : uint8_t { Low, High, Floating };

enum class Mode : uint8_t { Input = 0, Output = 1, Alternate = 2, Analog = 3 };

enum class Led : uint8_t { Red, Green, Blue };

struct PinRef {
    int port;
    int pin;
    bool operator==(const PinRef &) const = default;
};

inline constexpr PinRef led_pin(Led c) {
    return c == Led::Red ? PinRef{PB, 4} : c == Led::Green ? PinRef{PB, 5} : PinRef{PB, 0};
}

char port_letter(int port);
std::string pin_name(PinRef p); // "PB5"
const char *level_name(Level l);
const char *mode_name(Mode m);

// Name of a peripheral register ("GPIOB.MODER", "RCC.AHB1ENR"), or empty
// when addr is no register of the board.
std::string register_name(uint32_t addr);

// One bus access to a peripheral as the board saw it.
struct BusResult {
    uint32_t value = 0;  // read: the value returned
    uint32_t before = 0; // the whole 32-bit register before the access
    uint32_t after = 0;  // and after it
    bool gated = false;  // the port's clock was off: write ignored, read 0
    bool known = true;   // false for an offset that holds no register
};

class Board {
public:
    Board();

    // Reset values of the device's reference manual.
    void reset();

    // Bus side. addr is absolute; size is 1, 2 or 4 and addr is size-aligned
    // (the machine reports unaligned accesses as faults before they get here).
    BusResult read(uint32_t addr, unsigned size);
    BusResult write(uint32_t addr, unsigned size, uint32_t value);

    // Register contents without any side effect (IDR is computed from the
    // pin levels). Test and report use.
    uint32_t peek(int port, GpioReg reg) const;
    void poke(int port, GpioReg reg, uint32_t value); // IDR and BSRR are not storable
    uint32_t ahb1enr() const { return m_ahb1enr; }
    void set_ahb1enr(uint32_t v) { m_ahb1enr = v; }
    bool clock_on(int port) const { return ((m_ahb1enr >> port) & 1U) != 0; }

    // Outside world.
    void press(int row, int column);
    void release(int row, int column);
    void release_all();
    bool pressed(int row, int column) const;
    // Drive a line from outside (a probe); nullopt stops driving it.
    void drive(PinRef p, std::optional<bool> level);

    // Electrical state.
    Level level(PinRef p) const;
    Mode mode(PinRef p) const;
    bool open_drain(PinRef p) const;
    int pull(PinRef p) const; // 0 none, 1 up, 2 down, 3 reserved
    // Lit only while an output drives the line high: a pull-up alone is far
    // too weak to light an LED.
    bool lit(Led c) const;
    std::string led_colour() const; // "green", "red+blue", "off"

    // Called after every change of a watched line's level (bus write, key,
    // probe): the pins the board's wiring uses, LED and matrix.
    using LevelListener = std::function<void(PinRef, Level)>;
    void on_level_change(LevelListener l) { m_listeners.push_back(std::move(l)); }
    static const std::vector<PinRef> &wired_pins();

private:
    struct GpioPort {
        uint32_t moder, otyper, ospeedr, pupdr, odr, lckr, afrl, afrh;
    };
    uint32_t *storage(int port, uint32_t offset);
    uint32_t idr(int port) const;
    // What this pin alone does to its line: drives it, or leaves it to pulls.
    std::optional<bool> own_drive(PinRef p) const;
    void notify_changes();

    std::array<GpioPort, port_count> m_ports{};
    uint32_t m_ahb1enr = 0;
    std::array<std::array<bool, matrix_columns>, matrix_rows> m_keys{};
    std::array<std::array<std::optional<bool>, pins_per_port>, port_count> m_external{};
    std::vector<Level> m_last_levels;
    std::vector<LevelListener> m_listeners;
};

} // namespace tarvex::emu
