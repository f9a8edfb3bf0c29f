// A device that acts at times of its own (a timer), as the scheduler sees
// it: it says when it next raises its exception line, and is brought up to
// a time when that comes, raising the line for every event it passes. The
// machine asks nothing else of it; how it counts stays inside it.
#pragma once

#include <cstdint>
#include <optional>

namespace tarvex::emu {

class EventSource {
public:
    // The first cycle at which the line is raised next; nothing while it
    // cannot be.
    virtual std::optional<uint64_t> next_event() const = 0;
    // The events up to and including cycle `now` have happened.
    virtual void advance(uint64_t now) = 0;
    // The exception the line pends.
    virtual unsigned exception() const = 0;

protected:
    EventSource() = default;
    ~EventSource() = default;
    EventSource(const EventSource &) = default;
    EventSource &operator=(const EventSource &) = default;
};

} // namespace tarvex::emu
