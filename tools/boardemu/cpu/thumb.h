// What the machine makes of decoded Thumb instructions (cpu/decoder.h), as
// pure functions: no engine, so that tests feed them hand-assembled code.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "cpu/decoder.h"

namespace tarvex::emu::thumb {

// A load or store of one halfword or word (the accesses CCR.UNALIGN_TRP
// traps when unaligned; bytes never are). The 16-bit literal load is not
// among them: it reads off the word-aligned PC by a multiple of 4.
bool alignment_checked(const Insn &in);
// The address a load or store accesses first, from the values of its base
// register (for R15 the word-aligned PC, Insn::mem) and index register.
uint32_t access_address(const MemOperand &m, uint32_t base, uint32_t index);

// The memory a load or store touches: `size` bytes from `addr`.
struct DataAccess {
    uint32_t addr = 0;
    uint32_t size = 0;
    bool write = false;
};
// The register the address of a load or store comes from (SP for push and
// pop), -1 for none.
int address_register(const Insn &in);
// What a load or store touches, from the value of address_register() (for
// R15 the word-aligned PC) and of its index register; nothing for other
// instructions.
std::optional<DataAccess> data_access(const Insn &in, uint32_t base, uint32_t index);

// The IT state (ITSTATE, 8 bits) of the instruction after one whose own
// state is `it` (0 outside an IT block); an IT instruction sets it.
uint8_t it_after(uint8_t it, const Insn &in);
// The same from an encoding's first halfword, for the counted loops' own
// decoding.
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
    uint32_t cond_target = 0; // where the closing conditional branch goes, 0 if none
    bool lowers_sp = false;   // an instruction may move SP down
    bool writes_basepri = false;
    bool wfi = false; // the last instruction is a wfi
    std::vector<Insn> insns;
};

// The shape of the block of `size` bytes at `addr` made of `insns`.
Block shape(std::vector<Insn> insns, uint32_t addr, uint32_t size);

} // namespace tarvex::emu::thumb
