#include "cpu/thumb.h"

namespace tarvex::emu::thumb {

bool is_fpu(uint16_t hw1, uint16_t hw2) {
    return (hw1 & 0xEC00) == 0xEC00 && ((hw2 >> 9) & 7U) == 5U;
}

bool is_wide(uint16_t hw1) {
    return (hw1 & 0xF800) >= 0xE800;
}

bool is_memory(uint16_t hw1) {
    if (!is_wide(hw1)) {
        return (hw1 >= 0x4800 && hw1 < 0xA000) || (hw1 & 0xF600) == 0xB400 ||
               (hw1 & 0xF000) == 0xC000;
    }
    return (hw1 & 0xFE00) == 0xE800 || (hw1 & 0xFE00) == 0xF800 || (hw1 & 0xEE00) == 0xEC00;
}

bool is_single_access(uint16_t hw1) {
    return is_wide(hw1) ? (hw1 & 0xFE00) == 0xF800 : (hw1 >= 0x4800 && hw1 < 0xA000);
}

namespace {

int32_t sign_extend(uint32_t v, unsigned bits) {
    return static_cast<int32_t>(v << (32 - bits)) >> (32 - bits);
}

// The register a "set to a constant" instruction writes, or -1: MOVS
// Rd,#imm8 (T1), MOVW/MOVT (T3, T1).
int constant_target(uint16_t hw1, uint16_t hw2, bool wide) {
    if (!wide && (hw1 & 0xF800) == 0x2000) {
        return (hw1 >> 8) & 7;
    }
    if (wide && ((hw1 & 0xFBF0) == 0xF240 || (hw1 & 0xFBF0) == 0xF2C0) && (hw2 & 0x8000) == 0) {
        return (hw2 >> 8) & 0xF;
    }
    return -1;
}

} // namespace

Block decode(std::span<const uint8_t> code, uint32_t addr) {
    Block b;
    const auto size = static_cast<uint32_t>(code.size());
    b.single.assign(size / 2 + 1, false);
    b.index.assign(size / 2 + 1, 0);
    // Idle: the block does nothing but branch back to its own start,
    // optionally after nops (GCC emits `nop; b` for some empty loops).
    bool only_nops = true;
    uint32_t last_target = 0;
    bool last_is_branch = false;
    // Countdown shape, checked as the instructions go by.
    struct Insn {
        uint16_t hw1, hw2;
        bool wide;
        uint32_t pc;
    };
    std::vector<Insn> insns;
    for (uint32_t off = 0; off + 1 < size;) {
        const auto hw = static_cast<uint16_t>(code[off] | code[off + 1] << 8);
        const bool wide = is_wide(hw);
        const uint32_t pc = addr + off;
        uint16_t hw2 = 0;
        if (wide && off + 3 < size) {
            hw2 = static_cast<uint16_t>(code[off + 2] | code[off + 3] << 8);
            if (is_fpu(hw, hw2) && b.fp_insn == 0) {
                b.fp_insn = pc;
            }
        }
        insns.push_back({hw, hw2, wide, pc});
        b.index[off / 2] = static_cast<uint16_t>(b.instructions);
        if (is_memory(hw)) {
            b.last_memory = off + (wide ? 3 : 1);
            if (b.memory_count++ == 0) {
                b.first_memory = off;
                b.first_memory_index = b.instructions;
            }
            b.memory = true;
        }
        b.single[off / 2] = is_single_access(hw);
        if (last_is_branch) {
            only_nops = false; // a branch that is not the block's last instruction
        }
        last_is_branch = false;
        if (!wide && (hw & 0xF800) == 0xE000) { // B<c> T2: unconditional, 11-bit offset
            last_target = pc + 4 + static_cast<uint32_t>(sign_extend((hw & 0x7FFU) << 1, 12));
            last_is_branch = true;
        } else if (wide && (hw & 0xF800) == 0xF000 && (hw2 & 0xD000) == 0x9000) { // B.W T4
            const uint32_t s = (hw >> 10) & 1U;
            const uint32_t i1 = ~((hw2 >> 13) ^ s) & 1U;
            const uint32_t i2 = ~((hw2 >> 11) ^ s) & 1U;
            const uint32_t raw =
                s << 24 | i1 << 23 | i2 << 22 | (hw & 0x3FFU) << 12 | (hw2 & 0x7FFU) << 1;
            last_target = pc + 4 + static_cast<uint32_t>(sign_extend(raw, 25));
            last_is_branch = true;
        } else if (hw != 0xBF00) {
            only_nops = false;
        }
        ++b.instructions;
        off += wide ? 4 : 2;
    }
    b.idle = only_nops && last_is_branch && last_target == addr;

    // Countdown: [nop | constant into another register]* ; SUBS Rdn,#k ;
    // BNE to the block's start. Its only effect per pass is Rdn -= k, so
    // passes can be counted instead of run.
    if (insns.size() >= 2) {
        const Insn &br = insns.back();
        const Insn &sub = insns[insns.size() - 2];
        const bool bne =
            !br.wide && (br.hw1 & 0xFF00) == 0xD100 &&
            br.pc + 4 + static_cast<uint32_t>(sign_extend((br.hw1 & 0xFFU) << 1, 9)) == addr;
        int reg = -1;
        uint32_t k = 0;
        if (!sub.wide && (sub.hw1 & 0xF800) == 0x3800) { // SUBS Rdn,#imm8 (T2)
            reg = (sub.hw1 >> 8) & 7;
            k = sub.hw1 & 0xFFU;
        } else if (!sub.wide && (sub.hw1 & 0xFE00) == 0x1E00 &&
                   ((sub.hw1 >> 3) & 7) == (sub.hw1 & 7)) { // SUBS Rd,Rd,#imm3 (T1)
            reg = sub.hw1 & 7;
            k = (sub.hw1 >> 6) & 7U;
        }
        bool rest = bne && reg >= 0 && k > 0;
        for (size_t i = 0; rest && i + 2 < insns.size(); ++i) {
            const Insn &in = insns[i];
            const int t = constant_target(in.hw1, in.hw2, in.wide);
            rest = (in.hw1 == 0xBF00 && !in.wide) || (t >= 0 && t != reg && t < 13);
        }
        if (rest) {
            b.countdown = reg;
            b.step = k;
        }
    }
    return b;
}

bool lowers_sp(uint16_t hw1, uint16_t hw2, bool wide) {
    if (!wide) {
        return (hw1 & 0xFE00) == 0xB400 || (hw1 & 0xFF80) == 0xB080 ||
               ((hw1 & 0xFC00) == 0x4400 && (hw1 & 0x87) == 0x85); // add/mov sp, rm
    }
    // Immediate forms, modified (sub.w) and plain (subw), and the
    // shifted-register forms, with SP as the destination.
    const bool dp = (hw1 & 0xF800) == 0xF000 && (hw2 & 0x8000) == 0;
    const bool dp_reg = (hw1 & 0xFE00) == 0xEA00;
    if ((dp || dp_reg) && ((hw2 >> 8) & 0xFU) == 0xDU) {
        return true;
    }
    // Stores and store-multiples with SP as a write-back base.
    return (hw1 & 0x000F) == 0xD &&
           ((hw1 & 0xFFD0) == 0xE900 || (hw1 & 0xFFF0) == 0xF840 || (hw1 & 0xFF30) == 0xED20);
}

Trap trap_kind(uint16_t hw1, uint16_t hw2) {
    if ((hw1 & 0xF000) == 0xC000) {
        return Trap::Multiple16;
    }
    // LDM/STM T2, increment after or decrement before, either direction;
    // with SP as the base they are push and pop.
    if (((hw1 & 0xFFC0) == 0xE880 || (hw1 & 0xFFC0) == 0xE900) && (hw1 & 0xF) != 13) {
        return Trap::Multiple32;
    }
    // LDRD/STRD immediate (P or W set; both clear is the exclusive group),
    // not the literal form.
    if ((hw1 & 0xFE40) == 0xE840 && (hw1 & 0x0120) != 0 && (hw1 & 0xF) != 15) {
        return Trap::Dual;
    }
    if ((hw1 & 0xFFD0) == 0xFB90 && (hw2 & 0xF0F0) == 0xF0F0) {
        return Trap::Divide;
    }
    return Trap::None;
}

std::optional<SingleAccess> single_access(uint16_t hw1, uint16_t hw2) {
    SingleAccess a;
    const unsigned op = hw1 >> 12;
    if (op == 0x6 || op == 0x8) { // LDR/STR, LDRH/STRH (immediate, T1)
        a.size = op == 0x6 ? 4 : 2;
        a.load = (hw1 & 0x0800) != 0;
        a.rn = (hw1 >> 3) & 7U;
        a.imm = ((hw1 >> 6) & 0x1FU) * a.size;
        return a;
    }
    if (op == 0x9) { // LDR/STR SP-relative
        a.size = 4;
        a.load = (hw1 & 0x0800) != 0;
        a.rn = 13;
        a.imm = (hw1 & 0xFFU) * 4;
        return a;
    }
    if (op == 0x5) { // register offset: STR STRH STRB LDRSB LDR LDRH LDRB LDRSH
        static constexpr unsigned sizes[] = {4, 2, 1, 1, 4, 2, 1, 2};
        a.size = sizes[(hw1 >> 9) & 7U];
        if (a.size == 1) {
            return std::nullopt;
        }
        a.load = ((hw1 >> 9) & 7U) >= 3;
        a.rn = (hw1 >> 3) & 7U;
        a.rm = (hw1 >> 6) & 7;
        return a;
    }
    // 32-bit single loads and stores: 1111 100S UxxL Rn, size in bits 6:5.
    if ((hw1 & 0xFE00) != 0xF800 || (hw1 & 0x0060) == 0x0060) {
        return std::nullopt;
    }
    const unsigned size = (hw1 >> 5) & 3U; // 0 byte, 1 halfword, 2 word
    const bool load = (hw1 & 0x0010) != 0;
    const bool is_signed = (hw1 & 0x0100) != 0;
    if (size == 0 || (is_signed && (!load || size == 2))) {
        return std::nullopt;
    }
    const unsigned rt = hw2 >> 12;
    if (load && size == 1 && rt == 15) {
        return std::nullopt; // memory hint
    }
    a.size = size == 1 ? 2 : 4;
    a.load = load;
    a.rn = hw1 & 0xFU;
    if (a.rn == 15) { // literal, loads only
        if (!load) {
            return std::nullopt;
        }
        a.add = (hw1 & 0x0080) != 0;
        a.imm = hw2 & 0xFFFU;
        return a;
    }
    if ((hw1 & 0x0080) != 0) { // imm12
        a.imm = hw2 & 0xFFFU;
        return a;
    }
    if ((hw2 & 0x0800) != 0) { // imm8: P U W, or the unprivileged forms
        a.imm = hw2 & 0xFFU;
        a.index = (hw2 & 0x0400) != 0;
        a.add = (hw2 & 0x0200) != 0;
        return a;
    }
    if ((hw2 & 0x0FC0) == 0) { // register, shifted left by imm2
        a.rm = hw2 & 0xF;
        a.shift = (hw2 >> 4) & 3U;
        return a;
    }
    return std::nullopt;
}

uint32_t access_address(const SingleAccess &a, uint32_t base, uint32_t rm_value) {
    if (!a.index) {
        return base;
    }
    const uint32_t offset = a.rm >= 0 ? rm_value << a.shift : a.imm;
    return a.add ? base + offset : base - offset;
}

uint8_t it_after(uint8_t it, uint16_t hw1, bool wide) {
    if (!wide && (hw1 & 0xFF00) == 0xBF00 && (hw1 & 0xFU) != 0) {
        return static_cast<uint8_t>(hw1 & 0xFFU); // IT: firstcond and mask
    }
    if ((it & 0xFU) == 0 || (it & 7U) == 0) {
        return 0; // outside, or the last instruction of the block
    }
    return static_cast<uint8_t>((it & 0xE0U) | ((static_cast<unsigned>(it) << 1) & 0x1FU));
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
