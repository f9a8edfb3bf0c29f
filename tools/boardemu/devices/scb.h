// System control block of the Cortex-M7 (0xE000ED00) and, in the same
// device, the software-trigger and cache-maintenance registers at
// 0xE000EF00 (map_ops). Registers read and write as the architecture says.
// ICSR, SHCSR, SHPR1-3 and AIRCR.PRIGROUP are views of the core's
// exception state (exc::State, wired by the board); the fault status
// registers, VTOR and CCR are the SCB's own, which the exception model
// reads and sets (poke).
#pragma once

#include <functional>

#include "cpu/exceptions.h"
#include "devices/device.h"

namespace tarvex::emu {

struct ScbParams {
    uint32_t cpuid = 0x411FC271;         // Arm, Cortex-M7 r1p1
    uint32_t dcache_ccsidr = 0xF007E019; // 8 KiB, 4 ways, 32-byte lines
    uint32_t icache_ccsidr = 0xF00FE009; // 8 KiB, 2 ways, 32-byte lines
};

class Scb : public Device {
public:
    enum Offset : uint32_t {
        CPUID = 0x00,
        ICSR = 0x04,
        VTOR = 0x08,
        AIRCR = 0x0C,
        SCR = 0x10,
        CCR = 0x14,
        SHPR1 = 0x18,
        SHPR2 = 0x1C,
        SHPR3 = 0x20,
        SHCSR = 0x24,
        CFSR = 0x28,
        HFSR = 0x2C,
        DFSR = 0x30,
        MMFAR = 0x34,
        BFAR = 0x38,
        CCSIDR = 0x80,
        CSSELR = 0x84,
        CPACR = 0x88,
    };
    explicit Scb(exc::State &state, ScbParams params = {});

    uint32_t cpacr() const { return peek(CPACR); }
    // CPACR grants CP10 (and with it CP11, the FPU).
    bool fpu_enabled() const;

    // AIRCR.SYSRESETREQ written with the key.
    std::function<void()> reset_requested;

protected:
    uint32_t current(const Reg &r, uint32_t stored) const override;
    void written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) override;

private:
    uint32_t icsr() const;
    uint32_t shcsr() const;
    void write_icsr(uint32_t after, uint32_t value);
    void write_shcsr(uint32_t after);

    exc::State &m_state;
    ScbParams m_params;
    size_t m_csselr;
};

// The software trigger (STIR) and the cache-maintenance operations at
// 0xE000EF00: write-only, accepted (the emulator has no caches); STIR pends
// an interrupt line through stir().
class ScbOps : public Device {
public:
    ScbOps();
    std::function<void(unsigned)> stir;

protected:
    void written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) override;
};

} // namespace tarvex::emu

namespace tarvex::emu {

// The SCS words outside the SCB (0xE000E000): the interrupt controller
// type (lines in groups of 32) and the auxiliary control register.
class ScsControl : public Device {
public:
    explicit ScsControl(unsigned lines = 97);
};

} // namespace tarvex::emu
