// The board model alone: registers, reset values, the electrical model of
// the pins and the key matrix.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/board.h"

namespace tarvex::emu {
namespace {

uint32_t addr(int port, GpioReg reg) {
    return gpio_base + static_cast<uint32_t>(port) * gpio_stride + reg;
}

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override { b.set_ahb1enr(0x1F); }
    // Configure one pin: mode, open-drain, pull, output bit.
    void configure(PinRef p, Mode mode, bool od, int pull, bool out) {
        const auto sh2 = static_cast<uint32_t>(2 * p.pin);
        const auto sh1 = static_cast<uint32_t>(p.pin);
        b.poke(p.port, MODER,
               (b.peek(p.port, MODER) & ~(3U << sh2)) | static_cast<uint32_t>(mode) << sh2);
        b.poke(p.port, OTYPER, (b.peek(p.port, OTYPER) & ~(1U << sh1)) | (od ? 1U : 0U) << sh1);
        b.poke(p.port, PUPDR,
               (b.peek(p.port, PUPDR) & ~(3U << sh2)) | static_cast<uint32_t>(pull) << sh2);
        b.poke(p.port, ODR, (b.peek(p.port, ODR) & ~(1U << sh1)) | (out ? 1U : 0U) << sh1);
    }
    Board b;
};

TEST(BoardReset, RegistersHoldTheReferenceManualResetValues) {
    Board b;
    b.set_ahb1enr(0x1F);
    struct Case {
        int port;
        GpioReg reg;
        uint32_t value;
    };
    const Case cases[] = {
        {PA, MODER, 0xA8000000},
        {PA, OSPEEDR, 0x0C000000},
        {PA, PUPDR, 0x64000000},
        {PB, MODER, 0x00000280},
        {PB, OSPEEDR, 0x000000C0},
        {PB, PUPDR, 0x00000100},
        {PC, MODER, 0},
        {PD, PUPDR, 0},
        {PE, ODR, 0},
        {PA, OTYPER, 0},
        {PB, LCKR, 0},
        {PC, AFRL, 0},
        {PC, AFRH, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(b.read(addr(c.port, c.reg), 4).value, c.value)
            << register_name(addr(c.port, c.reg));
    }
    Board fresh;
    EXPECT_EQ(fresh.ahb1enr(), 0x00100000U) << "GPIO clocks off after reset";
}

TEST_F(BoardTest, ElectricalModelOfOnePin) {
    struct Case {
        const char *name;
        Mode mode;
        bool open_drain;
        int pull; // 0 none, 1 up, 2 down
        bool out;
        Level expect;
    };
    const Case cases[] = {
        {"push-pull high", Mode::Output, false, 0, true, Level::High},
        {"push-pull low", Mode::Output, false, 1, false, Level::Low},
        {"open-drain 0 drives low", Mode::Output, true, 1, false, Level::Low},
        {"open-drain 1 releases to the pull-up", Mode::Output, true, 1, true, Level::High},
        {"open-drain 1 without pull floats", Mode::Output, true, 0, true, Level::Floating},
        {"input pull-up", Mode::Input, false, 1, false, Level::High},
        {"input pull-down", Mode::Input, false, 2, true, Level::Low},
        {"input without pull floats", Mode::Input, false, 0, true, Level::Floating},
        {"alternate function leaves the line to the pull", Mode::Alternate, false, 2, true,
         Level::Low},
    };
    const PinRef p{PD, 7}; // a pin with no wiring on the board
    for (const Case &c : cases) {
        configure(p, c.mode, c.open_drain, c.pull, c.out);
        EXPECT_EQ(b.level(p), c.expect) << c.name;
        const bool idr_bit = ((b.read(addr(PD, IDR), 4).value >> 7) & 1U) != 0;
        EXPECT_EQ(idr_bit, c.expect == Level::High) << c.name << ": IDR follows the level";
    }
}

TEST_F(BoardTest, AnalogPinReadsZeroWhateverTheLevel) {
    configure({PD, 2}, Mode::Analog, false, 1, false);
    EXPECT_EQ(b.read(addr(PD, IDR), 4).value & 0x4U, 0U);
}

TEST_F(BoardTest, OutsideDriveWinsOverPulls) {
    configure({PD, 3}, Mode::Input, false, 1, false);
    b.drive({PD, 3}, false);
    EXPECT_EQ(b.level({PD, 3}), Level::Low);
    b.drive({PD, 3}, std::nullopt);
    EXPECT_EQ(b.level({PD, 3}), Level::High);
}

// A pressed key joins row r (PA r) to column c (PC c).
TEST_F(BoardTest, KeyMatrixJoinsRowAndColumn) {
    for (int r = 0; r < matrix_rows; ++r) {
        configure({PA, r}, Mode::Output, true, 0, true); // released
    }
    for (int c = 0; c < matrix_columns; ++c) {
        configure({PC, c}, Mode::Input, false, 1, false); // pull-up
    }
    b.press(4, 3);
    EXPECT_EQ(b.level({PC, 3}), Level::High) << "row released: column stays high";
    configure({PA, 4}, Mode::Output, true, 0, false); // select row 4
    EXPECT_EQ(b.level({PC, 3}), Level::Low);
    EXPECT_EQ(b.level({PC, 2}), Level::High) << "other columns untouched";
    EXPECT_EQ(b.read(addr(PC, IDR), 4).value & 0x3FU, 0x37U);
    b.release(4, 3);
    EXPECT_EQ(b.level({PC, 3}), Level::High);
    // Through two keys on one column: row 4 selected, keys (4,1) and (6,1)
    // also pull row 6's line low (ghosting, as on a real matrix).
    b.press(4, 1);
    b.press(6, 1);
    EXPECT_EQ(b.level({PA, 6}), Level::Low);
    b.release_all();
    EXPECT_EQ(b.level({PA, 6}), Level::Floating);
}

TEST_F(BoardTest, LedLitOnlyWhileDrivenHigh) {
    b.poke(PB, MODER, 0x280); // reset: PB4 alternate function with pull-up
    EXPECT_EQ(b.level({PB, 4}), Level::High);
    EXPECT_FALSE(b.lit(Led::Red)) << "a pull-up does not light the LED";
    configure({PB, 5}, Mode::Output, false, 0, true);
    configure({PB, 0}, Mode::Output, false, 0, true);
    EXPECT_EQ(b.led_colour(), "green+blue");
}

// The level log is the board's one record of the wired pins: after every
// bus write, key and probe it holds what the solver says now, and a change
// for each pin whose line moved (in wiring order), and nothing else. A write
// names only the pins whose drive it changed; the nets on them (the matrix
// across ports A and C) are solved again.
TEST_F(BoardTest, LevelLogFollowsEveryWriteKeyAndProbe) {
    struct Step {
        const char *name;
        std::function<void()> act;
    };
    auto write = [this](int port, GpioReg r, unsigned size, uint32_t v) {
        return [=, this] { b.write(addr(port, r) + (r == BSRR && size == 2 ? 2 : 0), size, v); };
    };
    const std::vector<Step> steps = {
        {"columns pull up", write(PC, PUPDR, 4, 0x555)},
        {"rows open-drain", write(PA, OTYPER, 2, 0x1FF)},
        {"rows released in ODR", write(PA, ODR, 4, 0x1FF)},
        {"rows output, released", write(PA, MODER, 4, 0xA8015555)},
        {"row 4 selected by BSRR's reset half", write(PA, BSRR, 2, 0x0010)},
        {"key 4,3 pulls column 3 low", [this] { b.press(4, 3); }},
        {"key 6,3 joins row 6: ghost low", [this] { b.press(6, 3); }},
        {"row 4 released by BSRR's set half", write(PA, BSRR, 4, 0x0010)},
        {"row 4 selected by an ODR byte", write(PA, ODR, 1, 0xEF)},
        {"column 3 made analog by a MODER byte", write(PC, MODER, 1, 0xC0)},
        {"set wins over reset in one BSRR write", write(PA, BSRR, 4, 0x00100010)},
        {"a probe holds row 0 low",
         [this] {
             b.drive({PA, 0}, false);
         }},
        {"key 0,5 carries the probe to column 5", [this] { b.press(0, 5); }},
        {"speed and alternate functions move nothing", write(PA, OSPEEDR, 4, 0xFFFF)},
        {"LEDs output, green and blue on", write(PB, ODR, 4, 0x21)},
        {"LED port's mode: PB5 and PB0 output", write(PB, MODER, 4, 0x401)},
        {"keys released", [this] { b.release_all(); }},
        {"GPIOA held in reset", [this] { b.write(rcc_base + Rcc::AHB1RSTR, 4, 1); }},
        {"an unwired pin", write(PD, MODER, 4, 1)},
        {"the chip reset", [this] { b.reset_chip(); }},
    };
    const auto &pins = Board::wired_pins();
    auto live = [&] {
        std::vector<PinState> v;
        v.reserve(pins.size());
        for (const PinRef &p : pins) {
            v.push_back({b.level(p), b.mode(p) == Mode::Output});
        }
        return v;
    };
    std::vector<LevelChange> seen;
    std::set<std::string> moved;
    b.levels().on_change = [&](const LevelChange &c) { seen.push_back(c); };
    std::vector<PinState> was = live();
    ASSERT_EQ(b.levels().initial(), was);
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].name);
        b.set_instruction(i);
        seen.clear();
        steps[i].act();
        const std::vector<PinState> now = live();
        std::vector<LevelChange> expect;
        for (size_t k = 0; k < pins.size(); ++k) {
            EXPECT_EQ(b.levels().state(pins[k]), now[k]) << pin_name(pins[k]);
            if (now[k].level != was[k].level) {
                expect.push_back({i, pins[k], now[k].level});
            }
        }
        ASSERT_EQ(seen.size(), expect.size());
        for (size_t k = 0; k < seen.size(); ++k) {
            EXPECT_EQ(seen[k].instruction, expect[k].instruction);
            EXPECT_EQ(seen[k].pin, expect[k].pin);
            EXPECT_EQ(seen[k].level, expect[k].level);
        }
        was = now;
        for (const auto &c : seen) {
            moved.insert(pin_name(c.pin) + (c.level == Level::Low ? " low" : " high"));
        }
    }
    for (const char *m : {"PC3 low", "PA6 low", "PC5 low", "PB5 high"}) {
        EXPECT_EQ(moved.count(m), 1U) << m << ": the steps reach it";
    }
}

