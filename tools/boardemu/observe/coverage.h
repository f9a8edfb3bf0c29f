// Coverage of the image's own code, measured on the unmodified ELF. During
// a run the machine only counts executed translation blocks (HitMap, on the
// emulator's hottest path); mapping them to source lines, functions and
// branches through the image's DWARF happens afterwards (coverage()).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "cpu/decoder.h"
#include "machine/image.h"

namespace tarvex::emu {

struct CoverageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A conditional branch instruction: B<c> (T1, T3), CBZ or CBNZ.
struct CondBranch {
    uint32_t addr = 0;
    uint32_t size = 0; // 2 or 4
    uint32_t target = 0;
};
std::optional<CondBranch> cond_branch(const thumb::Insn &in);
// The conditional branches in the code of an ELF image: the ranges of its
// function symbols, minus the literal pools its $d mapping symbols mark.
std::vector<CondBranch> cond_branches(const Image &image);

// One translation block: how often it ran and, when it ends in a
// conditional branch, how often the block after it began at the branch
// target (taken) or right behind the branch (not taken).
struct BlockHits {
    uint32_t addr = 0;
    uint32_t size = 0;
    uint32_t target = 0; // 0: the block does not end in a conditional branch
    uint64_t count = 0;
    uint64_t taken = 0;
    uint64_t not_taken = 0;
};

class HitMap {
public:
    static constexpr uint32_t none = 0xFFFFFFFF;

    // The record of a block, made the first time it is seen; `target` is
    // where the conditional branch that ends it goes (0: it ends in none).
    // Called when the machine decodes a block, not per run of it.
    uint32_t slot(uint32_t addr, uint32_t size, uint32_t target);
    // The block of `slot` starts to run: the block hook's share.
    void enter(uint32_t slot) {
        BlockHits &b = m_blocks[slot];
        ++b.count;
        if (m_prev != none) {
            BlockHits &p = m_blocks[m_prev];
            if (b.addr == p.target) {
                ++p.taken;
            } else if (b.addr == p.addr + p.size) {
                ++p.not_taken;
            }
        }
        m_prev = b.target != 0 ? slot : none;
    }
    // The block of `slot`, which just began and branches back to its own
    // start, runs `n` more times in a row (a counted loop whose passes the
    // machine counts instead of running).
    void repeat(uint32_t slot, uint64_t n) {
        BlockHits &b = m_blocks[slot];
        b.count += n;
        if (b.target == b.addr) {
            b.taken += n;
        }
    }
    // The blocks of `slots`, the first of which just began, run `n` more
    // times in a row in that order, the last one followed by the first (a
    // counted loop whose pass spans blocks).
    void repeat(const std::vector<uint32_t> &slots, uint64_t n) {
        for (size_t i = 0; i < slots.size(); ++i) {
            BlockHits &b = m_blocks[slots[i]];
            const BlockHits &next = m_blocks[slots[(i + 1) % slots.size()]];
            b.count += n;
            if (b.target != 0 && next.addr == b.target) {
                b.taken += n;
            } else if (b.target != 0 && next.addr == b.addr + b.size) {
                b.not_taken += n;
            }
        }
    }
    // Execution goes on somewhere unrelated (a new run): no successor.
    void cut() { m_prev = none; }
    const std::vector<BlockHits> &blocks() const { return m_blocks; }

private:
    std::vector<BlockHits> m_blocks;
    std::unordered_map<uint64_t, uint32_t> m_index; // (addr << 32 | size) -> slot
    uint32_t m_prev = none;                         // last block, if it ends in a branch
};

// An LCOV tracefile, as lcov and genhtml read it.
struct FileCoverage {
    std::map<unsigned, uint64_t> lines; // DA: line -> executions
    struct Function {
        unsigned line = 0;
        uint64_t count = 0;
    };
    std::map<std::string, Function> functions; // FN/FNDA, by (mangled) name
    // BRDA: (line, block, branch) -> times; nullopt ("-") when the branch
    // instruction never ran. Branch 0 is taken, 1 not taken.
    std::map<std::tuple<unsigned, unsigned, unsigned>, std::optional<uint64_t>> branches;
};

struct Tracefile {
    std::string test; // TN: letters, digits and '_'
    std::map<std::string, FileCoverage> files;
    // Sums the counts, as `lcov -a` does.
    void merge(const Tracefile &other);
};

struct CoverageOptions {
    std::string test;         // TN of the tracefile
    std::string strip_prefix; // removed from the start of every source path
};

// Per source line, function and conditional branch of the image, from its
// DWARF line table (statement rows only) and subprograms. Throws
// CoverageError when the image has no debug information (a raw .bin).
Tracefile coverage(const Image &image, const HitMap &hits, const CoverageOptions &options = {});

// A name fit for TN: everything else becomes '_'.
std::string lcov_test_name(const std::string &name);
void write_lcov(std::ostream &out, const Tracefile &t);
// Throws CoverageError naming `source` and the line for malformed input.
Tracefile read_lcov(std::istream &in, const std::string &source);

} // namespace tarvex::emu
