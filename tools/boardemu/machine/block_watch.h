// The block watch: per translation block, what it is (decoded once, when
// the engine first runs it) and how closely it runs watched, so that
// unaligned peripheral accesses are caught at their exact instruction
// without hooking every instruction; and the counted loops, whose passes
// are counted instead of run. The machine's block hook asks it about each
// block; the engine's per-instruction hook of watched blocks ends here too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "cpu/decoder.h"
#include "cpu/memory_loop.h"
#include "cpu/thumb.h"
#include "machine/snapshot.h"
#include "observe/coverage.h"

namespace tarvex::emu {

class Engine;
class DebugControl;
class Recorder;

// How closely a translation block is watched for unaligned peripheral
// accesses: New (never run), Probing (its first run, under instruction
// hooks), Peripheral (it touched one: stays hooked), Quiet (it did not:
// unhooked when it runs again), Plain (unhooked), Exact (one load or store
// of one register, exact without hooks).
enum class Watch : uint8_t { New, Probing, Peripheral, Quiet, Plain, Exact };

// A hooked block whose tail is an exact block of its own (a function's
// entry block that runs on into a polling loop): its hooks end before the
// tail, or they would fire in every pass of the loop, and the last hooked
// instruction, which makes no access, hands the exact view on to the
// tail's one access. at == 0: none.
struct Handoff {
    uint32_t at = 0; // the last hooked instruction
    uint32_t pc = 0; // the tail's access
    int index = 0;   // its index in the block
};

struct BlockInfo {
    static constexpr uint32_t never_plain = 0xFFFFFFFF;
    // What the block hook reads: the block's address, and its size while it
    // needs nothing but counting under its watch (else never_plain), so
    // that one comparison tells both.
    uint32_t addr = 0xFFFFFFFF;
    uint32_t plain_size = never_plain;
    uint32_t size = 0;
    Watch watch = Watch::New; // changed with set_watch()
    // The watches under which the block needs nothing but counting, a bit
    // each: none for an idle or counted loop or an FPU check, else Plain
    // and Exact (exact without hooks). A block with no load or store is
    // Plain from its decode on: nothing it does needs an exact view.
    uint8_t plain_watches = 0;
    void set_watch(Watch w) {
        watch = w;
        plain_size = ((static_cast<unsigned>(plain_watches) >> static_cast<unsigned>(w)) & 1U) != 0
                         ? size
                         : never_plain;
    }
    thumb::Block shape;
    uint32_t hit_slot = HitMap::none;
    bool loop = false;     // a counting loop over a word in RAM (its shape in the loop table)
    bool moves_sp = false; // may lower the stack pointer (push, sub sp, ...)
    bool wfi = false;      // ends in wfi
    bool basepri = false;  // writes BASEPRI (the engine keeps all eight bits)
    bool special = false;  // any of these: looked at after the block
    Handoff handoff;
};

class BlockWatch {
public:
    // count_loops: counted loops are found (Options::count_loops).
    BlockWatch(Engine &engine, thumb::Decoder &decoder, const DebugControl &debug,
               Recorder &recorder, HitMap *hit_map, bool count_loops);

    // The block cache's slot for addr, and whether it holds the block
    // [addr, addr + size) under a watch that needs nothing but counting.
    BlockInfo &slot(uint32_t addr) { return m_blocks[(addr >> 1) & (cache_size - 1)].block; }
    static bool plain(const BlockInfo &b, uint32_t addr, uint32_t size) {
        return b.addr == addr && b.plain_size == size;
    }
    // Code in [begin, end) was rewritten (a debugger's write): what was
    // known of the blocks there is dropped, to be decoded again.
    void forget(uint32_t begin, uint32_t end) {
        for (Slot &s : m_blocks) {
            if (s.block.size != 0 && s.block.addr < end && begin < s.block.addr + s.block.size) {
                s.block = BlockInfo{};
            }
        }
    }
    // No block is on its first, watched run (whose end the next block sees).
    bool probing() const { return m_probing != nullptr; }
    // Whether the image's FP instructions have exact hooks of their own
    // (while the FPU is off); without them a block with one is looked at
    // before it runs. The caller forgets the image's blocks on a change.
    void set_fp_exact(bool on) { m_fp_exact = on; }

    // A plain block starts: the same view of it as enter() leaves. The
    // instruction-exact view is read only in watched blocks, and the only
    // watched plain block is an Exact one.
    void enter_plain(BlockInfo &b, uint32_t addr) {
        m_current = &b;
        m_in_watched = b.watch == Watch::Exact;
        if (m_in_watched) {
            m_insn_pc = addr + b.shape.first_memory;
            m_insn_index = static_cast<int>(b.shape.first_memory_index);
            m_insn_single = true;
            m_insn_accesses = 0;
        }
    }

