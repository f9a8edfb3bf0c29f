#include "machine.h"
#include "thumb.h"

#include <algorithm>
#include <cstring>

#include <elf.h>
#include <fmt/format.h>
#include <unicorn/unicorn.h>

namespace tarvex::emu {

namespace {

// A `b .` in the flash window, outside the image: functions called by the
// test API return here, and the run stops before executing it.
constexpr uint32_t trap_addr = flash_base + 0x100;

// The windows the engine hands to the bus: the whole peripheral region
// and the private peripheral bus, so that an access to a register no
// device models is a fault that names it.
constexpr uint32_t periph_base = 0x40000000;
constexpr uint32_t periph_size = 0x20000000;
constexpr uint32_t ppb_base = 0xE0000000;
constexpr uint32_t ppb_size = 0x00100000;
// The bare engine (benchmark) maps only the blocks the firmware uses.
constexpr uint32_t bare_ahb1_base = 0x40020000;
constexpr uint32_t bare_ahb1_size = 0x4000;
constexpr uint32_t bare_scs_size = 0x1000;

constexpr size_t block_cache_size = 1U << 13;

void check(uc_err err, const char *what) {
    if (err != UC_ERR_OK) {
        throw std::runtime_error(fmt::format("unicorn: {}: {}", what, uc_strerror(err)));
    }
}

Machine *self(void *user) {
    return static_cast<Machine *>(user);
}

void block_cb(uc_engine *, uint64_t addr, uint32_t size, void *user) {
    self(user)->on_block(addr, size);
}
uint64_t periph_read(uc_engine *, uint64_t off, unsigned size, void *user) {
    return self(user)->on_mmio_read(periph_base + static_cast<uint32_t>(off), size);
}
void periph_write(uc_engine *, uint64_t off, unsigned size, uint64_t v, void *user) {
    self(user)->on_mmio_write(periph_base + static_cast<uint32_t>(off), size,
                              static_cast<uint32_t>(v));
}
uint64_t ppb_read(uc_engine *, uint64_t off, unsigned size, void *user) {
    return self(user)->on_mmio_read(ppb_base + static_cast<uint32_t>(off), size);
}
void ppb_write(uc_engine *, uint64_t off, unsigned size, uint64_t v, void *user) {
    self(user)->on_mmio_write(ppb_base + static_cast<uint32_t>(off), size,
                              static_cast<uint32_t>(v));
}
uint64_t bare_read(uc_engine *, uint64_t off, unsigned, void *user) {
    return (*static_cast<std::vector<uint32_t> *>(user))[off / 4];
}
void bare_write(uc_engine *, uint64_t off, unsigned, uint64_t v, void *user) {
    (*static_cast<std::vector<uint32_t> *>(user))[off / 4] = static_cast<uint32_t>(v);
}
void insn_cb(uc_engine *, uint64_t addr, uint32_t, void *user) {
    self(user)->on_instruction(addr);
}
bool invalid_cb(uc_engine *, uc_mem_type type, uint64_t addr, int size, int64_t value, void *user) {
    return self(user)->on_invalid(type, addr, size, value);
}
void fp_cb(uc_engine *, uint64_t addr, uint32_t, void *user) {
    self(user)->on_fp_check(addr);
}
void watch_cb(uc_engine *, uint64_t addr, uint32_t, void *user) {
    self(user)->on_watch(addr);
}
void store_cb(uc_engine *, uc_mem_type, uint64_t addr, int size, int64_t, void *user) {
    self(user)->on_store(addr, size);
}

uint64_t block_key(uint32_t addr, uint32_t size) {
    return static_cast<uint64_t>(addr) << 32 | size;
}

// xorshift64*: a cheap, seedable stand-in for what RAM holds at power-on.
uint64_t next_random(uint64_t &state) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1DULL;
}

} // namespace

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
    case StopReason::Asleep:
        return "asleep";
    }
    return "?";
}

