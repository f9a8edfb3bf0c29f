/*
 * Carries out a debugger's requests on an emulated machine and turns each stop of the machine into
 * a StopEvent. A continue runs in slices that end where the optional history wants a snapshot, and
 * going backwards replays from those snapshots. m_seen holds the instruction count the history
 * last knew, and sync() compares it with the machine's before a run in either direction, so
 * running done by someone else is noticed. A core that settles in an idle loop is remembered in
 * m_settled, and the next continue then waits on the wall clock instead of emulating the loop.
 * Trace lines gathered during a run leave with the next event.
 */
#include "gdb/machine_target.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include "gdb/description.h"
#include "observe/report.h"

namespace tarvex::gdb {

namespace {

using emu::Machine;
using emu::StopReason;

// Engine register of each entry of cortex_m7_registers(), in order.
const std::vector<int> &engine_ids() {
    // Built once, on the first call. Register n of the list GDB sees is looked up here by the same
    // index, so an entry added, dropped or moved in one list needs the same in the other. The
    // loops rely on the engine numbering R0 to R12 and D0 to D15 consecutively.
    static const std::vector<int> ids = [] {
        std::vector<int> v;
        for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) {
            v.push_back(r);
        }
        for (int r : {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR, UC_ARM_REG_MSP,
                      UC_ARM_REG_PSP, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK,
                      UC_ARM_REG_CONTROL}) {
            v.push_back(r);
        }
        for (int r = UC_ARM_REG_D0; r <= UC_ARM_REG_D15; ++r) {
            v.push_back(r);
        }
        v.push_back(UC_ARM_REG_FPSCR);
        return v;
    }();
    return ids;
}

// Trace lines kept for one stop; a long run says how many more there were.
constexpr size_t trace_cap = 20000;

// Parses "ROW,COL", or gives nullopt for bad syntax or a key off the matrix. The fourth conversion
// exists to catch trailing text: "3,4" fills three fields and passes, "3,4x" fills four and is
// refused, and "3" fills one.
std::optional<std::pair<int, int>> parse_key(const std::string &text) {
    int row = 0;
    int column = 0;
    char comma = 0;
    char extra = 0;
    if (std::sscanf(text.c_str(), "%d%c%d%c", &row, &comma, &column, &extra) != 3 || comma != ',' ||
        row < 0 || row >= emu::matrix_rows || column < 0 || column >= emu::matrix_columns) {
        return std::nullopt;
    }
    return std::pair{row, column};
}

const char *const help_text = "monitor commands:\n"
                              "  reset              power-on reset (RAM refilled, core at the "
                              "reset vector); then `maintenance flush register-cache`\n"
                              "  press ROW,COL      hold a key of the 9 x 6 matrix down\n"
                              "  release ROW,COL    let it go; `release all` lets every key go\n"
                              "  leds               the RGB LED\n"
                              "  pins               the wired pins: role, configuration, level\n"
                              "  time               instructions so far and the estimated time\n"
                              "  trace on|off       print every peripheral access as the core "
                              "runs\n"
                              "  console on|off     the firmware's output (semihosting, ITM port "
                              "0, serial ports) here too, as it is written\n"
                              "  checkpoint         a snapshot of the machine now, kept in the "
                              "history as the periodic ones are\n"
                              "  history            what the history keeps to go back in: its "
                              "span, snapshots and memory\n"
                              "  help               this text\n";

double mib(size_t bytes) {
    return static_cast<double>(bytes) / (1U << 20);
}

} // namespace

MachineTarget::MachineTarget(Machine &m, std::optional<emu::History::Limits> history)
    : m_machine(m) {
    // Without limits m_history stays empty, and each step that concerns it is skipped. With them,
    // m_seen starts at the present count so that the first sync() finds nothing changed.
    if (history) {
        m_history.emplace(m, *history);
        m_seen = m.instructions();
    }
}

// The callbacks installed by trace and console capture this object, and the machine outlives it,
// so the former ones have to be back in place before the object goes.
MachineTarget::~MachineTarget() {
    set_trace(false);
    set_console(false);
}