    // The full path of a block, in order: the probe of the block before
    // ends; the slot is filled when it holds another block; the watch
    // settles (false: the engine must stop and re-enter the block, with
    // the hooks apply_pending() installs); the block starts.
    void end_probe() {
        if (m_probing != nullptr) {
            finish_probe();
        }
    }
    void fill(BlockInfo &b, uint32_t addr, uint32_t size) {
        if (b.addr != addr || b.size != size) {
            decode(b, addr, size);
        }
    }
    bool settle(BlockInfo &b) {
        return (b.watch != Watch::New && b.watch != Watch::Quiet) || settle_watch(b);
    }
    void enter(BlockInfo &b, uint32_t addr) {
        m_current = &b;
        m_in_watched = b.watch != Watch::Plain;
        if (b.watch == Watch::Probing) {
            m_probing = &b;
            m_probe_saw_mmio = false;
        }
        m_insn_pc = addr;
        m_insn_index = -1;
        m_insn_single = false;
        m_insn_accesses = 0;
        if (b.watch == Watch::Exact) {
            m_insn_pc = addr + b.shape.first_memory;
            m_insn_index = static_cast<int>(b.shape.first_memory_index);
            m_insn_single = true;
        }
    }
    // Between runs: the hooks settle() asked for go in or out.
    void apply_pending();

    // The engine's hook on each instruction of a watched block.
    void on_instruction(uint32_t addr);
    // The instruction at `addr`: from the running block's decode when it
    // holds it, else decoded from memory now.
    thumb::Insn insn_at(uint32_t addr);
    // A peripheral access of the current block; true when it is the second
    // of one instruction that moves one register: the engine split an
    // unaligned access (the instruction is insn_pc(), the access's first
    // address split_addr()).
    bool note_mmio(uint32_t addr) {
        if (m_probing != nullptr) {
            m_probe_saw_mmio = true;
        }
        if (!m_in_watched) {
            rewatch_current();
            return false;
        }
        if (++m_insn_accesses == 1) {
            m_insn_first = addr;
        }
        return m_insn_single && m_insn_accesses >= 2;
    }
    uint32_t split_addr() const { return m_insn_first; }
    // The current block has instruction hooks: insn_pc() and insn_index()
    // are the exact instruction (its index in the block, -1 before the
    // first hooked one).
    bool in_watched() const { return m_in_watched; }
    uint32_t insn_pc() const { return m_insn_pc; }
    int insn_index() const { return m_insn_index; }

    // A counted loop about to run its pass at instruction count `now`:
    // the passes that certainly go on before `limit` are counted instead
    // of run (their effect on the counter made as running them does), and
    // their instructions returned; 0 when they are run (too few, a
    // debugger stops in the loop or watches data, stores are watched).
    uint64_t count_passes(const BlockInfo &b, uint64_t now, uint64_t limit);
    uint64_t passes_counted() const { return m_passes_counted; }
    // The shapes and hooks follow from the code; only the count is state.
    void snapshot(StateIo &io) { io(m_passes_counted); }

private:
    static constexpr size_t cache_size = size_t{1} << 13;
    struct Hooked {
        Watch watch = Watch::New;
        size_t hook = 0;
        Handoff handoff; // where its hooks end, while it has them
    };
    Handoff handoff_to_tail(const BlockInfo &b) const;
    void decode(BlockInfo &b, uint32_t addr, uint32_t size);
    void finish_probe();
    bool settle_watch(BlockInfo &b);
    void rewatch_current();
    void set_watch(BlockInfo &b, Watch w);
    // Drops the hooks of the watched blocks that share addresses with
    // [addr, addr + size), all hooked ones or only the quiet ones, and gives
    // them watch `to`; true when there was one.
    bool unwatch_overlapping(uint32_t addr, uint32_t size, bool quiet_only, Watch to);
    uint64_t skip_countdown(const BlockInfo &b, uint64_t now, uint64_t limit);
    uint64_t skip_memory_loop(const BlockInfo &b, uint64_t now, uint64_t limit);
    // The coverage slots of the blocks a pass of `l` runs, in order; false
    // while one of them has not been seen.
    bool pass_blocks(const thumb::MemoryLoop &l, std::vector<uint32_t> &slots) const;

    // What the block hook and the bus read on every block and access.
    BlockInfo *m_probing = nullptr; // block on its first, watched run
    BlockInfo *m_current = nullptr; // block now running
    bool m_in_watched = false;      // the current block has instruction hooks
    bool m_probe_saw_mmio = false;
    bool m_insn_single = false;   // the instruction makes one access
    int m_insn_index = 0;         // of the current instruction in its block, in watched blocks
    uint32_t m_insn_pc = 0;       // exact pc, in watched blocks
    unsigned m_insn_accesses = 0; // peripheral accesses it made so far
    uint32_t m_insn_first = 0;    // address of the first of them
    // The block cache, its slots padded to a power of two, so that the
    // block hook finds one with a shift (a stride of 176 bytes took three
    // more instructions a block). Padded, not aligned: an over-aligned
    // table of 2 MB is allocated apart from the heap's other blocks, and
    // the bench's process grew by 25 MB.
    struct Slot {
        BlockInfo block;
        std::array<std::byte, 256 - sizeof(BlockInfo)> pad;
    };
    static_assert(sizeof(Slot) == 256);
    std::vector<Slot> m_blocks;

    Engine &m_engine;
    thumb::Decoder &m_decoder;
    const DebugControl &m_debug;
    Recorder &m_recorder;
    HitMap *m_hit_map;
    const bool m_count_loops;
    bool m_fp_exact = true;
    std::map<uint64_t, Hooked> m_watch; // by (addr << 32 | size)
    std::vector<BlockInfo> m_pending;   // watches to install between runs
    std::vector<BlockInfo> m_unwatch;   // and to remove
    // Looked at once a loop is entered, not once a block.
    std::map<uint64_t, thumb::MemoryLoop> m_loops; // by (addr << 32 | size)
    uint64_t m_passes_counted = 0;
};

} // namespace tarvex::emu
