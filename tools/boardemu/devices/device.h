// Emulated peripherals, in the style of QEMU's and Renode's device models.
//
// How a device is written: one class per peripheral block, in its own file
// under devices/, with one declarative register table (offset, name, reset
// value, writable bits, access kind; `count` repeats an entry at 4-byte
// steps, "ISER" x 8 becomes ISER0 to ISER7). The base class derives reads,
// writes, names for the trace and the reset from the table; a device adds
// behaviour only where the chip has it:
//   - current(): what a register reads now when that is not its stored word
//     (a flag that follows an enable, a running counter). Must not change
//     state: it also serves peek(), the debugger's read.
//   - read_effect(): what reading does (a flag cleared by the read).
//   - written(): what a write does beyond storing the writable bits.
// Reset values are constructor parameters where boards differ; wiring
// (which clock gates a block, which pins a port drives) is done outside the
// devices, by the board (board.cpp) and the machine (machine.cpp).
//
// How the machine reaches a device: the machine maps the peripheral windows
// into the engine as MMIO; every access goes once through Bus (bus.h), which
// finds the device by address, applies the clock gate, splits byte lanes
// and calls Device::bus_read/bus_write with the whole-word view.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace tarvex::emu {

enum class RegKind : uint8_t {
    ReadWrite,
    ReadOnly,        // writes ignored
    WriteOnly,       // reads 0; written() sees the value
    WriteOneToClear, // a 1 in a writable bit clears it
};

struct RegSpec {
    uint32_t offset;
    const char *name;
    uint32_t reset = 0;
    uint32_t writable = 0xFFFFFFFF;
    RegKind kind = RegKind::ReadWrite;
    unsigned count = 1;
};

struct Reg {
    uint32_t offset = 0;
    std::string name;
    uint32_t reset = 0;
    uint32_t writable = 0;
    RegKind kind = RegKind::ReadWrite;
    unsigned index = 0; // position in an array entry (ISER3: 3)
};

// Time as devices see it: the core clock cycle of the access (the emulator
// counts one instruction a cycle).
struct DeviceClock {
    uint64_t now = 0;
};

class Device {
public:
    Device(std::string name, uint32_t size, std::initializer_list<RegSpec> table);
    virtual ~Device() = default;
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    const std::string &name() const { return m_name; }
    uint32_t size() const { return m_size; }
    const std::vector<Reg> &regs() const { return m_regs; }
    // The register holding this offset (any byte of it), or nullptr.
    const Reg *reg_at(uint32_t offset) const;
    // Index of a register by name, for devices and tests; throws when absent.
    size_t index_of(std::string_view name) const;

    virtual void reset();
    // The register as the CPU reads it now, without any side effect.
    uint32_t peek(const Reg &r) const { return current(r, stored(r)); }
    // What the trace shows as a register's before and after: the register
    // itself, or the one a write-only register acts on (BSRR: ODR).
    virtual uint32_t observed(const Reg &r) const { return peek(r); }
    // The stored word of a register, for wiring that reads it directly
    // (a clock gate); stable for the device's lifetime.
    const uint32_t *word_ptr(std::string_view name) const { return &m_values[index_of(name)]; }
    uint32_t peek(uint32_t offset) const;
    // Set the stored word directly (a test, or hardware setting a status).
    void poke(uint32_t offset, uint32_t value);

    // Bus side: whole-word views. mask holds the byte lanes written.
    uint32_t bus_read(const Reg &r);
    void bus_write(const Reg &r, uint32_t value, uint32_t mask);

    void attach(DeviceClock &clock) { m_clock = &clock; }

protected:
    uint64_t now() const { return m_clock != nullptr ? m_clock->now : 0; }
    size_t slot(const Reg &r) const { return static_cast<size_t>(&r - m_regs.data()); }
    uint32_t &stored(const Reg &r) { return m_values[slot(r)]; }
    uint32_t stored(const Reg &r) const { return m_values[slot(r)]; }
    uint32_t &word(size_t index) { return m_values[index]; }
    uint32_t word(size_t index) const { return m_values[index]; }

    virtual uint32_t current(const Reg &, uint32_t stored) const { return stored; }
    virtual void read_effect(const Reg &) {}

public:
    // Whether reading this register can change it (read_effect does).
    virtual bool read_changes(const Reg &) const { return false; }

protected:
    // After the table's rule stored the write. value is the written word
    // (lanes outside mask are 0), before the register as it read before.
    virtual void written(const Reg &, uint32_t /*value*/, uint32_t /*mask*/, uint32_t /*before*/) {}

private:
    std::string m_name;
    uint32_t m_size;
    std::vector<Reg> m_regs;
    std::vector<uint32_t> m_values;
    std::vector<int16_t> m_by_word; // register index by offset / 4, -1 for none
    DeviceClock *m_clock = nullptr;
};

} // namespace tarvex::emu
