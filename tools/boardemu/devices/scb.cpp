#include "devices/scb.h"

namespace tarvex::emu {

namespace {
constexpr RegKind RO = RegKind::ReadOnly;
constexpr RegKind WO = RegKind::WriteOnly;
constexpr RegKind W1C = RegKind::WriteOneToClear;
constexpr uint32_t vectkey = 0x05FA0000;
constexpr uint32_t aircr_prigroup = 0x00000700;

// ICSR and SHCSR fields.
namespace icsr {
constexpr uint32_t vectactive = 0x1FF;
constexpr uint32_t rettobase = 1U << 11;
constexpr unsigned vectpending_shift = 12;
constexpr uint32_t isrpending = 1U << 22;
constexpr uint32_t pendstclr = 1U << 25;
constexpr uint32_t pendstset = 1U << 26;
constexpr uint32_t pendsvclr = 1U << 27;
constexpr uint32_t pendsvset = 1U << 28;
constexpr uint32_t nmipendset = 1U << 31;
} // namespace icsr
namespace shcsr {
// The active bits (MEMFAULTACT ... SYSTICKACT), by exception.
constexpr std::pair<unsigned, uint32_t> active[] = {
    {exc::MemManage, 1U << 0}, {exc::BusFault, 1U << 1},     {exc::UsageFault, 1U << 3},
    {exc::SVCall, 1U << 7},    {exc::DebugMonitor, 1U << 8}, {exc::PendSV, 1U << 10},
    {exc::SysTick, 1U << 11}};
// USGFAULTPENDED, MEMFAULTPENDED, BUSFAULTPENDED, SVCALLPENDED.
constexpr std::pair<unsigned, uint32_t> pended[] = {{exc::UsageFault, 1U << 12},
                                                    {exc::MemManage, 1U << 13},
                                                    {exc::BusFault, 1U << 14},
                                                    {exc::SVCall, 1U << 15}};
// MEMFAULTENA, BUSFAULTENA, USGFAULTENA.
constexpr std::pair<unsigned, uint32_t> enabled[] = {
    {exc::MemManage, 1U << 16}, {exc::BusFault, 1U << 17}, {exc::UsageFault, 1U << 18}};
} // namespace shcsr

// Priority byte b of SHPRk (k = 1 to 3): system handler 4 + 4 (k - 1) + b.
constexpr unsigned shpr_handler(uint32_t offset, unsigned byte) {
    return 4 + (offset - Scb::SHPR1) + byte;
}
} // namespace

Scb::Scb(exc::State &state, ScbParams params)
    : Device("SCB", 0x90,
             {
                 {CPUID, "CPUID", params.cpuid, 0, RO},
                 // NMIPENDSET, PENDSVSET, PENDSTSET store; the CLR bits act.
                 {ICSR, "ICSR", 0, 0x94000000},
                 {VTOR, "VTOR", 0, 0xFFFFFF80},
                 {AIRCR, "AIRCR", 0xFA050000, 0x00000700}, // reads VECTKEYSTAT; PRIGROUP
                 {SCR, "SCR", 0, 0x00000016},
                 // Branch prediction on and 8-byte stack alignment, both fixed
                 // on the M7; caches off.
                 {CCR, "CCR", 0x00040200, 0x0003031B},
                 // Four priority bits a handler (STM32F7).
                 {SHPR1, "SHPR1", 0, 0x00F0F0F0},
                 {SHPR2, "SHPR2", 0, 0xF0000000},
                 {SHPR3, "SHPR3", 0, 0xF0F000F0},
                 {SHCSR, "SHCSR", 0, 0x0007FD8B},
                 {CFSR, "CFSR", 0, 0x030FBFBB, W1C},
                 {HFSR, "HFSR", 0, 0xC0000002, W1C},
                 {DFSR, "DFSR", 0, 0x0000001F, W1C},
                 {MMFAR, "MMFAR"},
                 {BFAR, "BFAR"},
                 {0x3C, "AFSR"},
                 {0x40, "ID_PFR0", 0x00000030, 0, RO},
                 {0x44, "ID_PFR1", 0x00000200, 0, RO},
                 {0x48, "ID_DFR0", 0x00100000, 0, RO},
                 {0x4C, "ID_AFR0", 0, 0, RO},
                 {0x50, "ID_MMFR0", 0x00100030, 0, RO},
                 {0x54, "ID_MMFR1", 0, 0, RO},
                 {0x58, "ID_MMFR2", 0x01000000, 0, RO},
                 {0x5C, "ID_MMFR3", 0x00000000, 0, RO},
                 {0x60, "ID_ISAR0", 0x01101110, 0, RO},
                 {0x64, "ID_ISAR1", 0x02112000, 0, RO},
                 {0x68, "ID_ISAR2", 0x20232231, 0, RO},
                 {0x6C, "ID_ISAR3", 0x01111131, 0, RO},
                 {0x70, "ID_ISAR4", 0x01310132, 0, RO},
                 {0x78, "CLIDR", 0x09000003, 0, RO}, // L1 instruction and data caches
                 {0x7C, "CTR", 0x8303C003, 0, RO},
                 {CCSIDR, "CCSIDR", 0, 0, RO}, // of the cache CSSELR selects
                 {CSSELR, "CSSELR", 0, 0x00000001},
                 {CPACR, "CPACR", 0, 0x00F00000}, // only CP10 and CP11 exist
             })
    , m_state(state)
    , m_params(params)
    , m_csselr(index_of("CSSELR")) {}

bool Scb::fpu_enabled() const {
    const uint32_t cp10 = (cpacr() >> 20) & 3U;
    return cp10 == 1U || cp10 == 3U;
}

uint32_t Scb::icsr() const {
    const exc::State &s = m_state;
    uint32_t v = s.current() & icsr::vectactive;
    v |= s.active_count() <= 1 ? icsr::rettobase : 0U;
    if (const auto p = s.highest_pending()) {
        v |= (*p & icsr::vectactive) << icsr::vectpending_shift;
    }
    v |= s.irq_pending() ? icsr::isrpending : 0U;
    v |= s.pending(exc::SysTick) ? icsr::pendstset : 0U;
    v |= s.pending(exc::PendSV) ? icsr::pendsvset : 0U;
    v |= s.pending(exc::NMI) ? icsr::nmipendset : 0U;
    return v;
}

uint32_t Scb::shcsr() const {
    uint32_t v = 0;
    for (const auto &[n, bit] : shcsr::active) {
        v |= m_state.active(n) ? bit : 0U;
    }
    for (const auto &[n, bit] : shcsr::pended) {
        v |= m_state.pending(n) ? bit : 0U;
    }
    for (const auto &[n, bit] : shcsr::enabled) {
        v |= m_state.fault_enabled(n) ? bit : 0U;
    }
    return v;
}

// The set bits of ICSR are stored as written (a 0 clears them); the clear
// bits act on top.
void Scb::write_icsr(uint32_t after, uint32_t value) {
    m_state.set_pending(exc::NMI, (after & icsr::nmipendset) != 0);
    m_state.set_pending(exc::PendSV,
                        (after & icsr::pendsvset) != 0 && (value & icsr::pendsvclr) == 0);
    m_state.set_pending(exc::SysTick,
                        (after & icsr::pendstset) != 0 && (value & icsr::pendstclr) == 0);
}

// The enables and the pended bits are written; the active bits follow
// the nesting only.
void Scb::write_shcsr(uint32_t after) {
    for (const auto &[n, bit] : shcsr::pended) {
        m_state.set_pending(n, (after & bit) != 0);
    }
    for (const auto &[n, bit] : shcsr::enabled) {
        m_state.set_fault_enabled(n, (after & bit) != 0);
    }
}

uint32_t Scb::current(const Reg &r, uint32_t stored) const {
    switch (r.offset) {
    case CCSIDR:
        return (word(m_csselr) & 1U) != 0 ? m_params.icache_ccsidr : m_params.dcache_ccsidr;
    case ICSR:
        return icsr();
    case SHCSR:
        return shcsr();
    case AIRCR:
        return (stored & ~aircr_prigroup) | m_state.prigroup() << 8;
    case SHPR1:
    case SHPR2:
    case SHPR3: {
        uint32_t v = 0;
        for (unsigned b = 0; b < 4; ++b) {
            v |= static_cast<uint32_t>(m_state.raw_priority(shpr_handler(r.offset, b))) << (8 * b);
        }
        return v & r.writable;
    }
    default:
        return stored;
    }
}

void Scb::written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) {
    // What the register holds after the write, by the table's rule.
    const uint32_t bits = r.writable & mask;
    const uint32_t after = (before & ~bits) | (value & bits);
    switch (r.offset) {
    case ICSR:
        write_icsr(after, value);
        break;
    case SHCSR:
        write_shcsr(after);
        break;
    case SHPR1:
    case SHPR2:
    case SHPR3:
        for (unsigned b = 0; b < 4; ++b) {
            m_state.set_priority(shpr_handler(r.offset, b), static_cast<uint8_t>(after >> (8 * b)));
        }
        break;
    case AIRCR:
        // Without the key in the same write the register does not change.
        if (mask != 0xFFFFFFFF || (value & 0xFFFF0000) != vectkey) {
            return;
        }
        m_state.set_prigroup((after & aircr_prigroup) >> 8);
        if ((value & (1U << 2)) != 0 && reset_requested) {
            reset_requested();
        }
        break;
    default:
        break;
    }
}

