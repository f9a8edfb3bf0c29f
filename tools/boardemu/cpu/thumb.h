// Thumb-2 decoding the machine needs, as pure functions over code bytes:
// no engine, so that tests feed them hand-assembled instructions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvex::emu::thumb {

// Coprocessor space with coprocessor 10 or 11: an FPU instruction.
bool is_fpu(uint16_t hw1, uint16_t hw2);
// The first halfword starts a 32-bit instruction.
bool is_wide(uint16_t hw1);
// Loads and stores of every kind, including multiple and coprocessor ones.
bool is_memory(uint16_t hw1);
// Loads and stores of one register: one bus access when aligned.
bool is_single_access(uint16_t hw1);

// Instructions that can move SP down: push, sub sp, and anything else that
// writes SP (a data-processing result, a write-back base, mov sp). Errs on
// the side of yes: it decides where the stack guard looks.
bool lowers_sp(uint16_t hw1, uint16_t hw2, bool wide);

// Instructions the core faults on where the engine runs on: multi-word
// loads and stores at an address that is not word-aligned (the Cortex-M7
// traps them whatever CCR.UNALIGN_TRP says), and divisions by zero, which
// trap with CCR.DIV_0_TRP. Push and pop are not among them: SP is always
// word-aligned.
enum class Trap { None, Multiple16, Multiple32, Dual, Divide };
Trap trap_kind(uint16_t hw1, uint16_t hw2);

// A load or store of one halfword or word (the accesses CCR.UNALIGN_TRP
// traps when unaligned; bytes never are): how its address is formed.
// Address = base + (rm >= 0 ? R[rm] << shift : imm) when indexed (the
// offset subtracted when !add), the base alone when post-indexed. The base
// is R[rn], or the PC's word-aligned value (PC + 4 rounded down) for rn 15.
struct SingleAccess {
    unsigned size = 0; // 2 or 4
    bool load = false;
    unsigned rn = 0;
    int rm = -1;
    unsigned shift = 0;
    uint32_t imm = 0;
    bool add = true;
    bool index = true;
};
std::optional<SingleAccess> single_access(uint16_t hw1, uint16_t hw2);
uint32_t access_address(const SingleAccess &a, uint32_t base, uint32_t rm_value);

// The IT state (ITSTATE, 8 bits) of the instruction after one whose own
// state is `it` (0 outside an IT block); an IT instruction sets it.
uint8_t it_after(uint8_t it, uint16_t hw1, bool wide);
// Whether Arm condition `cond` holds for the NZCV flags in bits 31:28 of
// `xpsr` (AL, and 0xF, always).
bool condition_passes(unsigned cond, uint32_t xpsr);
// Whether an instruction with IT state `it` executes, by the NZCV flags in
// bits 31:28 of `xpsr`: outside an IT block always.
bool executes(uint8_t it, uint32_t xpsr);

// What the machine needs to know of a translation block.
struct Block {
    uint32_t instructions = 0;
    uint32_t fp_insn = 0;      // address of the first FPU instruction, 0 if none
    bool idle = false;         // nothing but a branch to itself (after nops)
    bool memory = false;       // holds a load or store
    std::vector<bool> single;  // by halfword offset: a one-register load or store starts there
    unsigned memory_count = 0; // loads and stores in the block
    uint32_t first_memory = 0; // offset and index of the first of them
    uint32_t first_memory_index = 0;
    uint32_t last_memory = 0;    // offset of the last one's final byte
    std::vector<uint16_t> index; // by halfword offset: index of the instruction there
    // A counted delay loop: the block only sets registers to constants and
    // counts register `countdown` down by `step` until it reaches 0
    // (`subs rN, #k; bne` back to its own start). -1: not one.
    int countdown = -1;
    uint32_t step = 0;
};

Block decode(std::span<const uint8_t> code, uint32_t addr);

} // namespace tarvex::emu::thumb
