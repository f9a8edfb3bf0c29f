// Counting loops whose counter lives in memory: what a compiler makes of
// `for (i = 0; i < n; ++i)` without optimisation, or of any loop over a
// volatile counter. Pure functions over code bytes, like thumb.h, so that
// tests feed them hand-assembled loops.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvex::emu::thumb {

// One value the loop's condition compares.
struct Term {
    enum class Kind : uint8_t {
        Constant, // `add`
        Counter,  // the counter word as the pass began, plus `add`
        Word,     // the word at base + `value`, which the loop never stores, plus `add`
        Register, // register `value`, which the loop never writes, plus `add`
    };
    Kind kind = Kind::Constant;
    uint32_t value = 0;
    uint32_t add = 0;
    bool operator==(const Term &) const = default;
};

// Code that comes back to its start (one block that branches to itself, or
// blocks joined by unconditional branches, as clang lays such a loop out)
// and whose only effect that outlasts a pass is adding `step` (+1 or -1) to
// the word at R[base] + `counter`: everything else it writes (registers,
// flags) it writes before it reads, every pass. A pass goes on while
// `cond` (an Arm condition code) holds for the flags of `cmp lhs, rhs` at
// its one conditional branch, exactly one of which is the counter. Its
// passes can be counted instead of run.
struct MemoryLoop {
    unsigned base = 0; // a low register or SP (13), the same for every access
    uint32_t counter = 0;
    int32_t step = 0;
    Term lhs, rhs;
    unsigned cond = 0;
    uint32_t instructions = 0; // in a pass
    std::vector<uint32_t> pcs; // of its instructions, in the order a pass runs them
    bool operator==(const MemoryLoop &) const = default;
};

// The loop whose pass starts at `addr`, the address of `code`'s first byte
// (the pass must lie within it), if there is one. Only
// 16-bit instructions of a few kinds are followed (nop, word loads and
// stores with an immediate offset, adds/subs/movs/mov/cmp, IT blocks of
// conditional movs, uxtb); anything else is not such a loop.
std::optional<MemoryLoop> memory_loop(std::span<const uint8_t> code, uint32_t addr);

// Whether Arm condition `cond` holds after `cmp x, y`.
bool holds(unsigned cond, uint32_t x, uint32_t y);

// How many passes from now, at most `cap`, are certain to go on (branch
// back) when the counter holds `counter` now and the other terms of the
// comparison have the values given (`lhs`/`rhs`: the term's value, or for
// the counter its `add`). Counting them and running the next is then what
// running every pass gives. 0 when the loop is not a plain count to a
// bound (the counter on both sides, or a condition it cannot decide).
uint64_t passes_going_on(const MemoryLoop &l, uint32_t counter, uint32_t lhs, uint32_t rhs,
                         uint64_t cap);

} // namespace tarvex::emu::thumb
