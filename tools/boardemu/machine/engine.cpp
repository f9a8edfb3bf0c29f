#include "machine/engine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include "machine/image.h"
#include "machine/machine.h"
#include "machine/memory_map.h"
#include "machine/store_path.h"

// Unicorn 2.0.1 sends a guest store to RAM down its "code on this page?"
// slow path wherever the store path (machine/store_path.h) cannot keep it
// off it, and that path allocates and frees a page collection (a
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

namespace {

void check(uc_err err, const char *what) {
    if (err != UC_ERR_OK) {
        throw std::runtime_error(fmt::format("unicorn: {}: {}", what, uc_strerror(err)));
    }
}

// Whether the board's reads may take the shortened dispatch below (the
// engine is the release it was written for); set by each machine that
// maps the board's windows, before its first read.
std::atomic<bool> read_shortcut{false};

// Unicorn 2.0.1 looks up the region of an address at every access that
// leaves the translated code (each peripheral access, among them): it
// tries the region at its cache index, then searches its sorted table. It
// never sets the index, so every such access searches. Pointing the index
// at the window the board's accesses go to most makes that look-up one
// comparison; the engine checks the index's region against the address
// each time, so a stale index costs only the search it saves. The layout
// is 2.0.1's: the table, its count and the index at 0x748, 0x750 and 0x754
// of the engine, a region's start at 0x40; it is checked against the
// engine's own answers (its list of regions, its look-up) first, and left
// alone when they differ.
constexpr size_t uc_blocks = 0x748;
constexpr size_t uc_block_count = 0x750;
constexpr size_t uc_cache_index = 0x754;
constexpr size_t region_start = 0x40;

void prefer_region(uc_engine *uc, uint32_t addr) {
    if (!engine_known()) {
        return;
    }
    auto *const base = reinterpret_cast<unsigned char *>(uc);
    uc_mem_region *regions = nullptr;
    uint32_t count = 0;
    if (uc_mem_regions(uc, &regions, &count) != UC_ERR_OK) {
        return;
    }
    uint32_t own_count = 0;
    void **blocks = nullptr;
    std::memcpy(&own_count, base + uc_block_count, sizeof own_count);
    std::memcpy(&blocks, base + uc_blocks, sizeof blocks);
    bool same = own_count == count && blocks != nullptr;
    uint32_t index = count;
    for (uint32_t i = 0; same && i < count; ++i) {
        uint64_t start = 0;
        std::memcpy(&start, static_cast<unsigned char *>(blocks[i]) + region_start, sizeof start);
        same = start == regions[i].begin;
        if (addr >= regions[i].begin && addr <= regions[i].end) {
            index = i;
        }
    }
    uc_free(regions);
    if (!same || index == count) {
        return;
    }
    uint32_t was = 0;
    std::memcpy(&was, base + uc_cache_index, sizeof was);
    std::memcpy(base + uc_cache_index, &index, sizeof index);
    static auto *const lookup = engine_own<void *(uc_engine *, uint64_t)>("memory_mapping");
    if (lookup(uc, addr) != blocks[index] || lookup(uc, addr - 1) == blocks[index]) {
        std::memcpy(base + uc_cache_index, &was, sizeof was);
    }
}

} // namespace

// A function whose arguments stay where its caller's were: GCC would
// otherwise clone it with fewer, and its caller would move them.
#if defined(__clang__)
#define KEEP_ARGUMENTS [[gnu::noinline]]
#else
#define KEEP_ARGUMENTS [[gnu::noipa]]
#endif

