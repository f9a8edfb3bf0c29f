// What the files of the machine share: the block watch (blockwatch.cpp),
// the bus side (machine_bus.cpp), run and call control (run.cpp) and the
// exceptions. Not for users of the machine.
#pragma once

#include <cstddef>
#include <cstdint>

#include <unicorn/unicorn.h>

#include "machine/image.h"
#include "machine/machine.h"

namespace tarvex::emu::detail {

inline constexpr size_t block_cache_size = 1U << 13;
// Fewer passes of a counted loop than this are run: counting them costs more.
inline constexpr uint32_t min_counted_passes = 64;
// How far from a block's start the pass of a counted loop may reach.
inline constexpr size_t loop_window = 128;

// [addr, addr + len) lies in RAM.
inline bool in_ram(uint32_t addr, uint32_t len) {
    return addr >= ram_base && addr - ram_base <= ram_size - len;
}

// The engine's id of core register r (0-12, 13 SP, 14 LR).
inline int core_reg(unsigned r) {
    return r <= 12 ? UC_ARM_REG_R0 + static_cast<int>(r) : r == 13 ? UC_ARM_REG_SP : UC_ARM_REG_LR;
}

inline uint64_t block_key(uint32_t addr, uint32_t size) {
    return static_cast<uint64_t>(addr) << 32 | size;
}

} // namespace tarvex::emu::detail
