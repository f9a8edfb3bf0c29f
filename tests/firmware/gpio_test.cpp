// Pin access through the output shadows, called in the emulated firmware.
#include "firmware_fixture.h"

#include <fmt/format.h>

namespace tarvex::test {
namespace {

// Calls the pin functions in the emulated firmware and checks the shadows and results they leave
// as well as the register accesses they make. An output change is followed from the arguments into
// the port's 16-bit shadow and from there to ODR, while the input and clock tests start from board
// state prepared beforehand. fresh() gives a new system with zero shadows, so it has to come
// before a value is poked into the board.
class Gpio : public Firmware {};

// shadow_after is cumulative within a case, because fresh() runs once per case and not per step:
// pin 5 gives 0x20, then pin 4 gives 0x30.
struct SetPin {
    uint32_t port, pin, state;
    uint16_t shadow_after; // of that port
};

TEST_F(Gpio, SetOutputPinSequencesRewriteOdrFromTheShadow) {
    struct Case {
        const char *name;
        std::vector<SetPin> steps;
    };
    const Case cases[] = {
        {"green, red, green off", {{1, 5, 1, 0x20}, {1, 4, 1, 0x30}, {1, 5, 0, 0x10}}},
        {"pin 8 and 15", {{0, 8, 1, 0x100}, {0, 15, 1, 0x8100}}},
        {"pin 16 changes nothing but still writes",
         {{2, 3, 1, 0x8}, {2, 16, 1, 0x8}, {2, 200, 0, 0x8}}},
        {"ports D and E", {{3, 1, 1, 0x2}, {4, 14, 1, 0x4000}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        for (const SetPin &s : c.steps) {
            // The log grows from step to step, so the count before the call is the base for
            // exactly one more access.
            const size_t before = m->accesses().size();
            call("set_output_pin", {s.port, s.pin, s.state});
            EXPECT_EQ(shadow(static_cast<int>(s.port)), s.shadow_after);
            // Exactly one access: the store of the whole shadow into ODR.
            ASSERT_EQ(m->accesses().size(), before + 1);
            const Access &a = m->accesses().back();
            EXPECT_TRUE(a.write);
            EXPECT_EQ(a.size, 4U);
            EXPECT_EQ(register_name(a.addr),
                      fmt::format("GPIO{}.ODR", port_letter(static_cast<int>(s.port))));
            EXPECT_EQ(a.value, s.shadow_after) << "bits 16 to 31 are zero";
        }
    }
}

// The shadow starts at zero and knows nothing of the poked 0xFF00. The call sets bit 0 in the
// shadow and stores all of it, so ODR becomes 0x0001, not 0xFF01.
TEST_F(Gpio, FirstCallClearsOdrBitsTheShadowNeverHeld) {
    fresh();
    m->board().poke(PD, ODR, 0xFF00);
    call("set_output_pin", {3, 0, 1});
    EXPECT_EQ(m->board().peek(PD, ODR), 0x0001U);
}

TEST_F(Gpio, PortIndexAboveFourDoesNothing) {
    for (uint32_t port : {5U, 7U, 255U}) {
        fresh();
        call("set_output_pin", {port, 0, 1});
        call("set_output_pin", {port, 3, 0});
        EXPECT_EQ(access_count(), 0U) << "port " << port << " touched a register";
        for (int p = 0; p < shadow_count; ++p) {
            EXPECT_EQ(shadow(p), 0) << "port " << port;
        }
        // The result is a bool, so just the low byte of the returned value counts.
        EXPECT_EQ(call("read_input_pin", {port, 0}) & 0xFF, 0U);
        call("enable_gpio_x_rcc", {port});
        EXPECT_EQ(access_count(), 0U) << "port " << port << " touched a register";
    }
}

// read_input_pin is true while the pin reads low. All 16 pins count: the
// original read only the low 8 bits of IDR, so pins 8 to 15 always read
// false (the fault this guards against).
TEST_F(Gpio, ReadInputPinReportsLowAsTrueOnAllSixteenPins) {
    struct Case {
        uint32_t port, pin;
        bool low;
        bool expect;
    };
    const Case cases[] = {
        {2, 3, true, true},  {2, 3, false, false}, {2, 0, true, true},    {2, 7, true, true},
        {2, 8, true, true},  {2, 8, false, false}, {2, 15, true, true},   {2, 15, false, false},
        {0, 12, true, true}, {4, 9, true, true},   {1, 11, false, false},
    };
    fresh();
    for (const Case &c : cases) {
        const PinRef p{static_cast<int>(c.port), static_cast<int>(c.pin)};
        m->board().drive(p, !c.low);
        EXPECT_EQ(call("read_input_pin", {c.port, c.pin}) & 0xFF, c.expect ? 1U : 0U)
            << pin_name(p) << (c.low ? " low" : " high");
        // fresh() ran once for the whole table, so a pin left driven would carry its level into
        // later cases.
        m->board().drive(p, std::nullopt);
    }
}

// A low pin reads as true, so with port C pulled low a false result must come from the pin number,
// not from the level.
TEST_F(Gpio, ReadInputPinBeyondPin15IsFalseAfterOneIdrRead) {
    fresh();
    m->board().poke(PC, PUPDR, 0xAAAAAAAA); // every pin pulled down: all read low
    for (uint32_t pin : {16U, 31U, 255U}) {
        const size_t before = access_count();
        EXPECT_EQ(call("read_input_pin", {2, pin}) & 0xFF, 0U) << "pin " << pin;
        ASSERT_EQ(access_count(), before + 1);
        EXPECT_EQ(register_name(m->accesses().back().addr), "GPIOC.IDR");
    }
}

// The port number is the bit number: port 2 adds 0x4, and port 4 turns 0xFFFFFFEF into 0xFFFFFFFF.
// Other bits and a bit already set survive, and port 5 changes nothing.
TEST_F(Gpio, EnableClockSetsOnlyThePortBit) {
    struct Case {
        uint32_t port;
        uint32_t before, after;
    };
    const Case cases[] = {
        {2, 0x00100000, 0x00100004}, {2, 0x00100004, 0x00100004}, {0, 0, 0x1},
        {4, 0xFFFFFFEF, 0xFFFFFFFF}, {3, 0x00100000, 0x00100008}, {5, 0x00100000, 0x00100000},
    };
    for (const Case &c : cases) {
        fresh(c.before);
        call("enable_gpio_x_rcc", {c.port});
        EXPECT_EQ(m->board().ahb1enr(), c.after) << "port " << c.port;
    }
}

} // namespace
} // namespace tarvex::test