// The engine's C callbacks, forwarding to the machine's handlers. Every one
// but the block hook's first makes the entry of a block the block hook
// only counted.
struct EngineHooks {
    static Machine &m(void *user) {
        Machine &machine = *static_cast<Machine *>(user);
        machine.settle_block();
        return machine;
    }
    // The engine calls the only block hook straight from the translated
    // code. The rest of the path takes the same arguments, so that the
    // lean path moves none of them.
    static void block(uc_engine *uc, uint64_t addr, uint32_t size, void *user) {
        if (!static_cast<Machine *>(user)->count_plain(addr, size)) {
            other_block(uc, addr, size, user);
        }
    }
    KEEP_ARGUMENTS static void other_block(uc_engine *, uint64_t addr, uint32_t size, void *user) {
        static_cast<Machine *>(user)->on_other_block(static_cast<uint32_t>(addr), size);
    }
    static void routed(Machine &machine, uint64_t addr, uint32_t size) {
        machine.on_block(addr, size);
    }
    static void settle(Machine &machine) { machine.settle_block(); }
    static void empty_block(uc_engine *, uint64_t, uint32_t, void *) {}
    static uint64_t periph_read(uc_engine *, uint64_t off, unsigned size, void *user) {
        return m(user).on_mmio_read(periph_base + static_cast<uint32_t>(off), size);
    }
    static void periph_write(uc_engine *, uint64_t off, unsigned size, uint64_t v, void *user) {
        m(user).on_mmio_write(periph_base + static_cast<uint32_t>(off), size,
                              static_cast<uint32_t>(v));
    }
    static uint64_t ppb_read(uc_engine *, uint64_t off, unsigned size, void *user) {
        return m(user).on_mmio_read(ppb_base + static_cast<uint32_t>(off), size);
    }
    static void ppb_write(uc_engine *, uint64_t off, unsigned size, uint64_t v, void *user) {
        m(user).on_mmio_write(ppb_base + static_cast<uint32_t>(off), size,
                              static_cast<uint32_t>(v));
    }
    static uint64_t bare_read(uc_engine *, uint64_t off, unsigned, void *user) {
        return (*static_cast<std::vector<uint32_t> *>(user))[off / 4];
    }
    static void bare_write(uc_engine *, uint64_t off, unsigned, uint64_t v, void *user) {
        (*static_cast<std::vector<uint32_t> *>(user))[off / 4] = static_cast<uint32_t>(v);
    }
    static bool invalid(uc_engine *, uc_mem_type type, uint64_t addr, int size, int64_t value,
                        void *user) {
        return m(user).on_invalid(type, addr, size, value);
    }
    static void interrupt(uc_engine *, uint32_t intno, void *user) { m(user).on_interrupt(intno); }
    static void instruction(uc_engine *, uint64_t addr, uint32_t, void *user) {
        m(user).on_instruction(addr);
    }
    static void fpu(uc_engine *, uint64_t addr, uint32_t, void *user) { m(user).on_fp_check(addr); }
    static void trap(uc_engine *, uint64_t addr, uint32_t, void *user) {
        m(user).on_trap_check(addr);
    }
    static void unaligned(uc_engine *, uint64_t addr, uint32_t, void *user) {
        m(user).on_unaligned_check(addr);
    }
    static void watch(uc_engine *, uint64_t addr, uint32_t, void *user) { m(user).on_watch(addr); }
    static void breakpoint(uc_engine *, uint64_t addr, uint32_t, void *user) {
        m(user).on_breakpoint(addr);
    }
    static void exact(uc_engine *, uint64_t addr, uint32_t, void *user) { m(user).on_exact(addr); }
    static void step_block(uc_engine *, uint64_t addr, uint32_t size, void *user) {
        m(user).on_step_block(addr, size);
    }
    static void mpu(uc_engine *, uint64_t addr, uint32_t, void *user) {
        m(user).on_mpu_check(addr);
    }
    static void store(uc_engine *, uc_mem_type, uint64_t addr, int size, int64_t, void *user) {
        m(user).on_store(addr, size);
    }
    static void data(uc_engine *, uc_mem_type type, uint64_t addr, int size, int64_t, void *user) {
        m(user).on_data(type == UC_MEM_WRITE, addr, size);
    }
};

