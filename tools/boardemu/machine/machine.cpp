#include "machine/machine.h"
#include "cpu/thumb.h"
#include "machine/machine_internal.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <elf.h>
#include <fmt/format.h>
#include <unicorn/unicorn.h>

// Unicorn 2.0.1 sends every guest store to RAM down its "code on this
// page?" slow path, and that path allocates and frees a page collection (a
// GLib tree) whose only use is page locking, which the engine has switched
// off. That is two allocations per store: most of the cost of a loop that
// keeps a variable on the stack, and far more under the sanitizers. Later
// Unicorn releases return no collection at all; these definitions take the
// place of the engine's own (its calls go through the PLT) and do the same.
// The invalidation of translated code that the slow path exists for still
// runs: on Arm it never looks at the collection.
extern "C" {
struct page_collection;
page_collection *page_collection_lock_arm(void *, uint64_t, uint64_t) {
    return nullptr;
}
void page_collection_unlock_arm(page_collection *) {}
}

namespace tarvex::emu {

using namespace detail;

namespace {

// xorshift64*: a cheap, seedable stand-in for what RAM holds at power-on.
uint64_t next_random(uint64_t &state) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1DULL;
}

} // namespace

void EngineHooks::empty_block_cb(uc_engine *, uint64_t, uint32_t, void *) {}
void EngineHooks::block_cb(uc_engine *, uint64_t addr, uint32_t size, void *user) {
    static_cast<Machine *>(user)->on_block(addr, size);
}
uint64_t EngineHooks::periph_read(uc_engine *, uint64_t off, unsigned size, void *user) {
    return static_cast<Machine *>(user)->on_mmio_read(periph_base + static_cast<uint32_t>(off),
                                                      size);
}
void EngineHooks::periph_write(uc_engine *, uint64_t off, unsigned size, uint64_t v, void *user) {
    static_cast<Machine *>(user)->on_mmio_write(periph_base + static_cast<uint32_t>(off), size,
                                                static_cast<uint32_t>(v));
}
uint64_t EngineHooks::ppb_read(uc_engine *, uint64_t off, unsigned size, void *user) {
    return static_cast<Machine *>(user)->on_mmio_read(ppb_base + static_cast<uint32_t>(off), size);
}
void EngineHooks::ppb_write(uc_engine *, uint64_t off, unsigned size, uint64_t v, void *user) {
    static_cast<Machine *>(user)->on_mmio_write(ppb_base + static_cast<uint32_t>(off), size,
                                                static_cast<uint32_t>(v));
}
uint64_t EngineHooks::bare_read(uc_engine *, uint64_t off, unsigned, void *user) {
    return (*static_cast<std::vector<uint32_t> *>(user))[off / 4];
}
void EngineHooks::bare_write(uc_engine *, uint64_t off, unsigned, uint64_t v, void *user) {
    (*static_cast<std::vector<uint32_t> *>(user))[off / 4] = static_cast<uint32_t>(v);
}
void EngineHooks::insn_cb(uc_engine *, uint64_t addr, uint32_t, void *user) {
    static_cast<Machine *>(user)->on_instruction(addr);
}
bool EngineHooks::invalid_cb(uc_engine *, uc_mem_type type, uint64_t addr, int size, int64_t value,
                             void *user) {
    return static_cast<Machine *>(user)->on_invalid(type, addr, size, value);
}
void EngineHooks::fp_cb(uc_engine *, uint64_t addr, uint32_t, void *user) {
    static_cast<Machine *>(user)->on_fp_check(addr);
}
void EngineHooks::watch_cb(uc_engine *, uint64_t addr, uint32_t, void *user) {
    static_cast<Machine *>(user)->on_watch(addr);
}
void EngineHooks::store_cb(uc_engine *, uc_mem_type, uint64_t addr, int size, int64_t, void *user) {
    static_cast<Machine *>(user)->on_store(addr, size);
}

const char *stop_name(StopReason r) {
    switch (r) {
    case StopReason::Idle:
        return "idle";
    case StopReason::Fault:
        return "fault";
    case StopReason::Budget:
        return "budget";
    case StopReason::Returned:
        return "returned";
    case StopReason::Breakpoint:
        return "breakpoint";
    case StopReason::Step:
        return "step";
    case StopReason::Watchpoint:
        return "watchpoint";
    case StopReason::Interrupted:
        return "interrupted";
    case StopReason::Asleep:
        return "asleep";
    case StopReason::TimeLimit:
        return "time limit";
    }
    return "?";
}