// The LED's colour changes once per event, with the write that made it,
// also where a pin's line stays where it was (an output driving the line
// high that the pull-up already held high lights the LED).
TEST_F(BoardTest, LedColoursComeWithTheWriteThatMadeThem) {
    b.write(addr(PB, ODR), 4, 0x10);
    b.set_instruction(7);
    b.levels().clear();
    const size_t levels_before = b.levels().changes().size();
    b.write(addr(PB, MODER), 4, 0x180); // PB4 output: lit, still high
    EXPECT_EQ(b.levels().changes().size(), levels_before) << "PB4's line did not move";
    b.write(addr(PB, MODER), 4, 0x581); // PB5 and PB0 output, low
    b.set_instruction(9);
    b.write(addr(PB, BSRR), 4, 0x00100020); // red off, green on: one change
    b.press(4, 3);                          // no LED on the matrix
    b.reset_chip();
    const std::vector<LedChange> expect = {
        {7, addr(PB, MODER), 0x180, 1U << static_cast<int>(Led::Red)},
        {9, addr(PB, BSRR), 0x20, 1U << static_cast<int>(Led::Green)},
        {9, 0, 0, 0},
    };
    const auto &got = b.levels().led_changes();
    ASSERT_EQ(got.size(), expect.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].instruction, expect[i].instruction);
        EXPECT_EQ(got[i].reg, expect[i].reg);
        EXPECT_EQ(got[i].value, expect[i].value);
        EXPECT_EQ(got[i].lit, expect[i].lit);
    }
    EXPECT_EQ(b.led_colour(), "off");
}

