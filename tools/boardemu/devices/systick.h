// The SysTick timer (0xE000E010): a 24-bit down-counter of core clock
// cycles (CLKSOURCE 1) or of the external reference, HCLK / 8 on this
// chip (CLKSOURCE 0). The count is a function of the cycle counter, so it
// costs nothing while the firmware runs. As an event source it tells the
// scheduler when the counter next reaches 0 with TICKINT set, and raises
// its exception line (wired by the board) when that time has come.
#pragma once

#include <optional>

#include "cpu/exceptions.h"
#include "devices/device.h"
#include "devices/event_source.h"

namespace tarvex::emu {

class SysTick : public Device, public EventSource {
    static constexpr FieldAccess rw = FieldAccess::ReadWrite;
    static constexpr FieldAccess ro = FieldAccess::ReadOnly;

public:
    void snapshot(StateIo &io) override {
        Device::snapshot(io);
        io(m_enabled, m_div, m_rvr, m_t0, m_c0, m_flag, m_raised);
    }
    struct Csr : Register<0x0> {
        static constexpr Field ENABLE{"ENABLE", 0, 1, rw};
        static constexpr Field TICKINT{"TICKINT", 1, 1, rw};
        static constexpr Field CLKSOURCE{"CLKSOURCE", 2, 1, rw}; // 1: the core clock
        // Set when the counter reached 0 since the last read.
        static constexpr Field COUNTFLAG{"COUNTFLAG", 16, 1, FieldAccess::ReadToClear};
        static constexpr Field fields[] = {ENABLE, TICKINT, CLKSOURCE, COUNTFLAG};
    };
    struct Rvr : Register<0x4> {
        static constexpr Field RELOAD{"RELOAD", 0, 24, rw};
        static constexpr Field fields[] = {RELOAD};
    };
    // Reads the count; a write of any value clears it (and COUNTFLAG).
    struct Cvr : Register<0x8> {
        static constexpr Field CURRENT{"CURRENT", 0, 24, ro};
        static constexpr Field fields[] = {CURRENT};
    };
    struct Calib : Register<0xC> {
        static constexpr Field TENMS{"TENMS", 0, 24, ro};
        static constexpr Field SKEW{"SKEW", 30, 1, ro};
        static constexpr Field NOREF{"NOREF", 31, 1, ro};
        static constexpr Field fields[] = {TENMS, SKEW, NOREF};
    };
    static constexpr Csr CSR{};
    static constexpr Rvr RVR{};
    static constexpr Cvr CVR{};
    static constexpr Calib CALIB{};
    // CALIB: no reference-clock calibration given (TENMS 0), SKEW set.
    explicit SysTick(uint32_t calib = 0x40000000);
    void reset() override;

    bool enabled() const { return m_enabled; }
    bool tick_interrupt() const { return Csr::TICKINT.test(peek(CSR)); }
    // The first cycle after `after` at which the counter reaches 0.
    std::optional<uint64_t> next_zero(uint64_t after) const;

    void connect(exc::Line line) { m_line = line; }
    std::optional<uint64_t> next_event() const override;
    void advance(uint64_t now) override;
    unsigned exception() const override { return m_line.number; }

protected:
    uint32_t current(const Reg &r, uint32_t stored) const override;
    void read_cleared(const Reg &r) override;
    void written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) override;

private:
    uint64_t ticks(uint64_t t) const { return m_enabled ? (t - m_t0) / m_div : 0; }
    uint32_t value_at(uint64_t t) const;
    bool raises() const;            // a zero now would raise the line
    bool zero_by(uint64_t t) const; // reached 0 since the base
    void rebase(uint64_t t);

    bool m_enabled = false;
    uint64_t m_div = 8;
    uint32_t m_rvr = 0;
    uint64_t m_t0 = 0;   // cycle of the base
    uint32_t m_c0 = 0;   // count at the base
    bool m_flag = false; // COUNTFLAG at the base
    exc::Line m_line;
    uint64_t m_raised = 0; // the zeros up to this cycle raised the line
};

} // namespace tarvex::emu
