#include "cpu/memory_loop.h"

#include <algorithm>
#include <array>
#include <vector>

#include "cpu/thumb.h"

namespace tarvex::emu::thumb {

namespace {

constexpr unsigned cond_eq = 0;
constexpr unsigned cond_ne = 1;
constexpr unsigned cond_al = 14;
constexpr unsigned sp = 13;

// A register's value during the pass: a term, the 0/1 outcome of a
// comparison (what `ite; mov #1; mov #0` makes of one), or anything else.
struct Value {
    enum class Kind : uint8_t { Unknown, Term, Bool } kind = Kind::Unknown;
    Term term;
    unsigned cond = 0; // Bool: 1 when cond holds for cmp x, y
    Term x, y;
};

// The flags: unknown, set by `cmp x, y` (or a subs, which sets them the
// same way), or by comparing a Bool with 0.
struct Flags {
    enum class Kind : uint8_t { Unknown, Compare, BoolTest } kind = Kind::Unknown;
    unsigned cond = 0; // BoolTest: the Bool's condition
    Term x, y;
};

Value term(Term t) {
    Value v;
    v.kind = Value::Kind::Term;
    v.term = t;
    return v;
}

Value plus(Value v, uint32_t k) {
    if (v.kind != Value::Kind::Term) {
        return {};
    }
    v.term.add += k;
    return v;
}

class Pass {
public:
    explicit Pass(uint32_t counter)
        : m_counter(counter) {}

    Value read(unsigned r) {
        if (!m_written[r]) {
            m_live_in[r] = true;
            return term({Term::Kind::Register, r, 0});
        }
        return m_regs[r];
    }
    void write(unsigned r, const Value &v) {
        m_written[r] = true;
        m_regs[r] = v;
    }

    // The address R[rn] + off of a word access: the one base, never
    // written; stores only to the counter. Offsets are multiples of 4, so a
    // word loaded from elsewhere never overlaps the counter.
    bool address(unsigned rn, uint32_t off, bool store) {
        const Value b = read(rn);
        if (b.kind != Value::Kind::Term || b.term != Term{Term::Kind::Register, rn, 0}) {
            return false;
        }
        if (m_base < 0) {
            m_base = static_cast<int>(rn);
        }
        if (m_base != static_cast<int>(rn)) {
            return false;
        }
        return off == m_counter || !store;
    }
    Value load(uint32_t off) const {
        return off == m_counter ? m_memory : term({Term::Kind::Word, off, 0});
    }
    bool store(const Value &v) {
        if (v.kind != Value::Kind::Term || v.term.kind != Term::Kind::Counter) {
            return false;
        }
        m_memory = v;
        m_stored = true;
        return true;
    }

    Flags flags;

