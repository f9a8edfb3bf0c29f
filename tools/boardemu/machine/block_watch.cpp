#include "machine/block_watch.h"

#include <algorithm>

#include <unicorn/unicorn.h>

#include "machine/debug_control.h"
#include "machine/engine.h"
#include "machine/machine_internal.h"
#include "machine/recorder.h"

namespace tarvex::emu {

using namespace detail;

namespace {

// Fewer passes of a counted loop than this are run: counting them costs more.
constexpr uint32_t min_counted_passes = 64;
// How far from a block's start the pass of a counted loop may reach.
constexpr size_t loop_window = 128;

uint64_t block_key(uint32_t addr, uint32_t size) {
    return static_cast<uint64_t>(addr) << 32 | size;
}

constexpr uint8_t bit(Watch w) {
    return static_cast<uint8_t>(1U << static_cast<unsigned>(w));
}

} // namespace

BlockWatch::BlockWatch(Engine &engine, thumb::Decoder &decoder, const DebugControl &debug,
                       Recorder &recorder, HitMap *hit_map, bool count_loops)
    : m_blocks(cache_size)
    , m_engine(engine)
    , m_decoder(decoder)
    , m_debug(debug)
    , m_recorder(recorder)
    , m_hit_map(hit_map)
    , m_count_loops(count_loops) {}

void BlockWatch::decode(BlockInfo &b, uint32_t addr, uint32_t size) {
    b = BlockInfo{};
    b.addr = addr;
    b.size = size;
    const auto known = m_watch.find(block_key(addr, size));
    b.watch = known == m_watch.end() ? Watch::New : known->second.watch;
    if (known != m_watch.end()) {
        b.handoff = known->second.handoff;
    }
    std::vector<uint8_t> code(size);
    if (size == 0 || !m_engine.try_read(addr, code.data(), size)) {
        b.shape.instructions = size / 2;
        b.shape.single.assign(size / 2 + 1, false);
        b.shape.index.assign(size / 2 + 1, 0);
        b.shape.last_memory = size == 0 ? 0 : size - 1;
    } else {
        b.shape = thumb::shape(m_decoder.block(code, addr), addr, size);
        // A loop over a counter in RAM takes the full path each pass (its
        // first pass from an entry is where its passes are counted): only
        // while loops are counted.
        if (b.shape.countdown < 0 && !b.shape.idle && m_count_loops) {
            // A pass may go on past the block, in blocks joined by branches.
            std::vector<uint8_t> pass(loop_window);
            if (!m_engine.try_read(addr, pass.data(), pass.size())) {
                pass = code;
            }
            if (const auto loop = thumb::memory_loop(pass, addr)) {
                m_loops[block_key(addr, size)] = *loop;
                b.loop = true;
            }
        }
        // The stack guard's and the sleep's share: what may lower SP, and a
        // wfi at its end.
        b.moves_sp = b.shape.lowers_sp;
        b.wfi = b.shape.wfi;
        b.basepri = b.shape.writes_basepri;
        b.special = b.moves_sp || b.wfi || b.basepri;
        // A delay loop is only special while loops are counted.
        const bool counted = b.shape.countdown >= 0 && m_count_loops;
        const bool plain_shape = !b.special && !b.shape.idle && !counted && !b.loop &&
                                 (b.shape.fp_insn == 0 || (m_fp_exact && addr >= flash_base &&
                                                           addr < flash_base + flash_size));
        if (plain_shape) {
            b.plain_watches = static_cast<uint8_t>(bit(Watch::Exact) | bit(Watch::Plain));
            if (!b.shape.memory) {
                b.watch = Watch::Plain;
            }
        }
    }
    if (m_hit_map) {
        b.hit_slot = m_hit_map->slot(addr, size, b.shape.cond_target);
    }
    b.set_watch(b.watch);
}

void BlockWatch::finish_probe() {
    // The block before this one finished its first, watched run.
    set_watch(*m_probing, m_probe_saw_mmio ? Watch::Peripheral : Watch::Quiet);
    m_probing = nullptr;
}

bool BlockWatch::settle_watch(BlockInfo &b) {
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
        if (unwatch_overlapping(b.addr, b.size, false, Watch::New)) {
            return false;
        }
    }
    if (b.shape.memory && b.watch == Watch::New) {
        b.set_watch(Watch::Probing);
        m_pending.push_back(b);
        return false;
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
        unwatch_overlapping(b.addr, b.size, true, Watch::Plain);
        return false;
    }
    return true;
}

