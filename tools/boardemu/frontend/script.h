// Scripted input for a settled firmware: press and release keys, let time
// pass, call firmware functions and check their results. One step a line:
//
//   # comment
//   settle                      run on until the firmware is idle again
//   press 4,3  /  release 4,3  /  release all
//   call activate_row 4         call a function by name, up to 4 arguments
//   expect true                 the last call's result: true, false or a number
//   wait 2ms                    let time pass (us, ms, s, or a bare instruction count)
//   show                        print the LED and the matrix lines
//   type USART1 "hi\n"          send bytes to a serial port's RX pin (escapes \n \r \t
//                               \\ \" \xHH); the firmware sees them as it runs on
//   at 10ms call keyboard_scan  any step, at a time counted from when the firmware settled
//
// A script is parsed whole before anything runs: a bad line stops it with
// its line number and the reason.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dwarf_result.h"
#include "frontend/status.h"
#include "machine/machine.h"

namespace tarvex::emu {

struct ScriptError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Step {
    enum class Kind { Settle, Press, Release, ReleaseAll, Call, Expect, Wait, Show, Type };
    Kind kind = Kind::Settle;
    std::string source; // "script.emu:3"
    std::string text;   // the line as written
    int row = 0;
    int column = 0;
    std::string function;
    std::vector<uint32_t> args;
    elf::Result result = elf::Result::Unknown; // what the called function returns
    std::optional<bool> expect_bool;
    std::optional<uint32_t> expect_value;
    uint64_t instructions = 0;  // for Wait
    std::optional<uint64_t> at; // instructions after settling
    size_t port = 0;            // for Type: the serial port (serial_ports()' order)
    std::string bytes;          // and what is typed
};

struct Key {
    int row = 0;
    int column = 0;
};
// "4,3": the key at row 4, column 3 of the matrix, for `press`, `release`
// and the CLI's --press alike. Throws ScriptError("SOURCE: reason").
Key parse_key(const std::string &word, const std::string &source);

// Parses every line; throws ScriptError("NAME:LINE: reason") on the first
// bad one (or a stream that cannot be read). Function names are checked
// against the image's symbols; a wait, or an `at` time, must fit in the
// machine's instruction budget.
std::vector<Step> parse_script(std::istream &in, const std::string &name, const Machine &m);
Step parse_step(const std::string &line, const std::string &source, const Machine &m);

// A script is a regular file of at most max_script_bytes (a pipe, a device
// or a FIFO is refused before anything is read), each line at most
// max_script_line characters: input that could only come from a mistake
// never grows without bound. Throws ScriptError("PATH: reason").
inline constexpr size_t max_script_bytes = size_t{1} << 20;
inline constexpr size_t max_script_line = 1024;
std::vector<Step> load_script(const std::string &path, const Machine &m);

// Runs the steps on a settled machine, printing one line per step.
// Returns Settled, or Fault for a step that could not complete, Expect for
// a failed expectation or an `at` in the past, Budget for a step that would
// run the machine past its instruction budget (one for the whole run, the
// boot included).
Status run_script(Machine &m, const std::vector<Step> &steps, std::ostream &out);

} // namespace tarvex::emu
