/*
 * Turns what the machine recorded during a run into text and JSON, without changing the machine.
 * timeline() replays the register writes the machine kept, rebuilding each port's configuration on
 * the way, and adds the LED's changes from the level log and the entries of chip_events().
 * text_report() and json_report() both take their events from timeline() and their pin states from
 * pin_config(), which reads the registers as they stand now instead of replaying them. Both ways
 * end in config_from(), so a pin is worded alike in the timeline and in the final table.
 */
#include "observe/report.h"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarvex::emu {

namespace {

// Per pin: the configuration fields, from MODER, OTYPER and PUPDR.
std::string config_from(uint32_t moder, uint32_t otyper, uint32_t pupdr, unsigned pin) {
    const uint32_t mode = MODER.MODE.get(moder, pin);
    std::string s = MODER.MODE.value_name(mode);
    // The output type counts only where the pin can drive. For an input or analog pin it is left
    // out, so a write that changes nothing but that bit leaves the text as it was, and timeline(),
    // which compares these texts, makes no entry of it.
    if (mode == static_cast<uint32_t>(Mode::Output) ||
        mode == static_cast<uint32_t>(Mode::Alternate)) {
        s += std::string(" ") + OTYPER.OT.value_name(OTYPER.OT.get(otyper, pin));
    }
    const uint32_t pull = PUPDR.PUPD.get(pupdr, pin);
    // Zero means no pull resistor and adds no word.
    if (pull != 0) {
        s += std::string(" ") + PUPDR.PUPD.value_name(pull);
    }
    return s;
}

} // namespace

std::string describe(const Access &a) {
    std::string name = register_name(a.addr);
    // An address without a name in the register table is shown as a plain number, so the line
    // still tells what was accessed.
    if (name.empty()) {
        name = fmt::format("0x{:08X}", a.addr);
    }
    // Whole-word accesses go unmarked; only a narrower one states its width, as in " (2-byte)".
    const std::string width = a.size == 4 ? "" : fmt::format(" ({}-byte)", a.size);
    // Tested before the direction, so that an ignored write is not shown as a change from one
    // value to another.
    if (a.gated) {
        return fmt::format("{}{} {} ignored: port clock off", name, width,
                           a.write ? "write" : "read");
    }
    if (!a.write) {
        return fmt::format("{}{} read 0x{:08X}", name, width, a.value);
    }
    const std::string detail = register_change(a.addr, a.before, a.after);
    return fmt::format("{}{} 0x{:08X} -> 0x{:08X}{}{}", name, width, a.before, a.after,
                       detail.empty() ? "" : "  ", detail);
}

// Gives the configuration at the moment of the call, from the board's registers. timeline() can't
// use it, because it needs the configuration as it was at each write, and keeps its own copy of
// the three registers for that.
std::string pin_config(const Board &b, PinRef p) {
    return config_from(b.peek(p.port, MODER), b.peek(p.port, OTYPER), b.peek(p.port, PUPDR),
                       static_cast<unsigned>(p.pin));
}