Machine::Machine(Image image, Options options)
    : m_image(std::move(image))
    , m_options(options)
    , m_board(BoardParams{options.hse_hz})
    , m_time(options.clock_hz)
    , m_blocks(block_cache_size) {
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
        check(uc_mmio_map(m_uc, periph_base, periph_size, periph_read, this, periph_write, this),
              "map peripherals");
        check(uc_mmio_map(m_uc, ppb_base, ppb_size, ppb_read, this, ppb_write, this),
              "map system control space");
        check(uc_hook_add(m_uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(block_cb), this, 1, 0),
              "block hook");
        // No memory hooks: with any of them, every RAM access of the
        // engine takes its slow path (a whole boot ran about 70% longer).
        // Unaligned peripheral accesses are caught per instruction in the
        // blocks that touch peripherals instead (see on_block).
        check(uc_hook_add(m_uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(invalid_cb), this,
                          1, 0),
              "invalid-access hook");
        install_fpu_checks();
        m_board.rcc().clock_changed = [this](uint64_t cycle, double hz, Rcc::Source src) {
            m_time.change(cycle, hz, Rcc::source_name(src));
        };
        m_board.scb().reset_requested = [this] { m_reset_request = true; };
        m_board.on_level_change([this](PinRef p, Level l) {
            // During a run the change happened in the current block; between
            // runs (a key pressed by a script) it happens now.
            m_levels.push_back({m_running ? m_block_start : m_instructions, p, l});
        });
    } else {
        // The bare engine: the same map, the peripherals as plain memory.
        if (m_options.bare_mmio) {
            // The floor of any model that sees peripheral accesses: a call
            // that loads or stores one word.
            m_bare_words.assign(bare_ahb1_size / 4, 0);
            check(uc_mmio_map(m_uc, bare_ahb1_base, bare_ahb1_size, bare_read, &m_bare_words,
                              bare_write, &m_bare_words),
                  "map AHB1");
        } else {
            check(uc_mem_map(m_uc, bare_ahb1_base, bare_ahb1_size, UC_PROT_READ | UC_PROT_WRITE),
                  "map AHB1");
        }
        check(uc_mem_map(m_uc, scs_base, bare_scs_size, UC_PROT_READ | UC_PROT_WRITE), "map SCS");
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
                check(uc_hook_add(m_uc, &h, UC_HOOK_CODE, reinterpret_cast<void *>(fp_cb), this, a,
                                  a),
                      "FPU hook");
            }
        }
    }
}

void Machine::on_fp_check(uint64_t addr) {
    if (!fpu_enabled()) {
        const auto a = static_cast<uint32_t>(addr);
        fault(fmt::format("floating-point instruction at 0x{:08X} ({}) while CPACR leaves the FPU "
                          "off; the chip raises a UsageFault",
                          a, function_at(a)));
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
    m_accesses.clear();
    m_writes.clear();
    m_last_write.clear();
    m_counts.clear();
    m_count_addr = 0xFFFFFFFF;
    m_count = nullptr;
    m_levels.clear();
    m_warnings.clear();
    m_gate_warned.clear();
    m_stores.clear();
    m_events.clear();
    for (auto &[addr, n] : m_hits) {
        n = 0;
    }

    reset_core();
    m_lowest_sp = m_image.initial_sp;
}

Stop Machine::boot() {
    reset();
    return run();
}

Stop Machine::run_to(std::string_view name) {
    reset();
    return run(symbol(name) & ~1U);
}

Stop Machine::run(std::optional<uint32_t> until, std::optional<uint32_t> from) {
    m_stop.reset();
    m_fault.clear();
    m_budget_end = m_instructions + m_options.max_instructions;
    const uint32_t start = from.value_or(reg(UC_ARM_REG_PC)) | 1U;
    apply_pending_watches(); // may move the PC: start is taken before
    // 0 is never executable here, so it serves as "no stop address".
    const uint64_t end = until ? (*until & ~1U) : 0;
    m_running = true;
    uc_err err = uc_emu_start(m_uc, start, end, 0, 0);
    // A block hook stopped the engine before a new block ran, so that it
    // runs under instruction hooks: install them and go on from there.
    // A software reset (AIRCR.SYSRESETREQ) restarts the image where the
    // boot loader enters it, with RAM as it was.
    while (err == UC_ERR_OK && (m_restart || m_reset_request) && m_fault.empty() && !m_stop) {
        if (m_reset_request) {
            system_reset();
            m_restart = m_image.reset;
        }
        const uint32_t again = *m_restart | 1U;
        m_restart.reset();
        apply_pending_watches();
        err = uc_emu_start(m_uc, again, end, 0, 0);
    }
    m_restart.reset();
    m_running = false;
    return finish(err);
}

void Machine::system_reset() {
    m_reset_request = false;
    // The block that wrote AIRCR ran to its end in the count; the reset
    // takes effect after it.
    m_events.push_back({m_instructions, "software reset (SCB.AIRCR SYSRESETREQ)"});
    m_board.reset_chip();
    m_time.change(m_instructions, m_options.clock_hz, "HSI");
    reset_core();
}

void Machine::reset_core() {
    for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) {
        set_reg(r, 0);
    }
    set_reg(UC_ARM_REG_LR, 0xFFFFFFFF);
    set_reg(UC_ARM_REG_SP, m_image.initial_sp);
    set_reg(UC_ARM_REG_PC, m_image.reset);
}