TEST_F(BoardTest, ByteAndHalfWordAccessesWorkAsOnTheChip) {
    b.poke(PE, ODR, 0x1234);
    EXPECT_EQ(b.read(addr(PE, ODR) + 1, 1).value, 0x12U);
    EXPECT_EQ(b.read(addr(PE, ODR), 2).value, 0x1234U);
    b.write(addr(PE, ODR) + 1, 1, 0xAB);
    EXPECT_EQ(b.peek(PE, ODR), 0xAB34U) << "only bits 8 to 15 written";
    b.write(addr(PE, BSRR), 2, 0x0001); // set pin 0
    EXPECT_EQ(b.peek(PE, ODR), 0xAB35U);
    b.write(addr(PE, BSRR) + 2, 2, 0x0030); // reset pins 4 and 5
    EXPECT_EQ(b.peek(PE, ODR), 0xAB05U);
    b.write(addr(PE, BSRR), 4, 0x00010001); // set and reset pin 0: set wins
    EXPECT_EQ(b.peek(PE, ODR) & 1U, 1U);
    EXPECT_EQ(b.read(addr(PE, BSRR), 4).value, 0U) << "BSRR reads as 0";
    b.write(addr(PE, IDR), 4, 0xFFFF);
    EXPECT_EQ(b.peek(PE, ODR), 0xAB05U) << "IDR is read-only";
    b.write(addr(PE, OTYPER), 4, 0xFFFFFFFF);
    EXPECT_EQ(b.peek(PE, OTYPER), 0xFFFFU) << "reserved bits read 0";
}

TEST(BoardClock, PortWithoutClockIgnoresWritesAndReadsZero) {
    Board b; // GPIO clocks off after reset
    const BusResult w = b.write(addr(PB, MODER), 4, 0x5);
    EXPECT_TRUE(w.gated);
    EXPECT_EQ(b.peek(PB, MODER), 0x280U);
    const BusResult r = b.read(addr(PB, MODER), 4);
    EXPECT_TRUE(r.gated);
    EXPECT_EQ(r.value, 0U);
    b.write(rcc_base + rcc_ahb1enr, 4, 0x00100002);
    EXPECT_EQ(b.read(addr(PB, MODER), 4).value, 0x280U);
    EXPECT_FALSE(b.read(addr(PB, MODER), 4).gated);
}

TEST(BoardNames, RegisterNames) {
    EXPECT_EQ(register_name(0x40020400), "GPIOB.MODER");
    EXPECT_EQ(register_name(0x40020814), "GPIOC.ODR");
    EXPECT_EQ(register_name(0x40021024), "GPIOE.AFRH");
    EXPECT_EQ(register_name(0x40023830), "RCC.AHB1ENR");
    EXPECT_EQ(register_name(0x40020428), "GPIOB+0x028");
    EXPECT_EQ(register_name(0x20000000), "");
}

} // namespace
} // namespace tarvex::emu
