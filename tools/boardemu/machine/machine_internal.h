// What the files of the machine share: the engine glue (machine.cpp), the
// block watch (blockwatch.cpp), the bus side (machine_bus.cpp) and run and
// call control (run.cpp). Not for users of the machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include "machine/image.h"
#include "machine/machine.h"

namespace tarvex::emu::detail {

inline constexpr size_t block_cache_size = 1U << 13;
// Fewer passes of a counted loop than this are run: counting them costs more.
inline constexpr uint32_t min_counted_passes = 64;
// How far from a block's start the pass of a counted loop may reach.
inline constexpr size_t loop_window = 128;

inline void check(uc_err err, const char *what) {
    if (err != UC_ERR_OK) {
        throw std::runtime_error(fmt::format("unicorn: {}: {}", what, uc_strerror(err)));
    }
}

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

namespace tarvex::emu {

// The engine's C callbacks, forwarding to the machine's private handlers.
struct EngineHooks {
    static void block_cb(uc_engine *, uint64_t addr, uint32_t size, void *user);
    static void empty_block_cb(uc_engine *, uint64_t addr, uint32_t size, void *user);
    static uint64_t periph_read(uc_engine *, uint64_t off, unsigned size, void *user);
    static void periph_write(uc_engine *, uint64_t off, unsigned size, uint64_t v, void *user);
    static uint64_t ppb_read(uc_engine *, uint64_t off, unsigned size, void *user);
    static void ppb_write(uc_engine *, uint64_t off, unsigned size, uint64_t v, void *user);
    static uint64_t bare_read(uc_engine *, uint64_t off, unsigned, void *user);
    static void bare_write(uc_engine *, uint64_t off, unsigned, uint64_t v, void *user);
    static void insn_cb(uc_engine *, uint64_t addr, uint32_t, void *user);
    static bool invalid_cb(uc_engine *, uc_mem_type type, uint64_t addr, int size, int64_t value,
                           void *user);
    static void fp_cb(uc_engine *, uint64_t addr, uint32_t, void *user);
    static void watch_cb(uc_engine *, uint64_t addr, uint32_t, void *user);
    static void store_cb(uc_engine *, uc_mem_type, uint64_t addr, int size, int64_t, void *user);
    static void intr_cb(uc_engine *, uint32_t intno, void *user);
    static void trap_cb(uc_engine *, uint64_t addr, uint32_t, void *user);
    static void unaligned_cb(uc_engine *, uint64_t addr, uint32_t, void *user);
};

} // namespace tarvex::emu
