// The memory protection unit of the Cortex-M7 (0xE000ED90): eight regions,
// each a base address (RBAR) and attributes (RASR), reached through the
// region number register (RNR) or an RBAR write with VALID, and the three
// aliases of RBAR/RASR that let start-up code set four regions in one
// store-multiple. The registers hold what the firmware configures; map()
// gives the regions to the machine's checks of accesses.
#pragma once

#include <array>

#include "cpu/mpu.h"
#include "devices/device.h"

namespace tarvex::emu {

class Mpu : public Device {
    static constexpr FieldAccess rw = FieldAccess::ReadWrite;
    static constexpr FieldAccess ro = FieldAccess::ReadOnly;

public:
    void snapshot(StateIo &io) override {
        Device::snapshot(io);
        io(m_rbar, m_rasr);
    }
    static constexpr unsigned regions = mpu::regions;
    static constexpr uint32_t size = 0x2C;
    struct Type : Register<0x00> {
        static constexpr Field SEPARATE{"SEPARATE", 0, 1, ro};
        static constexpr Field DREGION{"DREGION", 8, 8, ro};
        static constexpr Field IREGION{"IREGION", 16, 8, ro};
        static constexpr Field fields[] = {SEPARATE, DREGION, IREGION};
    };
    struct Ctrl : Register<0x04> {
        static constexpr Field ENABLE{"ENABLE", 0};
        static constexpr Field HFNMIENA{"HFNMIENA", 1};
        static constexpr Field PRIVDEFENA{"PRIVDEFENA", 2};
        static constexpr Field fields[] = {ENABLE, HFNMIENA, PRIVDEFENA};
    };
    struct Rnr : Register<0x08> {
        static constexpr Field REGION{"REGION", 0, 8};
        static constexpr Field fields[] = {REGION};
    };
    // RBAR and its aliases: a write with VALID selects REGION first.
    struct Rbar : Register<0x0C> {
        static constexpr Field REGION{"REGION", 0, 4};
        static constexpr Field VALID{"VALID", 4, 1, FieldAccess::WriteOnly};
        static constexpr Field ADDR{"ADDR", 5, 27};
        static constexpr Field fields[] = {REGION, VALID, ADDR};
    };
    struct Rasr : Register<0x10> {
        static constexpr Field ENABLE{"ENABLE", 0};
        static constexpr Field SIZE{"SIZE", 1, 5};
        static constexpr Field SRD{"SRD", 8, 8};
        static constexpr Field B{"B", 16};
        static constexpr Field C{"C", 17};
        static constexpr Field S{"S", 18};
        static constexpr Field TEX{"TEX", 19, 3};
        static constexpr Field AP{"AP", 24, 3};
        static constexpr Field XN{"XN", 28};
        static constexpr Field fields[] = {ENABLE, SIZE, SRD, B, C, S, TEX, AP, XN};
    };
    static constexpr Type TYPE{};
    static constexpr Ctrl CTRL{};
    static constexpr Rnr RNR{};
    static constexpr Rbar RBAR{};
    static constexpr Rasr RASR{};
    static constexpr uint32_t alias_step = 8; // RBAR_A1 at 0x14, RASR_A1 at 0x18, ...

    Mpu();
    void reset() override;

    bool enabled() const { return CTRL.ENABLE.test(peek(CTRL)); }
    // Region n's base and attributes as written.
    uint32_t rbar(unsigned n) const { return m_rbar.at(n); }
    uint32_t rasr(unsigned n) const { return m_rasr.at(n); }
    // What the registers say of every access while CTRL.ENABLE is set.
    mpu::Map map() const { return {peek(CTRL), m_rbar, m_rasr}; }

protected:
    uint32_t current(const Reg &r, uint32_t stored) const override;
    void written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) override;

private:
    unsigned selected() const { return RNR.REGION.get(word(m_rnr)) % regions; }
    // RBAR and RASR and their aliases: which of the two, or neither.
    static bool is_rbar(const Reg &r) { return r.offset >= RBAR && (r.offset - RBAR) % 8 == 0; }
    static bool is_rasr(const Reg &r) { return r.offset >= RASR && (r.offset - RASR) % 8 == 0; }

    size_t m_rnr;
    std::array<uint32_t, regions> m_rbar{};
    std::array<uint32_t, regions> m_rasr{};
};

// The MCU debug component (0xE0042000): the device's identity and the debug
// controls of low-power modes and of the peripherals' clocks while the core
// is halted, which the emulator stores only.
class Dbgmcu : public Device {
public:
    struct Idcode : Register<0x00> {
        static constexpr Field DEV_ID{"DEV_ID", 0, 12, FieldAccess::ReadOnly};
        static constexpr Field REV_ID{"REV_ID", 16, 16, FieldAccess::ReadOnly};
        static constexpr Field fields[] = {DEV_ID, REV_ID};
    };
    struct Cr : Register<0x04> {
        static constexpr Field fields[] = {{"DBG_SLEEP", 0},
                                           {"DBG_STOP", 1},
                                           {"DBG_STANDBY", 2},
                                           {"TRACE_IOEN", 5},
                                           {"TRACE_MODE", 6, 2}};
    };
    static constexpr Idcode IDCODE{};
    static constexpr Cr CR{};
    // STM32F72x/F73x, revision A.
    static constexpr uint32_t idcode = 0x10000452;

    Dbgmcu();
};

} // namespace tarvex::emu