Machine::Machine(Image image, Options options)
    : m_image(std::move(image))
    , m_options(options)
    , m_board(BoardParams{options.hse_hz})
    , m_time(options.clock_hz)
    , m_blocks(block_cache_size)
    , m_recorder(options.recent_accesses)
    , m_hit_map(options.coverage ? std::make_unique<HitMap>() : nullptr)
    , m_block_extras(options.coverage || options.track_stack) {
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &m_uc),
          "open");
    // Must come before the first uc_mem_map, or the engine silently stays a
    // Cortex-M33.
    check(uc_ctl_set_cpu_model(m_uc, UC_CPU_ARM_CORTEX_M7), "cpu model");

    check(uc_mem_map(m_uc, flash_base, flash_size, UC_PROT_READ | UC_PROT_EXEC), "map flash");
    check(uc_mem_map(m_uc, ram_base, ram_size, UC_PROT_ALL), "map RAM");
    for (const auto &c : m_image.chunks) {
        check(uc_mem_write(m_uc, c.addr, c.bytes.data(), c.bytes.size()), "load image");
    }
    const uint16_t branch_to_self = 0xE7FE;
    check(uc_mem_write(m_uc, trap_addr, &branch_to_self, sizeof branch_to_self), "trap");

    uc_hook h = 0;
    if (m_options.board_model) {
        check(uc_mmio_map(m_uc, periph_base, periph_size, EngineHooks::periph_read, this,
                          EngineHooks::periph_write, this),
              "map peripherals");
        check(uc_mmio_map(m_uc, ppb_base, ppb_size, EngineHooks::ppb_read, this,
                          EngineHooks::ppb_write, this),
              "map system control space");
        check(uc_hook_add(m_uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(EngineHooks::block_cb),
                          this, 1, 0),
              "block hook");
        // No memory hooks: with any of them, every RAM access of the
        // engine takes its slow path (a whole boot ran about 70% longer).
        // Unaligned peripheral accesses are caught per instruction in the
        // blocks that touch peripherals instead (see on_block).
        check(uc_hook_add(m_uc, &h, UC_HOOK_MEM_INVALID,
                          reinterpret_cast<void *>(EngineHooks::invalid_cb), this, 1, 0),
              "invalid-access hook");
        check(uc_hook_add(m_uc, &h, UC_HOOK_INTR, reinterpret_cast<void *>(EngineHooks::intr_cb),
                          this, 1, 0),
              "exception hook");
        install_fpu_checks();
        install_trap_checks();
        m_board.rcc().clock_changed = [this](uint64_t cycle, double hz, Rcc::Source src) {
            m_time.change(cycle, hz, Rcc::source_name(src));
        };
        m_board.scb().reset_requested = [this] { m_reset_request = true; };
        m_board.on_level_change([this](PinRef p, Level l) {
            // During a run the change happened in the current block; between
            // runs (a key pressed by a script) it happens now.
            const LevelChange c{m_running ? m_block_start : m_instructions, p, l};
            if (m_options.keep_levels) {
                m_levels.push_back(c);
            }
            if (on_level) {
                on_level(c);
            }
        });
    } else {
        // The bare engine: the same map, the peripherals as plain memory.
        if (m_options.bare_mmio) {
            // The floor of any model that sees peripheral accesses: a call
            // that loads or stores one word.
            m_bare_words.assign(ahb1_size / 4, 0);
            check(uc_mmio_map(m_uc, ahb1_base, ahb1_size, EngineHooks::bare_read, &m_bare_words,
                              EngineHooks::bare_write, &m_bare_words),
                  "map AHB1");
        } else {
            check(uc_mem_map(m_uc, ahb1_base, ahb1_size, UC_PROT_READ | UC_PROT_WRITE), "map AHB1");
        }
        check(uc_mem_map(m_uc, scs_base, scs_size, UC_PROT_READ | UC_PROT_WRITE), "map SCS");
        if (m_options.bare_block_hook) {
            check(uc_hook_add(m_uc, &h, UC_HOOK_BLOCK,
                              reinterpret_cast<void *>(EngineHooks::empty_block_cb), this, 1, 0),
                  "block hook");
        }
    }
    reset();
}

