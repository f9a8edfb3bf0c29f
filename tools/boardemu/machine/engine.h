// The engine part: the Unicorn handle, the memory map laid into it
// (machine/memory_map.h) and the engine's C callbacks, which forward to
// the machine. Everything else reaches the engine through this class.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "machine/store_path.h"

struct uc_struct;

namespace tarvex::emu {

class Machine;
struct Image;
struct Options;

class Engine {
public:
    // The code hooks the machine installs: which handler an exact hook on
    // [begin, end] calls (the engine's callback for each is in engine.cpp).
    enum class CodeHook : uint8_t {
        Instruction, // an instruction of a watched block
        Fpu,         // an FPU instruction: CPACR checked
        Trap,        // an instruction that may trap (ldm/stm, ldrd/strd, udiv/sdiv)
        Unaligned,   // every instruction while CCR.UNALIGN_TRP is set
        Watch,       // a code address whose executions are counted
        Breakpoint,
        Exact, // every instruction, while a debugger steps or watches data
        Mpu,   // every instruction while the MPU is enabled
    };
    enum class BlockHook : uint8_t {
        Step, // every block while a debugger steps
    };
    enum class DataHook : uint8_t {
        Store, // stores into a watched range
        Data,  // a debugger's data watchpoint (reads, writes or both)
    };

    // The Cortex-M7 with flash, RAM and the image loaded, and the trap `b .`
    // that called functions return to. With the board model the
    // peripheral and system windows are the machine's bus, and its block,
    // invalid-access and interrupt hooks are in; without it the same map
    // as plain memory (or as a word store, Options::bare_mmio).
    Engine(const Image &image, const Options &options, Machine &machine);
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // Registers (UC_ARM_REG_*); a batch of at most batch_max (the FP state
    // of an extended frame is 17). MSP, PSP, the masks and CONTROL read and
    // write as a debugger sees them, whatever the core's privilege: the
    // engine applies the MRS/MSR rules of unprivileged code to its own
    // register interface too (it reads them as 0 and ignores writes).
    static constexpr size_t batch_max = 24;
    uint32_t reg(int id) const;
    void set_reg(int id, uint32_t v);
    void read_regs(std::span<const int> ids, std::span<uint32_t> out) const;
    void set_regs(std::span<const int> ids, std::span<const uint32_t> values);
    uint64_t reg64(int id) const;
    // Thread mode with CONTROL.nPRIV set: the core is unprivileged.
    bool unprivileged() const;
    void set_reg64(int id, uint64_t v);

    // The `b .` at trap_addr, written again (a flash erase took it).
    void write_trap();
    // Memory as the engine maps it. try_read is false where nothing is
    // mapped; read and write throw there.
    bool try_read(uint32_t addr, void *out, size_t len) const;
    void read(uint32_t addr, void *out, size_t len) const;
    void write(uint32_t addr, const void *in, size_t len, const char *what = "write memory");

    // The core's whole register state as the engine holds it (core, special,
    // FPU registers and the execution state), to put back with
    // restore_core; and its size in bytes.
    std::shared_ptr<void> save_core() const;
    void restore_core(const std::shared_ptr<void> &core);
    size_t core_bytes() const;
    // SRAM as the engine's host memory: page i of snapshot_page bytes.
    std::span<const uint8_t> ram() const {
        return {m_ram.data()->bytes.data(), m_ram.size() * sizeof(HostPage)};
    }
    // The pages of SRAM (of written_page() bytes) the core or write() wrote
    // since the last call (machine/store_path.h).
    std::vector<bool> take_written() { return m_stores->take_written(); }
    uint32_t written_page() const { return m_stores->page(); }

    // Run from `begin` until `until` (0: no such address); the engine's
    // error code (uc_err). The engine compiles the stop into the
    // translation that reaches `until`, and drops that translation when the
    // run ends (its code stays in the engine's buffer, which only grows)
    // unless keep_stop() was called during the run.
    int start(uint32_t begin, uint64_t until);
    // From a hook: the translation with this run's stop in it is kept when
    // the run ends, for the caller to drop when the stop must go.
    void keep_stop();
    bool stop_kept() const { return m_kept; }
    // Ends the run after the current instruction (from a hook).
    void stop();

    // Hooks on [begin, end] (begin > end: everywhere); the id to remove it.
    size_t hook(CodeHook kind, uint64_t begin, uint64_t end);
    size_t hook(DataHook kind, bool reads, bool writes, uint64_t begin, uint64_t end);
    size_t hook(BlockHook kind);
    void unhook(size_t id);
    // Translated code in [begin, end) is made again, with the hooks as
    // they are now.
    void flush(uint32_t begin, uint32_t end);
    // How many flushes there have been: a translation made after the n-th
    // is there as long as this is n.
    uint64_t flushes() const { return m_flushes; }
    // The engine only marks a deleted hook and drops it when a run ends; a
    // translation made before that would still call it. An empty run (it
    // stops where it starts, at the trap) makes the deletion real; it moves
    // the PC.
    void drop_hooks();
    // drop_hooks() with the PC kept.
    void settle_hooks();
    // settle_hooks() once many hooks wait for it: a deleted hook takes a
    // few hundred bytes until a run ends, and so does an empty run (the
    // engine translates its stop anew every time).
    void settle_some_hooks();
    // settle_hooks(), and every translation of flash and RAM made again.
    void retranslate();

private:
    // Lifts an unprivileged thread's privilege for the engine's register
    // interface while it lives, then puts it back; no-op otherwise.
    class Privileged;
    uint32_t raw(int id) const;
    void set_raw(int id, uint32_t v);
    // The handler-mode and privilege flags the engine translates code with
    // follow IPSR and CONTROL as now (its own MSR and exception paths do
    // this; a register write does not).
    void refresh_mode();

    uc_struct *m_uc = nullptr;
    uint64_t m_flushes = 0;
    bool m_kept = false;  // keep_stop() called in this run
    size_t m_deleted = 0; // hooks deleted since the last run
    // Its blocks go to the machine's block hook directly (engine.cpp) while
    // no other block hook is in.
    bool m_routed = false;
    std::vector<size_t> m_block_hooks; // the others
    Machine &m_machine;
    static constexpr uint32_t short_flush = 4096; // bytes flushed one halfword at a time
    std::vector<uint32_t> m_bare_words;           // the peripheral window of the bare MMIO engine
    struct alignas(4096) HostPage {
        std::array<uint8_t, 4096> bytes;
    };
    std::vector<HostPage> m_ram; // the engine's RAM, zero when made
    std::optional<StorePath> m_stores;
};

} // namespace tarvex::emu