namespace {

// The engine whose blocks go straight to a machine's block hook on this
// thread, while its run is under way and asks no stop.
struct BlockRoute {
    const uc_engine *uc = nullptr;
    Machine *machine = nullptr;
};
thread_local const BlockRoute *route = nullptr;
// The engine's index of its list of block hooks (uc_hook_idx in 2.0.1).
constexpr int32_t block_hooks = 3;

// The handler of each kind of code hook, in the order of Engine::CodeHook.
void *callback(Engine::CodeHook kind) {
    static void *const handlers[] = {
        reinterpret_cast<void *>(EngineHooks::instruction),
        reinterpret_cast<void *>(EngineHooks::fpu),
        reinterpret_cast<void *>(EngineHooks::trap),
        reinterpret_cast<void *>(EngineHooks::unaligned),
        reinterpret_cast<void *>(EngineHooks::watch),
        reinterpret_cast<void *>(EngineHooks::breakpoint),
        reinterpret_cast<void *>(EngineHooks::exact),
        reinterpret_cast<void *>(EngineHooks::mpu),
    };
    return handlers[static_cast<size_t>(kind)];
}

} // namespace

Engine::Engine(const Image &image, const Options &options, Machine &machine)
    : m_machine(machine) {
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &m_uc),
          "open");
    // Must come before the first uc_mem_map, or the engine silently stays a
    // Cortex-M33.
    check(uc_ctl_set_cpu_model(m_uc, UC_CPU_ARM_CORTEX_M7), "cpu model");

    check(uc_mem_map(m_uc, flash_base, flash_size, UC_PROT_READ | UC_PROT_EXEC), "map flash");
    // RAM backed by memory the engine is handed, so that its store path
    // can find the engine's own address of each page.
    m_ram.resize(ram_size / sizeof(HostPage));
    check(uc_mem_map_ptr(m_uc, ram_base, ram_size, UC_PROT_ALL, m_ram.data()), "map RAM");
    m_stores.emplace(m_uc, ram_base, ram_size, m_ram.data());
    for (const auto &c : image.chunks) {
        write(c.addr, c.bytes.data(), c.bytes.size(), "load image");
    }
    write_trap();

    void *const user = &m_machine;
    uc_hook h = 0;
    if (options.board_model) {
        check(uc_mmio_map(m_uc, periph_base, periph_size, EngineHooks::periph_read, user,
                          EngineHooks::periph_write, user),
              "map peripherals");
        check(uc_mmio_map(m_uc, ppb_base, ppb_size, EngineHooks::ppb_read, user,
                          EngineHooks::ppb_write, user),
              "map system control space");
        prefer_region(m_uc, periph_base);
        read_shortcut.store(engine_known(), std::memory_order_relaxed);
        check(uc_hook_add(m_uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(EngineHooks::block),
                          user, 1, 0),
              "block hook");
        m_routed = engine_known(); // the only block hook
        // No memory hooks: with any of them, every RAM access of the
        // engine takes its slow path (a whole boot ran about 70% longer).
        // Unaligned peripheral accesses are caught per instruction in the
        // blocks that touch peripherals instead (the block watch).
        check(uc_hook_add(m_uc, &h, UC_HOOK_MEM_INVALID,
                          reinterpret_cast<void *>(EngineHooks::invalid), user, 1, 0),
              "invalid-access hook");
        check(uc_hook_add(m_uc, &h, UC_HOOK_INTR, reinterpret_cast<void *>(EngineHooks::interrupt),
                          user, 1, 0),
              "exception hook");
        return;
    }
    // The bare engine: the same map, the peripherals as plain memory.
    if (options.bare_mmio) {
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
    if (options.bare_block_hook) {
        check(uc_hook_add(m_uc, &h, UC_HOOK_BLOCK,
                          reinterpret_cast<void *>(EngineHooks::empty_block), user, 1, 0),
              "block hook");
    }
}

