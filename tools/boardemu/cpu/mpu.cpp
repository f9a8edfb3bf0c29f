#include "cpu/mpu.h"

namespace tarvex::emu::mpu {

namespace {

// The private peripheral bus: always the default memory map.
constexpr uint32_t ppb_base = 0xE0000000;
constexpr uint32_t ppb_end = 0xE0100000;
// Regions and subregions are 32 bytes at the least: one answer holds for
// each 32-byte block.
constexpr uint32_t granule = 32;

} // namespace

bool Region::contains(uint32_t addr) const {
    if (size == 0 || addr < base || uint64_t{addr} - base >= size) {
        return false;
    }
    if (size < 256) {
        return true; // no subregions below 256 bytes
    }
    const auto sub = static_cast<unsigned>((uint64_t{addr} - base) / (size / 8));
    return ((srd >> sub) & 1U) == 0;
}

Map::Map(uint32_t ctrl, const std::array<uint32_t, regions> &rbar,
         const std::array<uint32_t, regions> &rasr)
    : m_ctrl(ctrl) {
    for (unsigned n = 0; n < regions; ++n) {
        const uint32_t a = rasr.at(n);
        const unsigned size_field = (a >> 1) & 0x1FU;
        // SIZE below 4 (under 32 bytes) is unpredictable: taken as disabled.
        if ((a & 1U) == 0 || size_field < 4) {
            continue;
        }
        Region &r = m_regions.at(n);
        r.size = uint64_t{1} << (size_field + 1);
        // The base is aligned to the size; the bits below it are ignored.
        r.base = static_cast<uint32_t>(rbar.at(n) & ~(r.size - 1) & 0xFFFFFFE0U);
        r.srd = static_cast<uint8_t>(a >> 8);
        r.ap = static_cast<uint8_t>((a >> 24) & 7U);
        r.xn = ((a >> 28) & 1U) != 0;
    }
}

bool ap_allows(uint8_t ap, bool privileged, bool write) {
    switch (ap) {
    case 1: // privileged read/write
        return privileged;
    case 2: // privileged read/write, unprivileged read
        return privileged || !write;
    case 3: // full access
        return true;
    case 5: // privileged read
        return privileged && !write;
    case 6:
    case 7: // read only
        return !write;
    default: // 0: no access; 4: reserved
        return false;
    }
}

std::optional<unsigned> Map::region_of(uint32_t addr) const {
    for (unsigned n = regions; n-- > 0;) {
        if (m_regions.at(n).contains(addr)) {
            return n;
        }
    }
    return std::nullopt;
}

bool Map::allows(uint32_t addr, Access a, Requester r) const {
    if (!enabled() || (r.negative && (m_ctrl & ctrl_hfnmiena) == 0) ||
        (addr >= ppb_base && addr < ppb_end)) {
        return true; // the default memory map
    }
    const auto n = region_of(addr);
    if (!n) {
        // The background region: the default map, for privileged code
        // under PRIVDEFENA only.
        return r.privileged && (m_ctrl & ctrl_privdefena) != 0;
    }
    const Region &g = m_regions.at(*n);
    if (a == Access::Fetch && g.xn) {
        return false;
    }
    return ap_allows(g.ap, r.privileged, a == Access::Write);
}

std::optional<uint32_t> Map::first_denied(uint32_t addr, uint32_t size, Access a,
                                          Requester r) const {
    const uint64_t end = uint64_t{addr} + size;
    for (uint64_t at = addr; at < end; at = (at | (granule - 1)) + 1) {
        if (!allows(static_cast<uint32_t>(at), a, r)) {
            return static_cast<uint32_t>(at);
        }
    }
    return std::nullopt;
}

} // namespace tarvex::emu::mpu
