// The target description GDB reads (qXfer:features:read:target.xml): the
// registers of a Cortex-M7 with its single-precision FPU, by feature.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gdb/target.h"

namespace tarvex::gdb {

// r0-r12, sp, lr, pc, xpsr; msp, psp, primask, basepri, faultmask, control;
// d0-d15 and fpscr. GDB's Arm support requires the FPU's registers as
// d0-d15 and shows s0-s31 as their halves.
const std::vector<Register> &cortex_m7_registers();
std::string target_xml(const std::vector<Register> &regs);

// A range of the memory map GDB reads (qXfer:memory-map:read). Flash is
// written by GDB's `load` through the vFlash packets, in erase blocks of
// `block` bytes.
struct Region {
    enum class Kind { Rom, Ram, Flash } kind;
    uint32_t start;
    uint32_t length;
    uint32_t block = 0;
};
std::string memory_map_xml(const std::vector<Region> &regions);

} // namespace tarvex::gdb