void BlockWatch::rewatch_current() {
    // A block that ran on RAM before and reaches a peripheral now: watch it
    // from its next run on.
    if (m_current != nullptr && m_current->watch == Watch::Plain) {
        m_current->set_watch(Watch::New);
        m_watch[block_key(m_current->addr, m_current->size)].watch = Watch::New;
    }
}

uint64_t BlockWatch::count_passes(const BlockInfo &b, uint64_t now, uint64_t limit) {
    if (!m_count_loops) {
        return 0;
    }
    if (b.shape.countdown >= 0) {
        return skip_countdown(b, now, limit);
    }
    if (b.loop && b.watch == Watch::Plain && !m_recorder.watching_stores()) {
        return skip_memory_loop(b, now, limit);
    }
    return 0;
}

uint64_t BlockWatch::skip_countdown(const BlockInfo &b, uint64_t now, uint64_t limit) {
    // A counted delay loop changes nothing but its counter: the passes
    // before the last are counted, not run (exactly as many instructions as
    // running them), and the last pass runs so that the flags and the exit
    // are the engine's own. Never past the budget or the next event.
    const int reg = UC_ARM_REG_R0 + b.shape.countdown;
    const uint32_t v = m_engine.reg(reg);
    const uint32_t k = b.shape.step;
    if (v % k != 0 || v / k < min_counted_passes) {
        return 0;
    }
    const uint64_t n = b.shape.instructions;
    if (limit <= now + n) {
        return 0;
    }
    // A data watchpoint never fires in the loop (it touches no memory; one
    // that fired just before stopped the core at the block's start, before
    // this).
    if (!m_debug.loop_may_skip(b.addr, b.addr + b.size)) {
        return 0;
    }
    const uint64_t passes = std::min<uint64_t>(v / k - 1, (limit - now) / n - 1);
    m_passes_counted += passes;
    m_engine.set_reg(reg, v - static_cast<uint32_t>(passes) * k);
    // The loop is straight code that branches back to its start: every
    // instruction in it ran once a pass, for the hit counts and for coverage.
    m_recorder.add_hits(b.addr, b.addr + b.size, passes);
    if (m_hit_map) {
        m_hit_map->repeat(b.hit_slot, passes);
    }
    return passes * n;
}

uint64_t BlockWatch::skip_memory_loop(const BlockInfo &b, uint64_t now, uint64_t limit) {
    // A counting loop over a word in RAM (every wait of a firmware built
    // without optimisation): the passes that certainly go on are counted,
    // and the counter is given the value they leave, exactly as running
    // them does; the registers and flags they write are written again by
    // the pass that runs. Never past the budget or the next event, and not
    // while a debugger steps, stops in the loop or watches data, nor while
    // stores are watched.
    const thumb::MemoryLoop &l = m_loops.at(block_key(b.addr, b.size));
    const uint64_t n = l.instructions;
    const auto range = std::minmax_element(l.pcs.begin(), l.pcs.end());
    const uint32_t low = *range.first;
    const uint32_t end = *range.second + 2; // past the pass's last (16-bit) instruction
    if (limit <= now + n || !m_debug.loop_may_skip(low, end) || m_debug.watching()) {
        return 0;
    }
    // Coverage sees blocks: the counted passes go to the blocks a pass
    // runs, once each has been seen (until then passes run).
    std::vector<uint32_t> slots;
    if (m_hit_map && !pass_blocks(l, slots)) {
        return 0;
    }
    const uint32_t base = m_engine.reg(core_reg(l.base));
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
            v = m_engine.reg(core_reg(t.value));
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
        return 0;
    }
    const uint64_t passes = thumb::passes_going_on(l, counter, lhs, rhs, (limit - now) / n - 1);
    if (passes < min_counted_passes) {
        return 0;
    }
    const uint32_t after = counter + static_cast<uint32_t>(passes) * static_cast<uint32_t>(l.step);
    m_engine.write(base + l.counter, &after, sizeof after, "count loop passes");
    m_passes_counted += passes;
    m_recorder.add_hits(l.pcs, passes);
    if (m_hit_map) {
        m_hit_map->repeat(slots, passes);
    }
    return passes * n;
}

