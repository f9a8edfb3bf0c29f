// System control block of the Cortex-M7 (0xE000ED00) and, in the same
// device, the software-trigger and cache-maintenance registers at
// 0xE000EF00 (map_ops). Registers read and write as the architecture says;
// taking exceptions is the exception model's business, which reads the
// pending bits, priorities and fault status here and sets them
// (set_pending, poke).
#pragma once

#include <functional>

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
    explicit Scb(ScbParams params = {});

    // ICSR's pending bits of the system exceptions the registers can pend.
    bool nmi_pending() const { return (peek(ICSR) & (1U << 31)) != 0; }
    bool pendsv_pending() const { return (peek(ICSR) & (1U << 28)) != 0; }
    bool systick_pending() const { return (peek(ICSR) & (1U << 26)) != 0; }
    void set_systick_pending(bool on);
    uint32_t cpacr() const { return peek(CPACR); }
    // Exception priority of system handler n (4 to 15) from SHPR1-3.
    uint8_t handler_priority(int exception) const;

    // AIRCR.SYSRESETREQ written with the key.
    std::function<void()> reset_requested;

protected:
    uint32_t current(const Reg &r, uint32_t stored) const override;
    void written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) override;

private:
    ScbParams m_params;
    size_t m_icsr, m_aircr, m_csselr;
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
