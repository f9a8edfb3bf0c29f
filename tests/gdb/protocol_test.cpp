// The protocol without the engine: framing and the decoder as pure
// functions, and every command of the session against a fake target.
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "gdb/description.h"
#include "gdb/packet.h"
#include "gdb/session.h"

namespace tarvex::gdb {
namespace {

using namespace std::string_literals;

// The checksum is the byte sum of the payload modulo 256, as two lowercase hex digits. For "OK"
// that is 0x4F + 0x4B = 0x9A; "qSupported" sums to 0x437, of which the low byte 37 stays. An empty
// payload still makes a full frame, which is how an unsupported command is answered.
TEST(Framing, ChecksumAndFrame) {
    struct Case {
        std::string payload, framed;
    } cases[] = {{"", "$#00"}, {"OK", "$OK#9a"}, {"qSupported", "$qSupported#37"}};
    for (const auto &c : cases) {
        EXPECT_EQ(frame(c.payload), c.framed) << c.payload;
    }
}

TEST(Framing, BinaryEscapesRoundTrip) {
    // The length is given so that the count covers the trailing 0x03 byte as well: ten bytes, four
    // of which have a meaning in the protocol ('$', '#', '}' and '*').
    const std::string raw = std::string("a$b#c}d*e\x03", 10);
    const std::string escaped = escape_binary(raw);
    // A bare '$' or '#' would be taken for a frame boundary and '*' for run-length encoding, so
    // none may remain. '}' is left out of this check because it is the escape character itself;
    // the round trip below covers it.
    EXPECT_EQ(escaped.find_first_of("$#*"), std::string::npos);
    EXPECT_EQ(unescape_binary(escaped), raw);
    EXPECT_EQ(unescape_binary("ab}"), std::nullopt); // escape with nothing behind it
}

// Both parsers take the whole string or nothing. from_hex needs complete digit pairs and accepts
// either case; parse_hex32 needs one to eight digits, so nine digits, a sign or a trailing
// character give nullopt instead of a partly read number.
TEST(Framing, HexRejectsWhatIsNotHex) {
    EXPECT_EQ(from_hex("00ff7A"), (std::vector<uint8_t>{0x00, 0xFF, 0x7A}));
    for (const char *bad : {"0", "0g", "zz", "1 "}) {
        EXPECT_EQ(from_hex(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(parse_hex32("90400000"), 0x90400000U);
    for (const char *bad : {"", "123456789", "-1", "1x"}) {
        EXPECT_EQ(parse_hex32(bad), std::nullopt) << bad;
    }
}

using K = Event::Kind;

// Feeds the bytes one at a time, as a connection may deliver them, and collects an event wherever
// feed completes one. The small default limit of 64 lets a test overrun the decoder with a short
// string.
std::vector<Event> decode(const std::string &bytes, size_t max = 64) {
    Decoder d(max);
    std::vector<Event> out;
    for (char c : bytes) {
        if (auto e = d.feed(c)) {
            out.push_back(*e);
        }
    }
    return out;
}

// Checks which events come out and in what order. Noise between packets yields none, and a new '$'
// inside a packet ends the old one as Truncated while starting the next. An overlong packet is
// reported once: its tail "#00" must not add a BadChecksum, and the following packet must still
// decode. 0x03 is an interrupt between packets but plain data inside one.
TEST(Decoder, EventsOfByteStreams) {
    struct Case {
        const char *what;
        std::string bytes;
        std::vector<K> kinds;
    } cases[] = {
        {"good packet", "$OK#9a", {K::Packet}},
        {"wrong checksum", "$OK#00", {K::BadChecksum}},
        {"checksum not hex", "$OK#9z", {K::BadChecksum}},
        {"noise, acks, interrupt", "xyz+\x7f-\x03", {K::Ack, K::Nack, K::Interrupt}},
        {"cut short by the next packet", "$m2000$OK#9a", {K::Truncated, K::Packet}},
        {"too long, then a good one",
         "$" + std::string(100, 'a') + "#00$OK#9a",
         {K::Oversized, K::Packet}},
        {"0x03 inside a packet is data", frame(std::string("X0,1:\x03", 6)), {K::Packet}},
    };
    for (const auto &c : cases) {
        std::vector<K> kinds;
        for (const auto &e : decode(c.bytes)) {
            kinds.push_back(e.kind);
        }
        EXPECT_EQ(kinds, c.kinds) << c.what;
    }
    // The payload comes without '$', '#' and the checksum. at() throws if no event was decoded, so
    // that case fails the test instead of reading past an empty vector.
    EXPECT_EQ(decode("$m0,4#fd").at(0).payload, "m0,4");
}

// RAM at 0x20000000 (256 bytes), read-only flash at 0x90000000 (256 bytes).
class FakeTarget : public Target {
public:
    // One 64-bit slot per described register, all zero at first; the 32-bit registers use just the
    // low half of theirs.
    FakeTarget()
        : m_regs(cortex_m7_registers().size()) {}
    const std::vector<Register> &registers() const override { return cortex_m7_registers(); }
    // Gives the register's bytes lowest first, the target byte order GDB expects, and as many as
    // its described width. 0x00410000 in a 32-bit register becomes 00 00 41 00.
    std::vector<uint8_t> read_register(size_t n) override {
        std::vector<uint8_t> b(registers()[n].bits / 8);
        for (size_t i = 0; i < b.size(); ++i) {
            b[i] = static_cast<uint8_t>(m_regs[n] >> (8 * i));
        }
        return b;
    }
    void write_register(size_t n, const std::vector<uint8_t> &b) override {
        // Cleared first because the loop merges bytes in with |=, and old bits would otherwise
        // show through.
        m_regs[n] = 0;
        for (size_t i = 0; i < b.size(); ++i) {
            // The cast must come before the shift: bytes 4 to 7 of a double move by 32 bits or
            // more, which an int cannot hold.
            m_regs[n] |= static_cast<uint64_t>(b[i]) << (8 * i);
        }
    }
    // Returns the readable start of the range and stops at the first unmapped byte. Four bytes at
    // 0x200000fe give two, and an unmapped start gives an empty vector, which the session reports
    // as E0e.
    std::vector<uint8_t> read_memory(uint32_t addr, size_t len) override {
        std::vector<uint8_t> out;
        for (size_t i = 0; i < len; ++i) {
            // Widened to 64 bits so that a range near the top of the address space does not wrap
            // round to address 0.
            const uint64_t a = static_cast<uint64_t>(addr) + i;
            if (a >= 0x20000000 && a < 0x20000100) {
                out.push_back(m_ram[a - 0x20000000]);
            } else if (a >= 0x90000000 && a < 0x90000100) {
                // Flash reads as the low byte of its own address, so a test can tell from the data
                // where a read began. m_flash is not consulted here; the flash tests look into it
                // directly.
                out.push_back(static_cast<uint8_t>(a));
            } else {
                break;
            }
        }
        return out;
    }
    bool write_memory(uint32_t addr, const std::vector<uint8_t> &b) override {
        // The whole range is checked before anything is copied, so a refused write leaves RAM as
        // it was. An end of exactly 0x20000100 is still inside.
        if (addr < 0x20000000 || addr + b.size() > 0x20000100) {
            return false;
        }
        std::copy(b.begin(), b.end(), m_ram.begin() + (addr - 0x20000000));
        return true;
    }
    // Runs nothing: it notes whether a step or a continue was asked for and returns the stop the
    // test prepared. next_stop is not consumed, so it comes back on later calls until a test
    // replaces it.
    StopEvent resume(bool step) override {
        steps.push_back(step);
        return next_stop;
    }
    bool reversible() const override { return can_reverse; }
    StopEvent reverse(bool step) override {
        reversed.push_back(step);
        return next_stop;
    }
    // Nothing to do in either call, because resume and reverse return at once and leave no run to
    // interrupt.
    void interrupt() override {}
    void cancel_interrupt() override {}
    bool insert_point(PointType t, uint32_t addr, uint32_t kind) override {
        // Type and address together are the key, so a software and a hardware breakpoint can share
        // an address; kind is kept as the value.
        points[{t, addr}] = kind;
        // 0xDEAD0000 is the one address this target refuses, which lets a test reach the session's
        // E0e reply.
        return addr != 0xDEAD0000;
    }
    bool remove_point(PointType t, uint32_t addr, uint32_t) override {
        return points.erase({t, addr}) != 0;
    }
    void detach() override { ++detached; }
    void kill() override { ++killed; }
    void restart() override { ++restarted; }
    // Flash at 0x90000000 (256 bytes), in blocks of 16.
    bool flash_erase(uint32_t addr, uint32_t len) override {
        // Erasing works on whole blocks, so both address and length must be multiples of 16:
        // 0x90000010 with length 0x20 passes, 0x90000008 does not.
        if (addr < 0x90000000 || addr + len > 0x90000100 || addr % 16 != 0 || len % 16 != 0) {
            return false;
        }
        // Erased flash holds 0xFF while m_flash starts as zeros, so tests can tell an erased byte
        // from an untouched one.
        std::fill_n(m_flash.begin() + (addr - 0x90000000), len, 0xFF);
        return true;
    }
    bool flash_write(uint32_t addr, const std::vector<uint8_t> &b) override {
        if (addr < 0x90000000 || addr + b.size() > 0x90000100) {
            return false;
        }
        std::copy(b.begin(), b.end(), m_flash.begin() + (addr - 0x90000000));
        return true;
    }
    void flash_done() override { ++flashed; }
    std::string memory_map() const override {
        // The flash block size of 0x10 has to agree with the multiples of 16 that flash_erase
        // demands.
        return memory_map_xml({{Region::Kind::Rom, 0x08000000, 0x100},
                               {Region::Kind::Flash, 0x90000000, 0x100, 0x10}});
    }
    std::string monitor(const std::string &command) override { return "ran " + command + "\n"; }

    std::vector<uint64_t> m_regs;
    std::array<uint8_t, 256> m_ram{};
    std::vector<bool> steps;
    bool can_reverse = false;
    std::vector<bool> reversed;
    // The default value is reported as a plain trap, "T05thread:1;", which the resume tests rely
    // on.
    StopEvent next_stop;
    std::map<std::pair<PointType, uint32_t>, uint32_t> points;
    int detached = 0;
    int killed = 0;
    int restarted = 0;
    int flashed = 0;
    std::array<uint8_t, 256> m_flash{};
};

class SessionTest : public ::testing::Test {
protected:
    // For commands answered by exactly one packet. An unsupported command still gets one, with an
    // empty payload, and the count check separates that from no packet at all. Commands such as
    // "k", or a stop with console text, go to session.handle directly.
    std::string ask(const std::string &p) {
        const auto r = session.handle(p);
        EXPECT_EQ(r.packets.size(), 1U) << p;
        return r.packets.empty() ? "" : r.packets.back();
    }
    // Must be declared before the session, which is built from it; members are constructed in
    // declaration order. GoogleTest makes a new fixture for each test, so no state carries over
    // between tests.
    FakeTarget target;
    Session session{target};
};

TEST_F(SessionTest, RepliesToEachCommand) {
    struct Case {
        const char *request;
        const char *reply;
    } cases[] = {
        {"?", "T05thread:1;"},
        {"qAttached", "1"},
        {"qC", "QC1"},
        {"qfThreadInfo", "m1"},
        {"qsThreadInfo", "l"},
        {"Hg0", "OK"},
        {"vCont?", "vCont;c;C;s;S"},
        {"vMustReplyEmpty", ""},
        {"qTStatus", ""},
        {"vRun;", ""}, // extended mode only
        {"R00", ""},
        {"vKill;1", ""},
        {"Pf=00014190", "OK"},
        {"pf", "00014190"},
        {"p28", "E01"}, // one past fpscr
        {"pzz", "E01"},
        {"Pf=0001", "E01"},             // too short for the register
        {"P17=0000000000000000", "OK"}, // d0 is 64 bits
        {"M20000000,2:abcd", "OK"},
        {"m20000000,3", "abcd00"},
        {"m200000fe,4", "0000"}, // as far as memory goes
        {"m30000000,4", "E0e"},
        {"m20000000", "E01"},
        {"m20000000,zz", "E01"},
        {"m20000000,0", ""},
        {"M20000000,3:abcd", "E01"}, // length and data disagree
        {"M20000000,2:abcx", "E01"},
        {"M90000000,2:0000", "E0e"}, // flash refuses writes
        {"X20000010,0:", "OK"},
        {"Z0,90400100,2", "OK"},
        {"Z1,90400104,4", "OK"},
        {"z0,90400100,2", "OK"},
        {"Z0,90400100,1", "E01"}, // no 1-byte breakpoints in Thumb
        {"Z0,90400100,5", "E01"},
        {"Z2,20000000,2", "OK"},
        {"Z3,20000000,0", "E01"},
        {"Z4,20000000,4", "OK"}, // awatch
        {"z4,20000000,4", "OK"},
        {"Z5,20000000,2", "E01"},
        {"Z0,zz,2", "E01"},
        {"Z0", "E01"},
        {"Z0,dead0000,2", "E0e"}, // the target refused
        {"qXfer:features:read:other.xml:0,100", "E00"},
        {"qXfer:features:read:target.xml:zz", "E01"},
        {"qRcmd,zz", "E01"},
        {"Czz", "E01"},
        {"czz", "E01"},
        {"vCont;x", "E01"},
        {"vCont;c:2", "E01"}, // nothing for our thread
        {"vCont;s:p2.1", "E01"},
        {"vCont;s:00000002", "E01"},
        {"Hg0001", "OK"},
        {"Hcp1.-1", "OK"},
        {"Hg2", "E01"},
        {"T0001", "OK"},
        {"T2", "E01"},
    };
    // All requests go to the same session in table order, and later rows depend on earlier ones:
    // "pf" reads what "Pf=" wrote, and "m20000000,3" sees the two bytes of the "M" before it. E01
    // answers a request the session itself turns down, E0e one the target cannot carry out.
    for (const auto &c : cases) {
        EXPECT_EQ(ask(c.request), c.reply) << c.request;
    }
    EXPECT_EQ(target.points.count({PointType::Hardware, 0x90400104}), 1U);
    // Two things are shown here: z0 removed the breakpoint, and the later Z0 requests with lengths
    // 1 and 5 did not reach the target, since they would have put the entry back.
    EXPECT_EQ(target.points.count({PointType::Software, 0x90400100}), 0U);
}

TEST_F(SessionTest, BinaryWriteUnescapes) {
    // '#' and '$' travel escaped.
    EXPECT_EQ(ask("X20000010,3:}\x03}\x04z"s), "OK");
    // An escaped byte is '}' followed by the byte XOR 0x20, so 0x03 stands for 0x23 '#' and 0x04
    // for 0x24 '$'. The length 3 in the request counts decoded bytes, not the five that travel.
    EXPECT_EQ(ask("m20000010,3"), "23247a");
    // One decoded byte against a stated length of two.
    EXPECT_EQ(ask("X20000010,2:}\x03"s), "E01");
}

TEST_F(SessionTest, AllRegistersInDescriptionOrder) {
    target.m_regs[15] = 0x90410000;
    target.m_regs[23] = 0x1122334455667788; // d0
    const std::string g = ask("g");
    // 23 words, 16 doubles, fpscr.
    ASSERT_EQ(g.size(), 2U * (23 * 4 + 16 * 8 + 4));
    // Each of the first 23 registers takes eight hex digits, so register 15 starts at digit 120
    // and d0 at digit 184. Values go lowest byte first: 0x90410000 reads "00004190".
    EXPECT_EQ(g.substr(size_t{15} * 8, 8), "00004190");
    EXPECT_EQ(g.substr(size_t{23} * 8, 16), "8877665544332211");
    // Dropping two digits leaves the data one byte short, and G has to reject it as a whole rather
    // than shift every register by a byte.
    EXPECT_EQ(ask("G" + g.substr(2)), "E01");
    std::string changed = g;
    changed.replace(0, 8, "78563412");
    EXPECT_EQ(ask("G" + changed), "OK");
    EXPECT_EQ(target.m_regs[0], 0x12345678U);
}

TEST_F(SessionTest, LongReadsFitOnePacket) {
    // Asks for 0x100000 bytes, far more than a packet carries. The reply may be shorter than the
    // request; the 4 added below is for '$', '#' and the two checksum digits.
    const std::string r = ask("m90000000,100000");
    EXPECT_LE(r.size() + 4, Session::packet_size);
    EXPECT_EQ(r.substr(0, 6), "000102");
}

TEST_F(SessionTest, ResumeActions) {
    struct Case {
        const char *request;
        bool step;
    } cases[] = {{"c", false},
                 {"s", true},
                 {"C0b", false},
                 {"S05;90400000", true},
                 {"vCont;s:1;c", true},
                 {"vCont;c:2;s", true},
                 {"vCont;C02", false},
                 // Every form of our thread's id (lldb pads them to four digits).
                 {"vCont;s:0001", true},
                 {"vCont;c:01", false},
                 {"vCont;s:p1.1", true},
                 {"vCont;s:p01.0001", true},
                 {"vCont;c:p1.-1", false},
                 {"vCont;s:-1", true},
                 {"vCont;s:0", true},
                 {"vCont;c:p-1.-1", false},
                 {"vCont;c:0002;s:1", true}};
    // In vCont the first action that applies to thread 1 wins: "c:2;s" skips the action for thread
    // 2 and steps by the default, while "s:1;c" steps at once. Thread ids 0 and -1 also cover
    // thread 1. The signal in C and S is accepted, but resume receives just the step flag.
    for (const auto &c : cases) {
        // Emptied for each case, so the comparison also proves that one request resumes the target
        // exactly once.
        target.steps.clear();
        EXPECT_EQ(ask(c.request), "T05thread:1;") << c.request;
        EXPECT_EQ(target.steps, std::vector<bool>{c.step}) << c.request;
    }
    ask("c90400010");
    // An address after "c" is written to register 15, the pc, so execution goes on from there.
    EXPECT_EQ(target.m_regs[15], 0x90400010U);
}

TEST_F(SessionTest, StopRepliesSayWhy) {
    struct Case {
        StopEvent e;
        std::vector<std::string> packets;
    } cases[] = {
        {{Signal::Trap, "", PointType::Software, 0}, {"T05thread:1;swbreak:;"}},
        {{Signal::Trap, "", PointType::Hardware, 0}, {"T05thread:1;hwbreak:;"}},
        {{Signal::Trap, "", PointType::Write, 0x200003CA}, {"T05thread:1;watch:200003ca;"}},
        {{Signal::Trap, "", PointType::Read, 0x40020810}, {"T05thread:1;rwatch:40020810;"}},
        {{Signal::Trap, "", PointType::Access, 0x20}, {"T05thread:1;awatch:20;"}},
        {{Signal::Int, "", std::nullopt, 0}, {"T02thread:1;"}},
        {{Signal::Segv, "bad\n", std::nullopt, 0}, {"O6261640a", "T0bthread:1;"}},
    };
    // The number after T is the signal in hex, so Segv, 11, gives 0b. Watchpoint addresses are hex
    // without leading zeros. Console text travels first in an O packet of its own, "bad\n" as
    // 6261640a; the stop reply has to come last because it ends GDB's wait.
    for (const auto &c : cases) {
        target.next_stop = c.e;
        EXPECT_EQ(session.handle("c").packets, c.packets) << c.packets.back();
    }
    // `?` repeats the last stop, without its console text.
    EXPECT_EQ(session.handle("?").packets, std::vector<std::string>{"T0bthread:1;"});
}

TEST_F(SessionTest, Features) {
    // The features are searched for one by one, so their order in the reply is free. PacketSize is
    // a hex number: 4000 means 16384 bytes.
    const std::string s = ask("qSupported:multiprocess+;swbreak+;hwbreak+");
    for (const char *f : {"PacketSize=4000", "qXfer:features:read+", "qXfer:memory-map:read+",
                          "swbreak+", "hwbreak+", "vContSupported+", "QStartNoAckMode+"}) {
        EXPECT_NE(s.find(f), std::string::npos) << f;
    }
    // Acknowledgements stay on until GDB asks to drop them; the query about features alone must
    // not switch them off.
    EXPECT_FALSE(session.no_ack());
    EXPECT_EQ(ask("QStartNoAckMode"), "OK");
    EXPECT_TRUE(session.no_ack());
}

// bs and bc reach the target only when it keeps a history, and GDB is
// told of them exactly then; the start of history is a stop of its own.
TEST_F(SessionTest, ReverseExecution) {
    EXPECT_EQ(ask("qSupported").find("Reverse"), std::string::npos);
    EXPECT_EQ(ask("bs"), "");
    EXPECT_EQ(ask("bc"), "");
    EXPECT_TRUE(target.reversed.empty());

    // Switched on in a session that has already answered qSupported, so the session has to ask the
    // target again rather than remember its first answer.
    target.can_reverse = true;
    const std::string s = ask("qSupported");
    EXPECT_NE(s.find(";ReverseStep+"), std::string::npos) << s;
    EXPECT_NE(s.find(";ReverseContinue+"), std::string::npos) << s;
    struct Case {
        const char *packet;
        StopEvent e;
        const char *reply;
    } cases[] = {
        {"bs", {Signal::Trap, "", std::nullopt, 0}, "T05thread:1;"},
        {"bc", {Signal::Trap, "", PointType::Write, 0x200003CA}, "T05thread:1;watch:200003ca;"},
        {"bc", {Signal::Trap, "", std::nullopt, 0, true}, "T05thread:1;replaylog:begin;"},
        {"bs", {Signal::Int, "", std::nullopt, 0}, "T02thread:1;"},
    };
    for (const auto &c : cases) {
        target.next_stop = c.e;
        EXPECT_EQ(ask(c.packet), c.reply) << c.packet;
    }
    // One entry per request in the table's order, true for bs and false for bc. The two refused
    // requests at the start added none.
    EXPECT_EQ(target.reversed, (std::vector<bool>{true, false, false, true}));
    EXPECT_TRUE(target.steps.empty()) << "nothing ran forwards";
    EXPECT_EQ(ask("bx"), "");
}

// A document read in pieces, as GDB does, is the whole document.
TEST_F(SessionTest, TargetDescriptionInPieces) {
    std::string doc;
    // The step of 0x50 matches the length in the request, which is hex like the offset. The upper
    // bound ends the loop should the closing 'l' never arrive.
    for (size_t off = 0; off < 100000; off += 0x50) {
        const std::string r = ask(fmt::format("qXfer:features:read:target.xml:{:x},50", off));
        ASSERT_FALSE(r.empty());
        // The first character is a marker, 'm' for more to come and 'l' for the last piece. The
        // rest is escaped binary, so it has to be unescaped before the pieces are joined.
        doc += *unescape_binary(r.substr(1));
        if (r[0] == 'l') {
            break;
        }
        ASSERT_EQ(r[0], 'm');
    }
    EXPECT_EQ(doc, target_xml(cortex_m7_registers()));
    for (const char *s : {"org.gnu.gdb.arm.m-profile", "org.gnu.gdb.arm.m-system",
                          "org.gnu.gdb.arm.vfp", "name=\"xpsr\"", "name=\"msp\"",
                          "name=\"control\"", "name=\"d15\" bitsize=\"64\"", "name=\"fpscr\""}) {
        EXPECT_NE(doc.find(s), std::string::npos) << s;
    }
    // An offset past the end is no error: it gives an empty last piece.
    EXPECT_EQ(ask("qXfer:features:read:target.xml:100000,50"), "l");
    const std::string map = ask("qXfer:memory-map:read::0,1000");
    EXPECT_NE(map.find("<memory type=\"rom\" start=\"0x08000000\" length=\"0x100\"/>"),
              std::string::npos);
    // GDB's load needs the block size of flash, or it refuses to write there.
    EXPECT_NE(map.find("<memory type=\"flash\" start=\"0x90000000\" length=\"0x100\">"
                       "<property name=\"blocksize\">0x10</property></memory>"),
              std::string::npos);
}

TEST_F(SessionTest, MonitorDetachKill) {
    // Both the command and its output travel as hex. The output goes in an O packet, and the OK
    // after it tells GDB that the command has finished.
    const auto r = session.handle("qRcmd," + to_hex(std::string_view("leds")));
    EXPECT_EQ(r.packets,
              (std::vector<std::string>{"O" + to_hex(std::string_view("ran leds\n")), "OK"}));
    // Detaching sets close but still carries an OK to send first, whereas "k" below has no reply
    // at all.
    auto d = session.handle("D");
    EXPECT_TRUE(d.close);
    EXPECT_EQ(d.packets, std::vector<std::string>{"OK"});
    EXPECT_EQ(target.detached, 1);
    // Outside extended mode a kill ends the session, as GDB expects.
    auto k = session.handle("k");
    EXPECT_TRUE(k.close);
    EXPECT_TRUE(k.packets.empty());
    EXPECT_EQ(target.killed, 1);
}

// In extended mode (`!`) the connection outlives the run: `run` (vRun, or
// R then `?`) starts the image again, `kill` and `detach` keep the server.
TEST_F(SessionTest, ExtendedModeKeepsTheConnection) {
    struct Step {
        const char *request;
        std::vector<std::string> packets;
        bool close;
        int killed, restarted;
    } steps[] = {
        {"!", {"OK"}, false, 0, 0},
        {"qAttached", {"1"}, false, 0, 0},
        {"k", {}, false, 1, 0},
        {"?", {"X09"}, false, 1, 0}, // no process until the next run
        {"vRun;", {"T05thread:1;"}, false, 1, 1},
        {"qAttached", {"0"}, false, 1, 1},
        {"?", {"T05thread:1;"}, false, 1, 1},
        {"vKill;1", {"OK"}, false, 2, 1},
        {"?", {"X09"}, false, 2, 1},
        {"R00", {}, false, 2, 2},
        {"?", {"T05thread:1;"}, false, 2, 2},
        // The file and its arguments, hex-encoded, name the one image there is.
        {"vRun;2f746d702f612e656c66;2d76", {"T05thread:1;"}, false, 2, 3},
        {"D", {"OK"}, false, 2, 3},
        {"vAttach;1", {"T05thread:1;"}, false, 2, 3},
        {"qAttached", {"1"}, false, 2, 3},
    };
    // The steps form one story, and killed and restarted are running totals rather than counts per
    // step. A kill leaves "?" answering X09 until vRun or R restarts the image. qAttached turns to
    // 0 once GDB has started the run itself, and back to 1 after detach and vAttach.
    for (const auto &s : steps) {
        const auto r = session.handle(s.request);
        EXPECT_EQ(r.packets, s.packets) << s.request;
        EXPECT_EQ(r.close, s.close) << s.request;
        EXPECT_EQ(target.killed, s.killed) << s.request;
        EXPECT_EQ(target.restarted, s.restarted) << s.request;
    }
    EXPECT_TRUE(session.extended());
    // A stop that came before a restart is not the restarted run's.
    target.next_stop = {Signal::Segv, "", std::nullopt, 0};
    // Makes Segv the last stop the session knows. next_stop still says Segv afterwards, so the T05
    // below can come from neither the old stop nor another resume.
    ask("c");
    EXPECT_EQ(session.handle("vRun;").packets, std::vector<std::string>{"T05thread:1;"});
}

// GDB's `load` into flash: erase whole blocks, write (binary, escaped),
// done; errors for what cannot be parsed and for what the target refuses.
TEST_F(SessionTest, FlashPackets) {
    struct Case {
        std::string request;
        const char *reply;
    } cases[] = {
        {"vFlashErase:90000010,20", "OK"},
        {"vFlashErase:90000008,10", "E0e"}, // not on a block boundary
        {"vFlashErase:20000000,10", "E0e"}, // not flash
        {"vFlashErase:90000010", "E01"},
        {"vFlashErase:zz,10", "E01"},
        {"vFlashWrite:90000010:a}\x03}\x04"s, "OK"}, // 'a', '#', '$'
        {"vFlashWrite:90000013:"s, "OK"},
        {"vFlashWrite:20000000:ab", "E0e"},
        {"vFlashWrite:90000010", "E01"},
        {"vFlashWrite:zz:ab", "E01"},
        {"vFlashWrite:90000010:ab}", "E01"}, // an escape with nothing after it
        {"vFlashFrob", ""},
    };
    // The rows build on each other: the first erases 0x20 bytes, offsets 0x10 to 0x2F, and the
    // writes then fill the start of that range.
    for (const auto &c : cases) {
        EXPECT_EQ(ask(c.request), c.reply) << c.request;
    }
    EXPECT_EQ(target.m_flash[0x10], 'a');
    // Also shows that the later write of "ab}" was refused whole: had its valid part been stored,
    // a 'b' would be here.
    EXPECT_EQ(target.m_flash[0x11], '#');
    EXPECT_EQ(target.m_flash[0x12], '$');
    // Erased but not written; the empty write at this address was accepted and changed nothing.
    EXPECT_EQ(target.m_flash[0x13], 0xFF);
    EXPECT_EQ(target.m_flash[0x0F], 0x00) << "erased past the range";
    EXPECT_EQ(target.m_flash[0x30], 0x00) << "erased past the range";
    // Erasing and writing alone must not finish the programming; vFlashDone does that, once.
    EXPECT_EQ(target.flashed, 0);
    EXPECT_EQ(ask("vFlashDone"), "OK");
    EXPECT_EQ(target.flashed, 1);
}

TEST(Console, LongTextSplitsToFit) {
    const std::string text(20000, 'x');
    const auto packets = console_packets(text);
    // Hex doubles the text to 40000 digits. Two packets of the advertised 16384 bytes cannot hold
    // that, three can.
    ASSERT_EQ(packets.size(), 3U);
    std::string back;
    for (const auto &p : packets) {
        EXPECT_LE(p.size() + 4, Session::packet_size);
        // Drops the leading O. Each packet is decoded on its own, so a split in the middle of a
        // digit pair would show up here.
        const auto bytes = from_hex(p.substr(1));
        back.append(bytes->begin(), bytes->end());
    }
    EXPECT_EQ(back, text);
}

} // namespace
} // namespace tarvex::gdb
