// Emulated peripherals, in the style of QEMU's and Renode's device models.
//
// How a device is written: one class per peripheral block, in its own file
// under devices/, with one declarative register table. A row gives the
// register's offset, name and reset value and declares its fields (name,
// bits, access, the values the reference manual names); `count` repeats a
// row at 4-byte steps ("ISER" x 8 becomes ISER0 to ISER7), and a field's
// `count` repeats it at its own width ("MODER" x 16, one per pin). The
// base class derives from the table what a read returns and clears, what a
// write stores or clears, the reset, and the trace's decoded meaning; a
// device names its fields (CR.PLLRDY) instead of shifting numbers, and adds
// behaviour only where the chip has it:
//   - current(): what a register reads now when that is not its stored word
//     (a flag that follows an enable, a running counter). Must not change
//     state: it also serves peek(), the debugger's read.
//   - written(): what a write does beyond what the fields' access kinds do.
//   - read_cleared(): a read-to-clear flag the device holds itself.
// Reset values are constructor parameters where boards differ; wiring
// (which clock gates a block, which pins a port drives) is done outside the
// devices, by the board (board.cpp) and the machine (machine.cpp).
//
// How the machine reaches a device: the machine maps the peripheral windows
// into the engine as MMIO; every access goes once through Bus (bus.h), which
// finds the device by address, applies the clock gate, splits byte lanes
// and calls Device::bus_read/bus_write with the whole-word view.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "machine/snapshot.h"

namespace tarvex::emu {

// How the CPU reaches the bits of a field. Bits no field covers are
// reserved.
enum class FieldAccess : uint8_t {
    ReadWrite,
    ReadOnly,        // writes ignored
    WriteOnly,       // reads 0, not stored; written() sees the value
    WriteOneToClear, // a 1 written clears the bit, a 0 leaves it
    WriteOneToSet,   // a 1 written sets what the bit reads, a 0 leaves it; not
                     // stored: the device holds the bit (current(), written())
    ReadToClear,     // a read returns the bit and clears it; writes ignored
    Reserved,        // reads its reset value; writes ignored
};

// A value of a field as the reference manual names it.
struct Named {
    uint32_t value;
    const char *name;
};

struct Field {
    const char *name;
    unsigned lsb = 0;
    unsigned width = 1;
    FieldAccess access = FieldAccess::ReadWrite;
    std::span<const Named> values = {};
    unsigned count = 1; // repeated at `width` steps: MODER x 16 is MODER0 to MODER15
    // What the trace says of a change, {i} the repeat and {v} the new
    // value's name ("pin {i}: {v}"); null: the trace does not decode it.
    const char *shown = nullptr;

    constexpr uint32_t low() const { return width >= 32 ? 0xFFFFFFFFU : (1U << width) - 1U; }
    constexpr uint32_t mask(unsigned i = 0) const { return low() << (lsb + i * width); }
    constexpr uint32_t get(uint32_t word, unsigned i = 0) const {
        return (word >> (lsb + i * width)) & low();
    }
    constexpr bool test(uint32_t word, unsigned i = 0) const { return (word & mask(i)) != 0; }
    // The bits of every repeat.
    constexpr uint32_t all() const {
        uint32_t m = 0;
        for (unsigned i = 0; i < count; ++i) {
            m |= mask(i);
        }
        return m;
    }
    // The field's bits holding v, and a word with the field set to v.
    constexpr uint32_t bits(uint32_t v, unsigned i = 0) const {
        return (v << (lsb + i * width)) & mask(i);
    }
    constexpr uint32_t put(uint32_t word, uint32_t v, unsigned i = 0) const {
        return (word & ~mask(i)) | bits(v, i);
    }
    // The manual's name of value v, or nullptr.
    constexpr const char *value_name(uint32_t v) const {
        for (const Named &n : values) {
            if (n.value == v) {
                return n.name;
            }
        }
        return nullptr;
    }
};

// A one-bit field at the bit of `mask`, for flags whose positions the pure
// CPU model names (the fault status bits in cpu/exceptions.h).
consteval Field flag(const char *name, uint32_t mask, FieldAccess access) {
    if (!std::has_single_bit(mask)) {
        throw std::logic_error("a flag is one bit");
    }
    return {name, static_cast<unsigned>(std::countr_zero(mask)), 1, access};
}

// The fields of a register the model only stores: one word, read and write.
inline constexpr Field plain[] = {{"WORD", 0, 32}};

// The trace's words for repeat i of f holding v (f.shown filled in).
std::string shown(const Field &f, unsigned i, uint32_t v);

// A register of a device's table by type: its offset (the object converts
// to it) and its fields as constants, so code names CR.PLLRDY and the table
// row takes the fields from the same place. A subclass declares
// `static constexpr Field fields[]`.
template <uint32_t Offset> struct Register {
    static constexpr uint32_t offset = Offset;
    constexpr operator uint32_t() const { return Offset; } // NOLINT(google-explicit-constructor)
};

template <class R>
concept RegisterType = requires {
    { R::offset } -> std::convertible_to<uint32_t>;
    std::span<const Field>(R::fields);
};

// A row of a device's register table: a register (or an array of them)
// with its fields.
struct RegSpec {
    constexpr RegSpec(uint32_t at, const char *id, uint32_t initial, std::span<const Field> list,
                      unsigned times = 1)
        : offset(at)
        , name(id)
        , reset(initial)
        , fields(list)
        , count(times) {}
    template <RegisterType R>
    constexpr RegSpec(R, const char *id, uint32_t initial = 0, unsigned times = 1)
        : RegSpec(R::offset, id, initial, R::fields, times) {}
    // The trace shows another register's before and after for this one
    // (BSRR acts on ODR) and decodes that register's fields.
    constexpr RegSpec shows(const char *reg) const {
        RegSpec s = *this;
        s.shown = reg;
        return s;
    }
    // The repeats of an array row `step` bytes apart (4 unless told).
    constexpr RegSpec every(uint32_t step) const {
        RegSpec s = *this;
        s.stride = step;
        return s;
    }

