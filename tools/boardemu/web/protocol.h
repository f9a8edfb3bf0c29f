// The page's protocol: JSON text messages over the WebSocket. The page sends
// commands (keys, run control, calls); the board sends a greeting with its
// wiring, then its state as it changes. Free of the socket library, so that
// every rule here is a plain function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "machine/machine.h"
#include "web/activity.h"
#include "web/console.h"

namespace tarvex::web {

// A message longer than this is refused unread: every command fits in far less.
inline constexpr size_t max_message = 4096;

enum class Speed : uint8_t { RealTime, Full };

struct Command {
    enum class Kind : uint8_t { Press, Release, Run, Pause, Step, Reset, SetSpeed, Call, Input };
    Kind kind = Kind::Run;
    int row = 0;
    int column = 0;
    Speed speed = Speed::RealTime;
    std::string function; // Call
    std::string text;     // Input: for the firmware's standard input
};

// The command a message asks for, or why it cannot be carried out.
struct BadMessage {
    std::string why;
};
std::variant<Command, BadMessage> parse_command(std::string_view text);

std::string error_message(std::string_view why);

// What the board is doing, as the page shows it. Halted and Debugged: a
// debugger has the core, stopped or running it.
enum class RunState : uint8_t { Running, Paused, Settled, Stopped, Halted, Debugged };

// Sent once to each page as it connects: the board as the wiring table has it.
std::string hello_message(const emu::Machine &m);
// The machine's state now; `stop` says why it last stopped, when it did;
// with what happened since the last frame.
std::string state_message(const emu::Machine &m, RunState run, Speed speed, const std::string &stop,
                          const Activity::Frame *activity = nullptr);
// The console's output since the last frame (or, replay, the kept tail for a
// page that has just connected), with the number of the frame (or of the
// last frame in the tail).
std::string console_message(const Console::Frame &f, bool replay);
// The answer to a call, for the page that asked.
std::string call_message(std::string_view function, const emu::Machine::Call &c);

// A token as hard to guess as the kernel's random source makes it.
std::string random_token();
// Equal, in a time that tells nothing of where they differ.
bool same_secret(std::string_view a, std::string_view b);
// The value of `name` in a query string ("a=1&token=x"), or "".
std::string query_value(std::string_view query, std::string_view name);

} // namespace tarvex::web