std::string Machine::engine_exception(uint32_t pc) const {
    const std::string fn = function_at(pc);
    const std::string at = fmt::format("0x{:08X}{}", pc, fn.empty() ? "" : " (" + fn + ")");
    if (pc >= 0xFFFFFF00) {
        return fmt::format("return to 0x{:08X}, the value LR holds at reset: code returned that "
                           "nothing called (a reset handler, or a function entered by the boot "
                           "loader); the chip faults fetching from there (execute-never region)",
                           pc);
    }
    if ((pc >= periph_base && pc < periph_base + periph_size) || pc >= ppb_base) {
        const std::string name = m_board.bus().name(pc);
        return fmt::format("instruction fetch from 0x{:08X}{}: peripheral space is "
                           "execute-never; the chip raises a MemManage fault (a HardFault while "
                           "that is disabled)",
                           pc, name.empty() ? "" : " (" + name + ")");
    }
    uint16_t hw = 0;
    uint16_t prev = 0;
    // The engine stops after an svc, at a bkpt.
    if (pc >= 2 && uc_mem_read(m_uc, pc - 2, &prev, 2) == UC_ERR_OK && (prev & 0xFF00) == 0xDF00) {
        const std::string pfn = function_at(pc - 2);
        return fmt::format("supervisor call `svc #{}` at 0x{:08X}{}: the chip takes the SVCall "
                           "exception (vector 11), which the emulator does not model",
                           prev & 0xFF, pc - 2, pfn.empty() ? "" : " (" + pfn + ")");
    }
    if (uc_mem_read(m_uc, pc, &hw, 2) == UC_ERR_OK) {
        if ((hw & 0xFF00) == 0xBE00) {
            return fmt::format("breakpoint `bkpt #{}` at {} with no debugger attached: the chip "
                               "escalates it to a HardFault",
                               hw & 0xFF, at);
        }
    }
    return fmt::format("the core raised an exception at {}, which the emulator does not model", at);
}

// wfi or wfe just executed: the engine stops after them.
bool Machine::after_sleep(uint32_t pc) const {
    uint16_t before[2] = {};
    if (pc < 4 || uc_mem_read(m_uc, pc - 4, before, 4) != UC_ERR_OK) {
        return false;
    }
    const uint16_t narrow = before[1];
    const bool wide = before[0] == 0xF3AF && (before[1] == 0x8003 || before[1] == 0x8002);
    return narrow == 0xBF30 || narrow == 0xBF20 || wide;
}