    uint32_t offset;
    const char *name;
    uint32_t reset = 0;
    std::span<const Field> fields;
    unsigned count = 1;
    uint32_t stride = 4;
    const char *shown = nullptr;
};

// A register as the device holds it: the table's fields folded into one
// mask per access kind, once, so an access costs a few mask operations.
struct Reg {
    uint32_t writable = 0;       // stored from a write
    uint32_t clear_on_write = 0; // write-1-to-clear
    uint32_t clear_on_read = 0;  // read-to-clear
    uint32_t readable = 0;       // all but the write-only bits
    uint32_t offset = 0;
    uint32_t reset = 0;
    unsigned index = 0; // position in an array row (ISER3: 3)
    size_t shows = 0;   // the register the trace shows for this one
    std::string name;
    std::span<const Field> fields;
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
    const Reg *reg_at(uint32_t offset) const {
        if (offset >= m_size) {
            return nullptr;
        }
        const int16_t i = m_by_word[offset / 4];
        return i < 0 ? nullptr : &m_regs[static_cast<size_t>(i)];
    }
    // Index of a register by name, for devices and tests; throws when absent.
    size_t index_of(std::string_view name) const;

    virtual void reset();
    // The registers' words, and what a device holds beyond them (its
    // override adds that after calling this).
    virtual void snapshot(StateIo &io) { io.fixed(m_values); }
    // The register as the CPU reads it now, without any side effect.
    uint32_t peek(const Reg &r) const { return current(r, stored(r)); }
    // What the trace shows as a register's before and after: the register
    // itself, or the one a write-only register acts on (BSRR: ODR).
    uint32_t observed(const Reg &r) const { return peek(m_regs[r.shows]); }
    // The fields of r whose values differ between before and after (values
    // of observed(r)), as the table names them: "pin 4: input, pin 5:
    // output"; empty when no decoded field changed.
    std::string describe(const Reg &r, uint32_t before, uint32_t after) const;
    // The stored word of a register, for wiring that reads it directly
    // (a clock gate); stable for the device's lifetime.
    const uint32_t *word_ptr(std::string_view name) const { return &m_values[index_of(name)]; }
    uint32_t peek(uint32_t offset) const;
    // Set the stored word directly (a test, or hardware setting a status).
    void poke(uint32_t offset, uint32_t value);

    // Whether reading this register changes it: it has read-to-clear fields.
    static bool read_changes(const Reg &r) { return r.clear_on_read != 0; }

    // Bus side: whole-word views. mask holds the byte lanes written.
    uint32_t bus_read(const Reg &r);
    void bus_write(const Reg &r, uint32_t value, uint32_t mask);

    void attach(DeviceClock &clock) { m_clock = &clock; }

protected:
    static constexpr uint64_t never = ~0ULL;
    uint64_t now() const { return m_clock != nullptr ? m_clock->now : 0; }
    // The cycle an enable was switched on, kept in `at` from a write that
    // took it from before to after: t on its rising edge, never while off.
    static void follow(const Field &on, uint32_t before, uint32_t after, uint64_t t, uint64_t &at) {
        if (!on.test(after)) {
            at = never;
        } else if (!on.test(before)) {
            at = t;
        }
    }
    size_t slot(const Reg &r) const { return static_cast<size_t>(&r - m_regs.data()); }
    uint32_t &stored(const Reg &r) { return m_values[slot(r)]; }
    uint32_t stored(const Reg &r) const { return m_values[slot(r)]; }
    uint32_t &word(size_t index) { return m_values[index]; }
    uint32_t word(size_t index) const { return m_values[index]; }

    virtual uint32_t current(const Reg &, uint32_t stored) const { return stored; }
    // After a read of a register with read-to-clear fields cleared their
    // stored bits: for the flags a device holds outside the stored word.
    virtual void read_cleared(const Reg &) {}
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
