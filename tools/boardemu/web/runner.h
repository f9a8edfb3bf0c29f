// The machine on a thread of its own, driven by the page's commands: it
// runs in slices (a budget each), at the firmware's own pace or as fast as
// it goes, and hands its state out at most 60 times a second, so that a
// firmware toggling a pin a million times a second neither floods the page
// nor waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "machine/machine.h"
#include "web/activity.h"
#include "web/console.h"
#include "web/protocol.h"

namespace tarvex::web {

// The instructions of one slice of the page's runs at most: 15.6 ms at the
// 16 MHz the core starts on, short enough to pace and to answer between. As
// fast as possible the same length: boardemu-web-bench finds longer slices
// no cheaper (a boot with a page attached costs its commands' and frames'
// round trips, a fraction of a millisecond, not its slices). Either way a
// slice is cut shorter while slices take longer than slice_time on the wall
// clock (code that stores to a peripheral at every other instruction runs a
// hundred times slower than a delay loop), so that commands are answered
// and frames go out on time.
inline constexpr uint64_t slice = 250'000;
inline constexpr uint64_t full_slice = slice;
inline constexpr uint64_t least_slice = 1'000;
inline constexpr auto slice_time = std::chrono::milliseconds(8);

// The length of the next slice after one that ran `ran` instructions in
// took_s seconds: what fits in slice_time at that pace, from least_slice to
// most.
uint64_t next_slice(uint64_t ran, double took_s, uint64_t most);

struct Slices {
    uint64_t real_time = slice;
    uint64_t full = full_slice;
};

class Runner {
public:
    // Every state message goes to publish (on the runner's thread); a
    // command's own answer goes to the reply that came with it.
    using Send = std::function<void(const std::string &)>;
    static constexpr auto frame = std::chrono::microseconds(1'000'000 / 60);

    Runner(emu::Machine &m, Send publish, Slices slices = {});
    ~Runner();
    Runner(const Runner &) = delete;
    Runner &operator=(const Runner &) = delete;

    void post(Command c, Send reply = nullptr);
    // The last state handed out (a page that has just connected starts here).
    std::string latest() const;
    const std::string &hello() const { return m_hello; }
    // The console's kept output, for a page that has just connected.
    std::string console_tail() const;

    // The hand-over to a debugger in the same process: the machine has one
    // owner at a time. The debugger holds the core (the lock take_core
    // returns) for each thing it does; the runner takes it between slices.
    // While a debugger is attached the page's slices stop and its run
    // control is refused; keys still reach the board.
    enum class Debugger : uint8_t { None, Halted, Running };
    std::unique_lock<std::mutex> take_core();
    // Under the core: whether a debugger has the machine, and whether it is
    // running it.
    void set_debugger(Debugger d);
    // A debugger's run stopped for the page's interrupt: waits, the core
    // released, until the page has had its turn.
    void give_turn(std::unique_lock<std::mutex> &core);
    // Under the core: the keys pressed and released on the page so far,
    // each a change from outside to the debugger's history.
    uint64_t key_changes() const { return m_key_changes; }

private:
    struct Posted {
        Command command;
        Send reply;
    };
    void loop();
    // The core, once a debugger that runs it has stopped for the page.
    std::unique_lock<std::mutex> page_turn();
    Debugger debugger();
    void apply(const Posted &p);
    bool debugged(const Posted &p);
    void advance();
    // How far the emulated time is ahead of the wall clock (real time).
    double ahead();
    void pace(double ahead_s);
    void publish();       // when a frame has passed since the last, and it changed
    bool flush_console(); // false: nothing was written

    emu::Machine &m_machine;
    Send m_publish;
    const Slices m_slices;
    const std::string m_hello;

    // Between the page's threads and the runner's.
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Posted> m_inbox;
    std::string m_latest;
    bool m_quit = false;

    // The core: whoever holds it runs the machine.
    std::mutex m_core;
    std::condition_variable m_turn_done;
    std::atomic<bool> m_page_turn{false};
    // The debugger's state, and whether the page has asked its run to stop
    // and the request may still be pending: one decision, so that a request
    // never outlives the run it was for (it would cut the debugger's next
    // way back short).
    std::mutex m_hand;
    Debugger m_debugger = Debugger::None;
    bool m_asked = false;

    Console m_console;          // between the firmware's writes and reads and the page
    uint64_t m_key_changes = 0; // under the core

    // The runner's own.
    Debugger m_seen = Debugger::None; // the debugger's state at the last turn
    RunState m_run = RunState::Running;
    uint64_t m_slice = slice; // the next slice's length
    Speed m_speed = Speed::RealTime;
    std::string m_stop;
    std::string m_sent;
    std::chrono::steady_clock::time_point m_sent_at;
    // Real time: the wall clock and the emulated time at the same moment.
    std::chrono::steady_clock::time_point m_anchor_wall;
    double m_anchor_emu = 0;
    std::chrono::steady_clock::time_point m_idle_from;
    Activity m_activity;
    std::thread m_thread; // last: starts once the rest is made
};

} // namespace tarvex::web