void Machine::install_fpu_checks() {
    // The engine runs FPU instructions whatever CPACR says. Every halfword
    // position of the image that could start one gets an exact hook, so the
    // check sees CPACR as it is when that instruction executes. Positions in
    // data are harmless: they never execute.
    uc_hook h = 0;
    for (const auto &c : m_image.chunks) {
        for (size_t off = 0; off + 3 < c.bytes.size(); off += 2) {
            const auto hw1 = static_cast<uint16_t>(c.bytes[off] | c.bytes[off + 1] << 8);
            const auto hw2 = static_cast<uint16_t>(c.bytes[off + 2] | c.bytes[off + 3] << 8);
            if (thumb::is_fpu(hw1, hw2)) {
                const uint32_t a = c.addr + static_cast<uint32_t>(off);
                check(uc_hook_add(m_uc, &h, UC_HOOK_CODE,
                                  reinterpret_cast<void *>(EngineHooks::fp_cb), this, a, a),
                      "FPU hook");
            }
        }
    }
}

void Machine::on_fp_check(uint64_t addr) {
    if (!fpu_enabled()) {
        const auto a = static_cast<uint32_t>(addr);
        note_event(Cause::Nocp, a);
        fault(fmt::format("floating-point instruction at 0x{:08X} ({}) while CPACR leaves the FPU "
                          "off; the chip raises a UsageFault",
                          a, function_at(a)),
              FaultClass::Instruction);
    }
}

Machine::~Machine() {
    if (m_uc != nullptr) {
        uc_close(m_uc);
    }
}

void Machine::reset() {
    std::vector<uint8_t> garbage(ram_size);
    uint64_t state = m_options.seed * 0x9E3779B97F4A7C15ULL + 1;
    for (size_t i = 0; i < garbage.size(); i += 8) {
        const uint64_t r = next_random(state);
        std::memcpy(garbage.data() + i, &r, 8);
    }
    check(uc_mem_write(m_uc, ram_base, garbage.data(), garbage.size()), "fill RAM");

    m_board.reset();
    m_board.clock() = {};
    m_time.reset(m_options.clock_hz);
    m_reset_request = false;
    m_initial_levels.clear();
    for (const auto &p : Board::wired_pins()) {
        m_initial_levels.push_back(m_board.level(p));
    }
    m_instructions = 0;
    m_block_start = 0;
    m_recorder.reset();
    m_levels.clear();

    reset_core();
    reset_exceptions();
    update_unaligned_checks(); // CCR is back to its reset value
    m_lowest_sp = m_image.initial_sp;
}

uint32_t Machine::reg(int id) const {
    uint32_t v = 0;
    check(uc_reg_read(m_uc, id, &v), "read register");
    return v;
}

void Machine::read_regs(std::span<const int> ids, std::span<uint32_t> out) const {
    std::array<void *, 16> vals{};
    for (size_t i = 0; i < ids.size() && i < vals.size(); ++i) {
        vals.at(i) = &out[i];
    }
    check(uc_reg_read_batch(m_uc, const_cast<int *>(ids.data()), vals.data(),
                            static_cast<int>(std::min(ids.size(), vals.size()))),
          "read registers");
}

void Machine::set_regs(std::span<const int> ids, std::span<const uint32_t> values) {
    m_masks_at = UINT64_MAX;
    std::array<void *, 16> vals{};
    for (size_t i = 0; i < ids.size() && i < vals.size(); ++i) {
        vals.at(i) = const_cast<uint32_t *>(&values[i]);
    }
    check(uc_reg_write_batch(m_uc, const_cast<int *>(ids.data()), vals.data(),
                             static_cast<int>(std::min(ids.size(), vals.size()))),
          "write registers");
}

void Machine::set_reg(int id, uint32_t v) {
    m_masks_at = UINT64_MAX; // read the masks again
    check(uc_reg_write(m_uc, id, &v), "write register");
}

uint32_t Machine::reg_sp() const {
    return reg(UC_ARM_REG_SP);
}

std::vector<uint8_t> Machine::read(uint32_t addr, size_t len) const {
    std::vector<uint8_t> out(len);
    check(uc_mem_read(m_uc, addr, out.data(), len), "read memory");
    return out;
}

uint8_t Machine::read8(uint32_t addr) const {
    return read(addr, 1)[0];
}
uint16_t Machine::read16(uint32_t addr) const {
    const auto b = read(addr, 2);
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}
uint32_t Machine::read32(uint32_t addr) const {
    const auto b = read(addr, 4);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}
void Machine::write(uint32_t addr, const std::vector<uint8_t> &bytes) {
    check(uc_mem_write(m_uc, addr, bytes.data(), bytes.size()), "write memory");
}
void Machine::write8(uint32_t addr, uint8_t v) {
    write(addr, {v});
}
void Machine::write16(uint32_t addr, uint16_t v) {
    write(addr, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
}
void Machine::write32(uint32_t addr, uint32_t v) {
    write(addr, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                 static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)});
}

