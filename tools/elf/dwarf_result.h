// What the debug information of an ELF file says about a function's result,
// read with libdw: the emulator's scripts call firmware functions by name and
// show r0 only where it holds one.
#pragma once

#include <cstdint>
#include <string>

namespace tarvex::elf {

enum class Result {
    Value,   // the function has a return type
    Nothing, // declared void
    Unknown, // no debug information for the function (or the file)
};

// The result of the function whose code starts at `entry` (Thumb bit
// ignored), from the DWARF of the ELF file at `path`.
Result result_of(const std::string &path, uint32_t entry);

} // namespace tarvex::elf