Engine::~Engine() {
    if (m_uc != nullptr) {
        uc_close(m_uc);
    }
}

namespace {

// Registers the engine reads as 0 and leaves unwritten for unprivileged
// code, through its register interface as through MRS and MSR.
bool privileged_only(int id) {
    switch (id) {
    case UC_ARM_REG_MSP:
    case UC_ARM_REG_PSP:
    case UC_ARM_REG_PRIMASK:
    case UC_ARM_REG_BASEPRI:
    case UC_ARM_REG_BASEPRI_MAX:
    case UC_ARM_REG_FAULTMASK:
    case UC_ARM_REG_CONTROL: // readable, but written only when privileged
        return true;
    default:
        return false;
    }
}

// Writes after which the engine's translation flags must follow.
bool changes_mode(int id) {
    return id == UC_ARM_REG_IPSR || id == UC_ARM_REG_CONTROL;
}

bool any_of(std::span<const int> ids, bool (*pred)(int)) {
    return std::any_of(ids.begin(), ids.end(), pred);
}

constexpr uint32_t control_npriv = 1;

} // namespace

// An unprivileged thread (IPSR 0, CONTROL.nPRIV set) made privileged: in
// handler mode for a moment, where the engine takes a write of nPRIV (and
// leaves SPSEL alone), then back in thread mode. On the way out nPRIV is
// set again unless a write of CONTROL in between said otherwise.
class Engine::Privileged {
public:
    explicit Privileged(const Engine &e, bool keep_control = false)
        : m_e(const_cast<Engine &>(e))
        , m_keep(keep_control) {
        m_lifted = m_e.unprivileged();
        if (m_lifted) {
            set_npriv(m_e.raw(UC_ARM_REG_CONTROL) & ~control_npriv);
        }
    }
    ~Privileged() {
        if (!m_lifted) {
            return;
        }
        if (!m_keep) {
            set_npriv(m_e.raw(UC_ARM_REG_CONTROL) | control_npriv);
        }
        m_e.refresh_mode();
    }
    bool lifted() const { return m_lifted; }
    Privileged(const Privileged &) = delete;
    Privileged &operator=(const Privileged &) = delete;

private:
    void set_npriv(uint32_t control) {
        m_e.set_raw(UC_ARM_REG_IPSR, 1);
        m_e.set_raw(UC_ARM_REG_CONTROL, control);
        m_e.set_raw(UC_ARM_REG_IPSR, 0);
    }
    Engine &m_e;
    bool m_keep;
    bool m_lifted = false;
};

uint32_t Engine::raw(int id) const {
    uint32_t v = 0;
    check(uc_reg_read(m_uc, id, &v), "read register");
    return v;
}

void Engine::set_raw(int id, uint32_t v) {
    check(uc_reg_write(m_uc, id, &v), "write register");
}

void Engine::refresh_mode() {
    // The engine recomputes its flags after a write of the condition flags:
    // the same flags written back.
    set_raw(UC_ARM_REG_APSR_NZCV, raw(UC_ARM_REG_APSR_NZCV));
}

bool Engine::unprivileged() const {
    return (raw(UC_ARM_REG_CONTROL) & control_npriv) != 0 && raw(UC_ARM_REG_IPSR) == 0;
}

uint32_t Engine::reg(int id) const {
    if (privileged_only(id) && id != UC_ARM_REG_CONTROL) {
        const Privileged p(*this);
        return raw(id);
    }
    return raw(id);
}

void Engine::set_reg(int id, uint32_t v) {
    if (privileged_only(id)) {
        const Privileged p(*this, id == UC_ARM_REG_CONTROL);
        set_raw(id, v);
    } else {
        set_raw(id, v);
    }
    if (changes_mode(id)) {
        refresh_mode();
    }
}

