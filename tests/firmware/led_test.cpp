// The RGB status LED on port B.
#include "firmware_fixture.h"

namespace tarvex::test {
namespace {

// Checks the LED functions by the state they leave in port B and by the order of their ODR writes.
// led_init sets up the pins without touching ODR or the shadow; the colour calls then change one
// shadow bit at a time and store the shadow. Red is bit 4, green bit 5 and blue bit 0, and the
// port they write to is taken from a variable in RAM.
class LedTest : public Firmware {};

// Output mode is 01 in a pin's two MODER bits, so pins 0, 4 and 5 give 0x001 + 0x100 + 0x400 =
// 0x501. From 0x280, pin 4 goes from 10 to 01 while pin 3 keeps its 0x80, which gives 0x581.
TEST_F(LedTest, InitMakesTheThreePinsPushPullOutputs) {
    struct Case {
        uint32_t moder, otyper;
        uint32_t moder_after, otyper_after;
    };
    const Case cases[] = {
        {0x00000000, 0x0000, 0x00000501, 0x0000},
        // Every field cleared before it is set: exactly bits 1, 9 and 11 of
        // MODER and bits 0, 4, 5 of OTYPER go to 0.
        {0xFFFFFFFF, 0xFFFF, 0xFFFFFFFF & ~0xA02U, 0xFFFF & ~0x31U},
        {0x00000280, 0x0000, 0x00000581, 0x0000}, // reset value: PB3, PB4 alternate function
    };
    for (const Case &c : cases) {
        fresh();
        m->board().poke(PB, MODER, c.moder);
        m->board().poke(PB, OTYPER, c.otyper);
        const uint32_t ospeedr = m->board().peek(PB, OSPEEDR);
        const uint32_t pupdr = m->board().peek(PB, PUPDR);
        call("led_init");
        EXPECT_EQ(m->board().peek(PB, MODER), c.moder_after) << std::hex << c.moder;
        EXPECT_EQ(m->board().peek(PB, OTYPER), c.otyper_after) << std::hex << c.otyper;
        EXPECT_EQ(m->board().peek(PB, OSPEEDR), ospeedr);
        EXPECT_EQ(m->board().peek(PB, PUPDR), pupdr);
        EXPECT_EQ(m->accesses().size(), 18U) << "nine read-modify-write statements";
        EXPECT_TRUE(written("GPIOB.ODR").empty());
        EXPECT_EQ(shadow(PB), 0);
        call("led_init");
        EXPECT_EQ(m->board().peek(PB, MODER), c.moder_after) << "second led_init changes nothing";
        EXPECT_EQ(m->board().peek(PB, OTYPER), c.otyper_after);
    }
}

// set_led_all goes through red, green and blue in that order, with a write after each: on gives
// 0x10, 0x30, 0x31 and off gives 0x21, 0x01, 0x00.
TEST_F(LedTest, ColourOperationsWriteOdrThroughTheShadow) {
    struct Case {
        const char *name;
        std::vector<std::pair<const char *, uint32_t>> calls;
        std::vector<uint32_t> odr_writes;
        std::string colour;
    };
    const Case cases[] = {
        {"all on, all off",
         {{"set_led_all", 1}, {"set_led_all", 0}},
         {0x10, 0x30, 0x31, 0x21, 0x01, 0x00},
         "off"},
        {"green then red, green off",
         {{"set_led_green", 1}, {"set_led_red", 1}, {"set_led_green", 0}},
         {0x20, 0x30, 0x10},
         "red"},
        {"blue off on a fresh system", {{"set_led_blue", 0}}, {0x00}, "off"},
        {"blue on", {{"set_led_blue", 1}}, {0x01}, "blue"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        call("led_init");
        // Drops what led_init logged, so that the log holds the colour calls alone.
        m->clear_log();
        for (const auto &[fn, state] : c.calls) {
            call(fn, {state});
        }
        EXPECT_EQ(written("GPIOB.ODR"), c.odr_writes);
        EXPECT_EQ(m->board().led_colour(), c.colour);
    }
}

TEST_F(LedTest, PortComesFromTheGpioBVariable) {
    fresh();
    m->write8(m->symbol("gpio_b"), 0); // port A
    call("led_init");
    call("set_led_all", {1});
    EXPECT_EQ(written("GPIOA.ODR"), (std::vector<uint32_t>{0x10, 0x30, 0x31}));
    EXPECT_TRUE(written("GPIOB.ODR").empty());
    // The mask 0xF03 covers the two mode bits of pins 0, 4 and 5.
    EXPECT_EQ(m->board().peek(PB, MODER) & 0xF03U, 0x501U) << "led_init still configures port B";
    // Index 9 is above the last port, 4, so the colour call must end without any access.
    m->write8(m->symbol("gpio_b"), 9); // no port at all
    m->clear_log();
    call("set_led_green", {1});
    EXPECT_EQ(access_count(), 0U);
}

} // namespace
} // namespace tarvex::test