std::vector<TimelineEntry> timeline(const Machine &m) {
    std::vector<TimelineEntry> out;
    // The configuration registers of each port, followed from their reset
    // values through the writes.
    struct Config {
        uint32_t moder = 0, otyper = 0, pupdr = 0;
        // The copy that follows register r, or null for a register that isn't followed. The loop
        // over the writes relies on the null to pass over registers such as the output data
        // without a test of its own.
        uint32_t *word(GpioReg r) {
            return r == MODER ? &moder : r == OTYPER ? &otyper : r == PUPDR ? &pupdr : nullptr;
        }
    };
    std::array<Config, port_count> ports;
    // The starting values come from the register table, since a reset value need not be zero: a
    // port with debug pins starts with some of them in alternate mode. A wrong start would show up
    // as pins reported changed, or not reported, at the first write.
    for (int port = 0; port < port_count; ++port) {
        const GpioPort &g = m.board().gpio(port);
        for (GpioReg r : {MODER.offset, OTYPER.offset, PUPDR.offset}) {
            *ports.at(static_cast<size_t>(port)).word(r) = g.reg_at(r)->reset;
        }
    }
    auto config_of = [&](PinRef p) {
        const Config &c = ports.at(static_cast<size_t>(p.port));
        return config_from(c.moder, c.otyper, c.pupdr, static_cast<unsigned>(p.pin));
    };
    // The configuration writes to one port that will share a line; port -1 means that no burst is
    // open.
    struct Burst {
        int port = -1;
        uint64_t instruction = 0;
        std::map<int, std::string> start; // pin -> configuration at the start of the burst
    } burst;
    // Ends the open burst, if there is one, and adds its line under the instruction of its first
    // write. Each touched pin is compared with its text at the start of the burst, so steps in
    // between don't show, a pin that was changed and put back drops out, and a burst in which all
    // pins did so gives no line.
    auto close_burst = [&] {
        if (burst.port < 0) {
            return;
        }
        // Changed pins, with runs of neighbours that share role kind and
        // configuration folded: "PA0-PA8 (rows 0-8) output open-drain".
        struct Changed {
            int pin;
            std::string role, config;
        };
        std::vector<Changed> changed;
        // The map yields the pins in ascending order, which the folding below needs to find
        // neighbours next to each other.
        for (const auto &[pin, was] : burst.start) {
            const std::string now = config_of({burst.port, pin});
            if (now != was) {
                changed.push_back({pin, pin_role({burst.port, pin}), now});
            }
        }
        // The role up to its first space: "row 3" gives "row". Without a space, find() returns
        // npos and substr() gives the whole role, so an empty role stays empty.
        auto kind = [](const std::string &role) { return role.substr(0, role.find(' ')); };
        std::string pins;
        for (size_t i = 0; i < changed.size();) {
            size_t j = i + 1;
            // The pin number is compared with the previous pin's, the configuration and kind with
            // the first one's. Rows on pins 0, 1 and 2 with the same configuration move j from 1
            // to 3 and become one item; pins of other kinds stay single, as their roles have no
            // number to make a range of.
            while (j < changed.size() && changed[j].pin == changed[j - 1].pin + 1 &&
                   changed[j].config == changed[i].config &&
                   kind(changed[j].role) == kind(changed[i].role) &&
                   (kind(changed[i].role) == "row" || kind(changed[i].role) == "column")) {
                ++j;
            }
            const Changed &first = changed[i];
            const Changed &last = changed[j - 1];
            std::string item;
            if (j - i >= 2) {
                item = fmt::format("{}-{} ({}s {}-{}) {}", pin_name({burst.port, first.pin}),
                                   pin_name({burst.port, last.pin}), kind(first.role),
                                   first.role.substr(first.role.find(' ') + 1),
                                   last.role.substr(last.role.find(' ') + 1), first.config);
            } else {
                // A pin without a role is shown by name and configuration only, with no empty
                // brackets.
                item = fmt::format("{}{} {}", pin_name({burst.port, first.pin}),
                                   first.role.empty() ? "" : " (" + first.role + ")", first.config);
            }
            pins += (pins.empty() ? "" : ", ") + item;
            // Goes on behind the folded run; j is at least i + 1, so the loop ends.
            i = j;
        }
        if (!pins.empty()) {
            out.push_back({burst.instruction,
                           fmt::format("GPIO{} configured: {}", port_letter(burst.port), pins)});
        }
        // Back to port -1 and no pins, so a second call in a row does nothing.
        burst = Burst{};
    };

    // The LED's colours from the board's level log, each after the write
    // that made it (its instruction, register and value). One that no write
    // made (a key, a probe, a reset) comes in time order.
    const auto &leds = m.board().levels().led_changes();
    size_t next = 0;
    LedMask lit = 0;
    // Adds an entry only when the mask differs from the one last shown; as lit starts at 0, a log
    // that begins with the LED dark adds nothing. The open burst is closed first, so the
    // configuration that led to the colour stands before it.
    auto show = [&](const LedChange &c) {
        if (c.lit != lit) {
            lit = c.lit;
            close_burst();
            out.push_back({c.instruction, "LED: " + led_colour(lit)});
        }
    };
    // Shows the next log entry if this write made it. The instruction alone wouldn't tell, as a
    // store-multiple makes several writes in one instruction, so register and value are compared
    // too. The address is cut to its word because a byte write may carry an address inside the
    // register, while the log is matched by the register's own.
    auto made_by = [&](const Access &a) {
        if (next < leds.size() && leds[next].instruction == a.instruction &&
            leds[next].reg == (a.addr & ~3U) && leds[next].value == a.after) {
            show(leds[next++]);
        }
    };
    auto before = [&](uint64_t instruction) {
        for (;
             next < leds.size() && (leds[next].instruction < instruction ||
                                    (leds[next].instruction == instruction && leds[next].reg == 0));
             ++next) {
            show(leds[next]);
        }
    };
    for (const auto &a : m.writes()) {
        // Reads and ignored writes change no register. Being skipped here, before the burst is
        // looked at, they don't split a burst either.
        if (!a.write || a.gated) {
            continue;
        }
        // Which register, from the chip's table; one field per pin in the
        // configuration registers.
        const Reg *reg = register_at(a.addr);
        // An address that isn't in the table counts as no port, even inside a port's range. So
        // whenever gpio is true, reg is not null, and the code below may use reg without another
        // test.
        const int port = reg != nullptr ? gpio_port_at(a.addr) : -1;
        const bool gpio = port >= 0;
        const bool config =
            gpio && (reg->offset == MODER || reg->offset == OTYPER || reg->offset == PUPDR);
        // Whatever is not a configuration write to the same port ends the burst, so writes to
        // MODER of port A, then of port B, then of port A again can give three lines.
        if (!config || port != burst.port) {
            close_burst();
        }
        if (reg != nullptr && (a.addr & ~3U) == rcc_base + Rcc::AHB1ENR) {
            for (const Field &f : reg->fields) {
                // Only a field that goes up, a clock switched on, makes an entry. One switched
                // off, or written again as it was, makes none.
                if (f.shown != nullptr && f.get(a.after) > f.get(a.before)) {
                    out.push_back({a.instruction, "RCC: " + shown(f, 0, f.get(a.after))});
                }
            }
            made_by(a);
            continue;
        }
        if (!gpio) {
            continue;
        }
        if (config) {
            if (burst.port < 0) {
                burst.port = port;
                burst.instruction = a.instruction;
            }
            // In each of the three registers the first field repeats once per pin, two bits wide
            // in MODER and PUPDR and one in OTYPER, so its count is the number of pins.
            const Field &pin_field = reg->fields.front();
            for (unsigned pin = 0; pin < pin_field.count; ++pin) {
                const int p = static_cast<int>(pin);
                // The exclusive or leaves just the bits that changed. For MODER 0x00000280 ->
                // 0x00000080 it is 0x00000200, which is 2 in pin 4's field and 0 in the others, so
                // only pin 4 joins the burst. A pin already in it keeps its first text. This has
                // to run before the copy is updated below, or the text would hold the new
                // configuration and no change would be found.
                if (pin_field.get(a.before ^ a.after, pin) != 0 && burst.start.count(p) == 0) {
                    burst.start[p] = config_of({port, p});
                }
            }
        }
        if (uint32_t *w = ports.at(static_cast<size_t>(port)).word(reg->offset)) {
            *w = a.after;
        }
        // Comes after the update of the copy: if the LED changed, show() closes the burst, and its
        // line must include this very write.
        made_by(a);
    }
    // Past the writes kept, the log's colours would have no writes to stand
    // among.
    if (m.writes_not_kept() == 0) {
        before(UINT64_MAX);
    }
    // The last burst has no later write to close it.
    close_burst();
    // The chip's own events, in order among the firmware's.
    for (auto &e : chip_events(m)) {
        // upper_bound finds the place behind entries with the same instruction, so an event stands
        // after the write that caused it.
        const auto at =
            std::upper_bound(out.begin(), out.end(), e.instruction,
                             [](uint64_t i, const TimelineEntry &t) { return i < t.instruction; });
        out.insert(at, std::move(e));
    }
    return out;
}

