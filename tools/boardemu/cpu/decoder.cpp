#include "cpu/decoder.h"

#include <stdexcept>

#include <capstone/capstone.h>

namespace tarvex::emu::thumb {

namespace {

// Loads and stores by instruction: what one register moves and the classes.
struct MemoryInsn {
    arm_insn id;
    unsigned size;
    uint32_t flags;
};
constexpr MemoryInsn memory_insns[] = {
    {ARM_INS_LDR, 4, load | single},
    {ARM_INS_LDRH, 2, load | single},
    {ARM_INS_LDRSH, 2, load | single},
    {ARM_INS_LDRB, 1, load | single},
    {ARM_INS_LDRSB, 1, load | single},
    {ARM_INS_LDRT, 4, load | single | unprivileged},
    {ARM_INS_LDRHT, 2, load | single | unprivileged},
    {ARM_INS_LDRSHT, 2, load | single | unprivileged},
    {ARM_INS_LDRBT, 1, load | single | unprivileged},
    {ARM_INS_LDRSBT, 1, load | single | unprivileged},
    {ARM_INS_STR, 4, store | single},
    {ARM_INS_STRH, 2, store | single},
    {ARM_INS_STRB, 1, store | single},
    {ARM_INS_STRT, 4, store | single | unprivileged},
    {ARM_INS_STRHT, 2, store | single | unprivileged},
    {ARM_INS_STRBT, 1, store | single | unprivileged},
    {ARM_INS_LDRD, 8, load | dual},
    {ARM_INS_STRD, 8, store | dual},
    {ARM_INS_LDREX, 4, load},
    {ARM_INS_LDREXH, 2, load},
    {ARM_INS_LDREXB, 1, load},
    {ARM_INS_STREX, 4, store},
    {ARM_INS_STREXH, 2, store},
    {ARM_INS_STREXB, 1, store},
    {ARM_INS_LDM, 4, load | multiple},
    {ARM_INS_LDMDB, 4, load | multiple},
    {ARM_INS_STM, 4, store | multiple},
    {ARM_INS_STMDB, 4, store | multiple},
    {ARM_INS_POP, 4, load},
    {ARM_INS_PUSH, 4, store},
    {ARM_INS_VLDR, 4, load},
    {ARM_INS_VSTR, 4, store},
    {ARM_INS_VLDMIA, 4, load},
    {ARM_INS_VLDMDB, 4, load},
    {ARM_INS_VSTMIA, 4, store},
    {ARM_INS_VSTMDB, 4, store},
    {ARM_INS_VPOP, 4, load},
    {ARM_INS_VPUSH, 4, store},
    {ARM_INS_TBB, 1, load},
    {ARM_INS_TBH, 2, load},
    {ARM_INS_LDC, 4, load},
    {ARM_INS_LDCL, 4, load},
    {ARM_INS_LDC2, 4, load},
    {ARM_INS_LDC2L, 4, load},
    {ARM_INS_STC, 4, store},
    {ARM_INS_STCL, 4, store},
    {ARM_INS_STC2, 4, store},
    {ARM_INS_STC2L, 4, store},
};

// Instructions known by their id alone.
struct PlainInsn {
    arm_insn id;
    uint32_t flags;
};
constexpr PlainInsn plain_insns[] = {
    {ARM_INS_SDIV, divide},    {ARM_INS_UDIV, divide},     {ARM_INS_IT, it},
    {ARM_INS_NOP, nop},        {ARM_INS_WFI, wfi},         {ARM_INS_WFE, wfe},
    {ARM_INS_BKPT, bkpt},      {ARM_INS_SVC, svc},         {ARM_INS_UDF, udf},
    {ARM_INS_PUSH, lowers_sp}, {ARM_INS_VPUSH, lowers_sp},
};

constexpr int sp = 13;
constexpr int pc = 15;

// r0-r15 by Capstone's register, -1 for any other.
int core(unsigned reg) {
    if (reg >= ARM_REG_R0 && reg <= ARM_REG_R12) {
        return static_cast<int>(reg - ARM_REG_R0);
    }
    switch (reg) {
    case ARM_REG_SP:
        return sp;
    case ARM_REG_LR:
        return 14;
    case ARM_REG_PC:
        return pc;
    default:
        return -1;
    }
}

// Bytes a register moves to or from memory: 8 for a D register, else 4.
uint32_t width(unsigned reg) {
    return reg >= ARM_REG_D0 && reg <= ARM_REG_D31 ? 8 : 4;
}

// A list of registers, after the base register unless `all` (push, pop).
struct ListInsn {
    arm_insn id;
    bool all;
};
constexpr ListInsn list_insns[] = {
    {ARM_INS_LDM, false},    {ARM_INS_LDMDB, false},  {ARM_INS_STM, false},
    {ARM_INS_STMDB, false},  {ARM_INS_POP, true},     {ARM_INS_PUSH, true},
    {ARM_INS_VLDMIA, false}, {ARM_INS_VLDMDB, false}, {ARM_INS_VSTMIA, false},
    {ARM_INS_VSTMDB, false}, {ARM_INS_VPOP, true},    {ARM_INS_VPUSH, true},
};

uint32_t list_bytes(const cs_insn &ci) {
    const cs_arm &a = ci.detail->arm;
    for (const ListInsn &l : list_insns) {
        if (l.id != ci.id) {
            continue;
        }
        uint32_t bytes = 0;
        for (unsigned i = l.all ? 0 : 1; i < a.op_count; ++i) {
            if (a.operands[i].type == ARM_OP_REG) {
                bytes += width(static_cast<unsigned>(a.operands[i].reg));
            }
        }
        return bytes;
    }
    return 0;
}

bool in_group(const cs_detail &d, uint8_t g) {
    for (unsigned i = 0; i < d.groups_count; ++i) {
        if (d.groups[i] == g) {
            return true;
        }
    }
    return false;
}

// Whether the instruction can leave SP lower than it was. Errs on the side
// of yes (the stack guard looks after such blocks): any write of SP but an
// immediate added to it, and any write-back of an SP base but a load's that
// moves it up (pop by another name).
bool lowers_stack(const Insn &in, const cs_arm &a) {
    for (unsigned i = 0; i < a.op_count; ++i) {
        const cs_arm_op &op = a.operands[i];
        if (op.type == ARM_OP_REG && core(static_cast<unsigned>(op.reg)) == sp &&
            (op.access & CS_AC_WRITE) != 0) {
            return !(in.id == ARM_INS_ADD && in.has_imm);
        }
    }
    if (!a.writeback || in.mem.base != sp) {
        return false;
    }
    return in.is(store) || in.mem.offset < 0;
}

Insn record(const cs_insn &ci) {
    Insn in;
    in.addr = static_cast<uint32_t>(ci.address);
    in.size = ci.size;
    in.id = ci.id;
    const cs_detail &d = *ci.detail;
    const cs_arm &a = d.arm;
    in.cond = a.cc == ARM_CC_INVALID ? 14U : static_cast<unsigned>(a.cc) - 1;
    size_t nregs = 0;
    bool mem_seen = false;
    for (unsigned i = 0; i < a.op_count; ++i) {
        const cs_arm_op &op = a.operands[i];
        if (op.type == ARM_OP_REG && nregs < std::size(in.regs)) {
            in.regs[nregs++] = core(static_cast<unsigned>(op.reg));
        } else if (op.type == ARM_OP_IMM && !in.has_imm) {
            in.imm = op.subtracted ? -op.imm : op.imm;
            in.has_imm = true;
            if (mem_seen) { // an immediate after the address: post-indexed
                in.mem.post = true;
                in.mem.offset = in.imm;
            }
        } else if (op.type == ARM_OP_MEM && !mem_seen) {
            mem_seen = true;
            in.mem.base = core(op.mem.base);
            in.mem.index = op.mem.index == ARM_REG_INVALID ? -1 : core(op.mem.index);
            // Capstone 4 leaves lshift 0 for Thumb; the operand's shift holds it.
            in.mem.shift = op.shift.type == ARM_SFT_LSL ? op.shift.value
                                                        : static_cast<unsigned>(op.mem.lshift);
            in.mem.offset = op.mem.disp;
        }
    }
    for (const MemoryInsn &m : memory_insns) {
        if (m.id == ci.id) {
            in.flags |= m.flags;
            in.mem.size = m.size;
        }
    }
    if ((ci.id == ARM_INS_VLDR || ci.id == ARM_INS_VSTR) && a.op_count > 0 &&
        a.operands[0].type == ARM_OP_REG) {
        in.mem.size = width(static_cast<unsigned>(a.operands[0].reg));
    }
    in.list_bytes = list_bytes(ci);
    // Push and pop are LDM/STM on SP, which is always word-aligned; the
    // literal LDRD reads off the word-aligned PC.
    if (in.is(multiple) && in.regs[0] == sp) {
        in.flags &= ~static_cast<uint32_t>(multiple);
    }
    if (in.is(dual) && in.mem.base == pc) {
        in.flags &= ~static_cast<uint32_t>(dual);
    }
    for (const PlainInsn &p : plain_insns) {
        if (p.id == ci.id) {
            in.flags |= p.flags;
        }
    }
    for (const uint8_t g : {ARM_GRP_VFP2, ARM_GRP_VFP3, ARM_GRP_VFP4, ARM_GRP_FPARMV8}) {
        if (in_group(d, g)) {
            in.flags |= fpu;
        }
    }
    if (ci.id == ARM_INS_B || ci.id == ARM_INS_CBZ || ci.id == ARM_INS_CBNZ) {
        in.flags |= branch;
        if (ci.id != ARM_INS_B || in.cond != 14) {
            in.flags |= cond_branch;
        }
    }
    if (in.is(branch) || ci.id == ARM_INS_BL) {
        in.target = static_cast<uint32_t>(in.imm);
    }
    if (in.is(it)) {
        // Capstone gives the first condition only; the encoding's low byte
        // is the IT state the instruction sets (first condition and mask).
        in.itstate = ci.bytes[0];
    }
    if (a.update_flags) {
        in.flags |= sets_flags;
    }
    if (lowers_stack(in, a)) {
        in.flags |= lowers_sp;
    }
    if (ci.id == ARM_INS_MSR && a.op_count > 0 && a.operands[0].type == ARM_OP_SYSREG &&
        (a.operands[0].reg == ARM_SYSREG_BASEPRI || a.operands[0].reg == ARM_SYSREG_BASEPRI_MAX)) {
        in.flags |= writes_basepri;
    }
    return in;
}

// The first halfwords of the encodings `scan` looks for: Capstone at every
// halfword of an image costs milliseconds a machine, and the tests make
// hundreds of machines, so only these positions are decoded.
bool may_start(uint16_t hw1, uint32_t flags) {
    const bool coprocessor = (hw1 & 0xEC00) == 0xEC00;
    const bool multiple_or_dual = (hw1 & 0xFE00) == 0xE800;
    const bool narrow_multiple = (hw1 & 0xF000) == 0xC000;
    const bool division = (hw1 & 0xFFC0) == 0xFB80;
    return ((flags & fpu) != 0 && coprocessor) ||
           ((flags & multiple) != 0 && (multiple_or_dual || narrow_multiple)) ||
           ((flags & dual) != 0 && multiple_or_dual) || ((flags & divide) != 0 && division);
}

} // namespace

Decoder::Decoder() {
    csh h = 0;
    if (cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &h) !=
        CS_ERR_OK) {
        throw std::runtime_error("capstone: no Thumb decoder");
    }
    cs_option(h, CS_OPT_DETAIL, CS_OPT_ON);
    m_cs = h;
    m_insn = cs_malloc(h);
}

