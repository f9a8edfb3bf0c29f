// Thumb-2 decoding the machine needs, as pure functions over code bytes:
// no engine, so that tests feed them hand-assembled instructions.
#pragma once

#include <cstdint>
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
