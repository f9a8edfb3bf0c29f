/*
 * Commands posted from other threads queue in m_inbox under m_lock; the runner's thread takes them
 * in batches, then applies them, runs one slice and publishes the state, all while it holds
 * m_core. A debugger's thread shares the machine through m_core, and m_page_turn with m_turn_done
 * makes it wait until the page's turn is over. Real time is kept by two anchors, one on each
 * clock: what the slices gain on the wall clock is slept off after the core is released. Console
 * input bypasses the queue, since the slice it would wait behind may itself be waiting for that
 * input.
 */
#include "web/runner.h"

#include <algorithm>

#include <fmt/format.h>
#include <unicorn/unicorn.h>

namespace tarvex::web {

namespace {

using Clock = std::chrono::steady_clock;
// Behind by more than this, real time starts again from now rather than
// racing to catch up (a pause, a long call, a slow host).
constexpr double max_lag_s = 0.25;

} // namespace

uint64_t next_slice(uint64_t ran, double took_s, uint64_t most) {
    const double fits = static_cast<double>(ran) *
                        std::chrono::duration<double>(slice_time).count() / std::max(took_s, 1e-6);
    // A cap below least_slice wins: with most at 500 the result is 500, not 1,000.
    const uint64_t least = std::min(least_slice, most);
    return fits >= static_cast<double>(most)    ? most
           : fits <= static_cast<double>(least) ? least
                                                : static_cast<uint64_t>(fits);
}

// m_latest is filled here so that latest() has a state to give before the first publish().
Runner::Runner(emu::Machine &m, Send publish, Slices slices)
    : m_machine(m)
    , m_publish(std::move(publish))
    , m_slices(slices)
    , m_hello(hello_message(m))
    , m_latest(state_message(m, RunState::Running, Speed::RealTime, ""))
    , m_anchor_wall(Clock::now())
    , m_anchor_emu(m.seconds())
    , m_idle_from(Clock::now())
    , m_activity(m) {
    // The console's sources, each under its name.
    m.semihost().on_output = [this](emu::Semihost::Stream s, std::string_view text) {
        m_console.write(s == emu::Semihost::Stream::Err ? "semihosting:err" : "semihosting", text);
    };
    m.semihost().read_input = [this] {
        // What the firmware wrote before it waits is on the page first.
        return m_console.read([this] { flush_console(); });
    };
    // ITM port 0 and the serial ports, besides where the command line sent them.
    emu::Console &out = m.board().console();
    // The capture copies the callback already installed before the assignment replaces it, so the
    // new one can pass each write on.
    out.on_itm = [this, to = out.on_itm](unsigned port, uint32_t payload, unsigned size) {
        if (to) {
            to(port, payload, size);
        }
        // Lowest byte first, cut to the size written: a 2-byte write of 0x4241 comes out as "AB".
        const std::string bytes{static_cast<char>(payload), static_cast<char>(payload >> 8),
                                static_cast<char>(payload >> 16), static_cast<char>(payload >> 24)};
        if (port == 0) {
            m_console.write("ITM", std::string_view(bytes).substr(0, size));
        }
    };
    out.on_serial = [this, to = out.on_serial](size_t port, uint8_t byte) {
        if (to) {
            to(port, byte);
        }
        const char c = static_cast<char>(byte);
        m_console.write(emu::serial_ports()[port].name, std::string_view(&c, 1));
    };
    // The hooks above are set before this thread exists, so writing them needs no lock.
    m_thread = std::thread([this] { loop(); });
}

// The hooks capture this and the runner's thread may call them until it ends, so they are cleared
// only after the join.
Runner::~Runner() {
    {
        // Set under the lock the waits test it with, so a thread about to sleep either sees the
        // flag or gets the notification.
        const std::lock_guard hold(m_lock);
        m_quit = true;
    }
    m_console.close();
    m_wake.notify_all();
    m_thread.join();
    m_machine.semihost().on_output = nullptr;
    m_machine.semihost().read_input = nullptr;
    m_machine.board().console().on_itm = nullptr;
    m_machine.board().console().on_serial = nullptr;
}

// Runs on the caller's thread. A reply to Input is called right here, before post() returns; the
// other kinds are answered later on the runner's thread, so a reply must work from either.
void Runner::post(Command c, Send reply) {
    using Kind = Command::Kind;
    if (c.kind == Kind::Input) {
        // Straight to the console: the firmware may be waiting in a read.
        if (!m_console.type(c.text) && reply) {
            reply(error_message("the console's input is full: the firmware reads no more"));
        }
        return;
    }
    if (c.kind == Kind::Reset) {
        m_console.end_read(); // a read that waits ends, and the reset follows
    }
    {
        const std::lock_guard hold(m_lock);
        m_inbox.push_back({std::move(c), std::move(reply)});
    }
    m_wake.notify_all();
}

std::string Runner::console_tail() const {
    return console_message(m_console.tail(), true);
}

// Called once a frame by publish(), and in the middle of a slice when the firmware starts a read.
// A frame with no text but a dropped count is still sent.
bool Runner::flush_console() {
    const Console::Frame f = m_console.take();
    if (f.pieces.empty() && f.dropped == 0) {
        return false;
    }
    m_publish(console_message(f, false));
    return true;
}

std::string Runner::latest() const {
    const std::lock_guard hold(m_lock);
    return m_latest;
}

std::unique_lock<std::mutex> Runner::take_core() {
    return std::unique_lock(m_core);
}

// Returns at once when no page turn is pending; otherwise it comes back holding the core again.
void Runner::give_turn(std::unique_lock<std::mutex> &core) {
    m_turn_done.wait(core, [this] { return !m_page_turn; });
}

void Runner::set_debugger(Debugger d) {
    const std::lock_guard hand(m_hand);
    if (m_asked && d != Debugger::Running) {
        // The run stopped for something else first.
        (void)m_machine.take_interrupt();
        m_asked = false;
    }
    m_debugger = d;
}

Runner::Debugger Runner::debugger() {
    const std::lock_guard hand(m_hand);
    return m_debugger;
}

// The flag goes up before the interrupt, so a debugger whose run ends for it already finds the
// turn pending in give_turn(). The caller gets the core locked and has to clear m_page_turn before
// letting it go.
std::unique_lock<std::mutex> Runner::page_turn() {
    m_page_turn = true;
    {
        // Released before the wait for the core: set_debugger() takes m_hand with the core held,
        // so holding m_hand while waiting for the core would deadlock.
        const std::lock_guard hand(m_hand);
        if (m_debugger == Debugger::Running) {
            m_machine.interrupt(); // its run ends at the next block and hands over
            m_asked = true;
        }
    }
    std::unique_lock core(m_core);
    const std::lock_guard hand(m_hand);
    if (m_asked) {
        // A request the debugger's run did not take would end its next run.
        (void)m_machine.take_interrupt();
        m_asked = false;
    }
    return core;
}

void Runner::loop() {
    for (;;) {
        std::deque<Posted> todo;
        {
            std::unique_lock hold(m_lock);
            // Nothing to run: wait for a command, or for the next frame
            // (time passes in an idle loop; a debugger's run goes on).
            if (m_inbox.empty() && (m_run != RunState::Running || m_seen != Debugger::None)) {
                m_wake.wait_for(hold, frame, [this] { return m_quit || !m_inbox.empty(); });
            }
            // Tested before the inbox is taken: commands still queued at shutdown are dropped
            // without an answer.
            if (m_quit) {
                return;
            }
            // Swapped out so that m_lock is free while the commands and the slice run.
            todo.swap(m_inbox);
        }
        double ahead_s = 0;
        {
            auto core = page_turn();
            const Debugger d = debugger();
            if (d == Debugger::None && m_seen != Debugger::None) {
                // The debugger has gone: the page's runs go on from here.
                if (m_run != RunState::Paused) {
                    m_run = RunState::Running;
                }
                m_anchor_wall = Clock::now();
                m_anchor_emu = m_machine.seconds();
                m_idle_from = m_anchor_wall;
            }
            m_seen = d;
            for (const Posted &p : todo) {
                if (!debugged(p)) {
                    apply(p);
                }
            }
            if (m_seen == Debugger::None) {
                advance();
                ahead_s = ahead();
            }
            publish();
            // Cleared with the core still held and notified after its release, so a waiter in
            // give_turn() cannot miss the change.
            m_page_turn = false;
        }
        m_turn_done.notify_all();
        // Sleeps without the core, which leaves it free for a debugger.
        pace(ahead_s);
    }
}

// True means the command is used up here. Keys and the speed pass through to apply() even under a
// debugger.
bool Runner::debugged(const Posted &p) {
    using Kind = Command::Kind;
    const Kind k = p.command.kind;
    if (m_seen == Debugger::None || k == Kind::Press || k == Kind::Release || k == Kind::SetSpeed) {
        return false;
    }
    if (p.reply) {
        p.reply(error_message("the debugger has the core: run it from the debugger"));
    }
    return true;
}

void Runner::apply(const Posted &p) {
    using Kind = Command::Kind;
    const Command &c = p.command;
    // Sets both anchors to the same moment. Without it, 5 emulated seconds run in 1 second at full
    // speed would be slept off as a 4 second lead on the return to real time; ahead() forgives a
    // large lag but not a lead.
    auto restart_clock = [this] {
        m_anchor_wall = Clock::now();
        m_anchor_emu = m_machine.seconds();
        m_idle_from = m_anchor_wall;
    };
    switch (c.kind) {
    case Kind::Press:
        m_machine.board().press(c.row, c.column);
        ++m_key_changes;
        break;
    case Kind::Release:
        m_machine.board().release(c.row, c.column);
        ++m_key_changes;
        break;
    // Acts on Paused alone. A Stopped machine runs again only through Reset or once a debugger has
    // gone.
    case Kind::Run:
        if (m_run == RunState::Paused) {
            m_run = RunState::Running;
            restart_clock();
        }
        break;
    case Kind::Pause:
        if (m_run == RunState::Running || m_run == RunState::Settled) {
            m_run = RunState::Paused;
        }
        break;
    case Kind::Step: {
        if (m_run == RunState::Running) {
            m_run = RunState::Paused;
        }
        const emu::Stop s = m_machine.step();
        m_stop = fmt::format("{} at 0x{:08X}{}", emu::stop_name(s.reason), s.pc,
                             s.function.empty() ? "" : " in " + s.function);
        break;
    }
    case Kind::Reset: {
        // The keys held on the page stay held: they are the outside world.
        std::vector<std::pair<int, int>> held;
        for (int r = 0; r < emu::matrix_rows; ++r) {
            for (int col = 0; col < emu::matrix_columns; ++col) {
                if (m_machine.board().pressed(r, col)) {
                    held.emplace_back(r, col);
                }
            }
        }
        m_machine.reset();
        for (const auto &[r, col] : held) {
            m_machine.board().press(r, col);
        }
        m_stop.clear();
        // A paused machine stays paused, now at its reset state.
        if (m_run != RunState::Paused) {
            m_run = RunState::Running;
        }
        restart_clock();
        break;
    }
    case Kind::SetSpeed:
        m_speed = c.speed;
        restart_clock();
        break;
    case Kind::Input:
        break; // taken by post()
    case Kind::Call: {
        std::string answer;
        // An exception that left the thread's function would end the process, so it becomes the
        // answer instead.
        try {
            answer = call_message(c.function, m_machine.call(c.function));
        } catch (const std::exception &e) {
            answer = error_message(e.what());
        }
        restart_clock();
        if (p.reply) {
            p.reply(answer);
        }
        break;
    }
    }
}

void Runner::advance() {
    if (m_run == RunState::Settled) {
        // A branch to itself: nothing runs, time passes as the wall clock's.
        const auto now = Clock::now();
        // The span since the last turn, counted once because m_idle_from moves along: 0.01 s at 16
        // MHz idles for 160,000.
        const double s = std::chrono::duration<double>(now - m_idle_from).count();
        m_idle_from = now;
        m_machine.idle_for(
            static_cast<uint64_t>(s * m_machine.time_base().hz_at(m_machine.instructions())));
        return;
    }
    if (m_run != RunState::Running) {
        return;
    }
    // One slice, of at most the machine's budget (Options::max_instructions).
    const uint64_t most = m_speed == Speed::Full ? m_slices.full : m_slices.real_time;
    const auto from = Clock::now();
    const uint64_t before = m_machine.instructions();
    // m_slice may date from the other speed's cap, so it is bounded again. The inner min keeps the
    // lower bound from passing the upper, which std::clamp requires.
    const emu::Stop s = m_machine.run_for(std::clamp(m_slice, std::min(least_slice, most), most));
    // Measured on what ran, not on what was asked for, since a stop can end the slice early.
    m_slice = next_slice(m_machine.instructions() - before,
                         std::chrono::duration<double>(Clock::now() - from).count(), most);
    switch (s.reason) {
    // Both leave m_run at Running, so the next turn goes on from here.
    case emu::StopReason::Budget:
    case emu::StopReason::Interrupted:
        break;
    case emu::StopReason::Idle:
    case emu::StopReason::Asleep:
        // Bit 0 of a PC written to Unicorn selects Thumb state: 0x08000120 is written as
        // 0x08000121.
        m_machine.set_reg(UC_ARM_REG_PC, s.pc | 1U);
        m_run = RunState::Settled;
        m_idle_from = Clock::now();
        m_sent_at = {}; // the end of a run is shown at once
        m_stop = s.function.empty() ? fmt::format("settled at 0x{:08X}", s.pc)
                                    : fmt::format("settled: idle loop in {}", s.function);
        break;
    default:
        m_run = RunState::Stopped;
        m_sent_at = {};
        m_stop = fmt::format("{} at 0x{:08X}{}", emu::stop_name(s.reason), s.pc,
                             s.message.empty() ? "" : ": " + s.message);
        break;
    }
}

// Emulated time minus wall time since the anchors: 0.500 s against 0.484 s gives 0.016, which
// pace() sleeps. A lag up to max_lag_s is kept and made good by not sleeping.
double Runner::ahead() {
    if (m_speed == Speed::Full || m_run != RunState::Running) {
        return 0;
    }
    const double a = m_machine.seconds() - m_anchor_emu -
                     std::chrono::duration<double>(Clock::now() - m_anchor_wall).count();
    if (a < -max_lag_s) {
        m_anchor_wall = Clock::now();
        m_anchor_emu = m_machine.seconds();
    }
    return a;
}

void Runner::pace(double ahead_s) {
    if (ahead_s > 0) {
        // Sleeps on the inbox, so that a command wakes it.
        std::unique_lock hold(m_lock);
        // Waking early loses nothing: the anchors stay, so the next ahead() still counts the rest
        // of the lead.
        m_wake.wait_for(hold, std::chrono::duration<double>(ahead_s),
                        [this] { return m_quit || !m_inbox.empty(); });
    }
}

// Inside a frame nothing is taken from the console or the activity, so both wait for the next one.
// Console text goes out before the state.
void Runner::publish() {
    const auto now = Clock::now();
    if (now - m_sent_at < frame) {
        return;
    }
    const bool wrote = flush_console();
    const Activity::Frame activity = m_activity.take();
    std::string state;
    if (m_seen == Debugger::None) {
        state = state_message(m_machine, m_run, m_speed, m_stop, &activity);
    } else {
        const uint32_t pc = m_machine.reg(UC_ARM_REG_PC) & ~1U;
        const std::string in = m_machine.function_at(pc);
        state = m_seen == Debugger::Running
                    ? state_message(m_machine, RunState::Debugged, m_speed,
                                    "running under the debugger", &activity)
                    : state_message(m_machine, RunState::Halted, m_speed,
                                    fmt::format("halted by debugger at 0x{:08X}{}", pc,
                                                in.empty() ? "" : " in " + in),
                                    &activity);
    }
    // An unchanged state is not sent. Console output alone still starts a new frame; with neither,
    // m_sent_at stays, so the next change goes out without delay.
    if (state == m_sent) {
        if (wrote) {
            m_sent_at = now;
        }
        return;
    }
    {
        // Stored before it is published, so a page that connects in between does not miss it. The
        // lock is dropped first because the server calls latest() with its client lock held, and
        // publishing takes that same lock.
        const std::lock_guard hold(m_lock);
        m_latest = state;
    }
    m_sent_at = now;
    m_publish(state);
    m_sent = std::move(state);
}

} // namespace tarvex::web
