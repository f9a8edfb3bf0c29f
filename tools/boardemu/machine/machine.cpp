/*
 * Puts the parts of the emulated device together, resets them, gives access to registers and
 * memory, and answers some of the engine's hooks. The constructor ties the board's callbacks to
 * the machine and ends in reset(), so a new Machine starts from its power-on state. Translated
 * code does not see hooks added after it was made, so the methods that change hooks later also
 * drop translations. A hook here that finds a fault first notes its cause for the exception unit,
 * then calls fault(), which keeps the message and stops the engine.
 */
#include "machine/machine.h"
#include "cpu/thumb.h"
#include "machine/machine_internal.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <elf.h>
#include <fmt/format.h>
#include <unicorn/unicorn.h>

namespace tarvex::emu {

using namespace detail;

namespace {

// What SYS_HEAPINFO tells the C library: the stack from the vector table
// down to the image's stack limit, the heap from the end of its data up to
// that limit; 0 for what the image does not say.
Semihost::Heap heap_of(const Image &image) {
    const auto at = [&](const char *name) -> uint32_t {
        const elf::Symbol *s = image.elf ? image.elf->symbol(name) : nullptr;
        return s != nullptr ? s->value : 0;
    };
    // A symbol whose value is 0 counts as absent, so `__end__` is tried then too.
    const uint32_t end = at("end") != 0 ? at("end") : at("__end__");
    const uint32_t limit = at("_stack_end");
    // Without an end of data the heap's limit is 0 as well, so the library is not told of a heap
    // that runs from address 0 to the stack limit. The stack's own limit is still passed on.
    return {end, end != 0 ? limit : 0, image.initial_sp, limit};
}

// xorshift64*: a cheap, seedable stand-in for what RAM holds at power-on.
uint64_t next_random(uint64_t &state) {
    // The state must not be 0: shifts and XORs would keep it there and every result would be 0.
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
    case StopReason::Exited:
        return "exited";
    }
    // Reached only by a value outside the enum; with no default case, a compiler can warn when a
    // new reason lacks a name.
    return "?";
}

// `image` is moved into m_image first, so the later members must read m_image, not the parameter.
// Members are made in the order the class declares them, whatever the order here; m_blocks comes
// after the engine, decoder, debug control, recorder and hit map it is given.
Machine::Machine(Image image, Options options)
    : m_image(std::move(image))
    , m_options(options)
    , m_board(BoardParams{options.hse_hz})
    , m_engine(m_image, m_options, *this)
    , m_recorder(options.recent_accesses)
    , m_hit_map(options.coverage ? std::make_unique<HitMap>() : nullptr)
    , m_time(options.clock_hz)
    , m_semihost(heap_of(m_image))
    , m_debug(m_engine)
    , m_block_extras(options.coverage || options.track_stack)
    , m_blocks(m_engine, m_decoder, m_debug, m_recorder, m_hit_map.get(), options.count_loops) {
    if (m_options.board_model) {
        install_fpu_checks();
        install_trap_checks();
        m_board.rcc().clock_changed = [this](uint64_t cycle, double hz, Rcc::Source src) {
            m_time.change(cycle, hz, Rcc::source_name(src));
        };
        // Only a flag is set: the request can come in the middle of a run, and resetting the core
        // and board under a running engine would pull the state from beneath it. reset() clears
        // the flag.
        m_board.scb().reset_requested = [this] { m_reset_request = true; };
        m_board.scb().masks = [this] { return m_exceptions.masks(); };
        m_board.rcc().warned = [this](std::string w) { m_recorder.warn(std::move(w)); };
        m_board.warned = [this](std::string w) { m_recorder.warn(std::move(w)); };
    }
    reset();
}

// The bytes are handed over at the current instruction count, and only then is the next event
// looked up again. In the other order the run could go on with a stop point worked out before the
// bytes were there.
void Machine::type(size_t port, std::string_view bytes) {
    m_board.type(port, bytes, m_instructions);
    m_exceptions.schedule(); // the receiver's next event
}

void Machine::install_fpu_checks() {
    // The engine runs FPU instructions whatever CPACR says. Every halfword
    // position of the image that could start one gets an exact hook, so the
    // check sees CPACR as it is when that instruction executes. Positions in
    // data are harmless: they never execute.
    for (const uint32_t a : code_positions(m_image, m_decoder, thumb::fpu)) {
        // Begin and end are the same address, so the hook fires for that one position. The id is
        // kept because remove_fpu_checks() needs it to take the hook out.
        m_fpu_hooks.push_back(m_engine.hook(Engine::CodeHook::Fpu, a, a));
    }
    m_fpu_exact = true;
}

void Machine::remove_fpu_checks() {
    for (const size_t id : m_fpu_hooks) {
        m_engine.unhook(id);
    }
    m_fpu_hooks.clear();
    m_fpu_exact = false;
}

void Machine::update_fpu_checks() {
    // Cleared before the early return, since update_lean() keeps every block on the full path
    // while it is set.
    m_fpu_changed = false;
    // The hooks belong in exactly while the FPU is off, so unequal flags mean that all is in
    // order. After the constructor installs them and reset() turns the FPU off, this compares
    // false with true and returns. Once the firmware enables the FPU both are true, and the hooks
    // are taken out.
    if (!m_options.board_model || fpu_enabled() != m_fpu_exact) {
        return;
    }
    if (m_fpu_exact) {
        remove_fpu_checks();
    } else {
        install_fpu_checks();
    }
    m_blocks.set_fp_exact(m_fpu_exact);
    // The hooks and the block watch's view of FP code have both changed, so what was learnt or
    // translated under the old setting has to go; otherwise old code would go on with the old
    // checks.
    m_blocks.forget(flash_base, flash_base + flash_size);
    m_engine.retranslate();
}

// Runs before the hooked instruction does. With the FPU off this is a fault; with it on, the
// exception unit is told of the FP instruction instead.
void Machine::on_fp_check(uint64_t addr) {
    if (!fpu_enabled()) {
        const auto a = static_cast<uint32_t>(addr);
        note_event(Cause::Nocp, a);
        fault(fmt::format("floating-point instruction at 0x{:08X} ({}) while CPACR leaves the FPU "
                          "off; the chip raises a UsageFault",
                          a, function_at(a)),
              FaultClass::Instruction);
        return;
    }
    // The block has been counted to its end.
    (void)m_exceptions.fp_instruction(static_cast<uint32_t>(addr), m_instructions);
}

Machine::~Machine() = default;

// Power-on state is the same for the same seed, which makes runs repeatable. The board is reset
// before the checks are updated, because update_checks() and update_fpu_checks() choose their
// hooks from its registers. The hit map is left alone and goes on counting across resets.
void Machine::reset() {
    std::vector<uint8_t> garbage(ram_size);
    // The `+ 1` gives seed 0 the state 1 instead of 0, which the generator could not leave.
    uint64_t state = m_options.seed * 0x9E3779B97F4A7C15ULL + 1;
    for (size_t i = 0; i < garbage.size(); i += 8) {
        const uint64_t r = next_random(state);
        // Eight bytes are written each time, so ram_size must be a multiple of 8 or the last copy
        // would run past the buffer.
        std::memcpy(garbage.data() + i, &r, 8);
    }
    m_engine.write(ram_base, garbage.data(), garbage.size(), "fill RAM");

    m_board.reset();
    m_board.clock() = {};
    m_time.reset(m_options.clock_hz);
    m_reset_request = false;
    m_instructions = 0;
    m_block_start = 0;
    m_recorder.reset();
    m_semihost.reset();

    reset_core();
    reset_exceptions();
    update_checks();     // CCR and the MPU are back to their reset values
    update_fpu_checks(); // and CPACR
    // The stack grows down, so the initial SP is the highest value from which a minimum can be
    // tracked.
    m_lowest_sp = m_image.initial_sp;
}

uint32_t Machine::reg(int id) const {
    return m_engine.reg(id);
}

void Machine::read_regs(std::span<const int> ids, std::span<uint32_t> out) const {
    m_engine.read_regs(ids, out);
}

void Machine::set_regs(std::span<const int> ids, std::span<const uint32_t> values) {
    m_engine.set_regs(ids, values);
}

void Machine::set_reg(int id, uint32_t v) {
    m_engine.set_reg(id, v);
}

uint64_t Machine::reg64(int id) const {
    return m_engine.reg64(id);
}

void Machine::set_reg64(int id, uint64_t v) {
    m_engine.set_reg64(id, v);
}

uint32_t Machine::reg_sp() const {
    return reg(UC_ARM_REG_SP);
}

std::vector<uint8_t> Machine::read(uint32_t addr, size_t len) const {
    std::vector<uint8_t> out(len);
    m_engine.read(addr, out.data(), len);
    return out;
}

uint8_t Machine::read8(uint32_t addr) const {
    return read(addr, 1)[0];
}
uint16_t Machine::read16(uint32_t addr) const {
    const auto b = read(addr, 2);
    // Put together byte by byte as little-endian, whatever the host's order: bytes 34 12 give
    // 0x1234.
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}
uint32_t Machine::read32(uint32_t addr) const {
    const auto b = read(addr, 4);
    // Each byte is widened to uint32_t before its shift; as a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}
void Machine::write(uint32_t addr, const std::vector<uint8_t> &bytes) {
    m_engine.write(addr, bytes.data(), bytes.size(), "write memory");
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

// Unlike symbol(), this does not throw: it serves messages, which must still come out for a raw
// image or an address no function covers.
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
    m_board.levels().clear();
}

void Machine::watch(uint32_t addr) {
    // Function addresses often carry the Thumb bit, while the hook reports the even address.
    // hits() masks the same way, so both forms reach one counter.
    addr &= ~1U;
    // The hook goes in only when the recorder takes the address; two hooks on one address would
    // count each pass twice.
    if (!m_recorder.watch(addr)) {
        return;
    }
    m_engine.hook(Engine::CodeHook::Watch, addr, addr);
    // Code already translated would not see the new hook.
    m_engine.flush(addr, addr + 4);
}

uint64_t Machine::hits(uint32_t addr) const {
    return m_recorder.hits(addr & ~1U);
}

void Machine::watch_stores(uint32_t begin, uint32_t end) {
    m_recorder.watch_stores();
    // `end` is exclusive but the engine's range is inclusive: 0x20000000 to 0x20000010 hooks up to
    // 0x2000000F. `begin` must be below `end`.
    m_engine.hook(Engine::DataHook::Store, false, true, begin, end - 1);
    // Code translated before the hook existed would not see it. Dropping the
    // flash window's translations is enough (code runs from nowhere else)
    // and far cheaper than a full flush.
    m_engine.flush(flash_base, flash_base + flash_size);
}

// The store is logged with the count and pc at the start of its block, not those of the
// instruction itself, so two stores in one block carry the same pair.
void Machine::on_store(uint64_t addr, int size) {
    m_recorder.store(
        {m_block_start, m_block_pc, static_cast<uint32_t>(addr), static_cast<unsigned>(size)});
}

void Machine::on_watch(uint64_t addr) {
    m_recorder.hit(static_cast<uint32_t>(addr));
}

bool Machine::fpu_enabled() const {
    return m_board.scb().fpu_enabled();
}

// Joins two sources: the registers and CONTROL come from the engine, while CPACR, FPCCR and FPCAR
// come from the board's system control block. FPCA is bit 2 of CONTROL, hence the mask 4.
Machine::FpState Machine::fp_state() const {
    FpState f;
    f.enabled = fpu_enabled();
    f.fpca = (reg(UC_ARM_REG_CONTROL) & 4U) != 0;
    for (size_t i = 0; i < f.s.size(); ++i) {
        f.s.at(i) = reg(UC_ARM_REG_S0 + static_cast<int>(i));
    }
    f.fpscr = reg(UC_ARM_REG_FPSCR);
    f.fpccr = m_board.scb_ops().fpccr();
    f.fpcar = m_board.scb_ops().fpcar();
    return f;
}

void Machine::fault(std::string message, FaultClass c) {
    // The first fault wins, as later ones may only follow from it. An empty m_fault means no
    // fault, so a message must never be empty.
    if (m_fault.empty()) {
        m_fault = std::move(message);
        m_fault_class = c;
    }
    m_engine.stop();
}

// The engine calls this for an access or fetch it cannot make. Each path returns false, which
// tells it that nothing was repaired, so the access is not retried and the run ends.
bool Machine::on_invalid(int type, uint64_t addr64, int size, int64_t) {
    const auto addr = static_cast<uint32_t>(addr64);
    // In a watched block the access's instruction is known exactly.
    const bool watched = m_blocks.in_watched();
    const uint32_t pc = watched ? m_blocks.insn_pc() : reg(UC_ARM_REG_PC);
    // For a data access the exact pc is kept, since the engine's own can lag behind within a
    // block. A bad fetch is left out: there the target address is what matters, not an instruction
    // of the block.
    if (watched && type != UC_MEM_FETCH_UNMAPPED && type != UC_MEM_FETCH_PROT) {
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
        // In a handler, a branch to an EXC_RETURN value is how an exception returns, not a fault,
        // so fault() is not called. The fetch address has lost bit 0, and it is put back:
        // 0xFFFFFFF8 becomes 0xFFFFFFF9. Outside a handler the same address is an ordinary bad
        // fetch.
        if (exc::is_exc_return(addr) && m_exceptions.in_handler()) {
            note_event(Cause::ExcReturn, m_block_pc, addr | 1U); // a fault on it is taken there
            return false;
        }
        // The target serves as both pc and address, because the jump has already been made when
        // the fetch fails.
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