Stop Machine::finish(int err) {
    Stop s;
    s.pc = reg(UC_ARM_REG_PC) & ~1U;
    if (!m_fault.empty()) {
        s.reason = StopReason::Fault;
        s.message = m_fault;
    } else if (m_stop) {
        s.reason = *m_stop;
        if (s.reason == StopReason::Idle) {
            s.pc = m_stop_pc;
        }
    } else if (err == UC_ERR_OK && after_sleep(s.pc)) {
        // Waking needs an interrupt or an event; nothing here raises one.
        s.reason = StopReason::Asleep;
        s.message = "the core sleeps in wfi/wfe with nothing that can wake it";
    } else if (err == UC_ERR_OK) {
        s.reason = StopReason::Breakpoint;
    } else if (err == UC_ERR_EXCEPTION) {
        s.reason = StopReason::Fault;
        s.message = engine_exception(s.pc);
    } else {
        s.reason = StopReason::Fault;
        if (err == UC_ERR_INSN_INVALID) {
            s.message = fmt::format("undefined instruction at 0x{:08X}", s.pc);
        } else if (err == UC_ERR_READ_UNALIGNED || err == UC_ERR_WRITE_UNALIGNED) {
            s.message = fmt::format("unaligned access at 0x{:08X}: the chip faults on it", s.pc);
        } else {
            s.message = fmt::format("{} at 0x{:08X}", uc_strerror(static_cast<uc_err>(err)), s.pc);
        }
    }
    s.function = function_at(s.pc);
    return s;
}

Machine::Call Machine::call(std::string_view function, const std::vector<uint32_t> &args,
                            uint64_t budget) {
    if (args.size() > 4) {
        throw std::invalid_argument("call: at most four word arguments");
    }
    // The caller's core state comes back afterwards, so that a booted
    // firmware can go on where it was.
    static constexpr int saved_regs[] = {
        UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,  UC_ARM_REG_R5,
        UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
        UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};
    uint32_t saved[std::size(saved_regs)];
    for (size_t i = 0; i < std::size(saved_regs); ++i) {
        saved[i] = reg(saved_regs[i]);
    }

    int r = UC_ARM_REG_R0;
    for (uint32_t a : args) {
        set_reg(r++, a);
    }
    set_reg(UC_ARM_REG_SP, reg(UC_ARM_REG_SP) & ~7U); // AAPCS: 8-byte aligned at a call
    set_reg(UC_ARM_REG_LR, trap_addr | 1U);
    const uint64_t before = m_instructions;
    const uint64_t saved_budget = m_options.max_instructions;
    m_options.max_instructions = budget;
    Call c;
    c.stop = run(trap_addr, symbol(function) | 1U);
    m_options.max_instructions = saved_budget;
    if (c.stop.reason == StopReason::Breakpoint && c.stop.pc == trap_addr) {
        c.stop.reason = StopReason::Returned;
    }
    c.r0 = reg(UC_ARM_REG_R0);
    c.instructions = m_instructions - before;
    for (size_t i = 0; i < std::size(saved_regs); ++i) {
        set_reg(saved_regs[i], saved[i]);
    }
    return c;
}

uint32_t Machine::reg(int id) const {
    uint32_t v = 0;
    check(uc_reg_read(m_uc, id, &v), "read register");
    return v;
}

void Machine::set_reg(int id, uint32_t v) {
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
    m_gate_warned.clear(); // a cleared warning is given again
    m_stores.clear();
    m_accesses.clear();
    m_writes.clear();
    m_last_write.clear();
    m_counts.clear();
    m_count_addr = 0xFFFFFFFF;
    m_count = nullptr;
    m_levels.clear();
    m_warnings.clear();
}

void Machine::watch(uint32_t addr) {
    addr &= ~1U;
    if (m_hits.count(addr) != 0) {
        return;
    }
    m_hits[addr] = 0;
    uc_hook h = 0;
    check(uc_hook_add(m_uc, &h, UC_HOOK_CODE, reinterpret_cast<void *>(watch_cb), this, addr, addr),
          "watch hook");
    // Code already translated would not see the new hook.
    check(uc_ctl_remove_cache(m_uc, addr, addr + 4), "flush translation");
}

uint64_t Machine::hits(uint32_t addr) const {
    const auto it = m_hits.find(addr & ~1U);
    return it == m_hits.end() ? 0 : it->second;
}