ScbOps::ScbOps()
    : Device("SCB", 0x80,
             {
                 {0x00, "STIR", 0, 0x1FF, WO},
                 {0x50, "ICIALLU", 0, 0, WO},
                 {0x58, "ICIMVAU", 0, 0, WO},
                 {0x5C, "DCIMVAC", 0, 0, WO},
                 {0x60, "DCISW", 0, 0, WO},
                 {0x64, "DCCMVAU", 0, 0, WO},
                 {0x68, "DCCMVAC", 0, 0, WO},
                 {0x6C, "DCCSW", 0, 0, WO},
                 {0x70, "DCCIMVAC", 0, 0, WO},
                 {0x74, "DCCISW", 0, 0, WO},
                 {0x78, "BPIALL", 0, 0, WO},
             }) {}

void ScbOps::written(const Reg &r, uint32_t value, uint32_t, uint32_t) {
    if (r.offset == 0 && stir) {
        stir(value & 0x1FF);
    }
}

} // namespace tarvex::emu

namespace tarvex::emu {

ScsControl::ScsControl(unsigned lines)
    : Device("SCnSCB", 0x10,
             {
                 {0x4, "ICTR", (lines - 1) / 32, 0, RegKind::ReadOnly},
                 {0x8, "ACTLR", 0, 0x00003E07},
             }) {}

} // namespace tarvex::emu