void Engine::read_regs(std::span<const int> ids, std::span<uint32_t> out) const {
    std::array<void *, batch_max> vals{};
    for (size_t i = 0; i < ids.size() && i < vals.size(); ++i) {
        vals.at(i) = &out[i];
    }
    const auto batch = [&] {
        check(uc_reg_read_batch(m_uc, const_cast<int *>(ids.data()), vals.data(),
                                static_cast<int>(std::min(ids.size(), vals.size()))),
              "read registers");
    };
    if (!any_of(ids, privileged_only)) {
        batch();
        return;
    }
    const Privileged p(*this);
    batch();
    if (p.lifted()) {
        // CONTROL as the thread has it, not as lifted for the batch.
        for (size_t i = 0; i < ids.size() && i < out.size(); ++i) {
            if (ids[i] == UC_ARM_REG_CONTROL) {
                out[i] |= control_npriv;
            }
        }
    }
}

void Engine::set_regs(std::span<const int> ids, std::span<const uint32_t> values) {
    std::array<void *, batch_max> vals{};
    for (size_t i = 0; i < ids.size() && i < vals.size(); ++i) {
        vals.at(i) = const_cast<uint32_t *>(&values[i]);
    }
    const auto batch = [&] {
        check(uc_reg_write_batch(m_uc, const_cast<int *>(ids.data()), vals.data(),
                                 static_cast<int>(std::min(ids.size(), vals.size()))),
              "write registers");
    };
    if (any_of(ids, privileged_only)) {
        const Privileged p(*this,
                           std::find(ids.begin(), ids.end(), UC_ARM_REG_CONTROL) != ids.end());
        batch();
    } else {
        batch();
    }
    if (any_of(ids, changes_mode)) {
        refresh_mode();
    }
}

uint64_t Engine::reg64(int id) const {
    uint64_t v = 0;
    check(uc_reg_read(m_uc, id, &v), "read register");
    return v;
}

void Engine::set_reg64(int id, uint64_t v) {
    check(uc_reg_write(m_uc, id, &v), "write register");
}

void Engine::write_trap() {
    const uint16_t branch_to_self = 0xE7FE;
    write(trap_addr, &branch_to_self, sizeof branch_to_self, "trap");
}

bool Engine::try_read(uint32_t addr, void *out, size_t len) const {
    return uc_mem_read(m_uc, addr, out, len) == UC_ERR_OK;
}

void Engine::read(uint32_t addr, void *out, size_t len) const {
    check(uc_mem_read(m_uc, addr, out, len), "read memory");
}

void Engine::write(uint32_t addr, const void *in, size_t len, const char *what) {
    check(uc_mem_write(m_uc, addr, in, len), what);
    m_stores->wrote(addr, len);
}

int Engine::start(uint32_t begin, uint64_t until) {
    const StorePath::Run run(*m_stores);
    m_deleted = 0; // gone when this run ends
    const BlockRoute self{m_uc, &m_machine};
    const BlockRoute *const outer = route;
    route = m_routed && m_block_hooks.empty() ? &self : nullptr;
    const int err = uc_emu_start(m_uc, begin, until, 0, 0);
    route = outer;
    EngineHooks::settle(m_machine);
    if (m_kept) {
        m_kept = false;
        check(uc_ctl_exits_disable(m_uc), "stop address");
    } else if (until != 0) {
        ++m_flushes; // the engine dropped what held until - 1
    }
    return err;
}

void Engine::keep_stop() {
    // At its end a run drops what holds the byte before its stop address,
    // unless the engine takes its stops from its own list of them. That
    // list is always empty here: the stop already compiled in still stops
    // this run, nothing made from now on stops there, and nothing is
    // dropped. Called from a hook, where nothing may throw; the switch
    // cannot fail.
    if (!m_kept) {
        m_kept = true;
        (void)uc_ctl_exits_enable(m_uc);
    }
}

void Engine::stop() {
    // The engine's own helper skips the hooks of a run asked to stop.
    if (route != nullptr && route->uc == m_uc) {
        route = nullptr;
    }
    uc_emu_stop(m_uc);
}