void Machine::watch_stores(uint32_t begin, uint32_t end) {
    uc_hook h = 0;
    check(uc_hook_add(m_uc, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(store_cb), this, begin,
                      end - 1),
          "store hook");
    // Code translated before the hook existed would not see it. Dropping the
    // flash window's translations is enough (code runs from nowhere else)
    // and far cheaper than a full flush.
    check(uc_ctl_remove_cache(m_uc, flash_base, flash_base + flash_size), "flush translation");
}

void Machine::on_store(uint64_t addr, int size) {
    m_stores.push_back(
        {m_block_start, m_block_pc, static_cast<uint32_t>(addr), static_cast<unsigned>(size)});
}

void Machine::on_watch(uint64_t addr) {
    ++m_hits[static_cast<uint32_t>(addr)];
}

Machine::BlockInfo Machine::decode_block(uint32_t addr, uint32_t size) const {
    BlockInfo b;
    b.addr = addr;
    b.size = size;
    std::vector<uint8_t> code(size);
    if (size == 0 || uc_mem_read(m_uc, addr, code.data(), size) != UC_ERR_OK) {
        b.shape.instructions = size / 2;
        b.shape.single.assign(size / 2 + 1, false);
        b.shape.index.assign(size / 2 + 1, 0);
        b.shape.last_memory = size == 0 ? 0 : size - 1;
        return b;
    }
    b.shape = thumb::decode(code, addr);
    return b;
}

bool Machine::fpu_enabled() const {
    const uint32_t cp10 = (cpacr() >> 20) & 3U;
    return cp10 == 1U || cp10 == 3U;
}

void Machine::fault(std::string message) {
    if (m_fault.empty()) {
        m_fault = std::move(message);
    }
    uc_emu_stop(m_uc);
}

void Machine::on_block(uint64_t addr64, uint32_t size) {
    const auto addr = static_cast<uint32_t>(addr64);
    m_block_pc = addr;
    // The block before this one finished its first, watched run.
    if (m_probing != nullptr) {
        set_watch(*m_probing, m_probe_saw_mmio ? Watch::Peripheral : Watch::Quiet);
        m_probing = nullptr;
    }
    BlockInfo &b = m_blocks[(addr >> 1) & (block_cache_size - 1)];
    if (b.addr != addr || b.size != size) {
        b = decode_block(addr, size);
        const auto known = m_watch.find(block_key(addr, size));
        b.watch = known == m_watch.end() ? Watch::New : known->second.watch;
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
        bool dropped = false;
        for (auto &[key, w] : m_watch) {
            const auto other = static_cast<uint32_t>(key >> 32);
            const auto other_size = static_cast<uint32_t>(key & 0xFFFFFFFFU);
            if (w.hook != 0 && other < addr + size && addr < other + other_size) {
                w.watch = Watch::New;
                BlockInfo o;
                o.addr = other;
                o.size = other_size;
                m_unwatch.push_back(o);
                BlockInfo &cached = m_blocks[(other >> 1) & (block_cache_size - 1)];
                if (cached.addr == other && cached.size == other_size) {
                    cached.watch = Watch::New;
                }
                dropped = true;
            }
        }
        if (dropped) {
            m_restart = addr;
            uc_emu_stop(m_uc);
            return;
        }
    }
    if (b.shape.memory && b.watch == Watch::New) {
        b.watch = Watch::Probing;
        m_pending.push_back(b);
        m_restart = addr;
        uc_emu_stop(m_uc);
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
        for (auto &[key, w] : m_watch) {
            const auto other = static_cast<uint32_t>(key >> 32);
            const auto other_size = static_cast<uint32_t>(key & 0xFFFFFFFFU);
            if (w.watch == Watch::Quiet && other < addr + size && addr < other + other_size) {
                w.watch = Watch::Plain;
                BlockInfo o;
                o.addr = other;
                o.size = other_size;
                m_unwatch.push_back(o);
                BlockInfo &cached = m_blocks[(other >> 1) & (block_cache_size - 1)];
                if (cached.addr == other && cached.size == other_size) {
                    cached.watch = Watch::Plain;
                }
            }
        }
        m_restart = addr;
        uc_emu_stop(m_uc);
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
    if (b.shape.idle) {
        // Not counted: the loop does not run on.
        m_stop = StopReason::Idle;
        m_stop_pc = addr;
        uc_emu_stop(m_uc);
        return;
    }
    if (b.shape.countdown >= 0) {
        skip_countdown(b);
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
                          b.shape.fp_insn));
        return;
    }
    if (m_instructions >= m_budget_end) {
        m_stop = StopReason::Budget;
        uc_emu_stop(m_uc);
    }
}