const std::vector<Register> &MachineTarget::registers() const {
    return cortex_m7_registers();
}

// Gives the value in the target's byte order, lowest byte first: 0x08000123 comes out as 23 01 00
// 08. An index past the end of the list throws from at().
std::vector<uint8_t> MachineTarget::read_register(size_t n) {
    const int id = engine_ids().at(n);
    const unsigned bytes = registers().at(n).bits / 8;
    const uint64_t v = bytes == 8 ? m_machine.reg64(id) : m_machine.reg(id);
    std::vector<uint8_t> out(bytes);
    for (unsigned i = 0; i < bytes; ++i) {
        out[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    return out;
}

void MachineTarget::write_register(size_t n, const std::vector<uint8_t> &bytes) {
    const int id = engine_ids().at(n);
    uint64_t v = 0;
    // The first byte is the lowest. Missing bytes count as zero and those after the eighth are
    // ignored, which also keeps the shift below 64.
    for (size_t i = 0; i < bytes.size() && i < 8; ++i) {
        v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    }
    if (registers().at(n).bits == 64) {
        m_machine.set_reg64(id, v);
        return;
    }
    // The core runs Thumb only: a PC is always a Thumb address to the engine.
    m_machine.set_reg(id, static_cast<uint32_t>(id == UC_ARM_REG_PC ? v | 1U : v));
    changed();
}

std::vector<uint8_t> MachineTarget::read_memory(uint32_t addr, size_t len) {
    return m_machine.peek(addr, len);
}

bool MachineTarget::write_memory(uint32_t addr, const std::vector<uint8_t> &bytes) {
    const bool written = m_machine.poke(addr, bytes);
    // A refused poke is reported to the caller and leaves the history as it was.
    if (written) {
        changed();
    }
    return written;
}

// Blocks the calling thread until an interrupt is pending, then reports it. m_settled stays set,
// so another continue from the same place comes back here.
StopEvent MachineTarget::wait_for_interrupt() {
    // Nothing runs in a branch to itself: time passes as the wall clock's.
    auto last = std::chrono::steady_clock::now();
    while (!m_machine.take_interrupt()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto now = std::chrono::steady_clock::now();
        // Measures the time that really passed, since a sleep can last longer than asked. At a
        // clock_hz of 100 MHz, a lap of exactly 10 ms hands 1,000,000 to idle_for().
        const double s = std::chrono::duration<double>(now - last).count();
        m_machine.idle_for(static_cast<uint64_t>(s * m_machine.options().clock_hz));
        last = now;
    }
    // No snapshot: a replay counts the loop's time again, and a wait cut
    // short for every frame the web page shows would fill the history.
    m_seen = m_machine.instructions();
    StopEvent e;
    e.signal = Signal::Int;
    return e;
}

// Steps or continues from the present PC and reports the stop. Preparing the history comes before
// the run and recording it after, and event() comes last because it may move the PC and set
// m_settled again.
StopEvent MachineTarget::resume(bool step) {
    m_machine.flash_done(); // a load not finished with vFlashDone runs all the same
    const uint32_t pc = m_machine.reg(UC_ARM_REG_PC) & ~1U;
    // Waiting is right only if the core still sits where it settled. A step, a PC the debugger has
    // moved, or a breakpoint since set on that very address needs the core to run for real.
    if (!step && m_settled == pc && !m_machine.has_breakpoint(pc)) {
        return wait_for_interrupt();
    }
    m_settled.reset();
    sync();
    // After going back, the count can lie below the latest snapshot: with one at 1000 and the core
    // taken back to 700, running on makes a new course of events from 700. kept() has to hold at
    // least one snapshot here, as back() is not checked.
    if (m_history && m_machine.instructions() < m_history->kept().back().instruction) {
        changed(); // forwards from the past: a new future
    }
    const emu::Stop s = step ? m_machine.step() : run();
    if (m_history) {
        m_history->note();
        m_seen = m_machine.instructions();
    }
    return event(s);
}

// Runs until a real stop or until the whole budget is spent. With a budget of 1000 and snapshots
// due every 300 instructions, the slices are 300, 300, 300 and 100.
emu::Stop MachineTarget::run() {
    if (!m_history) {
        return m_machine.run();
    }
    // The budget of one run, drawn on by each slice.
    uint64_t left = m_machine.options().max_instructions;
    for (;;) {
        const uint64_t before = m_machine.instructions();
        emu::Stop s = m_machine.run_for(std::min(left, m_history->until_next()));
        // Taking the smaller value keeps the unsigned count at zero, rather than wrapping, should
        // a slice run further than what was left.
        left -= std::min(left, m_machine.instructions() - before);
        // A slice that used up its own share also reports Budget. Only when nothing is left of the
        // total is that a stop for the caller; otherwise the history takes note and the next slice
        // begins.
        if (s.reason != StopReason::Budget || left == 0) {
            return s;
        }
        m_history->note();
    }
}

// Goes back one instruction or to the last hit before now. With no history, or already at its
// start, the core stays put and the event says that the beginning was reached.
StopEvent MachineTarget::reverse(bool step) {
    sync();
    m_settled.reset();
    StopEvent e;
    const uint64_t now = m_machine.instructions();
    if (!m_history || now <= m_history->begin()) {
        e.history_begin = true;
        return e;
    }
    if (!step) {
        e = reverse_continue();
    } else if (!m_history->go_to(now - 1)) {
        e.signal = Signal::Int; // interrupted on the way back
    }
    // Going back changes the instruction count. Were m_seen left alone, the next sync() would take
    // the difference for a run by someone else.
    m_seen = m_machine.instructions();
    return e;
}

StopEvent MachineTarget::reverse_continue() {
    // Span by span back from now, each replayed from its snapshot: the
    // last hit in the latest span that has one is where the run goes back
    // to. A breakpoint hit is the state at it; a watched access, the state
    // before the instruction that made it.
    uint64_t end = m_machine.instructions();
    StopEvent e;
    // With only write watchpoints on RAM, a span whose snapshots show no
    // store to their pages has no hit and is not replayed.
    const auto writes = m_machine.only_ram_writes();
    // With snapshots at 0, 1000 and 2000 and the core at 2500, the spans tried are 2000 to 2500,
    // then 1000 to 2000, then 0 to 1000.
    while (const auto from = m_history->before(end)) {
        if (writes && !m_history->may_write(*from, end, *writes)) {
            end = *from;
            continue;
        }
        // Replay meets hits in forward order and each overwrites the one before, so what remains
        // at the end is the latest of the span.
        std::optional<std::pair<uint64_t, emu::Stop>> last;
        const bool whole = m_history->replay(*from, end, [&](const emu::Stop &s) {
            const uint64_t at = m_machine.instructions();
            // A breakpoint at the end itself is left out, or a core stopped on one could never get
            // back past it. One exactly at the span's start counts here, and so not again as the
            // end of the earlier span.
            if (s.reason == StopReason::Breakpoint && at < end) {
                // A watchpoint is counted after the accessing instruction: a stop at 1500 leads
                // back to 1499. A stop at the end therefore belongs to this span, while one at its
                // start would lead to before the snapshot and is left to the earlier span.
                last.emplace(at, s);
            } else if (s.reason == StopReason::Watchpoint && at <= end && at > *from) {
                last.emplace(at - 1, s);
            }
        });
        if (!whole) {
            e.signal = Signal::Int;
            return e;
        }
        if (last) {
            // The replay ran on past the hit, so the machine has to be brought back to it. The
            // event is then made from the stop recorded during the replay.
            if (!m_history->go_to(last->first)) {
                e.signal = Signal::Int;
                return e;
            }
            return event(last->second);
        }
        end = *from;
    }
    // No span had a hit, so the run goes to the oldest point kept.
    m_history->go_to(m_history->begin());
    e.history_begin = true;
    return e;
}

void MachineTarget::attach() {
    if (m_history) {
        m_history->restart();
        m_seen = m_machine.instructions();
    }
}

// Refreshes m_seen along with the history, so that the same change is not reported a second time
// by sync().
void MachineTarget::changed() {
    if (m_history) {
        m_history->changed();
        m_seen = m_machine.instructions();
    }
}

// Only the instruction count is compared. A change that runs nothing, such as a memory write or a
// key press, goes unnoticed here and has to call changed() itself.
void MachineTarget::sync() {
    if (m_history && m_machine.instructions() != m_seen) {
        changed();
    }
}

// Translates a stop for GDB, and does more than translate: it may record the idle place, move the
// PC and empty the trace buffer. Cases that set no signal leave the event's default.
StopEvent MachineTarget::event(const emu::Stop &s) {
    StopEvent e;
    switch (s.reason) {
    case StopReason::Idle:
        m_settled = s.pc;
        // Puts the core at the address just remembered, with the Thumb bit set. resume() masks
        // that bit off before comparing, so the two agree unless the debugger moves the PC.
        m_machine.set_reg(UC_ARM_REG_PC, s.pc | 1U);
        e.console = s.function.empty() ? fmt::format("settled: idle loop at 0x{:08X}\n", s.pc)
                                       : fmt::format("settled: idle loop in {}\n", s.function);
        break;
    case StopReason::Asleep:
        // Nothing can wake the core: continuing waits, as from an idle loop.
        m_settled = s.pc;
        m_machine.set_reg(UC_ARM_REG_PC, s.pc | 1U);
        e.console = fmt::format("settled: asleep at 0x{:08X}: {}\n", s.pc, s.message);
        break;
    case StopReason::Fault:
        e.signal = s.fault == emu::FaultClass::Alignment     ? Signal::Bus
                   : s.fault == emu::FaultClass::Instruction ? Signal::Ill
                                                             : Signal::Segv;
        e.console = "fault: " + s.message + "\n";
        break;
    case StopReason::Budget:
        // This is the total budget of a run; slices that end at a snapshot are swallowed by run().
        e.console = fmt::format("instruction budget of {} exhausted\n",
                                emu::group_digits(m_machine.options().max_instructions));
        break;
    case StopReason::TimeLimit:
        e.console = "--max-time reached\n";
        break;
    case StopReason::Exited:
        e.console = fmt::format("exit status {} through semihosting\n", m_machine.exit_status());
        break;
    case StopReason::Breakpoint: {
        // The map tells whether GDB placed a software or a hardware breakpoint here. An address
        // not in it leaves the point unset.
        const auto it = m_breakpoints.find(s.pc);
        if (it != m_breakpoints.end()) {
            e.point = it->second;
        }
        break;
    }
    case StopReason::Watchpoint:
        e.point = s.watch == emu::WatchKind::Write  ? PointType::Write
                  : s.watch == emu::WatchKind::Read ? PointType::Read
                                                    : PointType::Access;
        e.data_addr = s.data_addr;
        break;
    case StopReason::Interrupted:
        e.signal = Signal::Int;
        break;
    case StopReason::Step:
    case StopReason::Returned:
        break;
    }
    // Trace lines come before the stop's own message, as they happened before it, and the buffer
    // is emptied for the next stop. After 25000 accesses the text has 20000 lines and a remainder
    // of 5000.
    if (!m_trace.empty() || m_trace_dropped != 0) {
        std::string text;
        for (const auto &l : m_trace) {
            text += l;
        }
        if (m_trace_dropped != 0) {
            text += fmt::format("... and {} more accesses\n", emu::group_digits(m_trace_dropped));
        }
        e.console = text + e.console;
        m_trace.clear();
        m_trace_dropped = 0;
    }
    return e;
}

// Software and hardware breakpoints are the same to the machine; the type is stored only so that
// event() can name it, and only once the machine has accepted the address. The key drops the Thumb
// bit, so 0x08000101 and 0x08000100 share an entry. For watchpoints, kind is the length in bytes.
bool MachineTarget::insert_point(PointType type, uint32_t addr, uint32_t kind) {
    switch (type) {
    case PointType::Software:
    case PointType::Hardware:
        if (!m_machine.add_breakpoint(addr)) {
            return false;
        }
        m_breakpoints[addr & ~1U] = type;
        return true;
    case PointType::Write:
        return m_machine.add_watchpoint(addr, kind, emu::WatchKind::Write);
    case PointType::Read:
        return m_machine.add_watchpoint(addr, kind, emu::WatchKind::Read);
    case PointType::Access:
        return m_machine.add_watchpoint(addr, kind, emu::WatchKind::Access);
    }
    return false;
}

// Succeeds for each known type, whether or not such a point was set. A breakpoint goes by its
// address alone, whichever of the two types is named.
bool MachineTarget::remove_point(PointType type, uint32_t addr, uint32_t kind) {
    switch (type) {
    case PointType::Software:
    case PointType::Hardware:
        m_machine.remove_breakpoint(addr);
        m_breakpoints.erase(addr & ~1U);
        return true;
    case PointType::Write:
        m_machine.remove_watchpoint(addr, kind, emu::WatchKind::Write);
        return true;
    case PointType::Read:
        m_machine.remove_watchpoint(addr, kind, emu::WatchKind::Read);
        return true;
    case PointType::Access:
        m_machine.remove_watchpoint(addr, kind, emu::WatchKind::Access);
        return true;
    }
    return false;
}

// Takes away what the debugger added, namely points and callbacks, and leaves the core and its
// memory as they are.
void MachineTarget::detach() {
    if (m_history) {
        m_history->restart(); // the next client starts a history of its own
        m_seen = m_machine.instructions();
    }
    m_machine.clear_debug_points();
    m_breakpoints.clear();
    set_trace(false);
    set_console(false);
}

// The emulated board has no process to end, so a kill lets go of it and resets it.
void MachineTarget::kill() {
    detach();
    restart();
}

// An open flash load is closed before the reset. The remembered idle place is dropped because the
// core no longer sits there, and the history is told last so that it goes on from the reset state.
void MachineTarget::restart() {
    m_machine.flash_done();
    m_machine.reset();
    m_settled.reset();
    changed();
}

std::string MachineTarget::memory_map() const {
    using K = Region::Kind;
    std::vector<Region> regions{{K::Flash, emu::flash_base, emu::flash_size, emu::flash_block},
                                {K::Ram, emu::ram_base, emu::ram_size}};
    // Each block of registers the bus maps, joined where blocks touch or
    // nest (the system control space holds SysTick, the NVIC, the SCB).
    auto maps = m_machine.board().bus().mappings();
    // Joining looks only at the region added last, which works only when the blocks come in order
    // of address.
    std::sort(maps.begin(), maps.end(),
              [](const auto &a, const auto &b) { return a.base < b.base; });
    for (const auto &m : maps) {
        Region &last = regions.back();
        // Sums are made in 64 bits because a block that ends at the top of the address space would
        // wrap to 0 in 32.
        const uint64_t end = uint64_t{m.base} + m.size;
        // The test against periph_base keeps the first block from being joined to the board's RAM.
        // A block of 0x400 at 0x40000400 after one of 0x400 at 0x40000000 gives one region of
        // 0x800; a block nested in the last one leaves its length unchanged.
        if (last.kind == K::Ram && last.start >= emu::periph_base &&
            m.base <= uint64_t{last.start} + last.length) {
            last.length = static_cast<uint32_t>(
                std::max<uint64_t>(end, uint64_t{last.start} + last.length) - last.start);
        } else {
            regions.push_back({K::Ram, m.base, m.size});
        }
    }
    // Flash and RAM were entered first whatever their addresses, so the list is put in order once
    // more.
    std::sort(regions.begin(), regions.end(),
              [](const Region &a, const Region &b) { return a.start < b.start; });
    return memory_map_xml(regions);
}

// A value in m_access means that tracing is on, even if the function it holds is empty. Lines
// gathered before `trace off` stay for the next stop.
void MachineTarget::set_trace(bool on) {
    if (!on) {
        if (m_access) {
            m_machine.on_access = std::move(*m_access);
            m_access.reset();
        }
        return;
    }
    // Saving the callback a second time would store the tracing one as its own predecessor, and it
    // would then call itself without end.
    if (m_access) {
        return;
    }
    m_access = m_machine.on_access;
    m_machine.on_access = [this](const emu::Access &a) {
        // The earlier listener still hears each access. It may be an empty function, and calling
        // one of those throws.
        if (*m_access) {
            (*m_access)(a);
        }
        if (m_trace.size() >= trace_cap) {
            ++m_trace_dropped;
            return;
        }
        m_trace.push_back(fmt::format("{:>12}  {:<22} {}\n", emu::group_digits(a.instruction),
                                      m_machine.function_at(a.pc), emu::describe(a)));
    };
}

// Works as set_trace() does, with three callbacks saved and restored together; m_outputs tells
// whether they are diverted.
void MachineTarget::set_console(bool on) {
    emu::Semihost &sh = m_machine.semihost();
    emu::Console &out = m_machine.board().console();
    if (!on) {
        if (m_outputs) {
            sh.on_output = std::move(m_outputs->semihost);
            out.on_itm = std::move(m_outputs->itm);
            out.on_serial = std::move(m_outputs->serial);
            m_outputs.reset();
        }
        return;
    }
    if (m_outputs) {
        return;
    }
    m_outputs = Outputs{sh.on_output, out.on_itm, out.on_serial};
    // Looks at console_out on each call, so one set or cleared after `console on` takes effect.
    // The callbacks below hold copies of this lambda, as the local one ends with the function.
    auto to_gdb = [this](std::string_view text) {
        if (console_out) {
            console_out(text);
        }
    };
    sh.on_output = [this, to_gdb](emu::Semihost::Stream s, std::string_view text) {
        if (m_outputs->semihost) {
            m_outputs->semihost(s, text);
        }
        to_gdb(text);
    };
    out.on_itm = [this, to_gdb](unsigned port, uint32_t payload, unsigned size) {
        if (m_outputs->itm) {
            m_outputs->itm(port, payload, size);
        }
        if (port == 0) {
            std::string text;
            // The payload carries its first character in the lowest byte: 0x4241 with size 2 is
            // "AB".
            for (unsigned i = 0; i < size; ++i) {
                text.push_back(static_cast<char>((payload >> (8 * i)) & 0xFFU));
            }
            to_gdb(text);
        }
    };
    out.on_serial = [this, to_gdb](size_t port, uint8_t byte) {
        if (m_outputs->serial) {
            m_outputs->serial(port, byte);
        }
        const char c = static_cast<char>(byte);
        // The view points at a local character, so it is good only for the length of the call.
        to_gdb(std::string_view(&c, 1));
    };
}

std::string MachineTarget::checkpoint() {
    if (!m_history) {
        return "monitor checkpoint: no history is kept (--history-memory 0)\n";
    }
    sync();
    const uint64_t now = m_machine.instructions();
    if (!m_history->checkpoint()) {
        return fmt::format("monitor checkpoint: refused in the past: the core is at instruction "
                           "{}, before the latest snapshot at {}; run forward past it first\n",
                           emu::group_digits(now),
                           emu::group_digits(m_history->kept().back().instruction));
    }
    // A checkpoint is accepted only at the newest end of the history, so its number equals the
    // total.
    return fmt::format("checkpoint: snapshot {} of {} at instruction {}\n", m_history->snapshots(),
                       m_history->snapshots(), emu::group_digits(now));
}

std::string MachineTarget::history_text() {
    if (!m_history) {
        return "history: none kept (--history-memory 0), so no reverse execution\n";
    }
    sync();
    const emu::History &h = *m_history;
    const uint64_t now = m_machine.instructions();
    return fmt::format("history: instructions {} to {}, the core at {}{}\n"
                       "  {} snapshot{}, one every {} instructions\n"
                       "  {:.1f} MiB of {:.1f} MiB; the oldest go first past it\n",
                       emu::group_digits(h.begin()), emu::group_digits(h.end()),
                       emu::group_digits(now), now < h.end() ? " (in the past)" : "", h.snapshots(),
                       h.snapshots() == 1 ? "" : "s", emu::group_digits(h.limits().every),
                       mib(h.bytes()), mib(h.limits().bytes));
}

// Splits the command at white space into a verb and at most one argument. "press 3,4" is accepted,
// while "press 3, 4" has three words and is refused. A known verb with an argument it does not
// take, such as "leds x", falls through to the unknown command reply at the end.
std::string MachineTarget::monitor(const std::string &command) {
    std::istringstream in(command);
    std::string verb;
    std::string arg;
    std::string extra;
    in >> verb >> arg >> extra;
    if (!extra.empty()) {
        return fmt::format("monitor {}: too many arguments; see `monitor help`\n", verb);
    }
    auto &board = m_machine.board();
    if (verb.empty() || verb == "help") {
        return help_text;
    }
    if (verb == "reset" && arg.empty()) {
        restart();
        return fmt::format(
            "reset: SP 0x{:08X}, PC 0x{:08X}; `maintenance flush register-cache` shows "
            "the new state\n",
            m_machine.reg(UC_ARM_REG_SP), m_machine.reg(UC_ARM_REG_PC) & ~1U);
    }
    if (verb == "press" || verb == "release") {
        // A key is a change from outside: replays of the past do not cross it.
        if (verb == "release" && arg == "all") {
            board.release_all();
            changed();
            return "released every key\n";
        }
        // The key is checked before the board is touched, so a bad one changes nothing. "press
        // all" ends here too, since only release knows that word.
        const auto key = parse_key(arg);
        if (!key) {
            return fmt::format("monitor {}: '{}' is no key: expected ROW,COL with ROW 0-{} and "
                               "COL 0-{}\n",
                               verb, arg, emu::matrix_rows - 1, emu::matrix_columns - 1);
        }
        if (verb == "press") {
            board.press(key->first, key->second);
        } else {
            board.release(key->first, key->second);
        }
        changed();
        return fmt::format("{} {},{}\n", verb == "press" ? "pressed" : "released", key->first,
                           key->second);
    }
    if (verb == "leds" && arg.empty()) {
        return fmt::format("LED: {} (red {}, green {}, blue {})\n", board.led_colour(),
                           board.lit(emu::Led::Red) ? "on" : "off",
                           board.lit(emu::Led::Green) ? "on" : "off",
                           board.lit(emu::Led::Blue) ? "on" : "off");
    }
    if (verb == "pins" && arg.empty()) {
        std::string out;
        for (const auto &p : emu::Board::wired_pins()) {
            out += fmt::format("{:<5} {:<10} {:<28} {}\n", emu::pin_name(p), emu::pin_role(p),
                               emu::pin_config(board, p), emu::level_name(board.levels().level(p)));
        }
        return out;
    }
    if (verb == "time" && arg.empty()) {
        return fmt::format("{} instructions, {} estimated at {:g} MHz\n",
                           emu::group_digits(m_machine.instructions()),
                           emu::format_time(m_machine.seconds()),
                           m_machine.options().clock_hz / 1e6);
    }
    if (verb == "checkpoint" && arg.empty()) {
        return checkpoint();
    }
    if (verb == "history" && arg.empty()) {
        return history_text();
    }
    if (verb == "trace" && (arg == "on" || arg == "off")) {
        set_trace(arg == "on");
        return fmt::format("trace {}\n", arg);
    }
    if (verb == "console" && (arg == "on" || arg == "off")) {
        set_console(arg == "on");
        return fmt::format("console {}: the firmware's output {}\n", arg,
                           arg == "on" ? "is shown here as it is written"
                                       : "goes only where the "
                                         "command line sent it");
    }
    return fmt::format("monitor: unknown command '{}'; see `monitor help`\n", command);
}

} // namespace tarvex::gdb