bool BlockWatch::pass_blocks(const thumb::MemoryLoop &l, std::vector<uint32_t> &slots) const {
    // The known blocks that cover the pass's instructions in order.
    for (size_t i = 0; i < l.pcs.size();) {
        const BlockInfo &t = m_blocks[(l.pcs[i] >> 1) & (cache_size - 1)].block;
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

bool BlockWatch::unwatch_overlapping(uint32_t addr, uint32_t size, bool quiet_only, Watch to) {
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
        BlockInfo &cached = slot(other);
        if (cached.addr == other && cached.size == other_size) {
            cached.set_watch(to);
        }
        dropped = true;
    }
    return dropped;
}

void BlockWatch::set_watch(BlockInfo &b, Watch w) {
    m_watch[block_key(b.addr, b.size)].watch = w;
    b.set_watch(w);
}

void BlockWatch::apply_pending() {
    if (!m_unwatch.empty()) {
        for (const BlockInfo &b : m_unwatch) {
            Hooked &h = m_watch[block_key(b.addr, b.size)];
            if (h.hook != 0) {
                m_engine.unhook(h.hook);
                h.hook = 0;
                h.handoff = {};
                if (BlockInfo &cached = slot(b.addr);
                    cached.addr == b.addr && cached.size == b.size) {
                    cached.handoff = {};
                }
            }
        }
        m_engine.drop_hooks();
        for (const BlockInfo &b : m_unwatch) {
            // Retranslate without the per-instruction calls.
            m_engine.flush(b.addr, b.addr + b.size);
        }
        m_unwatch.clear();
    }
    for (const BlockInfo &b : m_pending) {
        Hooked &h = m_watch[block_key(b.addr, b.size)];
        if (h.hook == 0) {
            h.handoff = handoff_to_tail(b);
            const uint32_t end = h.handoff.at != 0 ? h.handoff.at : b.addr + b.shape.last_memory;
            h.hook =
                m_engine.hook(Engine::CodeHook::Instruction, b.addr + b.shape.first_memory, end);
            if (BlockInfo &cached = slot(b.addr); cached.addr == b.addr && cached.size == b.size) {
                cached.handoff = h.handoff;
            }
        }
        if (h.watch == Watch::New) {
            h.watch = Watch::Probing;
        }
        m_engine.flush(b.addr, b.addr + b.size);
    }
    m_pending.clear();
}

Handoff BlockWatch::handoff_to_tail(const BlockInfo &b) const {
    const uint32_t end = b.addr + b.size;
    const auto tail =
        std::find_if(m_watch.upper_bound(block_key(b.addr, 0xFFFFFFFF)),
                     m_watch.lower_bound(block_key(end, 0)), [end](const auto &w) {
                         const auto addr = static_cast<uint32_t>(w.first >> 32);
                         return w.second.watch == Watch::Exact &&
                                addr + static_cast<uint32_t>(w.first & 0xFFFFFFFFU) == end;
                     });
    if (tail == m_watch.end() || static_cast<uint32_t>(tail->first >> 32) >= end) {
        return {};
    }
    // The tail's one access, and the instruction before the tail; both from
    // this block's own decode.
    const auto start = static_cast<uint32_t>(tail->first >> 32);
    const thumb::Insn *before = nullptr;
    const thumb::Insn *access = nullptr;
    unsigned accesses = 0;
    for (const thumb::Insn &in : b.shape.insns) {
        if (in.addr < start) {
            before = &in;
        } else if (in.is(thumb::load | thumb::store)) {
            access = &in;
            ++accesses;
        }
    }
    if (before == nullptr || before->is(thumb::load | thumb::store) ||
        before->addr < b.addr + b.shape.first_memory || accesses != 1 ||
        !access->is(thumb::single)) {
        return {};
    }
    return {before->addr, access->addr,
            static_cast<int>(b.shape.index[(access->addr - b.addr) / 2])};
}

void BlockWatch::on_instruction(uint32_t addr) {
    m_insn_pc = addr;
    m_insn_accesses = 0;
    // Decoded with the block: reading code back from the engine here would
    // cost more than the rest of the hook.
    if (m_current != nullptr && addr - m_current->addr < m_current->size) {
        if (addr == m_current->handoff.at) {
            m_insn_pc = m_current->handoff.pc;
            m_insn_index = m_current->handoff.index;
            m_insn_single = true;
            return;
        }
        m_insn_single = m_current->shape.single[(addr - m_current->addr) / 2];
        m_insn_index = m_current->shape.index[(addr - m_current->addr) / 2];
        return;
    }
    m_insn_single = insn_at(addr).is(thumb::single);
}

thumb::Insn BlockWatch::insn_at(uint32_t addr) {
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

} // namespace tarvex::emu
