// What the files of the machine and its parts share. Not for users of the
// machine.
#pragma once

#include <cstddef>
#include <cstdint>

#include <unicorn/unicorn.h>

#include "machine/image.h"
#include "machine/machine.h"

namespace tarvex::emu::detail {

// [addr, addr + len) lies in RAM.
inline bool in_ram(uint32_t addr, uint32_t len) {
    return addr >= ram_base && addr - ram_base <= ram_size - len;
}

// The engine's id of core register r (0-12, 13 SP, 14 LR).
inline int core_reg(unsigned r) {
    return r <= 12 ? UC_ARM_REG_R0 + static_cast<int>(r) : r == 13 ? UC_ARM_REG_SP : UC_ARM_REG_LR;
}

} // namespace tarvex::emu::detail