void Machine::skip_countdown(const BlockInfo &b) {
    // A counted delay loop changes nothing but its counter: the passes
    // before the last are counted, not run (exactly as many instructions as
    // running them), and the last pass runs so that the flags and the exit
    // are the engine's own. Never past the budget or the next event, and
    // never over an address someone counts hits of.
    const int reg = UC_ARM_REG_R0 + b.shape.countdown;
    const uint32_t v = this->reg(reg);
    const uint32_t k = b.shape.step;
    if (v % k != 0 || v / k < 64) {
        return;
    }
    const uint64_t n = b.shape.instructions;
    const uint64_t limit = std::min(m_budget_end, m_event_at);
    if (limit <= m_instructions + n) {
        return;
    }
    const uint64_t passes = std::min<uint64_t>(v / k - 1, (limit - m_instructions) / n - 1);
    if (!m_hits.empty() && m_hits.lower_bound(b.addr) != m_hits.end() &&
        m_hits.lower_bound(b.addr)->first < b.addr + b.size) {
        return;
    }
    m_instructions += passes * n;
    set_reg(reg, v - static_cast<uint32_t>(passes) * k);
}

void Machine::record(Access a) {
    // The log keeps what a person reads: the last accesses, every write
    // that is not a repeat of the register's last one, counts per register.
    // A loop that polls or rewrites a register does not grow it.
    if ((a.addr & ~3U) != m_count_addr) {
        m_count_addr = a.addr & ~3U;
        m_count = &m_counts[m_count_addr]; // nodes never move
    }
    ++(a.write ? m_count->writes : m_count->reads);
    if (a.write) {
        Access &last = m_last_write[a.addr];
        const bool repeat = last.write && last.value == a.value && last.before == a.before &&
                            last.after == a.after && a.before == a.after && last.size == a.size;
        last = a;
        if (!repeat) {
            m_writes.push_back(a);
        }
    }
    if (m_accesses.size() >= 2 * m_options.recent_accesses) {
        m_accesses.erase(m_accesses.begin(),
                         m_accesses.begin() + static_cast<std::ptrdiff_t>(
                                                  m_accesses.size() - m_options.recent_accesses));
    }
    m_accesses.push_back(a);
    if (on_access) {
        on_access(m_accesses.back());
    }
}

Access Machine::begin_access(uint32_t addr, unsigned size, bool write) {
    note_mmio(addr, write);
    Access a;
    a.instruction = m_block_start;
    a.pc = access_pc();
    a.write = write;
    a.addr = addr;
    a.size = size;
    return a;
}

void Machine::board_access(Access &a, const BusResult &r) {
    a.value = r.value;
    a.before = r.before;
    a.after = r.after;
    a.gated = r.gated;
    record(a);
    if (r.gated) {
        warn_gated(a.addr, a.write);
    }
}

uint64_t Machine::on_mmio_read(uint32_t addr, unsigned size) {
    Access a = begin_access(addr, size, false);
    m_board.clock().now = now();
    const BusResult r = m_board.read(addr, size);
    if (!r.known && !r.gated) {
        bus_fault(addr, size, false);
        return 0;
    }
    board_access(a, r);
    return a.value;
}

void Machine::on_mmio_write(uint32_t addr, unsigned size, uint32_t value) {
    Access a = begin_access(addr, size, true);
    m_board.clock().now = now();
    const BusResult r = m_board.write(addr, size, value);
    if (!r.known && !r.gated) {
        bus_fault(addr, size, true);
        return;
    }
    board_access(a, r);
    if (m_reset_request) {
        uc_emu_stop(m_uc);
    }
}