std::string group_digits(uint64_t n) {
    std::string digits = std::to_string(n);
    // Works from the right, so the positions still to come don't shift. For "24961126", i is 8 and
    // a comma goes in at 5, then i is 5 and one goes in at 2; at i = 2 the loop ends with
    // "24,961,126". Three digits or fewer stay as they are.
    for (size_t i = digits.size(); i > 3; i -= 3) {
        digits.insert(i - 3, ",");
    }
    return digits;
}

std::string format_time(double seconds) {
    if (seconds >= 1.0) {
        return fmt::format("{:.3f} s", seconds);
    }
    if (seconds >= 1e-3) {
        return fmt::format("{:.3f} ms", seconds * 1e3);
    }
    return fmt::format("{:.1f} us", seconds * 1e6);
}

namespace {

// How the run ended, for the timeline's last line and the report's last.
std::string settled(const Machine &m, const Stop &s) {
    // Carries its own leading space, so each text below reads right with or without a known
    // function.
    const std::string fn = s.function.empty() ? "" : " in " + s.function;
    // There is no default case, so a compiler can warn when a new StopReason isn't handled here;
    // the return after the switch serves a value outside the enumeration.
    switch (s.reason) {
    case StopReason::Idle:
        return fmt::format("idle loop{} at 0x{:08X}", fn, s.pc);
    case StopReason::Fault:
        return fmt::format("FAULT: {}", s.message);
    case StopReason::Budget:
        return fmt::format("instruction budget of {} exhausted, at 0x{:08X}{}",
                           group_digits(m.options().max_instructions), s.pc, fn);
    case StopReason::Returned:
        return "returned";
    case StopReason::Breakpoint:
    case StopReason::Step:
    case StopReason::Watchpoint:
    case StopReason::Interrupted:
        return fmt::format("stopped at 0x{:08X}{}", s.pc, fn);
    case StopReason::Asleep:
        return fmt::format("asleep{} at 0x{:08X}: {}", fn, s.pc, s.message);
    case StopReason::TimeLimit:
        return fmt::format("--max-time reached at 0x{:08X}{}", s.pc, fn);
    case StopReason::Exited:
        return fmt::format("exit status {} through semihosting at 0x{:08X}{}", m.exit_status(),
                           s.pc, fn);
    }
    return "?";
}

} // namespace

