// The ITM and the serial ports: on the bus with time set by hand (flags,
// frame times, interrupts, gates and resets), and on the small images of
// images/, built by each toolchain, printing through both.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "board/board.h"
#include "frontend/script.h"
#include "frontend/serial_io.h"
#include "gdb/machine_target.h"
#include "machine/machine.h"
#include "observe/itm_stream.h"

namespace tarvex::emu {
namespace {

// These registers and bits are written out again here, apart from the ones in
// images/serial_image.h, so a change to a value there does not reach the tests on the bus.
constexpr uint32_t usart1 = 0x40011000;
constexpr uint32_t cr1 = 0x00, cr2 = 0x04, cr3 = 0x08, brr = 0x0C, rqr = 0x18, isr = 0x1C,
                   icr = 0x20, rdr = 0x24, tdr = 0x28;
constexpr uint32_t ue = 1U << 0, re = 1U << 2, te = 1U << 3, idleie = 1U << 4, rxneie = 1U << 5,
                   tcie = 1U << 6, m0 = 1U << 12, over8 = 1U << 15, m1 = 1U << 28;
constexpr uint32_t ore = 1U << 3, idle = 1U << 4, rxne = 1U << 5, tc = 1U << 6, txe = 1U << 7;
constexpr uint32_t rcc_cfgr = 0x40023808, rcc_apb2rstr = 0x40023824, rcc_apb2enr = 0x40023844,
                   rcc_dckcfgr2 = 0x40023890;
constexpr uint32_t gpioa = 0x40020000;
constexpr unsigned usart1_exception = exc::first_irq + 37;

// USART1 clocked, its TX and RX on PA9 and PA10 (alternate function 7).
class Port : public ::testing::Test {
protected:
    Port() {
        // The clocks of GPIOA and USART1 go on before their registers are written, as a block
        // whose clock is off does not answer as usual.
        b.set_ahb1enr(1);
        wr(rcc_apb2enr, 1U << 4);
        // MODER has two bits a pin, so PA9 sits at bit 18 and PA10 at bit 20, and 2 means
        // alternate function. AFRH has four bits a pin counted from pin 8, which puts the two 7s
        // at bits 4 and 8. Both writes replace the whole register.
        wr(gpioa + 0x00, (2U << 18) | (2U << 20));
        wr(gpioa + 0x24, (7U << 4) | (7U << 8));
    }
    // Keeps the value alone. A test that asks whether the access was gated has to call b.read
    // itself.
    uint32_t rd(uint32_t a) { return b.read(a, 4).value; }
    void wr(uint32_t a, uint32_t v) { b.write(a, 4, v); }
    // Sets the cycle count and calls nothing else, so a test that wants an interrupt raised at a
    // given cycle calls the port's advance itself.
    void at(uint64_t cycle) { b.clock().now = cycle; }
    uint32_t flags(uint64_t cycle) {
        at(cycle);
        return rd(usart1 + isr);
    }
    Board b;
};

// A frame's core cycles: start bit, data bits, stop bits, each the
// divider's kernel ticks, a kernel tick `per_tick` core cycles.
uint64_t frame(unsigned data_bits, double stop_bits, uint32_t bit_ticks, unsigned per_tick) {
    // For 8N1 at BRR 139 this is (1 + 8 + 1) * 139 * 1 = 1390 cycles. Stop bits are a double for
    // the sake of 1.5: (1 + 8 + 1.5) * 100 = 1050.
    return static_cast<uint64_t>((1 + data_bits + stop_bits) * bit_ticks * per_tick);
}

TEST_F(Port, AByteTakesItsFrameAtTheBaudRateAndBusClock) {
    struct Case {
        const char *what;
        uint32_t cfgr, dckcfgr2, cr1, cr2, brr;
        uint64_t cycles;
    };
    // PPRE2 sits at bit 13 of RCC_CFGR and PPRE1 at bit 10. With PPRE2 at 5 a kernel tick is 4
    // core cycles, so BRR 139 gives 10 * 139 * 4 = 5560. In the last case 0x115 splits into 17 and
    // 5, which makes 17 * 8 + 5 = 141 ticks a bit and 1410 cycles a frame.
    const Case cases[] = {
        {"8N1 at BRR 139", 0, 0, 0, 0, 139, frame(8, 1, 139, 1)},
        {"APB2 at HCLK / 4 (PPRE2 101)", 5U << 13, 0, 0, 0, 139, frame(8, 1, 139, 4)},
        {"APB2 at HCLK / 16 (PPRE2 111)", 7U << 13, 0, 0, 0, 16, frame(8, 1, 16, 16)},
        {"APB1's prescaler leaves APB2 alone", 7U << 10, 0, 0, 0, 139, frame(8, 1, 139, 1)},
        {"SYSCLK as the kernel clock ignores PPRE2", 5U << 13, 1, 0, 0, 100, frame(8, 1, 100, 1)},
        {"9 data bits (M0)", 0, 0, m0, 0, 100, frame(9, 1, 100, 1)},
        {"7 data bits (M1)", 0, 0, m1, 0, 100, frame(7, 1, 100, 1)},
        {"2 stop bits", 0, 0, 0, 2U << 12, 100, frame(8, 2, 100, 1)},
        {"1.5 stop bits", 0, 0, 0, 3U << 12, 100, frame(8, 1.5, 100, 1)},
        {"oversampling by 8: BRR[15:4] * 8 + BRR[2:0]", 0, 0, over8, 0, 0x115,
         frame(8, 1, 17 * 8 + 5, 1)},
    };
    uint64_t t = 1000; // each case later than the last: time only goes on
    for (const Case &c : cases) {
        wr(rcc_cfgr, c.cfgr);
        wr(rcc_dckcfgr2, c.dckcfgr2);
        // CR2 and BRR are set while UE is clear, from reset in the first case and from the CR1
        // write that ends the loop body in later ones. The hardware takes the divider only in that
        // state.
        wr(usart1 + cr2, c.cr2);
        wr(usart1 + brr, c.brr);
        at(t);
        wr(usart1 + cr1, ue | te | c.cr1);
        wr(usart1 + tdr, 'U');
        EXPECT_EQ(flags(t) & (tc | txe), txe) << c.what << ": the byte went to the shift register";
        // The pair of checks pins the frame to the exact cycle: TC is still clear one cycle before
        // the computed end and set on it.
        EXPECT_EQ(flags(t + c.cycles - 1) & tc, 0U) << c.what;
        EXPECT_EQ(flags(t + c.cycles) & tc, tc) << c.what;
        wr(usart1 + cr1, 0);
        t += c.cycles;
    }
}

TEST_F(Port, TxeWaitsForTheShiftRegisterAndTcForTheLastFrame) {
    const uint64_t f = frame(8, 1, 100, 1);
    wr(usart1 + brr, 100);
    at(0);
    wr(usart1 + cr1, ue | te);
    // The shift register is empty, so 'a' goes straight into it and leaves TDR free for 'b'. With
    // f = 1000, 'a' ends at cycle 1000 and 'b' at 2000.
    wr(usart1 + tdr, 'a');
    wr(usart1 + tdr, 'b');
    EXPECT_EQ(flags(f - 1) & (txe | tc), 0U) << "'b' waits in TDR";
    EXPECT_EQ(flags(f) & (txe | tc), txe) << "'b' moved on as 'a' ended";
    EXPECT_EQ(flags(2 * f) & (txe | tc), txe | tc);
    wr(usart1 + icr, 1U << 6); // TCCF
    // Read at the same cycle as before, so a cleared TC must stay clear although the last frame
    // has long ended.
    EXPECT_EQ(flags(2 * f) & tc, 0U);
    EXPECT_EQ(b.console().serial_text(0), "ab");
}

TEST_F(Port, ReceivedBytesSetRxneThenOverrunThenIdle) {
    struct Case {
        const char *what;
        uint32_t cr3;
        uint32_t after_second; // ISR's ORE and RXNE once the second byte arrived unread
    };
    const Case cases[] = {
        {"overrun", 0, ore | rxne},
        {"overrun detection off (OVRDIS)", 1U << 12, rxne},
    };
    const uint64_t f = frame(8, 1, 100, 1);
    for (const Case &c : cases) {
        // A new case starts at cycle 0 again, so the board is reset first and the constructor's
        // clock and pin set-up is repeated by hand.
        b.reset();
        at(0);
        b.set_ahb1enr(1);
        wr(rcc_apb2enr, 1U << 4);
        wr(gpioa + 0x00, (2U << 18) | (2U << 20));
        wr(gpioa + 0x24, (7U << 4) | (7U << 8));
        wr(usart1 + brr, 100);
        wr(usart1 + cr3, c.cr3);
        wr(usart1 + cr1, ue | re);
        b.type(0, "xy", 0);
        // With f = 1000, 'x' is complete at cycle 1000, 'y' at 2000, and the line has then been
        // idle for a whole frame at 3000.
        EXPECT_EQ(flags(f - 1) & rxne, 0U) << c.what;
        EXPECT_EQ(flags(f) & (rxne | ore), rxne) << c.what;
        EXPECT_EQ(flags(2 * f) & (rxne | ore), c.after_second) << c.what;
        EXPECT_EQ(flags(3 * f - 1) & idle, 0U) << c.what;
        EXPECT_EQ(flags(3 * f) & idle, idle) << c.what << ": a frame of idle line";
        EXPECT_EQ(rd(usart1 + rdr), uint32_t{'x'}) << c.what << ": the second byte was lost";
        EXPECT_EQ(rd(usart1 + isr) & rxne, 0U) << c.what << ": reading RDR clears RXNE";
        wr(usart1 + icr, (1U << 3) | (1U << 4)); // ORECF, IDLECF
        EXPECT_EQ(rd(usart1 + isr) & (ore | idle), 0U) << c.what;
    }
}

TEST_F(Port, InputWaitsForTheReceiverAndRxfrqDropsTheByte) {
    const uint64_t f = frame(8, 1, 100, 1);
    wr(usart1 + brr, 100);
    // Typed while UE and RE are clear: the byte is held, not lost, and its frame is timed from the
    // moment the receiver is enabled, here cycle 10000, so it ends at 11000.
    b.type(0, "z", 0);
    at(10 * f);
    wr(usart1 + cr1, ue | re); // the frame starts now
    EXPECT_EQ(flags(11 * f - 1) & rxne, 0U);
    EXPECT_EQ(flags(11 * f) & rxne, rxne);
    // Drops RXNE without a read of RDR.
    wr(usart1 + rqr, 1U << 3); // RXFRQ
    EXPECT_EQ(rd(usart1 + isr) & rxne, 0U);
}

TEST_F(Port, InterruptLinePendsWhenAFlagAndItsEnableMeet) {
    const uint64_t f = frame(8, 1, 100, 1);
    // The port is driven directly through next_event and advance, in place of the scheduler that
    // would do so during a run.
    Usart &u = b.usart(0);
    wr(usart1 + brr, 100);
    at(0);
    wr(usart1 + cr1, ue | te | re | rxneie);
    EXPECT_FALSE(b.exceptions().pending(usart1_exception)) << "TXE alone, TXEIE clear";
    b.type(0, "q", 0);
    ASSERT_EQ(u.next_event(), f) << "the scheduler is told when the byte ends";
    u.advance(f);
    EXPECT_TRUE(b.exceptions().pending(usart1_exception));
    // Clears the pending state, as entering the handler would. RDR is still unread, so RXNE and
    // its enable stay set, and the next advance must not pend the line a second time for the same
    // condition.
    b.exceptions().set_pending(usart1_exception, false);
    u.advance(f + 1);
    EXPECT_FALSE(b.exceptions().pending(usart1_exception)) << "raised once per assertion";
    (void)rd(usart1 + rdr);
    wr(usart1 + cr1, ue | te | tcie | idleie);
    // TC has stood since reset, as nothing was sent. Setting its enable is therefore enough to
    // raise the line, with no new event on the port.
    EXPECT_TRUE(b.exceptions().pending(usart1_exception)) << "TCIE set while TC stands";
    b.exceptions().set_pending(usart1_exception, false);
    // TC must go before the IDLE check, or the line would still be held up by it and IDLE could
    // bring no new rise.
    wr(usart1 + icr, 1U << 6);
    EXPECT_EQ(u.next_event(), 2 * f) << "IDLE a frame after the byte";
    u.advance(2 * f);
    EXPECT_TRUE(b.exceptions().pending(usart1_exception));
}

TEST_F(Port, ClockGateResetAndTheTransmitterOff) {
    wr(usart1 + brr, 100);
    wr(usart1 + cr1, ue);
    wr(usart1 + tdr, 'n'); // TE clear: not sent
    EXPECT_EQ(b.console().serial_text(0), "");
    // The reset bit is set and then released, since a block whose RSTR bit stays set is held in
    // reset.
    wr(rcc_apb2rstr, 1U << 4);
    wr(rcc_apb2rstr, 0);
    EXPECT_EQ(rd(usart1 + brr), 0U) << "APB2RSTR's bit resets the block";
    EXPECT_EQ(rd(usart1 + isr), txe | tc);
    wr(rcc_apb2enr, 0);
    // Uses b.read because rd would throw away the gated mark.
    EXPECT_TRUE(b.read(usart1 + isr, 4).gated);
}

TEST_F(Port, UnroutedPinsLoseWhatPassesThemAndSayIt) {
    std::vector<std::string> warnings;
    // Collects the warnings in order, so the TX one from the write to TDR comes before the RX one
    // from the typed byte.
    b.warned = [&](std::string w) { warnings.push_back(std::move(w)); };
    wr(gpioa + 0x24, (1U << 4) | (7U << 8)); // PA9 in AF1 (a timer's), PA10 in AF7
    wr(usart1 + brr, 100);
    wr(usart1 + cr1, ue | te | re);
    wr(usart1 + tdr, 'x');
    // Rewrites MODER with PA10's field at 0, an input, and PA9 left in alternate function. AFRH
    // still says 7 for PA10, so the mode alone breaks the route.
    wr(gpioa + 0x00, 2U << 18); // PA10 an input
    b.type(0, "y", 0);
    EXPECT_EQ(b.console().serial_text(0), "");
    // Unlike a byte typed to a disabled receiver, one typed to an unrouted pin is dropped at once
    // and does not wait.
    EXPECT_EQ(b.usart(0).waiting(), 0U);
    ASSERT_EQ(warnings.size(), 2U);
    // rfind with position 0 matches at the start alone, so this checks the prefix and leaves the
    // rest of the wording free.
    EXPECT_EQ(warnings[0].rfind("USART1 TX is not routed to a pin", 0), 0U) << warnings[0];
    EXPECT_EQ(warnings[1].rfind("USART1 RX is not routed to a pin", 0), 0U) << warnings[1];
}

// The ITM on the bus: what reaches the console and what does not.
TEST(Itm, WritesAreSentOnlyWithTraceItmAndPortEnabled) {
    Board b;
    std::vector<std::string> packets;
    // Turns what the console reports into the bytes of a trace packet, so the test sees the port
    // and the access size as well as the text.
    b.console().on_itm = [&](unsigned port, uint32_t payload, unsigned size) {
        packets.push_back(itm_packet(port, payload, size));
    };
    auto wr = [&](uint32_t a, uint32_t v, unsigned size = 4) { b.write(a, size, v); };
    wr(0xE0000000, 'a', 1);   // TRCENA clear
    wr(0xE000EDFC, 1U << 24); // TRCENA
    wr(0xE0000E80, 1);        // ITMENA: locked, ignored
    EXPECT_EQ(b.read(0xE0000E80, 4).value, 0U);
    wr(0xE0000FB0, 0xC5ACCE55);
    wr(0xE0000E80, 1);
    wr(0xE0000E00, (1U << 0) | (1U << 31));
    wr(0xE0000000, 'b', 1);
    wr(0xE0000004, 'c', 1);     // port 1 disabled
    // Port n is at 0xE0000000 + 4 * n, and 4 * 31 = 0x7C.
    wr(0xE000007C, 0xBEEF, 2);  // port 31, a halfword
    wr(0xE0000000, 0x64636261); // a word: four bytes of text
    EXPECT_EQ(b.read(0xE0000000, 4).value, 1U) << "FIFOREADY";
    wr(0xE0000FB0, 0); // locked again: the ports still send
    wr(0xE0000000, 'e', 1);
    // The text is port 0's alone: 'b', the word's bytes from the lowest up ("abcd"), then 'e'.
    // Port 31's halfword shows up in the packets below but not here.
    EXPECT_EQ(b.console().itm_text(), "babcde");
    // A packet's first byte is port * 8 plus a size code, 1, 2 or 3 for one, two or four bytes:
    // port 31's halfword gives 31 * 8 + 2 = 0xFA. The literals are split because "\x01b" would be
    // read as the single byte 0x1B.
    EXPECT_EQ(packets, (std::vector<std::string>{"\x01"
                                                 "b",
                                                 "\xFA\xEF\xBE",
                                                 "\x03"
                                                 "abcd",
                                                 "\x01"
                                                 "e"}));
}

TEST(Itm, StreamStartsWithASynchronisationPacket) {
    std::ostringstream out;
    ItmStream s(out);
    s.write(2, 0x0102, 2);
    // Five zero bytes and 0x80 come first, then 2 * 8 + 2 = 0x12 and the payload, low byte first.
    // The length 9 is given because the string starts with zeros, where a C string would end.
    EXPECT_EQ(out.str(), std::string("\0\0\0\0\0\x80\x12\x02\x01", 9));
}

// The images, as each toolchain built them.
std::string image(const std::string &name) {
    // With FIRMWARE_DIR unset the images are looked for under the current directory.
    const char *dir = std::getenv("FIRMWARE_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/test-images/" + name + ".elf";
}

TEST(Images, ItmPrinterReachesPortZeroAndThePacketFile) {
    Machine m(load_image(image("serial_itm")));
    std::ostringstream file;
    ItmStream stream(file);
    // Set before boot, as the image prints during it.
    m.board().console().on_itm = [&](unsigned port, uint32_t payload, unsigned size) {
        stream.write(port, payload, size);
    };
    ASSERT_EQ(m.boot().reason, StopReason::Idle);
    EXPECT_EQ(m.board().console().itm_text(), "hello from the ITM\n");
    EXPECT_EQ(m.read32(m.symbol("tcr_locked")), 0U);
    EXPECT_EQ(m.read32(m.symbol("port_ready")), 1U);
    // Eight bytes are three for port 1's packet (header 1 * 8 + 2 = 0x0A) and five for port 5's (5
    // * 8 + 3 = 0x2B). The write to disabled port 2 comes last in the image, so a packet from it
    // would shift this tail.
    const std::string tail = file.str().substr(file.str().size() - 8);
    EXPECT_EQ(tail, std::string("\x01\n\x0A\xEF\xBE\x2B\x78\x56\x34\x12", 10).substr(2))
        << "port 1's halfword and port 5's word after the text";
}

TEST(Images, EchoAnswersWhatIsTypedThroughItsRxneInterrupt) {
    Machine m(load_image(image("serial_echo")));
    ASSERT_EQ(m.boot().reason, StopReason::Idle);
    EXPECT_EQ(m.board().console().serial_text(0), "echo ready\n");
    // The count before typing, so the time check below leaves out the boot. It needs at least 9 *
    // 10 * 138 = 12420, with 16'000'000 / 115'200 rounded down to 138 as in the image.
    const uint64_t typed = m.instructions();
    m.type(0, "hi there\n");
    const Stop s = m.run_for(10'000'000);
    EXPECT_EQ(s.reason, StopReason::Idle) << s.message;
    EXPECT_EQ(m.board().console().serial_text(0), "echo ready\nhi there\n");
    EXPECT_EQ(m.read32(m.symbol("received")), 9U);
    // One entry for each byte of "hi there\n": two bytes taken in one entry, or an entry without a
    // byte, would break the match with `received`.
    EXPECT_EQ(m.exception_entries().at(usart1_exception), 9U);
    // Nine frames at 115200 baud from 16 MHz: the last echo ends after them.
    EXPECT_GE(m.instructions() - typed, 9 * frame(8, 1, 16'000'000 / 115'200, 1));
    EXPECT_TRUE(m.warnings().empty());
}

TEST(Images, AByteOnTheLineTakesTheTimeOfItsConfiguration) {
    Machine m(load_image(image("serial_timing")));
    ASSERT_EQ(m.boot().reason, StopReason::Idle);
    const uint32_t cases = m.symbol("cases");
    const uint32_t cycles = m.symbol("cycles");
    // Five is the length of `cases` in timing.cpp and has to follow it. An entry is 12 bytes
    // there: two words, then the bool padded to a word.
    for (uint32_t i = 0; i < 5; ++i) {
        const uint32_t ppre = m.read32(cases + 12 * i);
        const uint32_t brr_value = m.read32(cases + 12 * i + 4);
        const bool eight = m.read8(cases + 12 * i + 8) != 0;
        const uint32_t ticks = eight ? (brr_value >> 4) * 8 + (brr_value & 7) : brr_value;
        // PPRE1 below 4 divides by 1. Above that, 5 gives 1 << 2 = 4, so BRR 35 makes 10 * 35 * 4
        // = 1400 cycles.
        const uint64_t expected = frame(8, 1, ticks, ppre < 4 ? 1 : 1U << (ppre - 3));
        const uint32_t got = m.read32(cycles + 4 * i);
        // The poll of TC sees the flag within a pass of its loop.
        EXPECT_GE(got, expected) << "case " << i;
        EXPECT_LE(got, expected + 12) << "case " << i;
    }
    EXPECT_EQ(m.board().console().serial_text(1), std::string(5, 'U')) << "PA2 carries them";
    EXPECT_TRUE(m.warnings().empty());
}

TEST(Images, OnlyWhatLeavesOnARoutedPinIsOutput) {
    Machine m(load_image(image("serial_unrouted")));
    ASSERT_EQ(m.boot().reason, StopReason::Idle);
    // Ports are counted from 0, so USART6 is 5. The 'a' sent before PC6 was routed is lost and
    // accounts for the single warning.
    EXPECT_EQ(m.board().console().serial_text(5), "b");
    ASSERT_EQ(m.warnings().size(), 1U);
    EXPECT_EQ(m.warnings()[0].rfind("USART6 TX is not routed to a pin", 0), 0U);
}

TEST(Script, TypeTakesAPortAndAQuotedStringWithEscapes) {
    Machine m(load_image(image("serial_echo")));
    struct Good {
        const char *line;
        size_t port;
        std::string bytes;
    };
    // A '#' inside the quotes is part of the string, while one after them starts a comment. The
    // third string needs its length, 5, since it ends in a zero byte. An empty string is accepted.
    const Good good[] = {
        {R"(type USART1 "hi\n")", 0, "hi\n"},
        {R"(type UART8 "a b # c" # a comment)", 7, "a b # c"},
        {R"(type USART6 "\x41\t\\\"\0")", 5, std::string("A\t\\\"\0", 5)},
        {R"(at 1ms type UART4 "")", 3, ""},
    };
    for (const Good &g : good) {
        const Step s = parse_step(g.line, "s:1", m);
        EXPECT_EQ(s.kind, Step::Kind::Type) << g.line;
        EXPECT_EQ(s.port, g.port) << g.line;
        EXPECT_EQ(s.bytes, g.bytes) << g.line;
    }
    // Each second string is a part of the expected message, so the text around it may change.
    // "\x4" fails because \x wants two hex digits.
    const std::pair<const char *, const char *> bad[] = {
        {"type", "'type' takes a serial port and a quoted string"},
        {R"(type USART9 "x")", "'USART9' is no serial port"},
        {"type USART1 hi", "'type' takes a serial port and a quoted string"},
        {R"(type USART1 "open)", "no closing quote"},
        {R"(type USART1 "\q")", "'\\q' is no escape"},
        {R"(type USART1 "\x4")", "is no escape"},
        {R"(type USART1 "x" y)", "nothing may follow the string but a comment"},
    };
    for (const auto &[line, why] : bad) {
        try {
            (void)parse_step(line, "s:1", m);
            // Reached when parse_step returns. A ScriptError skips it, and an exception of another
            // type leaves the loop and fails the test.
            ADD_FAILURE() << line << " was accepted";
        } catch (const ScriptError &e) {
            EXPECT_NE(std::string(e.what()).find(why), std::string::npos)
                << line << ": " << e.what();
        }
    }
}

TEST(Serial, OptionNamesAPortAndWhereItGoes) {
    struct Case {
        const char *text;
        std::optional<size_t> port;
        SerialRoute::To to;
    };
    // Names must match exactly, case included: port 4 is UART4, so "USART4" is refused. So is an
    // '=' with nothing after it. The refused cases leave `to` at its default, which is not
    // compared.
    const Case cases[] = {
        {"USART1", 0, SerialRoute::To::Stdout},
        {"UART5=out.txt", 4, SerialRoute::To::File},
        {"UART7=pty", 6, SerialRoute::To::Pty},
        {"USART4", {}, {}},
        {"USART1=", {}, {}},
        {"usart1", {}, {}},
    };
    for (const Case &c : cases) {
        const auto s = parse_serial(c.text);
        ASSERT_EQ(s.has_value(), c.port.has_value()) << c.text;
        if (s) {
            EXPECT_EQ(s->port, *c.port) << c.text;
            EXPECT_EQ(s->to, c.to) << c.text;
        }
    }
}

// `monitor console on`: the firmware's output reaches GDB's console as it
// is written, and still where it went before; `off` leaves only that.
TEST(Gdb, ConsoleOnSendsTheOutputToGdbToo) {
    Machine m(load_image(image("serial_itm")));
    std::string before; // where the command line sent it
    m.board().console().on_itm = [&](unsigned port, uint32_t payload, unsigned) {
        // Output from ports other than 0 becomes a dot, so the image's writes to ports 1 and 5 end
        // the text with "..".
        before += port == 0 ? static_cast<char>(payload) : '.';
    };
    // Made after the handler above is in place, which is the one that must go on receiving output.
    gdb::MachineTarget t(m);
    std::string to_gdb;
    t.console_out = [&](std::string_view text) { to_gdb += text; };
    EXPECT_EQ(t.monitor("console on"), "console on: the firmware's output is shown here as it is "
                                       "written\n");
    (void)t.resume(false);
    // No dots here: GDB is shown port 0's text and not the binary writes to the other ports.
    EXPECT_EQ(to_gdb, "hello from the ITM\n");
    EXPECT_EQ(before, "hello from the ITM\n..");
    (void)t.monitor("console off");
    // Both strings are emptied so that the second run, after the reset, is judged by its own
    // output.
    to_gdb.clear();
    before.clear();
    (void)t.monitor("reset");
    (void)t.resume(false);
    EXPECT_EQ(to_gdb, "");
    EXPECT_EQ(before, "hello from the ITM\n..");
    EXPECT_NE(t.monitor("console maybe").find("unknown command"), std::string::npos);
}

} // namespace
} // namespace tarvex::emu