void Machine::bus_fault(uint32_t addr, unsigned size, bool write) {
    const std::string name = m_board.bus().name(addr);
    const uint32_t pc = access_pc();
    fault(fmt::format("{}-byte {} of 0x{:08X}{} at pc 0x{:08X} ({}): {}", size,
                      write ? "write" : "read", addr, name.empty() ? "" : " (" + name + ")", pc,
                      function_at(pc),
                      name.empty() ? "no peripheral is modelled there"
                                   : "the emulator models no register there"));
}

void Machine::warn_gated(uint32_t addr, bool write) {
    // Once per port and function: a loop over a gated port says it once.
    const Bus::Mapping *m = m_board.bus().find(addr);
    const std::string fn = function_at(access_pc());
    if (m == nullptr || !m_gate_warned.insert({static_cast<int>(m->base >> 10), fn}).second) {
        return;
    }
    m_warnings.push_back(fmt::format("{} {} in {} while the {} clock is off: {}",
                                     m_board.bus().name(addr), write ? "written" : "read",
                                     fn.empty() ? "?" : fn, m->device->name(),
                                     write ? "the write is ignored" : "the port reads as 0"));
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
                check(uc_hook_del(m_uc, bw.hook), "unhook block");
                bw.hook = 0;
            }
        }
        // The engine only marks a deleted hook and drops it when a run
        // ends; a translation made before that would still call it. An
        // empty run (it stops where it starts) makes the deletion real.
        check(uc_emu_start(m_uc, trap_addr | 1U, trap_addr, 0, 0), "drop hooks");
        for (const BlockInfo &b : m_unwatch) {
            // Retranslate without the per-instruction calls.
            check(uc_ctl_remove_cache(m_uc, b.addr, b.addr + b.size), "flush translation");
        }
        m_unwatch.clear();
    }
    for (const BlockInfo &b : m_pending) {
        BlockWatch &bw = m_watch[block_key(b.addr, b.size)];
        if (bw.hook == 0) {
            uc_hook h = 0;
            check(uc_hook_add(m_uc, &h, UC_HOOK_CODE, reinterpret_cast<void *>(insn_cb), this,
                              b.addr + b.shape.first_memory, b.addr + b.shape.last_memory),
                  "watch block");
            bw.hook = h;
        }
        if (bw.watch == Watch::New) {
            bw.watch = Watch::Probing;
        }
        check(uc_ctl_remove_cache(m_uc, b.addr, b.addr + b.size), "flush translation");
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
    uint16_t hw1 = 0;
    m_insn_single = uc_mem_read(m_uc, addr, &hw1, 2) == UC_ERR_OK && thumb::is_single_access(hw1);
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
        fault(fmt::format("unaligned {} of a peripheral register{} by the instruction at 0x{:08X} "
                          "({}): the chip faults on unaligned access to device memory",
                          write ? "write" : "read", name.empty() ? "" : " (near " + name + ")",
                          m_insn_pc, function_at(m_insn_pc)));
    }
}

bool Machine::on_invalid(int type, uint64_t addr64, int size, int64_t) {
    const auto addr = static_cast<uint32_t>(addr64);
    const uint32_t pc = reg(UC_ARM_REG_PC);
    const std::string where = fmt::format("at pc 0x{:08X} ({})", pc, function_at(pc));
    switch (type) {
    case UC_MEM_WRITE_PROT:
        fault(fmt::format("write of {} bytes to flash at 0x{:08X} {}: the Quad-SPI window is "
                          "read-only",
                          size, addr, where));
        break;
    case UC_MEM_FETCH_UNMAPPED:
    case UC_MEM_FETCH_PROT:
        fault(fmt::format("instruction fetch from 0x{:08X}, which holds no code", addr));
        break;
    default:
        fault(fmt::format("{}-byte {} of 0x{:08X} {}: nothing is mapped there", size,
                          type == UC_MEM_WRITE_UNMAPPED ? "write" : "read", addr, where));
        break;
    }
    return false;
}

} // namespace tarvex::emu