namespace {

// "16 MHz", or "16 MHz, then 216 MHz" when the firmware switched clocks.
std::string clock_text(const Machine &m) {
    std::string s;
    for (const auto &c : m.time_base().changes()) {
        // A change later than the present instruction count is left out, as can remain when the
        // run was taken back to an earlier point. Cycles compare with instructions because the
        // machine counts one instruction a cycle. chip_events() applies the same test.
        if (c.cycle <= m.instructions()) {
            s += fmt::format("{}{:g} MHz", s.empty() ? "" : ", then ", c.hz / 1e6);
        }
    }
    return s;
}

} // namespace

std::vector<TimelineEntry> chip_events(const Machine &m) {
    std::vector<TimelineEntry> out;
    const auto &changes = m.time_base().changes();
    // Entry 0 is the clock the run starts with, not a change, so the loop begins at 1.
    for (size_t i = 1; i < changes.size(); ++i) {
        if (changes[i].cycle <= m.instructions()) {
            out.push_back({changes[i].cycle, fmt::format("RCC: core clock {:g} MHz ({})",
                                                         changes[i].hz / 1e6, changes[i].source)});
        }
    }
    for (const auto &e : m.events()) {
        out.push_back({e.instruction, e.text});
    }
    // Without exceptions the list stays in two groups, clock changes and then the machine's
    // events, and isn't sorted as a whole. timeline() doesn't depend on its order between
    // different instructions, since it looks up the place of each entry by itself.
    if (!m.exception_events().empty()) {
        // Merged in time order (stable: an entry stays after the register
        // write that caused it).
        for (const auto &e : m.exception_events()) {
            out.push_back({e.instruction, exception_text(m, e)});
        }
        std::stable_sort(out.begin(), out.end(), [](const auto &a, const auto &b) {
            return a.instruction < b.instruction;
        });
    }
    return out;
}

