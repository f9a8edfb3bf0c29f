// A GPIO port (GPIOA to GPIOI): mode, output type, speed, pulls, the output
// latch with its atomic set/reset register, the lock and the alternate
// functions. The input register reads what the board's wiring says the
// pins' lines are (input()); a write that changes how pins drive their
// lines calls changed() with those pins, so the board re-solves their nets.
#pragma once

#include <functional>

#include "devices/device.h"

namespace tarvex::emu {

// The registers of a GPIO block, one field per pin.
namespace gpio {

inline constexpr const char *per_pin = "pin {i}: {v}";

struct Moder : Register<0x00> {
    static constexpr Named modes[] = {
        {0, "input"}, {1, "output"}, {2, "alternate function"}, {3, "analog"}};
    static constexpr Field MODE{"MODER", 0, 2, FieldAccess::ReadWrite, modes, 16, per_pin};
    static constexpr Field fields[] = {MODE};
};
struct Otyper : Register<0x04> {
    static constexpr Named types[] = {{0, "push-pull"}, {1, "open-drain"}};
    static constexpr Field OT{"OT", 0, 1, FieldAccess::ReadWrite, types, 16, per_pin};
    static constexpr Field fields[] = {OT};
};
struct Ospeedr : Register<0x08> {
    static constexpr Named speeds[] = {
        {0, "low speed"}, {1, "medium speed"}, {2, "high speed"}, {3, "very high speed"}};
    static constexpr Field OSPEED{"OSPEEDR", 0, 2, FieldAccess::ReadWrite, speeds, 16, per_pin};
    static constexpr Field fields[] = {OSPEED};
};
struct Pupdr : Register<0x0C> {
    static constexpr Named pulls[] = {
        {0, "no pull"}, {1, "pull-up"}, {2, "pull-down"}, {3, "reserved pull"}};
    static constexpr Field PUPD{"PUPDR", 0, 2, FieldAccess::ReadWrite, pulls, 16, per_pin};
    static constexpr Field fields[] = {PUPD};
};
inline constexpr Named levels[] = {{0, "low"}, {1, "high"}};
struct Idr : Register<0x10> {
    static constexpr Field ID{"IDR", 0, 1, FieldAccess::ReadOnly, levels, 16};
    static constexpr Field fields[] = {ID};
};
struct Odr : Register<0x14> {
    static constexpr Field OD{"ODR", 0, 1, FieldAccess::ReadWrite, levels, 16, per_pin};
    static constexpr Field fields[] = {OD};
};
struct Bsrr : Register<0x18> {
    static constexpr Field BS{"BS", 0, 1, FieldAccess::WriteOnly, {}, 16};
    static constexpr Field BR{"BR", 16, 1, FieldAccess::WriteOnly, {}, 16};
    static constexpr Field fields[] = {BS, BR};
};
// The lock: LCK selects the pins, and the key sequence on LCKK (1, 0, 1,
// each a word write with the same LCK) sets LCKK, which freezes those
// pins' configuration and LCKR itself until reset.
struct Lckr : Register<0x1C> {
    static constexpr Field LCK{"LCK", 0, 1, FieldAccess::ReadWrite, {}, 16};
    static constexpr Field LCKK{"LCKK", 16, 1, FieldAccess::ReadOnly};
    static constexpr Field fields[] = {LCK, LCKK};
};
struct Afrl : Register<0x20> {
    static constexpr Field AF{"AFRL", 0, 4, FieldAccess::ReadWrite, {}, 8};
    static constexpr Field fields[] = {AF};
};
struct Afrh : Register<0x24> {
    static constexpr Field AF{"AFRH", 0, 4, FieldAccess::ReadWrite, {}, 8};
    static constexpr Field fields[] = {AF};
};

} // namespace gpio

// A GPIO register's offset within its block.
using GpioReg = uint32_t;
inline constexpr gpio::Moder MODER{};
inline constexpr gpio::Otyper OTYPER{};
inline constexpr gpio::Ospeedr OSPEEDR{};
inline constexpr gpio::Pupdr PUPDR{};
inline constexpr gpio::Idr IDR{};
inline constexpr gpio::Odr ODR{};
inline constexpr gpio::Bsrr BSRR{};
inline constexpr gpio::Lckr LCKR{};
inline constexpr gpio::Afrl AFRL{};
inline constexpr gpio::Afrh AFRH{};

struct GpioReset {
    uint32_t moder = 0;
    uint32_t ospeedr = 0;
    uint32_t pupdr = 0;
};

class GpioPort : public Device {
public:
    void snapshot(StateIo &io) override {
        Device::snapshot(io);
        io(m_key_step, m_key_pins);
    }
    GpioPort(std::string name, GpioReset reset);
    void reset() override;

    std::function<uint32_t()> input;            // IDR: bit n high when pin n's line reads 1
    std::function<void(uint32_t pins)> changed; // bit n: pin n's mode, type, pull or output

protected:
    uint32_t current(const Reg &r, uint32_t stored) const override;
    void written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) override;

private:
    // A write to LCKR: a step of the key sequence, or none once locked.
    void write_lckr(uint32_t value, uint32_t mask, uint32_t before);
    // The bits of register r that belong to locked pins.
    uint32_t locked_bits(const Reg &r) const;

    size_t m_odr;
    size_t m_lckr;
    unsigned m_key_step = 0; // writes of the key sequence so far (0 to 2)
    uint32_t m_key_pins = 0; // the LCK value the sequence started with
};

} // namespace tarvex::emu