uint32_t Machine::symbol(std::string_view name) const {
    if (!m_image.elf) {
        throw ImageError(
            fmt::format("{}: a raw image has no symbols (asked for {})", m_image.source, name));
    }
    const auto *s = m_image.elf->symbol(name);
    if (s == nullptr) {
        throw ImageError(fmt::format("{}: no symbol {}", m_image.source, name));
    }
    return s->value;
}

std::string Machine::function_at(uint32_t pc) const {
    if (!m_image.elf) {
        return {};
    }
    const auto *s = m_image.elf->function_at(pc);
    if (s == nullptr) {
        return {};
    }
    return elf::readable_name(s->name);
}

void Machine::clear_log() {
    m_recorder.clear();
    m_levels.clear();
}

void Machine::watch(uint32_t addr) {
    addr &= ~1U;
    if (!m_recorder.watch(addr)) {
        return;
    }
    uc_hook h = 0;
    check(uc_hook_add(m_uc, &h, UC_HOOK_CODE, reinterpret_cast<void *>(EngineHooks::watch_cb), this,
                      addr, addr),
          "watch hook");
    // Code already translated would not see the new hook.
    check(uc_ctl_remove_cache(m_uc, addr, addr + 4), "flush translation");
}

uint64_t Machine::hits(uint32_t addr) const {
    return m_recorder.hits(addr & ~1U);
}

void Machine::watch_stores(uint32_t begin, uint32_t end) {
    m_watching_stores = true;
    uc_hook h = 0;
    check(uc_hook_add(m_uc, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(EngineHooks::store_cb),
                      this, begin, end - 1),
          "store hook");
    // Code translated before the hook existed would not see it. Dropping the
    // flash window's translations is enough (code runs from nowhere else)
    // and far cheaper than a full flush.
    check(uc_ctl_remove_cache(m_uc, flash_base, flash_base + flash_size), "flush translation");
}

void Machine::on_store(uint64_t addr, int size) {
    m_recorder.store(
        {m_block_start, m_block_pc, static_cast<uint32_t>(addr), static_cast<unsigned>(size)});
}

void Machine::on_watch(uint64_t addr) {
    m_recorder.hit(static_cast<uint32_t>(addr));
}

bool Machine::fpu_enabled() const {
    const uint32_t cp10 = (cpacr() >> 20) & 3U;
    return cp10 == 1U || cp10 == 3U;
}

void Machine::fault(std::string message, FaultClass c) {
    if (m_fault.empty()) {
        m_fault = std::move(message);
        m_fault_class = c;
    }
    uc_emu_stop(m_uc);
}

bool Machine::on_invalid(int type, uint64_t addr64, int size, int64_t) {
    const auto addr = static_cast<uint32_t>(addr64);
    // In a watched block the access's instruction is known exactly.
    const uint32_t pc = m_in_watched ? m_insn_pc : reg(UC_ARM_REG_PC);
    if (m_in_watched && type != UC_MEM_FETCH_UNMAPPED && type != UC_MEM_FETCH_PROT) {
        m_fault_pc = pc;
    }
    const std::string where = fmt::format("at pc 0x{:08X} ({})", pc, function_at(pc));
    switch (type) {
    case UC_MEM_WRITE_PROT:
        note_event(Cause::Bus, access_pc(), addr); // exact in watched blocks
        fault(fmt::format("write of {} bytes to flash at 0x{:08X} {}: the Quad-SPI window is "
                          "read-only",
                          size, addr, where),
              FaultClass::Memory);
        break;
    case UC_MEM_FETCH_UNMAPPED:
    case UC_MEM_FETCH_PROT:
        if (exc::is_exc_return(addr) && m_exc.current() != 0) {
            note_event(Cause::ExcReturn, pc, addr | 1U);
            return false;
        }
        note_event(Cause::Fetch, addr, addr);
        fault(fmt::format("instruction fetch from 0x{:08X}, which holds no code", addr),
              FaultClass::Memory);
        break;
    default:
        note_event(Cause::Bus, access_pc(), addr); // exact in watched blocks
        fault(fmt::format("{}-byte {} of 0x{:08X} {}: nothing is mapped there", size,
                          type == UC_MEM_WRITE_UNMAPPED ? "write" : "read", addr, where),
              FaultClass::Memory);
        break;
    }
    return false;
}

} // namespace tarvex::emu