std::string busiest_registers(const Machine &m, size_t n) {
    // What a run that never settled kept doing: usually a wait for a flag
    // that never comes.
    std::vector<std::pair<uint32_t, Machine::RegisterCount>> regs(m.register_counts().begin(),
                                                                  m.register_counts().end());
    auto total = [](const Machine::RegisterCount &c) { return c.reads + c.writes; };
    // Most accesses first. Equal totals go by address, because std::sort doesn't keep the order of
    // equals and the report should be the same for the same run.
    std::sort(regs.begin(), regs.end(), [&](const auto &a, const auto &b) {
        return total(a.second) != total(b.second) ? total(a.second) > total(b.second)
                                                  : a.first < b.first;
    });
    // No register accessed gives an empty string, so the caller adds no heading without lines.
    if (regs.empty()) {
        return {};
    }
    std::string out = "\nBusiest registers:\n";
    for (size_t i = 0; i < regs.size() && i < n; ++i) {
        const std::string name = register_name(regs[i].first);
        out += fmt::format("  {:<18} {} reads, {} writes\n",
                           name.empty() ? fmt::format("0x{:08X}", regs[i].first) : name,
                           group_digits(regs[i].second.reads), group_digits(regs[i].second.writes));
    }
    return out;
}

std::string exception_text(const Machine &m, const ExceptionEvent &e) {
    const std::string n = exc::name(e.exception);
    // For a return, pc is the address the exception went back to.
    if (!e.entry) {
        const std::string fn = m.function_at(e.pc);
        return fmt::format("{} returned to 0x{:08X}{}", n, e.pc, fn.empty() ? "" : " in " + fn);
    }
    // rfind() with position 0 can match only at the start, so it asks whether the cause already
    // begins with the exception's name and needs no prefix.
    if (!e.cause.empty()) {
        // "UsageFault INVSTATE at ...", or escalated "HardFault: UsageFault ...".
        return e.cause.rfind(n, 0) == 0 ? e.cause : fmt::format("{}: {}", n, e.cause);
    }
    return n + " entered";
}

// Uses the machine's counts per exception rather than its list of events, which stops growing at
// exception_events_kept.
std::string exceptions_taken(const Machine &m) {
    std::string taken;
    for (const auto &[n, count] : m.exception_entries()) {
        taken +=
            fmt::format("{}{} {}", taken.empty() ? "" : ", ", exc::name(n), group_digits(count));
    }
    return taken;
}