Decoder::~Decoder() {
    cs_free(m_insn, 1);
    csh h = m_cs;
    cs_close(&h);
}

void Decoder::reset_it() {
    // Capstone 4 keeps the IT block it is in across cs_disasm_iter calls
    // and forgets it only when cs_disasm starts: a call on no bytes does
    // that and nothing else.
    cs_insn *none = nullptr;
    static constexpr uint8_t empty[1] = {};
    cs_disasm(m_cs, empty, 0, 0, 0, &none);
}

Insn Decoder::next(const uint8_t *&p, size_t &left, uint64_t &at) {
    if (cs_disasm_iter(m_cs, &p, &left, &at, m_insn)) {
        return record(*m_insn);
    }
    Insn in;
    in.addr = static_cast<uint32_t>(at);
    in.flags = invalid;
    const auto hw1 = static_cast<uint16_t>(left >= 2 ? p[0] | p[1] << 8 : 0);
    in.size = static_cast<uint32_t>(std::min<size_t>(is_wide(hw1) ? 4 : 2, left));
    p += in.size;
    left -= in.size;
    at += in.size;
    return in;
}

std::vector<Insn> Decoder::block(std::span<const uint8_t> code, uint32_t addr) {
    reset_it();
    std::vector<Insn> out;
    const uint8_t *p = code.data();
    size_t left = code.size();
    uint64_t at = addr;
    while (left >= 2) {
        out.push_back(next(p, left, at));
    }
    return out;
}

Insn Decoder::one(std::span<const uint8_t> code, uint32_t addr) {
    reset_it();
    const uint8_t *p = code.data();
    size_t left = code.size();
    uint64_t at = addr;
    return next(p, left, at);
}

std::vector<Insn> Decoder::scan(std::span<const uint8_t> code, uint32_t addr, uint32_t flags) {
    std::vector<Insn> out;
    for (size_t off = 0; off + 1 < code.size(); off += 2) {
        const auto hw1 = static_cast<uint16_t>(code[off] | code[off + 1] << 8);
        if (!may_start(hw1, flags)) {
            continue;
        }
        const Insn in = one(code.subspan(off), addr + static_cast<uint32_t>(off));
        if (in.is(flags)) {
            out.push_back(in);
        }
    }
    return out;
}

} // namespace tarvex::emu::thumb