size_t Engine::hook(CodeHook kind, uint64_t begin, uint64_t end) {
    uc_hook h = 0;
    check(uc_hook_add(m_uc, &h, UC_HOOK_CODE, callback(kind), &m_machine, begin, end), "code hook");
    return h;
}

size_t Engine::hook(BlockHook kind) {
    (void)kind; // the one kind
    uc_hook h = 0;
    check(uc_hook_add(m_uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(EngineHooks::step_block),
                      &m_machine, 1, 0),
          "block hook");
    m_block_hooks.push_back(h);
    return h;
}

size_t Engine::hook(DataHook kind, bool reads, bool writes, uint64_t begin, uint64_t end) {
    const int type = (reads ? UC_HOOK_MEM_READ : 0) | (writes ? UC_HOOK_MEM_WRITE : 0);
    void *const cb = kind == DataHook::Store ? reinterpret_cast<void *>(EngineHooks::store)
                                             : reinterpret_cast<void *>(EngineHooks::data);
    uc_hook h = 0;
    check(uc_hook_add(m_uc, &h, type, cb, &m_machine, begin, end), "memory hook");
    return h;
}

void Engine::unhook(size_t id) {
    check(uc_hook_del(m_uc, id), "remove hook");
    ++m_deleted;
    std::erase(m_block_hooks, id);
}

void Engine::settle_some_hooks() {
    constexpr size_t many = 256;
    if (m_deleted >= many) {
        settle_hooks();
    }
}

std::shared_ptr<void> Engine::save_core() const {
    uc_context *c = nullptr;
    check(uc_context_alloc(m_uc, &c), "allocate a context");
    std::shared_ptr<void> core(c, [](void *p) { uc_context_free(static_cast<uc_context *>(p)); });
    check(uc_context_save(m_uc, c), "save the context");
    return core;
}

void Engine::restore_core(const std::shared_ptr<void> &core) {
    check(uc_context_restore(m_uc, static_cast<uc_context *>(core.get())), "restore the context");
}

size_t Engine::core_bytes() const {
    return uc_context_size(m_uc);
}

void Engine::flush(uint32_t begin, uint32_t end) {
    ++m_flushes;
    // The engine drops only the translations that hold the first byte of
    // each page of the range. Every translation holds an even address, so
    // a short range (a block, a breakpoint) is dropped halfword by
    // halfword: a loop block inside a longer one that was hooked would
    // otherwise keep the longer one's instruction hooks.
    if (end - begin > short_flush) {
        check(uc_ctl_remove_cache(m_uc, begin, end), "flush translation");
        return;
    }
    for (uint32_t a = begin & ~1U; a < end; a += 2) {
        check(uc_ctl_remove_cache(m_uc, a, a + 1), "flush translation");
    }
}

void Engine::drop_hooks() {
    check(static_cast<uc_err>(start(trap_addr | 1U, trap_addr)), "drop hooks");
}

void Engine::settle_hooks() {
    // The PC the empty run moves is one the core's state must not show.
    const uint32_t pc = reg(UC_ARM_REG_PC);
    drop_hooks();
    set_reg(UC_ARM_REG_PC, pc | 1U);
}

void Engine::retranslate() {
    settle_hooks();
    // The empty run's own translation of the trap is kept: made again by
    // every retranslation, it grew the engine's code buffer (which only a
    // full flush empties, and that takes it whole into memory) by a few
    // hundred bytes each time.
    flush(flash_base, trap_addr);
    flush(trap_addr + 2, flash_base + flash_size);
    flush(ram_base, ram_base + ram_size);
}

} // namespace tarvex::emu

