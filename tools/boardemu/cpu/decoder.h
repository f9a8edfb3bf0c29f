// What a Thumb instruction is, as the machine asks it: decoded by Capstone
// (detail mode) into small records, so that no caller reads encoding bits.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

struct cs_insn;

namespace tarvex::emu::thumb {

// Classes an instruction can belong to (Insn::flags).
enum Flag : uint32_t {
    fpu = 1U << 0,      // runs on the FPU (coprocessors 10 and 11)
    load = 1U << 1,     // reads memory (a table branch too)
    store = 1U << 2,    // writes memory
    single = 1U << 3,   // one register from or to memory: one bus access when aligned
    multiple = 1U << 4, // LDM/STM off a register other than SP (push, pop are not)
    dual = 1U << 5,     // LDRD/STRD off a register (not the literal form)
    divide = 1U << 6,   // SDIV, UDIV
    lowers_sp = 1U << 7,
    branch = 1U << 8,      // a direct branch (b, cbz, cbnz; not bl) to `target`
    cond_branch = 1U << 9, // a branch that may fall through: b<c>, cbz, cbnz
    it = 1U << 10,         // IT; `itstate` holds its first condition and mask
    nop = 1U << 11,
    wfi = 1U << 12,
    wfe = 1U << 13,
    bkpt = 1U << 14,
    svc = 1U << 15,
    udf = 1U << 16,
    invalid = 1U << 17,        // no instruction Capstone knows
    sets_flags = 1U << 18,     // writes the NZCV flags
    writes_basepri = 1U << 19, // MSR to BASEPRI or BASEPRI_MAX
    unprivileged = 1U << 20,   // LDRT, STRT and the like: an unprivileged access in any mode
};

// The memory operand of a load or store: the address is R[base] plus
// `offset` (plus R[index] << shift when index >= 0); after `post` the
// offset is added only after the access, which uses R[base] itself. The base
// R15 is the PC's word-aligned value (address + 4, rounded down).
struct MemOperand {
    int base = -1;
    int index = -1;
    unsigned shift = 0;
    int32_t offset = 0;
    bool post = false;
    unsigned size = 0; // bytes one register moves: 1, 2, 4 (8 for a dual)
};

struct Insn {
    uint32_t addr = 0;
    uint32_t size = 0; // 2 or 4
    uint32_t flags = 0;
    unsigned id = 0;            // Capstone's instruction id (arm_insn)
    unsigned cond = 14;         // Arm condition, inside an IT block its slot's; 14: always
    uint32_t target = 0;        // of a direct branch or call
    uint8_t itstate = 0;        // of an IT
    int regs[3] = {-1, -1, -1}; // the first register operands, in assembler order
    int32_t imm = 0;            // the first immediate operand
    bool has_imm = false;
    MemOperand mem;
    uint32_t list_bytes = 0; // the register list of a load or store multiple, push or pop

    bool is(uint32_t f) const { return (flags & f) != 0; }
};

// One Capstone handle. Not shared between threads.
class Decoder {
public:
    Decoder();
    ~Decoder();
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    // The instructions of `code` at `addr`, in order, as one run: an IT
    // block inside it conditions the instructions after it. An encoding
    // Capstone does not know becomes one `invalid` record.
    std::vector<Insn> block(std::span<const uint8_t> code, uint32_t addr);
    // The instruction at the start of `code`, outside any IT block.
    Insn one(std::span<const uint8_t> code, uint32_t addr);
    // Every halfword position of `code` at which an instruction with one of
    // `flags` (fpu, multiple, dual, divide) would start: positions in data
    // are among them, they never execute.
    std::vector<Insn> scan(std::span<const uint8_t> code, uint32_t addr, uint32_t flags);

private:
    void reset_it();
    Insn next(const uint8_t *&p, size_t &left, uint64_t &at);

    size_t m_cs = 0;
    cs_insn *m_insn = nullptr;
};

// The first halfword starts a 32-bit encoding. Capstone tells the size of
// what it decodes; this is for what it does not (data, unknown encodings)
// and for the counted loops' own decoding.
inline bool is_wide(uint16_t hw1) {
    return (hw1 & 0xF800) >= 0xE800;
}

} // namespace tarvex::emu::thumb