// A section about something the firmware didn't do is left out whole, heading included. A plain
// run thus gives the timeline, the LED, the pins and the closing line.
std::string text_report(const Machine &m, const Stop &stop) {
    const std::string clocks = clock_text(m);
    std::string out;
    out += fmt::format("Timeline (instruction count; time estimated at {}, one instruction "
                       "a cycle):\n",
                       clocks);
    // Both numbers are right-aligned in fixed columns, so the texts line up below each other.
    auto line = [&](uint64_t instr, const std::string &text) {
        out += fmt::format("  {:>12}  {:>10}  {}\n", group_digits(instr),
                           format_time(m.seconds_at(instr)), text);
    };
    // The first line isn't a recorded event: it is made from the image's initial stack pointer and
    // reset address.
    line(0, fmt::format("reset: SP 0x{:08X}, PC 0x{:08X}{}", m.image().initial_sp, m.image().reset,
                        m.function_at(m.image().reset).empty()
                            ? ""
                            : " (" + m.function_at(m.image().reset) + ")"));
    for (const auto &e : timeline(m)) {
        line(e.instruction, e.text);
    }
    line(m.instructions(), settled(m, stop));
    if (m.writes_not_kept() > 0) {
        out += fmt::format("\nThe timeline shows the first {} register writes; {} later ones are "
                           "only counted (--trace and --vcd show them all)\n",
                           group_digits(Machine::writes_kept), group_digits(m.writes_not_kept()));
    }
    if (const std::string taken = exceptions_taken(m); !taken.empty()) {
        // A list that has reached its limit is taken as cut.
        const bool cut = m.exception_events().size() == Machine::exception_events_kept;
        out +=
            fmt::format("\nExceptions taken: {}{}\n", taken,
                        cut ? fmt::format(" (the timeline shows the first {} entries and returns)",
                                          Machine::exception_events_kept)
                            : "");
    }

    // Only for firmware that calls the host: on the chip, with no debugger
    // to serve them, each of these calls is a HardFault.
    if (const uint64_t calls = m.semihost().calls(); calls > 0) {
        out += fmt::format("\nSemihosting: {} call{} served by the emulator (on the chip "
                           "without a debugger each is a breakpoint that faults)\n",
                           group_digits(calls), calls == 1 ? "" : "s");
    }

    // Only for firmware that prints on the ITM or a serial port.
    const Console &console = m.board().console();
    // Asks for writes, not for text: firmware that uses only other stimulus ports has writes to
    // report but zero bytes of text on port 0.
    if (const uint64_t writes = console.itm_writes(); writes > 0) {
        out += fmt::format("\nITM: {} stimulus write{} sent, {} byte{} of text on port 0\n",
                           group_digits(writes), writes == 1 ? "" : "s",
                           group_digits(console.itm_text().size()),
                           console.itm_text().size() == 1 ? "" : "s");
    }
    for (size_t i = 0; i < serial_port_count; ++i) {
        if (const size_t n = console.serial_text(i).size(); n > 0) {
            out += fmt::format("\nSerial: {} sent {} byte{} on its TX pin\n",
                               serial_ports()[i].name, group_digits(n), n == 1 ? "" : "s");
        }
    }

    // A run that used up its budget was still busy, so what it kept accessing is worth showing;
    // the other ends name their own cause.
    if (stop.reason == StopReason::Budget) {
        out += busiest_registers(m);
    }
    if (!m.warnings().empty()) {
        out += "\nWarnings:\n";
        for (const auto &w : m.warnings()) {
            out += "  " + w + "\n";
        }
    }

    const Board &b = m.board();
    out += fmt::format("\nLED: {}\n", b.led_colour());
    out += "\nPins:\n";
    // The configuration column is as wide as its longest entry (at least
    // 28), so that the levels stay in one column.
    size_t config_width = 28;
    for (const auto &p : Board::wired_pins()) {
        // The extra 1 keeps a space behind the longest entry: 27 characters still fit the 28, and
        // 30 make the column 31 wide. This needs a pass of its own, because the first line printed
        // must already know the width.
        config_width = std::max(config_width, pin_config(b, p).size() + 1);
    }
    for (const auto &p : Board::wired_pins()) {
        // The inner braces of {:<{}} take config_width as the column's width, so it must directly
        // follow pin_config() in the arguments.
        out += fmt::format("  {:<5} {:<10} {:<{}} {}\n", pin_name(p), pin_role(p), pin_config(b, p),
                           config_width, level_name(b.levels().level(p)));
    }
    // Only an idle loop or a sleep with nothing to wake it is the firmware
    // at rest; every other end is the run stopped from outside or by a fault.
    const bool at_rest = stop.reason == StopReason::Idle || stop.reason == StopReason::Asleep;
    out += fmt::format("\n{}: {} after {} instructions ({} estimated at {})\n",
                       at_rest ? "Settled" : "Stopped", settled(m, stop),
                       group_digits(m.instructions()), format_time(m.seconds()), clocks);
    return out;
}