    // Registers read before written are the loop's inputs: they must stay
    // as they are. Everything else it writes it writes again before reading
    // in the next pass.
    bool inputs_kept() const {
        for (unsigned r = 0; r < 16; ++r) {
            if (m_live_in[r] && m_written[r]) {
                return false;
            }
        }
        return true;
    }
    bool stored() const { return m_stored; }
    const Value &memory() const { return m_memory; }
    unsigned base() const { return static_cast<unsigned>(m_base); }

private:
    uint32_t m_counter;
    std::array<Value, 16> m_regs{};
    std::array<bool, 16> m_written{};
    std::array<bool, 16> m_live_in{};
    int m_base = -1;
    Value m_memory = term({Term::Kind::Counter, 0, 0});
    bool m_stored = false;
};

// The offset every store of the block writes to, if there is exactly one.
std::optional<std::pair<unsigned, uint32_t>> store_target(const std::vector<uint16_t> &insns) {
    std::optional<std::pair<unsigned, uint32_t>> target;
    for (const uint16_t hw : insns) {
        std::optional<std::pair<unsigned, uint32_t>> t;
        if ((hw & 0xF800) == 0x6000) { // STR Rt,[Rn,#imm5*4]
            t = {(hw >> 3) & 7U, ((hw >> 6) & 0x1FU) * 4};
        } else if ((hw & 0xF800) == 0x9000) { // STR Rt,[SP,#imm8*4]
            t = {sp, (hw & 0xFFU) * 4};
        }
        if (t) {
            if (target && *target != *t) {
                return std::nullopt;
            }
            target = t;
        }
    }
    return target;
}

} // namespace

bool holds(unsigned cond, uint32_t x, uint32_t y) {
    // The flags of cmp x, y, where condition_passes reads them.
    const uint32_t r = x - y;
    const uint32_t n = r >> 31;
    const uint32_t z = r == 0 ? 1U : 0U;
    const uint32_t c = x >= y ? 1U : 0U;
    const uint32_t v = ((x ^ y) & (x ^ r)) >> 31;
    return condition_passes(cond, n << 31 | z << 30 | c << 29 | v << 28);
}

namespace {

int32_t branch_offset(uint16_t hw, bool conditional) {
    if (conditional) {
        return static_cast<int32_t>(static_cast<int8_t>(hw & 0xFF)) * 2;
    }
    return static_cast<int32_t>(static_cast<int16_t>(static_cast<uint16_t>(hw << 5))) >> 4;
}

// One instruction of a pass: a branch, the pass's one conditional branch,
// or anything else.
struct Step {
    enum class Kind : uint8_t { Op, Branch, Conditional } kind;
    uint16_t hw;
};

} // namespace

std::optional<MemoryLoop> memory_loop(std::span<const uint8_t> code, uint32_t addr) {
    // One pass: from addr on, across unconditional branches, until the
    // code comes back to addr; one conditional branch, whose way back to
    // addr (taken to it, or not taken when it goes elsewhere) is the way on.
    constexpr size_t longest = 64;
    std::vector<Step> pass;
    MemoryLoop l;
    unsigned cc = cond_al;
    uint32_t pc = addr;
    do {
        const uint32_t off = pc - addr;
        if (pass.size() == longest || off % 2 != 0 || off + 1 >= code.size()) {
            return std::nullopt;
        }
        const auto hw = static_cast<uint16_t>(code[off] | code[off + 1] << 8);
        if (is_wide(hw)) {
            return std::nullopt;
        }
        l.pcs.push_back(pc);
        const unsigned cond = (hw >> 8) & 0xFU;
        if ((hw & 0xF800) == 0xE000) { // B T2
            pass.push_back({Step::Kind::Branch, hw});
            pc += 4 + static_cast<uint32_t>(branch_offset(hw, false));
        } else if ((hw & 0xF000) == 0xD000 && cond < cond_al) { // B<c> T1
            if (cc != cond_al) {
                return std::nullopt;
            }
            pass.push_back({Step::Kind::Conditional, hw});
            const uint32_t target = pc + 4 + static_cast<uint32_t>(branch_offset(hw, true));
            cc = target == addr ? cond : cond ^ 1U;
            pc = target == addr ? addr : pc + 2;
        } else {
            pass.push_back({Step::Kind::Op, hw});
            pc += 2;
        }
    } while (pc != addr);
    if (cc == cond_al) {
        return std::nullopt;
    }
    std::vector<uint16_t> insns;
    for (const Step &st : pass) {
        if (st.kind == Step::Kind::Op) {
            insns.push_back(st.hw);
        }
    }
    const auto target = store_target(insns);
    if (!target) {
        return std::nullopt;
    }

    Pass p(target->second);
    uint8_t it = 0;
    // Conditional movs of the current IT block: register, condition, value.
    struct Conditional {
        unsigned rd;
        unsigned cond;
        uint32_t value;
    };
    std::vector<Conditional> pending;
    Flags at_it;
    Flags at_branch;
    for (const Step &st : pass) {
        const uint16_t hw = st.hw;
        const bool in_it = (it & 0xFU) != 0;
        if (st.kind != Step::Kind::Op) {
            // No branch inside an IT block; the flags the conditional one
            // reads are what decides the pass.
            if (in_it) {
                return std::nullopt;
            }
            if (st.kind == Step::Kind::Conditional) {
                at_branch = p.flags;
            }
            continue;
        }
        const unsigned rd = hw & 7U;
        const unsigned rn = (hw >> 3) & 7U;
        const unsigned rdn = (hw >> 8) & 7U;
        if (in_it) {
            if ((hw & 0xF800) != 0x2000) { // only MOV Rd,#imm8 inside an IT block
                return std::nullopt;
            }
            pending.push_back({rdn, static_cast<unsigned>(it >> 4), hw & 0xFFU});
        } else if (hw == 0xBF00) {                                // nop
        } else if ((hw & 0xFF00) == 0xBF00 && (hw & 0xFU) != 0) { // IT (not a hint)
            if (((hw >> 4) & 0xFU) >= cond_al || p.flags.kind != Flags::Kind::Compare) {
                return std::nullopt;
            }
            at_it = p.flags;
        } else if ((hw & 0xF800) == 0x6800 || (hw & 0xF800) == 0x9800) { // LDR imm / SP
            const bool sp_rel = (hw & 0xF800) == 0x9800;
            const unsigned base = sp_rel ? sp : rn;
            const uint32_t off = sp_rel ? (hw & 0xFFU) * 4 : ((hw >> 6) & 0x1FU) * 4;
            if (!p.address(base, off, false)) {
                return std::nullopt;
            }
            p.write(sp_rel ? rdn : rd, p.load(off));
        } else if ((hw & 0xF800) == 0x6000 || (hw & 0xF800) == 0x9000) { // STR imm / SP
            const bool sp_rel = (hw & 0xF800) == 0x9000;
            const unsigned base = sp_rel ? sp : rn;
            const uint32_t off = sp_rel ? (hw & 0xFFU) * 4 : ((hw >> 6) & 0x1FU) * 4;
            if (!p.address(base, off, true) || !p.store(p.read(sp_rel ? rdn : rd))) {
                return std::nullopt;
            }
        } else if ((hw & 0xFC00) == 0x1C00) { // ADDS/SUBS Rd,Rn,#imm3
            const uint32_t k = (hw >> 6) & 7U;
            const Value old = p.read(rn);
            const bool sub = (hw & 0x0200) != 0;
            p.write(rd, plus(old, sub ? 0U - k : k));
            p.flags = {};
            if (sub && old.kind == Value::Kind::Term) {
                p.flags = {Flags::Kind::Compare, 0, old.term, {Term::Kind::Constant, 0, k}};
            }
        } else if ((hw & 0xF000) == 0x3000) { // ADDS/SUBS Rdn,#imm8
            const uint32_t k = hw & 0xFFU;
            const Value old = p.read(rdn);
            const bool sub = (hw & 0x0800) != 0;
            p.write(rdn, plus(old, sub ? 0U - k : k));
            p.flags = {};
            if (sub && old.kind == Value::Kind::Term) {
                p.flags = {Flags::Kind::Compare, 0, old.term, {Term::Kind::Constant, 0, k}};
            }
        } else if ((hw & 0xF800) == 0x2000) { // MOVS Rd,#imm8
            p.write(rdn, term({Term::Kind::Constant, 0, hw & 0xFFU}));
            p.flags = {};
        } else if ((hw & 0xF800) == 0x2800) { // CMP Rn,#imm8
            const Value v = p.read(rdn);
            p.flags = {};
            if (v.kind == Value::Kind::Term) {
                p.flags = {Flags::Kind::Compare, 0, v.term, {Term::Kind::Constant, 0, hw & 0xFFU}};
            } else if (v.kind == Value::Kind::Bool && (hw & 0xFFU) == 0) {
                p.flags = {Flags::Kind::BoolTest, v.cond, v.x, v.y};
            }
        } else if ((hw & 0xFFC0) == 0x4280) { // CMP Rn,Rm
            const Value a = p.read(rd);
            const Value b = p.read(rn);
            p.flags = {};
            if (a.kind == Value::Kind::Term && b.kind == Value::Kind::Term) {
                p.flags = {Flags::Kind::Compare, 0, a.term, b.term};
            }
        } else if ((hw & 0xFF00) == 0x4600) { // MOV Rd,Rm
            const unsigned d = (hw >> 4 & 8U) | rd;
            const unsigned m = (hw >> 3) & 0xFU;
            if (d >= sp || m >= sp) {
                return std::nullopt;
            }
            p.write(d, p.read(m));
        } else if ((hw & 0xFFC0) == 0xB2C0) { // UXTB Rd,Rm
            const Value v = p.read(rn);
            Value out;
            if (v.kind == Value::Kind::Bool) {
                out = v;
            } else if (v.kind == Value::Kind::Term && v.term.kind == Term::Kind::Constant) {
                out = term({Term::Kind::Constant, 0, v.term.add & 0xFFU});
            }
            p.write(rd, out);
        } else {
            return std::nullopt;
        }
        it = it_after(it, hw, false);
        // The end of an IT block: each register it wrote got 1 under one
        // condition and 0 under its opposite.
        if (in_it && (it & 0xFU) == 0) {
            if (pending.size() != 2 || pending[0].rd != pending[1].rd ||
                (pending[0].cond ^ 1U) != pending[1].cond ||
                pending[0].value + pending[1].value != 1) {
                return std::nullopt;
            }
            Value v;
            v.kind = Value::Kind::Bool;
            v.cond = pending[0].value == 1 ? pending[0].cond : pending[1].cond;
            v.x = at_it.x;
            v.y = at_it.y;
            p.write(pending[0].rd, v);
            pending.clear();
        }
    }
    if ((it & 0xFU) != 0 || !p.stored() || !p.inputs_kept()) {
        return std::nullopt;
    }
    const uint32_t step = p.memory().term.add;
    if (step != 1 && step != 0xFFFFFFFFU) {
        return std::nullopt;
    }
    l.base = p.base();
    l.instructions = static_cast<uint32_t>(pass.size());
    l.counter = target->second;
    l.step = step == 1 ? 1 : -1;
    if (at_branch.kind == Flags::Kind::Compare) {
        l.cond = cc;
    } else if (at_branch.kind == Flags::Kind::BoolTest && (cc == cond_ne || cc == cond_eq)) {
        l.cond = cc == cond_ne ? at_branch.cond : at_branch.cond ^ 1U;
    } else {
        return std::nullopt;
    }
    l.lhs = at_branch.x;
    l.rhs = at_branch.y;
    if ((l.lhs.kind == Term::Kind::Counter) == (l.rhs.kind == Term::Kind::Counter)) {
        return std::nullopt;
    }
    return l;
}

uint64_t passes_going_on(const MemoryLoop &l, uint32_t counter, uint32_t lhs, uint32_t rhs,
                         uint64_t cap) {
    const bool left = l.lhs.kind == Term::Kind::Counter;
    if (left == (l.rhs.kind == Term::Kind::Counter)) {
        return 0;
    }
    const uint32_t c0 = counter + (left ? lhs : rhs);
    const uint32_t other = left ? rhs : lhs;
    const auto step = static_cast<uint32_t>(l.step);
    // The comparison after pass j from now (j = 0: this one).
    const auto goes_on = [&](uint64_t j) {
        const uint32_t c = c0 + static_cast<uint32_t>(j) * step;
        return left ? holds(l.cond, c, other) : holds(l.cond, other, c);
    };
    if (cap == 0 || !goes_on(0)) {
        return 0;
    }
    bool is_signed = false;
    switch (l.cond) {
    case 0: // eq: the counter side moves on, so the next pass ends it
        return 1;
    case 1: { // ne: goes on until the counter side meets the other
        const uint32_t until = l.step > 0 ? other - c0 : c0 - other;
        return std::min<uint64_t>(until, cap);
    }
    case 2:
    case 3:
    case 8:
    case 9:
        break;
    case 10:
    case 11:
    case 12:
    case 13:
        is_signed = true;
        break;
    default:
        return 0;
    }
    // Between two wraps of the counter side (past 0xFFFFFFFF or, signed,
    // past 0x7FFFFFFF) it only rises, or only falls, so the comparison
    // holds up to some pass and not after it: found by halving, a stretch
    // between wraps at a time.
    constexpr uint64_t words = uint64_t{1} << 32;
    uint64_t done = 0;
    while (done < cap) {
        const uint32_t at =
            (c0 + static_cast<uint32_t>(done) * step) ^ (is_signed ? 0x80000000U : 0U);
        const uint64_t stretch = l.step > 0 ? words - at : uint64_t{at} + 1;
        const uint64_t end = done + std::min(stretch, cap - done);
        if (!goes_on(done)) {
            return done;
        }
        if (goes_on(end - 1)) {
            if (end - done == words) {
                return cap; // it holds for every value: the loop never ends
            }
            done = end;
            continue;
        }
        uint64_t yes = done;
        uint64_t no = end - 1;
        while (no - yes > 1) {
            const uint64_t mid = yes + (no - yes) / 2;
            (goes_on(mid) ? yes : no) = mid;
        }
        return no;
    }
    return cap;
}

} // namespace tarvex::emu::thumb