// The engine calls this helper at the start of each translated block that
// has a block hook (and before each hooked instruction), with the hook
// list's index: its own walks the list and calls each hook through a
// pointer. A machine's engine has one block hook, its own, over every
// address: its blocks go to it directly. Anything else, and a run that has
// asked to stop, takes the engine's own way.
extern "C" void helper_uc_tracecode(int32_t size, int32_t index, void *uc, int64_t address) {
    const tarvex::emu::BlockRoute *const r = tarvex::emu::route;
    if (r != nullptr && r->uc == uc && index == tarvex::emu::block_hooks && size != 0) {
        tarvex::emu::EngineHooks::routed(*r->machine, static_cast<uint64_t>(address),
                                         static_cast<uint32_t>(size));
        return;
    }
    static auto *const own = tarvex::emu::engine_own<decltype(helper_uc_tracecode)>(__func__);
    own(size, index, uc, address);
}

// A guest read of a window mapped with uc_mmio_map goes through the
// engine's dispatch: a validity check, a split into accesses of the sizes
// the window takes, an accessor and a wrapper around the window's callback,
// each a call. For such a window (its operations zeroed but for the
// wrapper) and a naturally aligned little-endian read of up to a word, all
// of that comes to one call of the callback; this definition takes the
// place of the engine's (its calls go through the PLT) and, for the
// board's two windows, calls the machine's handler of the read directly.
// Anything else (the bare engine's window, the bench's reference,
// included), and an engine other than 2.0.1, takes the engine's own way.
// The layouts are 2.0.1's: a region's operations and their opaque pointer
// at 16 and 24, and a window's callbacks ahead of the operations the
// region points to.
namespace {

using MmioRead = uint64_t (*)(uc_engine *, uint64_t, unsigned, void *);
struct MmioWindow {
    MmioRead read;
    void *read_user;
    void *write;
    void *write_user;
    // the window's operations follow
};
constexpr size_t region_ops = 16;
constexpr size_t region_opaque = 24;
constexpr int memop_size = 3;  // log2 of the access's bytes
constexpr int memop_bswap = 8; // the other byte order than the host's
constexpr int memtx_ok = 0;

// The engine's own dispatch, for every read the one below does not make;
// apart, so that the board's reads save no registers for it.
[[gnu::noinline]] int engine_read(uc_engine *uc, void *mr, uint64_t addr, uint64_t *value, int op,
                                  uint32_t attrs) {
    static auto *const own =
        tarvex::emu::engine_own<int(uc_engine *, void *, uint64_t, uint64_t *, int, uint32_t)>(
            "memory_region_dispatch_read_arm");
    return own(uc, mr, addr, value, op, attrs);
}

} // namespace

extern "C" int memory_region_dispatch_read_arm(uc_engine *uc, void *mr, uint64_t addr,
                                               uint64_t *value, int op, uint32_t attrs) {
    using namespace tarvex::emu;
    const auto *region = static_cast<const unsigned char *>(mr);
    const unsigned size = 1U << static_cast<unsigned>(op & memop_size);
    if (read_shortcut.load(std::memory_order_relaxed) && size <= 4 && (addr & (size - 1)) == 0 &&
        (op & memop_bswap) == 0) {
        const void *ops = nullptr;
        void *opaque = nullptr;
        std::memcpy(&ops, region + region_ops, sizeof ops);
        std::memcpy(&opaque, region + region_opaque, sizeof opaque);
        const auto *w = static_cast<const MmioWindow *>(opaque);
        if (w != nullptr && ops == w + 1) {
            // Called by name, not through the pointer: the call is then
            // made inline. The board's callbacks return the access's bytes
            // alone.
            if (w->read == EngineHooks::periph_read) {
                *value = EngineHooks::periph_read(uc, addr, size, w->read_user);
                return memtx_ok;
            }
            if (w->read == EngineHooks::ppb_read) {
                *value = EngineHooks::ppb_read(uc, addr, size, w->read_user);
                return memtx_ok;
            }
        }
    }
    return engine_read(uc, mr, addr, value, op, attrs);
}
