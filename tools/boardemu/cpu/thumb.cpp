#include "cpu/thumb.h"

#include <capstone/capstone.h>

namespace tarvex::emu::thumb {

bool alignment_checked(const Insn &in) {
    const bool narrow_literal = in.size == 2 && in.mem.base == 15;
    return in.is(single) && (in.mem.size == 2 || in.mem.size == 4) && !narrow_literal;
}

uint32_t access_address(const MemOperand &m, uint32_t base, uint32_t index) {
    if (m.post) {
        return base;
    }
    const uint32_t offset = m.index >= 0 ? index << m.shift : 0;
    return base + offset + static_cast<uint32_t>(m.offset);
}

namespace {

constexpr int sp = 13;

// Lists that grow down from the base: the access starts below it.
bool descending(unsigned id) {
    return id == ARM_INS_PUSH || id == ARM_INS_VPUSH || id == ARM_INS_STMDB ||
           id == ARM_INS_LDMDB || id == ARM_INS_VSTMDB || id == ARM_INS_VLDMDB;
}

bool stack_list(unsigned id) {
    return id == ARM_INS_PUSH || id == ARM_INS_POP || id == ARM_INS_VPUSH || id == ARM_INS_VPOP;
}

} // namespace

int address_register(const Insn &in) {
    if (!in.is(load | store)) {
        return -1;
    }
    if (stack_list(in.id)) {
        return sp;
    }
    return in.list_bytes != 0 ? in.regs[0] : in.mem.base;
}

std::optional<DataAccess> data_access(const Insn &in, uint32_t base, uint32_t index) {
    if (!in.is(load | store) || address_register(in) < 0) {
        return std::nullopt;
    }
    const bool write = in.is(store);
    if (in.list_bytes != 0) {
        return DataAccess{descending(in.id) ? base - in.list_bytes : base, in.list_bytes, write};
    }
    return DataAccess{access_address(in.mem, base, index), in.mem.size, write};
}

namespace {

// A register set to a constant: mov (immediate), movw, movt. -1: not one.
int constant_target(const Insn &in) {
    const bool mov_imm = in.id == ARM_INS_MOV && in.has_imm && in.regs[1] < 0;
    if ((mov_imm || in.id == ARM_INS_MOVW || in.id == ARM_INS_MOVT) && in.cond == 14) {
        return in.regs[0];
    }
    return -1;
}

// The register a countdown step counts down and by how much: subs Rdn,#k
// (or subs Rd,Rd,#k) with k > 0 on a low register. -1: not one.
int countdown_step(const Insn &in, uint32_t &k) {
    const bool same = in.regs[1] < 0 || in.regs[1] == in.regs[0];
    if (in.id != ARM_INS_SUB || !in.is(sets_flags) || !in.has_imm || in.imm <= 0 || !same ||
        in.regs[2] >= 0 || in.regs[0] < 0 || in.regs[0] >= 8) {
        return -1;
    }
    k = static_cast<uint32_t>(in.imm);
    return in.regs[0];
}

} // namespace

Block shape(std::vector<Insn> insns, uint32_t addr, uint32_t size) {
    Block b;
    b.single.assign(size / 2 + 1, false);
    b.index.assign(size / 2 + 1, 0);
    // Idle: the block does nothing but branch back to its own start,
    // optionally after nops (GCC emits `nop; b` for some empty loops).
    bool only_nops = true;
    for (const Insn &in : insns) {
        const uint32_t off = in.addr - addr;
        if (in.is(fpu) && b.fp_insn == 0) {
            b.fp_insn = in.addr;
        }
        b.index[off / 2] = static_cast<uint16_t>(b.instructions);
        if (in.is(load | store)) {
            b.last_memory = off + in.size - 1;
            if (b.memory_count++ == 0) {
                b.first_memory = off;
                b.first_memory_index = b.instructions;
            }
            b.memory = true;
        }
        b.single[off / 2] = in.is(single);
        b.lowers_sp = b.lowers_sp || in.is(lowers_sp);
        b.writes_basepri = b.writes_basepri || in.is(writes_basepri);
        const bool last = &in == &insns.back();
        const bool jump_home = in.is(branch) && !in.is(cond_branch) && in.target == addr;
        only_nops = only_nops && (in.is(nop) || (last && jump_home));
        ++b.instructions;
    }
    if (!insns.empty()) {
        const Insn &end = insns.back();
        b.idle = only_nops && end.is(branch) && !end.is(cond_branch) && end.target == addr;
        b.wfi = end.is(wfi);
        b.cond_target = end.is(cond_branch) && end.addr + end.size == addr + size ? end.target : 0;
    }

    // Countdown: [nop | constant into another register]* ; SUBS Rdn,#k ;
    // BNE to the block's start. Its only effect per pass is Rdn -= k, so
    // passes can be counted instead of run.
    if (insns.size() >= 2) {
        constexpr unsigned ne = 1;
        const Insn &br = insns.back();
        const bool bne = br.id == ARM_INS_B && br.cond == ne && br.target == addr;
        uint32_t k = 0;
        const int reg = countdown_step(insns[insns.size() - 2], k);
        bool rest = bne && reg >= 0;
        for (size_t i = 0; rest && i + 2 < insns.size(); ++i) {
            const int t = constant_target(insns[i]);
            rest = insns[i].is(nop) || (t >= 0 && t != reg && t < 13);
        }
        if (rest) {
            b.countdown = reg;
            b.step = k;
        }
    }
    b.insns = std::move(insns);
    return b;
}

namespace {

uint8_t advance(uint8_t it) {
    if ((it & 0xFU) == 0 || (it & 7U) == 0) {
        return 0; // outside, or the last instruction of the block
    }
    return static_cast<uint8_t>((it & 0xE0U) | ((static_cast<unsigned>(it) << 1) & 0x1FU));
}

} // namespace

uint8_t it_after(uint8_t it, const Insn &in) {
    return in.is(thumb::it) ? in.itstate : advance(it);
}

uint8_t it_after(uint8_t it, uint16_t hw1, bool wide) {
    if (!wide && (hw1 & 0xFF00) == 0xBF00 && (hw1 & 0xFU) != 0) {
        return static_cast<uint8_t>(hw1 & 0xFFU); // IT: firstcond and mask
    }
    return advance(it);
}

bool condition_passes(unsigned cond, uint32_t xpsr) {
    const bool n = (xpsr >> 31) & 1U;
    const bool z = (xpsr >> 30) & 1U;
    const bool c = (xpsr >> 29) & 1U;
    const bool v = (xpsr >> 28) & 1U;
    bool r = false;
    switch (cond >> 1) {
    case 0:
        r = z;
        break;
    case 1:
        r = c;
        break;
    case 2:
        r = n;
        break;
    case 3:
        r = v;
        break;
    case 4:
        r = c && !z;
        break;
    case 5:
        r = n == v;
        break;
    case 6:
        r = !z && n == v;
        break;
    default:
        r = true;
        break;
    }
    return (cond & 1U) != 0 && cond != 0xF ? !r : r;
}

bool executes(uint8_t it, uint32_t xpsr) {
    return (it & 0xFU) == 0 || condition_passes(static_cast<unsigned>(it >> 4), xpsr);
}

} // namespace tarvex::emu::thumb
