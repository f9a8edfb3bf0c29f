// The Armv7-M protected memory system (PMSAv7) as pure rules: which
// accesses the MPU's eight regions allow, from the region registers as the
// firmware wrote them. No device and no engine: the machine builds a Map
// from the MPU's registers whenever they change and asks it about each
// access while the MPU is enabled.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace tarvex::emu::mpu {

inline constexpr unsigned regions = 8;

// MPU_CTRL's bits.
inline constexpr uint32_t ctrl_enable = 1U << 0;
inline constexpr uint32_t ctrl_hfnmiena = 1U << 1;
inline constexpr uint32_t ctrl_privdefena = 1U << 2;

enum class Access : uint8_t { Read, Write, Fetch };

// Who makes the access: privileged or not (LDRT and STRT are unprivileged
// in any mode), and whether the core runs at a negative priority
// (HardFault, NMI, FAULTMASK), where the MPU stands aside unless HFNMIENA.
struct Requester {
    bool privileged = true;
    bool negative = false;
};

// One region as its attributes read: [base, base + size) in eight
// subregions of size / 8 each (regions of 256 bytes and more).
struct Region {
    uint32_t base = 0;
    uint64_t size = 0; // 0: disabled
    uint8_t srd = 0;   // a set bit disables that subregion
    uint8_t ap = 0;    // RASR.AP
    bool xn = false;
    bool contains(uint32_t addr) const;
};

class Map {
public:
    Map() = default;
    // From MPU_CTRL and each region's RBAR and RASR.
    Map(uint32_t ctrl, const std::array<uint32_t, regions> &rbar,
        const std::array<uint32_t, regions> &rasr);

    bool enabled() const { return (m_ctrl & ctrl_enable) != 0; }
    // Whether the access is allowed; a fault is a MemManage access
    // violation. The private peripheral bus is outside the MPU's reach.
    bool allows(uint32_t addr, Access a, Requester r) const;
    // The first address of [addr, addr + size) the access may not touch.
    std::optional<uint32_t> first_denied(uint32_t addr, uint32_t size, Access a, Requester r) const;
    // The highest-numbered enabled region holding addr (its subregion
    // enabled): the one whose attributes apply.
    std::optional<unsigned> region_of(uint32_t addr) const;

private:
    uint32_t m_ctrl = 0;
    std::array<Region, regions> m_regions{};
};

// What access permission AP gives (Armv7-M, table B3-15): reserved values
// allow nothing.
bool ap_allows(uint8_t ap, bool privileged, bool write);

} // namespace tarvex::emu::mpu
