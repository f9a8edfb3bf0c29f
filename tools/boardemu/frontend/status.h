// Exit statuses of boardemu and boardemu-bench, and what the script runner
// reports: one type, so that a script's verdict is the command's.
#pragma once

namespace tarvex::emu {

enum class Status : int {
    Settled = 0, // the firmware settled in an idle loop (and every step ran)
    Fault = 1,   // a fault, or a script step that could not complete
    Budget = 2,  // the instruction budget (the whole run's) ran out: before the
                 // firmware settled, or in a script step
    Input = 3,   // input that cannot be used: options, image, script, outputs
    Expect = 4,  // a script's `expect` failed, or its `at` lies in the past
};

constexpr int exit_code(Status s) {
    return static_cast<int>(s);
}

// For --help: one line per status.
inline constexpr const char *exit_statuses =
    "Exit status:\n"
    "  0  the firmware settled in an idle loop (and every script step ran)\n"
    "  1  a fault, or a script step that could not complete\n"
    "  2  the instruction budget ran out before the firmware settled or the script ended\n"
    "  3  input it cannot use: an option, the image, the script, an output file\n"
    "  4  a script's expect failed, or its 'at' lies in the past\n"
    "A firmware that ends the run through semihosting (SYS_EXIT with\n"
    "ADP_Stopped_ApplicationExit, or SYS_EXIT_EXTENDED) exits with its own status\n"
    "(0-255, the low byte of its code); any other reason it gives is a fault (1).\n";

} // namespace tarvex::emu
