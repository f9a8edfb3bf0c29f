// The board model alone: registers, reset values, the electrical model of
// the pins and the key matrix.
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
