// The block watch: per translation block, what it is (cpu/decoder.h,
// cpu/thumb.h) and how
// closely it runs watched, so that unaligned peripheral accesses are caught
// at their exact instruction without hooking every instruction.
#include <algorithm>

#include <fmt/format.h>

#include "cpu/thumb.h"
#include "machine/machine_internal.h"

namespace tarvex::emu {

using namespace detail;

Machine::BlockInfo Machine::decode_block(uint32_t addr, uint32_t size) {
    BlockInfo b;
    b.addr = addr;
    b.size = size;
    std::vector<uint8_t> code(size);
    if (size == 0 || !m_engine.try_read(addr, code.data(), size)) {
        b.shape.instructions = size / 2;
        b.shape.single.assign(size / 2 + 1, false);
        b.shape.index.assign(size / 2 + 1, 0);
        b.shape.last_memory = size == 0 ? 0 : size - 1;
        return b;
    }
    b.shape = thumb::shape(m_decoder.block(code, addr), addr, size);
    // A loop over a counter in RAM takes the full path each pass (its
    // first pass from an entry is where its passes are counted): only while
    // loops are counted.
    if (b.shape.countdown < 0 && !b.shape.idle && m_options.count_loops) {
        // A pass may go on past the block, in blocks joined by branches.
        std::vector<uint8_t> pass(loop_window);
        if (!m_engine.try_read(addr, pass.data(), pass.size())) {
            pass = code;
        }
        if (const auto loop = thumb::memory_loop(pass, addr)) {
            if (!m_loops) {
                m_loops = std::make_unique<std::map<uint64_t, thumb::MemoryLoop>>();
            }
            (*m_loops)[block_key(addr, size)] = *loop;
            b.loop = true;
        }
    }
    mark_special(b);
    const bool plain_shape =
        !b.special && !b.shape.idle && b.shape.countdown < 0 && !b.loop &&
        (b.shape.fp_insn == 0 || (addr >= flash_base && addr < flash_base + flash_size));
    const auto bit = [](Watch w) { return static_cast<uint8_t>(1U << static_cast<unsigned>(w)); };
    if (plain_shape) {
        b.plain_watches = static_cast<uint8_t>((b.shape.memory ? 0U : bit(Watch::New)) |
                                               bit(Watch::Exact) | bit(Watch::Plain));
    }
    return b;
}

bool Machine::plain(const BlockInfo &b, uint32_t addr, uint32_t size) {
    return b.addr == addr && b.size == size &&
           ((b.plain_watches >> static_cast<unsigned>(b.watch)) & 1U) != 0;
}

void Machine::run_plain(BlockInfo &b, uint32_t addr) {
    // The same state as the full path of on_block leaves for such a block.
    m_current = &b;
    m_in_watched = b.watch != Watch::Plain;
    // The instruction-exact view is read only in watched blocks.
    if (m_in_watched) {
        const bool exact = b.watch == Watch::Exact;
        m_insn_pc = exact ? addr + b.shape.first_memory : addr;
        m_insn_index = exact ? static_cast<int>(b.shape.first_memory_index) : -1;
        m_insn_single = exact;
        m_insn_accesses = 0;
    }
    m_block_start = m_instructions;
    m_instructions += b.shape.instructions;
    // Anything more is off the hot path (so that it needs no stack frame).
    if (m_block_extras || m_instructions >= m_stop_at) {
        plain_extras(b, addr);
    }
}

void Machine::plain_extras(const BlockInfo &b, uint32_t addr) {
    if (m_hit_map) {
        m_hit_map->enter(b.hit_slot);
    }
    if (m_options.track_stack) {
        const uint32_t sp = reg_sp();
        m_lowest_sp = sp < m_lowest_sp ? sp : m_lowest_sp;
    }
    if (m_instructions >= m_stop_at) {
        (void)stop_point(addr, b.shape.instructions);
    }
}

void Machine::on_block(uint64_t addr64, uint32_t size) {
    const auto addr = static_cast<uint32_t>(addr64);
    m_block_pc = addr;
    // The hot path of CPU-bound code and polling loops, kept apart from the
    // rest so that it stays a short function: a known block that needs
    // nothing but counting, with nothing to look at from the block before.
    BlockInfo &b = m_blocks[(addr >> 1) & (block_cache_size - 1)];
    if (m_probing == nullptr && !m_debug.data_hit() && plain(b, addr, size) &&
        !m_debug.interrupted()) {
        run_plain(b, addr);
        return;
    }
    on_other_block(addr, size);
}

void Machine::on_other_block(uint32_t addr, uint32_t size) {
    // The block before this one finished its first, watched run.
    if (m_probing != nullptr) {
        set_watch(*m_probing, m_probe_saw_mmio ? Watch::Peripheral : Watch::Quiet);
        m_probing = nullptr;
    }
    if (m_debug.interrupted()) {
        stop_at(StopReason::Interrupted, addr, false);
        return;
    }
    // A watched access was the last instruction of the block before.
    if (m_debug.data_hit()) {
        stop_at(StopReason::Watchpoint, addr, false);
        return;
    }
    BlockInfo &b = m_blocks[(addr >> 1) & (block_cache_size - 1)];
    if (plain(b, addr, size)) {
        run_plain(b, addr);
        return;
    }
    if (b.addr != addr || b.size != size) {
        b = decode_block(addr, size);
        const auto known = m_watch.find(block_key(addr, size));
        b.watch = known == m_watch.end() ? Watch::New : known->second.watch;
        if (m_hit_map) {
            b.hit_slot = m_hit_map->slot(addr, size, b.shape.cond_target);
        }
    }
    // Alignment of peripheral accesses: the engine splits an unaligned
    // access to a peripheral into aligned ones before the board sees it, so
    // only an instruction-exact view can tell. A block with loads or stores
    // runs its first time under instruction hooks (stopped here, before it
    // runs, and re-entered); if it touched no peripheral it is unhooked and
    // runs at full speed from then on, else it stays watched.
    // One load or store of one register: its address is known, so the
    // block needs no hooks to be exact (a second bus access in one run of
    // the block is a split).
    if (b.shape.memory && b.watch == Watch::New && b.shape.memory_count == 1 &&
        b.shape.single[b.shape.first_memory / 2]) {
        set_watch(b, Watch::Exact);
        // Hooks of other blocks over this one's addresses (a block that ran
        // into the loop once) would fire on every pass: they go, and those
        // blocks are watched afresh if they run again.
        if (unwatch_overlapping(addr, size, false, Watch::New)) {
            m_restart = addr;
            m_engine.stop();
            return;
        }
    }
    if (b.shape.memory && b.watch == Watch::New) {
        b.watch = Watch::Probing;
        m_pending.push_back(b);
        m_restart = addr;
        m_engine.stop();
        return;
    }
    // A block that touched no peripheral on its watched run and runs again
    // loses its hooks. That needs the engine stopped: a block that jumps to
    // itself would otherwise go on running its hooked translation. Blocks
    // that run once (start-up code) never pay for this.
    if (b.watch == Watch::Quiet) {
        set_watch(b, Watch::Plain);
        m_unwatch.push_back(b);
        // Hooks are address ranges and blocks overlap (a loop body and the
        // block that jumps into its middle): quiet blocks that share
        // addresses with this one lose their hooks too, or those hooks would
        // fire inside it. Peripheral blocks keep theirs.
        unwatch_overlapping(addr, size, true, Watch::Plain);
        m_restart = addr;
        m_engine.stop();
        return;
    }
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
    if (m_hit_map) {
        m_hit_map->enter(b.hit_slot);
    }
    // The block before reached the budget: the run ends here, idle loop or
    // not.
    if (m_budget_reached) {
        m_block_start = m_instructions;
        (void)stop_point(addr, 0);
        return;
    }
    if (b.shape.idle) {
        // Not counted: the loop does not run on. Whether time goes on (an
        // exception can still come) is decided between runs.
        note_event(Cause::Sleep, addr);
        return;
    }
    if (b.shape.countdown >= 0 && m_options.count_loops) {
        skip_countdown(b);
    }
    if (b.loop && b.watch == Watch::Plain && m_options.count_loops) {
        skip_memory_loop(b);
    }
    m_block_start = m_instructions;
    m_instructions += b.shape.instructions;
    if (m_options.track_stack) {
        const uint32_t sp = reg_sp();
        m_lowest_sp = sp < m_lowest_sp ? sp : m_lowest_sp;
    }
    // Code outside the image (in RAM) has no exact FPU hooks: checked per
    // block, with CPACR as it is when the block starts.
    if (b.shape.fp_insn != 0 && (addr < flash_base || addr >= flash_base + flash_size) &&
        !fpu_enabled()) {
        fault(fmt::format("floating-point instruction at 0x{:08X} while CPACR leaves the FPU off; "
                          "the chip raises a UsageFault",
                          b.shape.fp_insn),
              FaultClass::Instruction);
        return;
    }
    // The budget, and the precomputed next event (a SysTick wrap, an
    // exception pending, a stack pointer to check): one comparison.
    if (m_instructions >= m_stop_at && !stop_point(addr, b.shape.instructions)) {
        return;
    }
    if (b.special) {
        note_special(b);
    }
}

void Machine::skip_countdown(const BlockInfo &b) {
    // A counted delay loop changes nothing but its counter: the passes
    // before the last are counted, not run (exactly as many instructions as
    // running them), and the last pass runs so that the flags and the exit
    // are the engine's own. Never past the budget or the next event.
    const int reg = UC_ARM_REG_R0 + b.shape.countdown;
    const uint32_t v = this->reg(reg);
    const uint32_t k = b.shape.step;
    if (v % k != 0 || v / k < min_counted_passes) {
        return;
    }
    const uint64_t n = b.shape.instructions;
    const uint64_t limit = std::min(m_budget_end, m_event_at);
    if (limit <= m_instructions + n) {
        return;
    }
    // A data watchpoint never fires in the loop (it touches no memory; one
    // that fired just before stopped the core at the block's start, before
    // this).
    if (!m_debug.loop_may_skip(b.addr, b.addr + b.size)) {
        return;
    }
    const uint64_t passes = std::min<uint64_t>(v / k - 1, (limit - m_instructions) / n - 1);
    m_instructions += passes * n;
    m_passes_counted += passes;
    set_reg(reg, v - static_cast<uint32_t>(passes) * k);
    // The loop is straight code that branches back to its start: every
    // instruction in it ran once a pass, for the hit counts and for coverage.
    m_recorder.add_hits(b.addr, b.addr + b.size, passes);
    if (m_hit_map) {
        m_hit_map->repeat(b.hit_slot, passes);
    }
}

void Machine::skip_memory_loop(const BlockInfo &b) {
    // A counting loop over a word in RAM (every wait of a firmware built
    // without optimisation): the passes that certainly go on are counted,
    // and the counter is given the value they leave, exactly as running
    // them does; the registers and flags they write are written again by
    // the pass that runs. Never past the budget or the next event, and not
    // while a debugger steps, stops in the loop or watches data, nor while
    // stores are watched.
    const thumb::MemoryLoop &l = m_loops->at(block_key(b.addr, b.size));
    const uint64_t n = l.instructions;
    const uint64_t limit = std::min(m_budget_end, m_event_at);
    const auto range = std::minmax_element(l.pcs.begin(), l.pcs.end());
    const uint32_t low = *range.first;
    const uint32_t end = *range.second + 2; // past the pass's last (16-bit) instruction
    if (limit <= m_instructions + n || !m_debug.loop_may_skip(low, end) || m_debug.watching() ||
        m_watching_stores) {
        return;
    }
    // Coverage sees blocks: the counted passes go to the blocks a pass
    // runs, once each has been seen (until then passes run).
    std::vector<uint32_t> slots;
    if (m_hit_map && !pass_blocks(l, slots)) {
        return;
    }
    const uint32_t base = reg(core_reg(l.base));
    // Every word the loop reads lies in RAM, word-aligned, and off its code.
    const auto usable = [&](uint32_t off) {
        const uint32_t a = base + off;
        return a % 4 == 0 && in_ram(a, 4) && (a + 4 <= low || a >= end);
    };
    const auto value = [&](const thumb::Term &t, uint32_t &out) {
        uint32_t v = 0;
        switch (t.kind) {
        case thumb::Term::Kind::Counter:
        case thumb::Term::Kind::Constant:
            break;
        case thumb::Term::Kind::Word:
            if (!usable(t.value) || !m_engine.try_read(base + t.value, &v, sizeof v)) {
                return false;
            }
            break;
        case thumb::Term::Kind::Register:
            v = reg(core_reg(t.value));
            break;
        }
        out = v + t.add;
        return true;
    };
    uint32_t counter = 0;
    uint32_t lhs = 0;
    uint32_t rhs = 0;
    if (!usable(l.counter) || !m_engine.try_read(base + l.counter, &counter, sizeof counter) ||
        !value(l.lhs, lhs) || !value(l.rhs, rhs)) {
        return;
    }
    const uint64_t passes =
        thumb::passes_going_on(l, counter, lhs, rhs, (limit - m_instructions) / n - 1);
    if (passes < min_counted_passes) {
        return;
    }
    const uint32_t after = counter + static_cast<uint32_t>(passes) * static_cast<uint32_t>(l.step);
    m_engine.write(base + l.counter, &after, sizeof after, "count loop passes");
    m_instructions += passes * n;
    m_passes_counted += passes;
    m_recorder.add_hits(l.pcs, passes);
    if (m_hit_map) {
        m_hit_map->repeat(slots, passes);
    }
}

bool Machine::pass_blocks(const thumb::MemoryLoop &l, std::vector<uint32_t> &slots) const {
    // The known blocks that cover the pass's instructions in order.
    for (size_t i = 0; i < l.pcs.size();) {
        const BlockInfo &t = m_blocks[(l.pcs[i] >> 1) & (block_cache_size - 1)];
        const size_t n = t.shape.instructions;
        if (t.addr != l.pcs[i] || t.hit_slot == HitMap::none || n == 0 || i + n > l.pcs.size() ||
            l.pcs[i + n - 1] - t.addr >= t.size) {
            return false;
        }
        slots.push_back(t.hit_slot);
        i += n;
    }
    return true;
}

bool Machine::unwatch_overlapping(uint32_t addr, uint32_t size, bool quiet_only, Watch to) {
    bool dropped = false;
    for (auto &[key, w] : m_watch) {
        const auto other = static_cast<uint32_t>(key >> 32);
        const auto other_size = static_cast<uint32_t>(key & 0xFFFFFFFFU);
        const bool chosen = quiet_only ? w.watch == Watch::Quiet : w.hook != 0;
        if (!chosen || other >= addr + size || addr >= other + other_size) {
            continue;
        }
        w.watch = to;
        BlockInfo o;
        o.addr = other;
        o.size = other_size;
        m_unwatch.push_back(o);
        BlockInfo &cached = m_blocks[(other >> 1) & (block_cache_size - 1)];
        if (cached.addr == other && cached.size == other_size) {
            cached.watch = to;
        }
        dropped = true;
    }
    return dropped;
}

void Machine::set_watch(BlockInfo &b, Watch w) {
    m_watch[block_key(b.addr, b.size)].watch = w;
    b.watch = w;
}

void Machine::apply_pending_watches() {
    if (!m_unwatch.empty()) {
        for (const BlockInfo &b : m_unwatch) {
            BlockWatch &bw = m_watch[block_key(b.addr, b.size)];
            if (bw.hook != 0) {
                m_engine.unhook(bw.hook);
                bw.hook = 0;
            }
        }
        // The engine only marks a deleted hook and drops it when a run
        // ends; a translation made before that would still call it. An
        // empty run (it stops where it starts) makes the deletion real.
        m_engine.drop_hooks();
        for (const BlockInfo &b : m_unwatch) {
            // Retranslate without the per-instruction calls.
            m_engine.flush(b.addr, b.addr + b.size);
        }
        m_unwatch.clear();
    }
    for (const BlockInfo &b : m_pending) {
        BlockWatch &bw = m_watch[block_key(b.addr, b.size)];
        if (bw.hook == 0) {
            bw.hook = m_engine.hook(Engine::CodeHook::Instruction, b.addr + b.shape.first_memory,
                                    b.addr + b.shape.last_memory);
        }
        if (bw.watch == Watch::New) {
            bw.watch = Watch::Probing;
        }
        m_engine.flush(b.addr, b.addr + b.size);
    }
    m_pending.clear();
}

void Machine::on_instruction(uint64_t addr) {
    m_insn_pc = static_cast<uint32_t>(addr);
    m_insn_accesses = 0;
    // Decoded with the block: reading code back from the engine here would
    // cost more than the rest of the hook.
    const auto a = static_cast<uint32_t>(addr);
    if (m_current != nullptr && a - m_current->addr < m_current->size) {
        m_insn_single = m_current->shape.single[(a - m_current->addr) / 2];
        m_insn_index = m_current->shape.index[(a - m_current->addr) / 2];
        return;
    }
    m_insn_single = insn_at(a).is(thumb::single);
}

thumb::Insn Machine::insn_at(uint32_t addr) {
    if (m_current != nullptr && addr - m_current->addr < m_current->size) {
        const thumb::Block &s = m_current->shape;
        const uint32_t i = s.index[(addr - m_current->addr) / 2];
        if (i < s.insns.size() && s.insns[i].addr == addr) {
            return s.insns[i];
        }
    }
    uint8_t code[4] = {};
    size_t n = sizeof code;
    if (!m_engine.try_read(addr, code, n)) {
        n = m_engine.try_read(addr, code, 2) ? 2 : 0;
    }
    return m_decoder.one(std::span(code, n), addr);
}

void Machine::note_mmio(uint32_t addr, bool write) {
    if (m_probing != nullptr) {
        m_probe_saw_mmio = true;
    }
    if (!m_in_watched) {
        // A block that ran on RAM before and reaches a peripheral now: watch
        // it from its next run on.
        if (m_current != nullptr && m_current->watch == Watch::Plain) {
            m_current->watch = Watch::New;
            m_watch[block_key(m_current->addr, m_current->size)].watch = Watch::New;
        }
        return;
    }
    // One instruction that moves one register made a second bus access: the
    // engine split an unaligned access.
    if (++m_insn_accesses == 1) {
        m_insn_first = addr;
    }
    if (m_insn_single && m_insn_accesses >= 2) {
        const std::string name = m_board.bus().name(m_insn_first);
        m_fault_pc = m_insn_pc;
        fault(fmt::format("unaligned {} of a peripheral register{} by the instruction at 0x{:08X} "
                          "({}): the chip faults on unaligned access to device memory",
                          write ? "write" : "read", name.empty() ? "" : " (near " + name + ")",
                          m_insn_pc, function_at(m_insn_pc)),
              FaultClass::Alignment);
    }
}

} // namespace tarvex::emu
