// The machine's side of a debugger: its run control (debug_control.h) wired
// to the runs, and memory access without side effects.
#include <algorithm>

#include <unicorn/unicorn.h>

#include "machine/machine.h"
#include "machine/machine_internal.h"

namespace tarvex::emu {

namespace {

bool in(uint64_t addr, uint64_t base, uint64_t size) {
    return addr >= base && addr < base + size;
}

// Inside a block the bus maps (a register, or a hole in the block).
bool is_peripheral(uint32_t addr) {
    return !register_name(addr).empty();
}

} // namespace

Stop Machine::step() {
    const uint64_t before = m_instructions;
    // An instruction hook that stops the engine before an instruction of an
    // IT block comes too late (the instruction runs) and loses the block's
    // state. A step that ends in one, from the IT or from inside the block,
    // ends instead where the engine's translation does, at the address
    // after the instruction, where it keeps the state in xPSR. A taken
    // branch, the last of a block, still stops at its target by the hook.
    std::optional<uint32_t> until;
    const uint32_t pc = reg(UC_ARM_REG_PC) & ~1U;
    const uint32_t xpsr = reg(UC_ARM_REG_XPSR);
    const bool in_block = (xpsr & 0x0600FC00U) != 0; // ITSTATE, bits 26:25 and 15:10
    uint8_t code[4] = {};
    if (m_engine.try_read(pc, code, sizeof code)) {
        const thumb::Insn in = m_decoder.one(code, pc);
        if (in_block || in.itstate != 0) {
            until = pc + std::max<uint32_t>(in.size, 2);
        }
    }
    m_debug.begin_step();
    if (until) {
        m_debug.step_until(pc, *until);
    }
    Stop s = run(until);
    m_debug.end_step();
    if (until && s.reason == StopReason::Breakpoint && s.pc == *until) {
        s.reason = StopReason::Step;
    }
    // The instruction ran even when the next block is an idle loop (or the
    // instruction is one: a branch to itself goes once round).
    if (s.reason == StopReason::Idle) {
        s.reason = StopReason::Step;
        set_reg(UC_ARM_REG_PC, s.pc | 1U);
    }
    if (s.reason == StopReason::Step) {
        m_instructions = before + 1;
        m_board.set_instruction(m_instructions);
    }
    return s;
}

void Machine::on_exact(uint64_t addr) {
    switch (m_debug.at_instruction()) {
    case DebugControl::Exact::Watchpoint:
        stop_at(StopReason::Watchpoint, static_cast<uint32_t>(addr), true);
        break;
    case DebugControl::Exact::Step:
        stop_at(StopReason::Step, static_cast<uint32_t>(addr), true);
        break;
    case DebugControl::Exact::None:
        break;
    }
}

void Machine::on_step_block(uint64_t addr, uint32_t size) {
    if (m_debug.at_block(static_cast<uint32_t>(addr), size)) {
        stop_at(StopReason::Step, static_cast<uint32_t>(addr), false);
    }
}

void Machine::stop_at(StopReason r, uint32_t pc, bool mid_block) {
    if (m_stop || !m_fault.empty()) {
        return;
    }
    m_stop = r;
    m_stop_pc = pc;
    if (mid_block && pc >= m_block_pc) {
        // The block was counted whole when it started.
        std::vector<uint8_t> code(pc - m_block_pc);
        const bool known = m_engine.try_read(m_block_pc, code.data(), code.size());
        m_instructions = m_block_start + (known ? m_decoder.block(code, m_block_pc).size() : 0);
    }
    m_engine.stop();
}

void Machine::on_breakpoint(uint64_t addr) {
    if (m_debug.at_breakpoint(static_cast<uint32_t>(addr))) {
        stop_at(StopReason::Breakpoint, static_cast<uint32_t>(addr), true);
    }
}

bool Machine::add_watchpoint(uint32_t addr, uint32_t len, WatchKind kind) {
    const auto last =
        static_cast<uint32_t>(static_cast<uint64_t>(addr) + std::max<uint32_t>(len, 1) - 1);
    const bool peripheral = m_options.board_model && is_peripheral(addr) && is_peripheral(last);
    return m_debug.add_watchpoint(addr, len, kind, peripheral);
}

void Machine::on_data(bool write, uint64_t addr, int size) {
    note_data(write, static_cast<uint32_t>(addr), static_cast<unsigned>(size));
}

uint32_t Machine::peek_register(uint32_t addr) {
    // At this instant: a counter (SysTick's) reads what the core's next
    // load would, not what the last access saw.
    m_board.clock().now = m_instructions;
    // The register's state whatever the block's clock: the bus would read 0
    // from a gated port, a debugger wants to see what the port holds.
    return m_board.bus().peek(addr & ~3U);
}

std::vector<uint8_t> Machine::peek(uint32_t addr, size_t len) {
    std::vector<uint8_t> out;
    out.reserve(std::min<size_t>(len, 1U << 16));
    while (out.size() < len) {
        const uint64_t a = static_cast<uint64_t>(addr) + out.size();
        const size_t left = len - out.size();
        uint64_t end = 0;
        if (in(a, ram_base, ram_size)) {
            end = ram_base + ram_size;
        } else if (in(a, flash_base, flash_size)) {
            end = flash_base + flash_size;
        } else if (a <= 0xFFFFFFFF && is_peripheral(static_cast<uint32_t>(a))) {
            if (!m_options.board_model) {
                end = a + 1; // plain memory in the bare engine
            } else {
                const uint32_t word = peek_register(static_cast<uint32_t>(a));
                out.push_back(static_cast<uint8_t>(word >> (8 * (a & 3U))));
                continue;
            }
        } else {
            break;
        }
        const size_t n = std::min<uint64_t>(left, end - a);
        const size_t at = out.size();
        out.resize(at + n);
        m_engine.read(static_cast<uint32_t>(a), out.data() + at, n);
    }
    return out;
}

bool Machine::poke(uint32_t addr, const std::vector<uint8_t> &bytes) {
    const uint64_t end = static_cast<uint64_t>(addr) + bytes.size();
    if (bytes.empty()) {
        return true;
    }
    if (addr >= ram_base && end <= ram_base + ram_size) {
        write(addr, bytes);
        // Code that ran from there is translated from what it held.
        m_engine.flush(addr, static_cast<uint32_t>(end));
        m_blocks.forget(addr, static_cast<uint32_t>(end));
        return true;
    }
    if (end - 1 > 0xFFFFFFFF || !is_peripheral(addr) ||
        !is_peripheral(static_cast<uint32_t>(end - 1))) {
        return false;
    }
    if (!m_options.board_model) {
        write(addr, bytes);
        return true;
    }
    m_board.clock().now = m_instructions;
    // One bus write of the access's width when it is one aligned access,
    // else byte by byte.
    const auto size = static_cast<unsigned>(bytes.size());
    const bool single = (size == 1 || size == 2 || size == 4) && addr % size == 0;
    for (size_t i = 0; i < bytes.size(); i += single ? size : 1) {
        const auto a = static_cast<uint32_t>(addr + i);
        const unsigned n = single ? size : 1;
        uint32_t value = 0;
        for (unsigned k = 0; k < n; ++k) {
            value |= static_cast<uint32_t>(bytes[i + k]) << (8 * k);
        }
        m_board.write(a, n, value);
    }
    if (addr >= ppb_base) {
        update_checks();
        update_fpu_checks();
    }
    return true;
}

namespace {

bool in_flash(uint64_t addr, uint64_t len) {
    return addr >= flash_base && addr + len <= uint64_t{flash_base} + flash_size;
}

void grow(std::optional<std::pair<uint32_t, uint32_t>> &range, uint32_t begin, uint32_t end) {
    range = range ? std::pair{std::min(range->first, begin), std::max(range->second, end)}
                  : std::pair{begin, end};
}

} // namespace

bool Machine::erase_flash(uint32_t addr, uint32_t len) {
    if (len == 0 || !in_flash(addr, len) || addr % flash_block != 0 || len % flash_block != 0) {
        return false;
    }
    const std::vector<uint8_t> erased(len, 0xFF);
    m_engine.write(addr, erased.data(), erased.size(), "erase flash");
    if (trap_addr >= addr && trap_addr - addr < len) {
        m_engine.write_trap(); // the emulator's, not the firmware's: never erased
    }
    const uint32_t end = addr + len;
    grow(m_flashed, addr, end);
    return true;
}

bool Machine::program_flash(uint32_t addr, const std::vector<uint8_t> &bytes) {
    if (bytes.empty() || !in_flash(addr, bytes.size())) {
        return bytes.empty();
    }
    std::vector<uint8_t> now(bytes.size());
    m_engine.read(addr, now.data(), now.size());
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (now[i] != 0xFF && now[i] != bytes[i]) {
            return false; // a programmer only clears erased bits
        }
    }
    m_engine.write(addr, bytes.data(), bytes.size(), "program flash");
    const auto end = static_cast<uint32_t>(addr + bytes.size());
    grow(m_flashed, addr, end);
    return true;
}

void Machine::flash_done() {
    if (!m_flashed) {
        return;
    }
    const auto [begin, end] = *m_flashed;
    m_flashed.reset();
    Chunk c{begin, std::vector<uint8_t>(end - begin)};
    m_engine.read(begin, c.bytes.data(), c.bytes.size());
    if (overwrite(m_image, std::move(c))) {
        m_image.elf.reset();
    }
    m_blocks.forget(begin, end);
    if (m_options.board_model) {
        for (const size_t h : m_check_hooks) {
            m_engine.unhook(h);
        }
        m_check_hooks.clear();
        if (m_fpu_exact) {
            remove_fpu_checks();
            install_fpu_checks();
        }
        install_trap_checks();
    }
    // Every translation: those of the code written, and those that still
    // call the checks just taken out.
    m_engine.retranslate();
}

} // namespace tarvex::emu
