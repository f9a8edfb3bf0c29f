// The machine on a thread of its own, driven by the page's commands: it
// runs in slices (a budget each), at the firmware's own pace or as fast as
// it goes, and hands its state out at most 60 times a second, so that a
// firmware toggling a pin a million times a second neither floods the page
// nor waits for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "machine/machine.h"
#include "web/protocol.h"

namespace tarvex::web {

class Runner {
public:
    // Every state message goes to publish (on the runner's thread); a
    // command's own answer goes to the reply that came with it.
    using Send = std::function<void(const std::string &)>;
    static constexpr auto frame = std::chrono::microseconds(1'000'000 / 60);

    Runner(emu::Machine &m, Send publish);
    ~Runner();
    Runner(const Runner &) = delete;
    Runner &operator=(const Runner &) = delete;

    void post(Command c, Send reply = nullptr);
    // The last state handed out (a page that has just connected starts here).
    std::string latest() const;
    const std::string &hello() const { return m_hello; }

private:
    struct Posted {
        Command command;
        Send reply;
    };
    void loop();
    void apply(const Posted &p);
    void advance();
    void pace();
    void publish(); // when a frame has passed since the last, and it changed

    emu::Machine &m_machine;
    Send m_publish;
    const std::string m_hello;

    // Between the page's threads and the runner's.
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Posted> m_inbox;
    std::string m_latest;
    bool m_quit = false;

    // The runner's own.
    RunState m_run = RunState::Running;
    Speed m_speed = Speed::RealTime;
    std::string m_stop;
    std::string m_sent;
    std::chrono::steady_clock::time_point m_sent_at;
    // Real time: the wall clock and the emulated time at the same moment.
    std::chrono::steady_clock::time_point m_anchor_wall;
    double m_anchor_emu = 0;
    std::chrono::steady_clock::time_point m_idle_from;
    std::thread m_thread; // last: starts once the rest is made
};

} // namespace tarvex::web
