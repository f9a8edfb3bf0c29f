/*
 * Answers one decoded packet at a time: handle() switches on the first letter and returns the
 * payloads to send, which the caller frames, and whether to close the connection. Packets that
 * resume the core end in run(), which blocks until the target stops, brackets that wait with
 * on_run(true) and on_run(false), and keeps the stop for a later '?'. The extended, killed,
 * started and no-ack flags carry over between packets. A reply of one empty payload tells the
 * client that a packet is unsupported, while a reply without packets sends nothing.
 */
#include "gdb/session.h"

#include <cstring>

#include <fmt/format.h>

#include "gdb/description.h"
#include "gdb/packet.h"

namespace tarvex::gdb {

namespace {

// The first answers a packet that does not parse or is out of range, the second a well-formed one
// that the target turned down.
const std::string error_malformed = "E01";
const std::string error_memory = "E0e";

// "addr,len" (both hex) at the start of text; the rest after a ':' or ';'.
struct AddrLen {
    uint32_t addr;
    uint32_t len;
    std::string_view rest;
};
// With ':' as separator, "20000000,10:ff" gives address 0x20000000, length 16 and rest "ff". A
// missing separator and nothing after it both give an empty rest, which is a view into text.
std::optional<AddrLen> parse_addr_len(std::string_view text, char rest_sep) {
    const size_t comma = text.find(',');
    if (comma == std::string_view::npos) {
        return std::nullopt;
    }
    size_t end = text.find(rest_sep, comma + 1);
    const bool has_rest = end != std::string_view::npos;
    if (!has_rest) {
        end = text.size();
    }
    const auto addr = parse_hex32(text.substr(0, comma));
    const auto len = parse_hex32(text.substr(comma + 1, end - comma - 1));
    if (!addr || !len) {
        return std::nullopt;
    }
    return AddrLen{*addr, *len, has_rest ? text.substr(end + 1) : std::string_view{}};
}

bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

// A thread id that names the one thread, in every form the protocol has:
// hex of any width ("1", "0001"), 0 (any) and -1 (all), each optionally
// after "p<process>." with the process 1, 0 or -1 the same way.
bool names_our_thread(std::string_view id) {
    const auto ours = [](std::string_view n) {
        if (n == "-1") {
            return true;
        }
        const auto v = parse_hex32(n);
        return v && *v <= 1;
    };
    if (starts_with(id, "p")) {
        const size_t dot = id.find('.');
        // Without a dot the count is still huge and substr clips it, so "p1" is checked as "1".
        // "p1.2" passes here and fails on its thread below.
        if (!ours(id.substr(1, dot - 1))) {
            return false;
        }
        return dot == std::string_view::npos || ours(id.substr(dot + 1));
    }
    return ours(id);
}

} // namespace

// Empty text gives no packets, so a stop without output sends its T reply alone.
std::vector<std::string> console_packets(std::string_view text) {
    std::vector<std::string> out;
    constexpr size_t chunk = (Session::packet_size - 5) / 2; // "$O" and "#xx" around it
    for (size_t i = 0; i < text.size(); i += chunk) {
        out.push_back("O" + to_hex(text.substr(i, chunk)));
    }
    return out;
}

Session::Session(Target &target)
    : m_target(target) {
    const auto &regs = m_target.registers();
    for (size_t i = 0; i < regs.size(); ++i) {
        // Looked up once by name, because resume() writes the pc by its index.
        if (std::strcmp(regs[i].name, "pc") == 0) {
            m_pc = i;
        }
    }
}

// Console text goes first, since the T packet ends the client's wait for the stop. Signal 5 at a
// write watchpoint on 0x20000010 gives "T05thread:1;watch:20000010;".
std::vector<std::string> Session::stop_packets(const StopEvent &e) {
    std::vector<std::string> out = console_packets(e.console);
    std::string reply = fmt::format("T{:02x}thread:1;", static_cast<unsigned>(e.signal));
    if (e.point) {
        switch (*e.point) {
        case PointType::Software:
            reply += "swbreak:;";
            break;
        case PointType::Hardware:
            reply += "hwbreak:;";
            break;
        case PointType::Write:
            reply += fmt::format("watch:{:x};", e.data_addr);
            break;
        case PointType::Read:
            reply += fmt::format("rwatch:{:x};", e.data_addr);
            break;
        case PointType::Access:
            reply += fmt::format("awatch:{:x};", e.data_addr);
            break;
        }
    }
    if (e.history_begin) {
        reply += "replaylog:begin;";
    }
    out.push_back(reply);
    return out;
}

Session::Reply Session::handle(std::string_view p) {
    // Must come first: p[0] and substr(1) both need at least one character.
    if (p.empty()) {
        return {{""}};
    }
    const std::string_view args = p.substr(1);
    switch (p[0]) {
    case '?':
        return {m_killed ? std::vector<std::string>{"X09"} : stop_packets(m_last)};
    case '!':
        // Stays set for the rest of the session; from here on 'D' and 'k' leave the connection
        // open.
        m_extended = true;
        return {{"OK"}};
    case 'R':
        // Restart, in extended mode only; the client asks `?` after it.
        if (!m_extended) {
            return {{""}};
        }
        restart();
        return {};
    case 'g':
        return {{registers()}};
    case 'G':
        return {{write_registers(args)}};
    case 'p': {
        const auto n = parse_hex32(args);
        if (!n || *n >= m_target.registers().size()) {
            return {{error_malformed}};
        }
        return {{to_hex(m_target.read_register(*n))}};
    }
    case 'P': {
        const size_t eq = args.find('=');
        const auto n = parse_hex32(args.substr(0, eq));
        // A missing '=' is rejected before eq + 1 is used, which would wrap to 0 and read the
        // whole text as the value.
        if (eq == std::string_view::npos || !n || *n >= m_target.registers().size()) {
            return {{error_malformed}};
        }
        const auto bytes = from_hex(args.substr(eq + 1));
        // The value must fill the register exactly: a 32-bit one takes 4 bytes, so 8 hex digits.
        if (!bytes || bytes->size() != m_target.registers()[*n].bits / 8) {
            return {{error_malformed}};
        }
        m_target.write_register(*n, *bytes);
        return {{"OK"}};
    }
    case 'm':
        return {{read_memory(args)}};
    case 'M':
        return {{write_memory(args, false)}};
    case 'X':
        return {{write_memory(args, true)}};
    case 'c':
        return resume(false, args);
    case 's':
        return resume(true, args);
    case 'C':
    case 'S': {
        // The signal is not delivered: a bare-metal core has none.
        const size_t semi = args.find(';');
        // The signal only has to parse. In "C05;8000100" it is 05, and 8000100 is the address to
        // resume at.
        if (!parse_hex32(args.substr(0, semi))) {
            return {{error_malformed}};
        }
        return resume(p[0] == 'S',
                      semi == std::string_view::npos ? std::string_view{} : args.substr(semi + 1));
    }
    case 'b':
        // "bs" steps back and "bc" continues back; without a history both are answered as
        // unsupported, in line with what qSupported offers.
        if ((p == "bs" || p == "bc") && m_target.reversible()) {
            return run([&] { return m_target.reverse(p == "bs"); });
        }
        return {{""}};
    case 'Z':
    case 'z':
        return {{point(p[0] == 'Z', args)}};
    case 'D':
        // On this path the target is detached twice, as serve_client() does it again when the
        // connection ends.
        m_target.detach();
        return {{"OK"}, !m_extended};
    case 'k':
        // No reply; in extended mode the server stays for the next `run`.
        m_target.kill();
        // Matters only when the session goes on: '?' then answers X09 until 'R', vRun or vAttach
        // clears it.
        m_killed = m_extended;
        return {{}, !m_extended};
    case 'H':
        // The first character of args is the operation, which is not checked; "Hg0" tests the
        // thread id "0", and "Hg" without an id is an error.
        return {{args.size() > 1 && names_our_thread(args.substr(1)) ? "OK" : error_malformed}};
    case 'T':
        return {{names_our_thread(args) ? "OK" : error_malformed}};
    case 'v':
        return vpacket(p);
    case 'q':
    case 'Q':
        return query(p);
    default:
        return {{""}};
    }
}

Session::Reply Session::resume(bool step, std::string_view addr) {
    if (!addr.empty()) {
        const auto a = parse_hex32(addr);
        if (!a) {
            return {{error_malformed}};
        }
        // Least significant byte first: 0x08000100 is written as 00 01 00 08. It happens before
        // run(), so a malformed address neither moves the pc nor starts the core.
        m_target.write_register(m_pc,
                                {static_cast<uint8_t>(*a), static_cast<uint8_t>(*a >> 8),
                                 static_cast<uint8_t>(*a >> 16), static_cast<uint8_t>(*a >> 24)});
    }
    return run([&] { return m_target.resume(step); });
}

// The server starts its watcher thread on on_run(true) and joins it on on_run(false), so the two
// calls must pair up on every way out.
Session::Reply Session::run(const std::function<StopEvent()> &go) {
    if (on_run) {
        on_run(true);
    }
    StopEvent e;
    try {
        e = go();
    } catch (...) {
        // Left out, the watcher would still be joinable at the next resume, and assigning a new
        // thread over it would terminate the program. The exception goes on to the server, which
        // answers E01, and m_last keeps the previous stop.
        if (on_run) {
            on_run(false);
        }
        throw;
    }
    if (on_run) {
        on_run(false);
    }
    m_last = e;
    // Output is sent once, with this stop; a later '?' repeats the stop without it.
    m_last.console.clear();
    return {stop_packets(e)};
}

Session::Reply Session::vcont(std::string_view actions) {
    // One thread: the first action that applies to it (no thread id, or
    // ours, or all) decides.
    while (!actions.empty()) {
        const size_t semi = actions.find(';');
        const std::string_view action = actions.substr(0, semi);
        // Shortened before the thread test, so that continue moves on to the next action. "s:2;c"
        // skips the step for thread 2 and continues; in "s:1;c" the step decides and the 'c' is
        // not looked at.
        actions = semi == std::string_view::npos ? std::string_view{} : actions.substr(semi + 1);
        const size_t colon = action.find(':');
        const std::string_view verb = action.substr(0, colon);
        if (colon != std::string_view::npos) {
            const std::string_view tid = action.substr(colon + 1);
            if (!names_our_thread(tid)) {
                continue;
            }
        }
        if (verb == "c" || verb == "s") {
            return resume(verb == "s", {});
        }
        if ((verb[0] == 'C' || verb[0] == 'S') && verb.size() == 3 && parse_hex32(verb.substr(1))) {
            return resume(verb[0] == 'S', {});
        }
        return {{error_malformed}};
    }
    // The list was empty or named only other threads.
    return {{error_malformed}};
}

Session::Reply Session::vpacket(std::string_view p) {
    if (p == "vCont?") {
        return {{"vCont;c;C;s;S"}};
    }
    if (starts_with(p, "vCont;")) {
        return vcont(p.substr(6));
    }
    // Only the prefix is cut, so flash() sees "Erase:", "Write:" or "Done". Like vCont, this works
    // outside extended mode; the packets after the next test do not.
    if (starts_with(p, "vFlash")) {
        return {{flash(p.substr(6))}};
    }
    if (!m_extended) {
        return {{""}};
    }
    // The one process there is, whatever file, arguments or process id the
    // client names: the image in flash.
    if (starts_with(p, "vRun;")) {
        // restart() has reset m_last, so the reply describes a default StopEvent and not the stop
        // before the restart.
        restart();
        return {stop_packets(m_last)};
    }
    if (starts_with(p, "vKill;")) {
        m_target.kill();
        m_killed = true;
        return {{"OK"}};
    }
    if (starts_with(p, "vAttach;")) {
        // The target is left as it is and the last known stop is reported. Clearing m_started
        // makes qAttached answer "1".
        m_killed = false;
        m_started = false;
        return {stop_packets(m_last)};
    }
    return {{""}};
}

void Session::restart() {
    // Goes first: if it throws, the flags and the last stop still describe the state before.
    m_target.restart();
    m_killed = false;
    m_started = true;
    m_last = {};
}

std::string Session::flash(std::string_view p) {
    // vFlashErase:addr,len  vFlashWrite:addr:data  vFlashDone
    if (p == "Done") {
        m_target.flash_done();
        return "OK";
    }
    if (starts_with(p, "Erase:")) {
        // An erase has no third field, so anything after a ':' makes it malformed.
        const auto a = parse_addr_len(p.substr(6), ':');
        if (!a || !a->rest.empty()) {
            return error_malformed;
        }
        return m_target.flash_erase(a->addr, a->len) ? "OK" : error_memory;
    }
    if (starts_with(p, "Write:")) {
        const std::string_view args = p.substr(6);
        // The first ':' ends the address; later ones belong to the binary data, where ':' is not
        // escaped.
        const size_t colon = args.find(':');
        const auto addr = parse_hex32(args.substr(0, colon));
        const auto data = colon == std::string_view::npos ? std::nullopt
                                                          : unescape_binary(args.substr(colon + 1));
        if (!addr || !data) {
            return error_malformed;
        }
        return m_target.flash_write(*addr, std::vector<uint8_t>(data->begin(), data->end()))
                   ? "OK"
                   : error_memory;
    }
    return "";
}

// Values follow each other in list order without separators, the layout that write_registers()
// takes back.
std::string Session::registers() {
    std::string out;
    for (size_t i = 0; i < m_target.registers().size(); ++i) {
        out += to_hex(m_target.read_register(i));
    }
    return out;
}

std::string Session::write_registers(std::string_view hex) {
    const auto bytes = from_hex(hex);
    const auto &regs = m_target.registers();
    size_t total = 0;
    for (const auto &r : regs) {
        total += r.bits / 8;
    }
    // Checked before the first write, so a packet of the wrong size changes no register. Two
    // 32-bit registers need 8 bytes, taken from offsets 0 and 4.
    if (!bytes || bytes->size() != total) {
        return error_malformed;
    }
    size_t at = 0;
    for (size_t i = 0; i < regs.size(); ++i) {
        const size_t n = regs[i].bits / 8;
        m_target.write_register(i,
                                std::vector<uint8_t>(bytes->begin() + static_cast<long>(at),
                                                     bytes->begin() + static_cast<long>(at + n)));
        at += n;
    }
    return "OK";
}

std::string Session::read_memory(std::string_view args) {
    const auto a = parse_addr_len(args, ':');
    if (!a || !a->rest.empty()) {
        return error_malformed;
    }
    // Answered here, because an empty result from the target counts as a failed read below.
    if (a->len == 0) {
        return "";
    }
    // Longer reads get what fits in one packet; the client asks again.
    const size_t len = std::min<size_t>(a->len, (packet_size - 4) / 2);
    // The limit leaves room for '$', '#' and two checksum digits, with two digits for each byte: a
    // packet size of 4096 would allow 2046 bytes.
    const auto bytes = m_target.read_memory(a->addr, len);
    return bytes.empty() ? error_memory : to_hex(bytes);
}

std::string Session::write_memory(std::string_view args, bool binary) {
    const auto a = parse_addr_len(args, ':');
    if (!a) {
        return error_malformed;
    }
    std::vector<uint8_t> bytes;
    if (binary) {
        const auto raw = unescape_binary(a->rest);
        if (!raw) {
            return error_malformed;
        }
        bytes.assign(raw->begin(), raw->end());
    } else {
        auto hex = from_hex(a->rest);
        if (!hex) {
            return error_malformed;
        }
        bytes = std::move(*hex);
    }
    // The length counts decoded bytes: in binary data '}' followed by 0x03 is the single byte
    // 0x23, and in hex two digits are one.
    if (bytes.size() != a->len) {
        return error_malformed;
    }
    return m_target.write_memory(a->addr, bytes) ? "OK" : error_memory;
}

std::string Session::point(bool insert, std::string_view args) {
    // "type,addr,kind", conditions after ';' ignored (not offered).
    const size_t comma = args.find(',');
    const auto type = parse_hex32(args.substr(0, comma));
    if (comma == std::string_view::npos || !type || *type > 4) {
        return error_malformed;
    }
    const std::string_view rest = args.substr(comma + 1);
    // Conditions are cut off first, so "8000100,2;X1,0" is parsed as address 0x8000100 and length
    // 2.
    const auto a = parse_addr_len(rest.substr(0, rest.find(';')), ';');
    if (!a) {
        return error_malformed;
    }
    // Relies on PointType having the protocol's numbers, 0 to 4; the range was checked above. The
    // last field is an instruction size for breakpoints and a count of watched bytes for the
    // others.
    const auto t = static_cast<PointType>(*type);
    if (t == PointType::Software || t == PointType::Hardware) {
        // Thumb (2), 32-bit Thumb-2 (3) or Arm-sized (4) breakpoints.
        if (a->len < 2 || a->len > 4) {
            return error_malformed;
        }
    } else if (a->len == 0 || a->len > 0x1000) {
        return error_malformed;
    }
    const bool ok = insert ? m_target.insert_point(t, a->addr, a->len)
                           : m_target.remove_point(t, a->addr, a->len);
    return ok ? "OK" : error_memory;
}

std::string Session::xfer(std::string_view annex_args, const std::string &document) {
    // "OFFSET,LENGTH" of the document: 'm' and more to come, or 'l' last.
    const auto a = parse_addr_len(annex_args, ':');
    if (!a || !a->rest.empty()) {
        return error_malformed;
    }
    if (a->addr >= document.size()) {
        return "l";
    }
    // Half a packet, as escaping can double a byte.
    const size_t len = std::min<size_t>(a->len, packet_size / 2);
    const std::string part = document.substr(a->addr, len);
    // Offsets count document bytes before escaping. Of 10 bytes, "4,4" returns 'm' and four bytes,
    // "8,4" returns 'l' and the last two, and an offset of 10 a bare 'l'.
    const bool last = a->addr + part.size() >= document.size();
    return (last ? "l" : "m") + escape_binary(part);
}

Session::Reply Session::query(std::string_view p) {
    if (starts_with(p, "qSupported")) {
        return {{fmt::format("PacketSize={:x};qXfer:features:read+;qXfer:memory-map:read+;"
                             "swbreak+;hwbreak+;vContSupported+;QStartNoAckMode+{}",
                             packet_size,
                             m_target.reversible() ? ";ReverseStep+;ReverseContinue+" : "")}};
    }
    if (p == "QStartNoAckMode") {
        // Takes effect after this reply: the server still waits for the '+' to the "OK" and reads
        // no_ack() only then.
        m_no_ack = true;
        return {{"OK"}};
    }
    if (starts_with(p, "qXfer:features:read:")) {
        const std::string_view rest = p.substr(20);
        if (!starts_with(rest, "target.xml:")) {
            return {{"E00"}};
        }
        return {{xfer(rest.substr(11), target_xml(m_target.registers()))}};
    }
    if (starts_with(p, "qXfer:memory-map:read::")) {
        // This document has no annex, hence the two colons in a row in the prefix.
        return {{xfer(p.substr(23), m_target.memory_map())}};
    }
    if (starts_with(p, "qAttached")) {
        // "0" says that the server started the program, so GDB kills it on quitting; "1" makes GDB
        // detach instead.
        return {{m_started ? "0" : "1"}};
    }
    if (p == "qC") {
        return {{"QC1"}};
    }
    if (p == "qfThreadInfo") {
        return {{"m1"}};
    }
    if (p == "qsThreadInfo") {
        // The first answer already listed the one thread, so this ends the list.
        return {{"l"}};
    }
    if (starts_with(p, "qRcmd,")) {
        const auto text = from_hex(p.substr(6));
        if (!text) {
            return {{error_malformed}};
        }
        // The command arrives as hex, "68656c70" for "help". Its output goes back as console
        // packets, and the final "OK" tells the client that the command is done.
        Reply r{console_packets(m_target.monitor(std::string(text->begin(), text->end())))};
        r.packets.emplace_back("OK");
        return r;
    }
    return {{""}};
}

} // namespace tarvex::gdb