// Gives values as plain numbers where the text report formats them. Keys for things the firmware
// may not do are set only when it did them, so a reader has to test for them. The order of the
// assignments doesn't matter, as nlohmann::json sorts an object's keys by default.
nlohmann::json json_report(const Machine &m, const Stop &stop) {
    using nlohmann::json;
    json j;
    j["image"] = m.image().source;
    j["seed"] = m.options().seed;
    j["clock_hz"] = m.options().clock_hz;
    // The library turns a list of pairs that each begin with a string into an object; the same
    // form builds the entries of the arrays below.
    j["stop"] = {{"reason", stop_name(stop.reason)},
                 {"pc", stop.pc},
                 {"function", stop.function},
                 {"message", stop.message}};
    j["instructions"] = m.instructions();
    j["estimated_seconds"] = m.seconds();
    j["led"] = m.board().led_colour();
    // Made an array explicitly: a default json is null, and an empty list would be written as null
    // instead of [].
    json pins = json::array();
    for (const auto &p : Board::wired_pins()) {
        pins.push_back({{"pin", pin_name(p)},
                        {"role", pin_role(p)},
                        {"config", pin_config(m.board(), p)},
                        {"level", level_name(m.board().levels().level(p))}});
    }
    j["pins"] = pins;
    json events = json::array();
    for (const auto &e : timeline(m)) {
        events.push_back({{"instruction", e.instruction},
                          {"estimated_seconds", m.seconds_at(e.instruction)},
                          {"event", e.text}});
    }
    j["timeline"] = events;
    if (m.writes_not_kept() > 0) {
        j["writes_not_in_timeline"] = m.writes_not_kept();
    }
    // Only for firmware that takes exceptions: the summary of one that
    // takes none is unchanged.
    if (!m.exception_events().empty()) {
        json exceptions = json::array();
        for (const auto &e : m.exception_events()) {
            exceptions.push_back({{"instruction", e.instruction},
                                  {"exception", exc::name(e.exception)},
                                  {"number", e.exception},
                                  {"kind", e.entry ? "entry" : "return"},
                                  {"pc", e.pc},
                                  {"cause", e.cause}});
        }
        j["exceptions"] = exceptions;
        json entries = json::object();
        for (const auto &[n, count] : m.exception_entries()) {
            entries[exc::name(n)] = count;
        }
        j["exception_entries"] = entries;
    }
    // Only for firmware that enables the FPU or keeps an FP context: the
    // summary of one that does neither is unchanged.
    if (const Machine::FpState fp = m.fp_state();
        fp.enabled || fp.fpca || (fp.fpccr & exc::fpccr::lspact) != 0) {
        // On entry to an exception the processor clears fpca while the lazy save may still be
        // pending, so lspact is also tested by itself. While it is set, space for the FP registers
        // is reserved at fpcar but they have not been stored there.
        j["fp"] = {{"fpca", fp.fpca},
                   {"s", fp.s},
                   {"fpscr", fp.fpscr},
                   {"fpccr", fp.fpccr},
                   {"lazy_pending", (fp.fpccr & exc::fpccr::lspact) != 0},
                   {"fpcar", fp.fpcar}};
    }
    if (const Semihost &sh = m.semihost(); sh.calls() > 0) {
        j["semihosting_calls"] = sh.calls();
        j["output"] = sh.output(Semihost::Stream::Out);
        j["error_output"] = sh.output(Semihost::Stream::Err);
        // Only a run that ended by the firmware's own exit call has a status to give.
        if (stop.reason == StopReason::Exited) {
            j["firmware_exit_status"] = m.exit_status();
        }
    }
    const Console &console = m.board().console();
    if (console.itm_writes() > 0) {
        j["itm_writes"] = console.itm_writes();
        j["itm"] = console.itm_text();
    }
    json serial = json::object();
    for (size_t i = 0; i < serial_port_count; ++i) {
        if (!console.serial_text(i).empty()) {
            serial[serial_ports()[i].name] = console.serial_text(i);
        }
    }
    // Attached only if some port sent text, so no empty object appears.
    if (!serial.empty()) {
        j["serial"] = serial;
    }
    j["warnings"] = m.warnings();
    return j;
}

} // namespace tarvex::emu
