/*
 * Writes the levels of the board's wired pins over time, as a VCD file and as an SVG drawing.
 * VcdWriter takes changes one at a time: its constructor writes the header and the starting
 * levels, change() adds to them, and finish() must come last to close the file. It remembers what
 * it wrote, so a stretch of the run that is executed again isn't written twice. write_vcd() and
 * write_svg() work afterwards from the level log. Throughout, a pin is known by its index in
 * Board::wired_pins(), which ties traces, VCD identifiers and remembered levels together.
 */
#include "observe/waveform.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "observe/report.h"

namespace tarvex::emu {

namespace {

// One pin's levels over the run: (time in us, level), starting at 0.
using Trace = std::vector<std::pair<uint64_t, Level>>;

// Whole microseconds since reset, on the clock the firmware set. The small
// addition keeps an exact microsecond from rounding down to the one before.
uint64_t to_us(const TimeBase &t, uint64_t instruction) {
    return static_cast<uint64_t>(t.seconds(instruction) * 1e6 + 1e-6);
}
uint64_t to_us(const Machine &m, uint64_t instruction) {
    return to_us(m.time_base(), instruction);
}

// A pin the log holds no starting level for counts as floating.
Level initial_level(const LevelLog &log, size_t i) {
    return i < log.initial().size() ? log.initial()[i].level : Level::Floating;
}

std::vector<Trace> traces(const Machine &m) {
    const auto &pins = Board::wired_pins();
    const LevelLog &log = m.board().levels();
    std::vector<Trace> t(pins.size());
    for (size_t i = 0; i < pins.size(); ++i) {
        // Gives each trace a first entry at time 0, so none is empty and the drawing always has a
        // level to begin with.
        t[i].push_back({0, initial_level(log, i)});
    }
    for (const auto &c : log.changes()) {
        const auto it = std::find(pins.begin(), pins.end(), c.pin);
        // Changes on pins that aren't wired are dropped.
        if (it != pins.end()) {
            t[static_cast<size_t>(it - pins.begin())].push_back({to_us(m, c.instruction), c.level});
        }
    }
    return t;
}

char vcd_value(Level l) {
    return l == Level::High ? '1' : l == Level::Low ? '0' : 'z';
}

std::string vcd_id(size_t i) {
    // Printable identifiers: '!' to '~', then two characters.
    std::string id;
    do {
        // There are 94 characters from '!' to '~', and the lowest digit comes first. Index 0 gives
        // !, 93 gives ~, and 94 gives ! followed by a double quote, so no two pins share an
        // identifier.
        id += static_cast<char>('!' + i % 94);
        i /= 94;
    } while (i != 0);
    return id;
}

} // namespace

std::string signal_name(PinRef p) {
    const Wire *w = wire_at(p);
    return w == nullptr ? pin_name(p) : fmt::format("{}_{}", w->signal, pin_name(p));
}

VcdWriter::VcdWriter(std::ostream &out, const Machine &m)
    : m_out(out)
    , m_machine(m)
    , m_time(m.time_base()) {
    const auto &pins = Board::wired_pins();
    out << "$date boardemu run $end\n";
    out << "$version boardemu $end\n";
    out << fmt::format(
        "$comment {}; time estimated at {:g} MHz, one instruction a cycle; RAM seed {} $end\n",
        m.image().source, m.options().clock_hz / 1e6, m.options().seed);
    out << "$timescale 1 us $end\n";
    out << "$scope module board $end\n";
    for (size_t i = 0; i < pins.size(); ++i) {
        out << fmt::format("$var wire 1 {} {} $end\n", vcd_id(i), signal_name(pins[i]));
    }
    out << "$upscope $end\n$enddefinitions $end\n";
    out << "#0\n$dumpvars\n";
    // A value for each signal at time 0 keeps viewers from showing it as unknown up to its first
    // change. m_shown is filled in the same order, as change() and catch_up() index it by pin.
    for (size_t i = 0; i < pins.size(); ++i) {
        m_shown.push_back(initial_level(m.board().levels(), i));
        out << vcd_value(m_shown.back()) << vcd_id(i) << "\n";
    }
    out << "$end\n";
}

void VcdWriter::change(const LevelChange &c) {
    const auto &pins = Board::wired_pins();
    const auto it = std::find(pins.begin(), pins.end(), c.pin);
    if (it == pins.end()) {
        return;
    }
    const auto pin = static_cast<size_t>(it - pins.begin());
    // With the last change written at instruction 500, a run taken back to 100 brings its changes
    // at 200 and 400 here again. They are dropped, and m_again notes that they may have differed
    // from what the file says; the next change past 500 then settles that in catch_up().
    if (c.instruction < m_latest) {
        m_again = true; // the past run again: written already
        return;
    }
    // Only the same level counts as a repeat. One instruction can change several pins, so another
    // change at the same instruction is still written.
    if (c.instruction == m_latest && c.level == m_shown[pin]) {
        return; // the last change written, made again
    }
    // Changes come in the order they happen: one time stamp for all that
    // share a microsecond, in that order.
    const uint64_t t = to_us(m_time, c.instruction);
    if (m_again) {
        // The pin of this change is left out, since its new level is written just below.
        catch_up(t, pin);
    }
    stamp(t);
    value(pin, c.level);
    m_latest = c.instruction;
}

// Brings the file in line with the log after a part of the run was executed again. If that went as
// before, no level differs and nothing is written, not even a time stamp. The flag is cleared
// first, so the comparison is made once for each return to the past.
void VcdWriter::catch_up(uint64_t t, size_t except) {
    m_again = false;
    const auto &pins = Board::wired_pins();
    const LevelLog &log = m_machine.board().levels();
    bool noted = false;
    for (size_t i = 0; i < pins.size(); ++i) {
        const Level l = log.level(pins[i]);
        if (i == except || l == m_shown[i]) {
            continue;
        }
        if (!noted) {
            stamp(t);
            m_out << "$comment the past was changed since it was written: the levels from here "
                     "on are the new run's $end\n";
            noted = true;
        }
        value(i, l);
    }
}

void VcdWriter::stamp(uint64_t t) {
    // Time in a VCD file may not go back, so an earlier time is raised to the last one written. A
    // stamp appears only when time moves: changes at 12.2 and 12.7 us both fall on 12 and share
    // one "#12".
    t = std::max(t, m_last);
    if (t != m_last) {
        m_out << "#" << t << "\n";
        m_last = t;
    }
}

void VcdWriter::value(size_t pin, Level l) {
    m_out << vcd_value(l) << vcd_id(pin) << "\n";
    // Kept in step with the file here, so that later comparisons are made with what a reader sees.
    m_shown[pin] = l;
}

void VcdWriter::finish() {
    // A closing time stamp: readers take the run to end here, and the last
    // changes lie inside it.
    const uint64_t now = to_us(m_machine, m_machine.instructions());
    if (m_again && m_machine.instructions() >= m_latest) {
        // The number of pins is no pin's index, so here none is left out of the comparison.
        catch_up(now, Board::wired_pins().size());
    } else if (m_again) {
        m_out << fmt::format("$comment the debugger left the run at {} us, before the last "
                             "changes written $end\n",
                             now);
    }
    // One more than both times, so the last change is visible for at least a microsecond: with the
    // last stamp at 40 and the run now at 35, it is #41.
    m_out << "#" << std::max(m_last, now) + 1 << "\n";
    m_out.flush();
}

void write_vcd(std::ostream &out, const Machine &m) {
    VcdWriter w(out, m);
    for (const auto &c : m.board().levels().changes()) {
        w.change(c);
    }
    w.finish();
}

void write_svg(std::ostream &out, const Machine &m) {
    const auto &pins = Board::wired_pins();
    const auto t = traces(m);
    // A run with more changes than the log keeps is drawn to the first it
    // did not keep, and says so: past it, the levels are not known here.
    const LevelLog &log = m.board().levels();
    const uint64_t cut = log.changes_not_kept();
    const uint64_t end =
        std::max<uint64_t>(to_us(m, cut != 0 ? log.first_not_kept() : m.instructions()), 1);

    // Time axis: linear between changes, except long stretches in which no
    // pin changes, which get a fixed short width and a mark labelled with
    // their length ("1.560 s unchanged": the core may be busy all along).
    std::set<uint64_t> times{0, end};
    for (const auto &tr : t) {
        for (const auto &[time, l] : tr) {
            // Times past the end are moved onto it. The drawing below does the same before it
            // looks up a position.
            times.insert(std::min(time, end));
        }
    }
    const std::vector<uint64_t> ts(times.begin(), times.end());
    // Each break is longer than a tenth of the run, so there are at most nine. They take 9 * 90 =
    // 810 of the 860 units, which leaves room for the rest and keeps the scale positive; a wider
    // break_width would have to respect this.
    const uint64_t long_gap = std::max<uint64_t>(end / 10, 1);
    constexpr double left = 190;
    constexpr double width = 860;
    constexpr double break_width = 90;
    uint64_t linear = 0;
    size_t breaks = 0;
    // This first pass adds up the time drawn to scale, and the second one below places the points.
    // For changes at 100 and 200 us in a run of 1,000,000 us, one gap is a break and 200 us
    // remain, so the scale is (860 - 90) / 200 = 3.85 a microsecond. The points then lie at 190,
    // 575, 960 and 1050, the last being exactly left + width.
    for (size_t i = 1; i < ts.size(); ++i) {
        if (ts[i] - ts[i - 1] > long_gap) {
            ++breaks;
        } else {
            linear += ts[i] - ts[i - 1];
        }
    }
    // With breaks alone nothing is drawn to scale, and the division by zero is avoided.
    const double scale = linear == 0 ? 0
                                     : (width - static_cast<double>(breaks) * break_width) /
                                           static_cast<double>(linear);
    std::map<uint64_t, double> x_of;
    struct Break {
        double x;
        uint64_t from, to;
    };
    std::vector<Break> marks;
    double x = left;
    x_of[ts[0]] = x;
    for (size_t i = 1; i < ts.size(); ++i) {
        const uint64_t gap = ts[i] - ts[i - 1];
        if (gap > long_gap) {
            marks.push_back({x, ts[i - 1], ts[i]});
            x += break_width;
        } else {
            x += static_cast<double>(gap) * scale;
        }
        x_of[ts[i]] = x;
    }

    constexpr double row_h = 26;
    constexpr double top = 50;
    const double height = top + static_cast<double>(pins.size()) * row_h + 60;
    out << fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" width="{:.0f}" height="{:.0f}" )"
                       R"(font-family="monospace" font-size="12">)"
                       "\n",
                       left + width + 30, height);
    out << fmt::format(
        R"(<rect width="100%" height="100%" fill="white"/>)"
        "\n"
        R"(<text x="10" y="22" font-size="14">{} &#8212; pins over {} (estimated at {:g} MHz)</text>)"
        "\n",
        m.image().source, format_time(static_cast<double>(end) / 1e6), m.options().clock_hz / 1e6);
    if (cut != 0) {
        out << fmt::format(
            R"(<text x="10" y="40" fill="#c62828">the first {} level changes only: the run went )"
            R"(on to {} with {} more (--vcd writes every change)</text>)"
            "\n",
            group_digits(log.changes().size()), format_time(m.seconds()), group_digits(cut));
    }
    // Drawn before the traces, because SVG paints in document order and the grey would otherwise
    // cover the lines.
    for (const auto &b : marks) {
        out << fmt::format(
            R"(<rect x="{:.1f}" y="{:.0f}" width="{:.0f}" height="{:.0f}" fill="#eeeeee"/>)"
            "\n",
            b.x, top - 8, break_width, static_cast<double>(pins.size()) * row_h + 8);
        for (double dx : {30.0, 60.0}) {
            out << fmt::format(
                R"(<path d="M{0:.1f},{1:.0f} l-4,4 l8,4 l-8,4 l8,4 l-4,4" stroke="#888" fill="none"/>)"
                "\n",
                b.x + dx, top - 8);
        }
        out << fmt::format(
            R"(<text x="{:.1f}" y="{:.0f}" text-anchor="middle" fill="#555">{} unchanged</text>)"
            "\n",
            b.x + break_width / 2, top + static_cast<double>(pins.size()) * row_h + 16,
            format_time(static_cast<double>(b.to - b.from) / 1e6));
    }
    for (size_t i = 0; i < pins.size(); ++i) {
        const double y0 = top + static_cast<double>(i) * row_h;
        // Within a row of 26 units, high lies at 3, low at 19 and floating halfway at 11, so rows
        // don't touch.
        const double hi = y0 + 3;
        const double lo = y0 + row_h - 7;
        const double mid = (hi + lo) / 2;
        const std::string role = pin_role(pins[i]);
        std::string colour = "#1f4e99";
        if (pins[i] == led_pin(Led::Red)) {
            colour = "#c62828";
        } else if (pins[i] == led_pin(Led::Green)) {
            colour = "#2e7d32";
        } else if (pins[i] == led_pin(Led::Blue)) {
            colour = "#1565c0";
        }
        out << fmt::format(R"(<text x="10" y="{:.0f}">{:<10} {}</text>)"
                           "\n",
                           lo, role, pin_name(pins[i]));
        const Trace &tr = t[i];
        for (size_t k = 0; k < tr.size(); ++k) {
            // Both lookups find an existing point, since each of these times was put in the set
            // above; operator[] would otherwise quietly add one at x = 0. A level lasts until the
            // pin's next change, or to the end of the drawing for the last one.
            const double xa = x_of[std::min(tr[k].first, end)];
            const double xb = x_of[k + 1 < tr.size() ? std::min(tr[k + 1].first, end) : end];
            const Level l = tr[k].second;
            const double y = l == Level::High ? hi : l == Level::Low ? lo : mid;
            // The upright line joins the previous level to this one; the first level has nothing
            // before it.
            if (k > 0) {
                const Level before = tr[k - 1].second;
                const double yb = before == Level::High ? hi : before == Level::Low ? lo : mid;
                out << fmt::format(
                    R"(<line x1="{0:.1f}" y1="{1:.1f}" x2="{0:.1f}" y2="{2:.1f}" stroke="{3}"/>)"
                    "\n",
                    xa, yb, y, colour);
            }
            out << fmt::format(
                R"(<line x1="{:.1f}" y1="{:.1f}" x2="{:.1f}" y2="{:.1f}" stroke="{}" stroke-width="2"{}/>)"
                "\n",
                xa, y, xb, y, colour, l == Level::Floating ? R"( stroke-dasharray="3,3")" : "");
        }
    }
    // Time labels where something changes, spaced so they do not collide.
    // Behind a compressed stretch, times count from its end ("+139.4 us"):
    // at this resolution they would all read the same.
    double last_label = -1e9;
    const double axis = top + static_cast<double>(pins.size()) * row_h + 36;
    for (const auto &[time, xt] : x_of) {
        if (xt - last_label < 70) {
            continue;
        }
        uint64_t base = 0;
        // The breaks are in time order, so the last one that fits is the nearest before this time.
        for (const auto &b : marks) {
            if (b.to <= time) {
                base = b.to;
            }
        }
        // The end of a break itself keeps its full time, as the point the others count from. With
        // a break ending at 1,560,000 us, that point reads "1.560 s" and 1,560,139 us reads
        // "+139.0 us".
        const std::string label = base == 0 || time == base
                                      ? format_time(static_cast<double>(time) / 1e6)
                                      : "+" + format_time(static_cast<double>(time - base) / 1e6);
        out << fmt::format(
            R"(<text x="{:.1f}" y="{:.0f}" text-anchor="middle" fill="#333">{}</text>)"
            "\n"
            R"(<line x1="{:.1f}" y1="{:.0f}" x2="{:.1f}" y2="{:.0f}" stroke="#bbb"/>)"
            "\n",
            xt, axis, label, xt, axis - 28, xt, axis - 12);
        last_label = xt;
    }
    out << "</svg>\n";
}

} // namespace tarvex::emu
