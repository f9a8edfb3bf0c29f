#include "devices/scb.h"

namespace tarvex::emu {

namespace {
constexpr RegKind RO = RegKind::ReadOnly;
constexpr RegKind WO = RegKind::WriteOnly;
constexpr RegKind W1C = RegKind::WriteOneToClear;
constexpr uint32_t vectkey = 0x05FA0000;
} // namespace

Scb::Scb(ScbParams params)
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
    , m_params(params)
    , m_icsr(index_of("ICSR"))
    , m_aircr(index_of("AIRCR"))
    , m_csselr(index_of("CSSELR")) {}

void Scb::set_systick_pending(bool on) {
    uint32_t &icsr = word(m_icsr);
    icsr = on ? icsr | (1U << 26) : icsr & ~(1U << 26);
}

uint8_t Scb::handler_priority(int exception) const {
    if (exception < 4 || exception > 15) {
        return 0;
    }
    const uint32_t reg = SHPR1 + static_cast<uint32_t>((exception - 4) / 4) * 4;
    return static_cast<uint8_t>(peek(reg) >> (8 * ((exception - 4) % 4)));
}

uint32_t Scb::current(const Reg &r, uint32_t stored) const {
    if (r.offset == CCSIDR) {
        return (word(m_csselr) & 1U) != 0 ? m_params.icache_ccsidr : m_params.dcache_ccsidr;
    }
    return stored;
}

void Scb::written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) {
    if (r.offset == ICSR) {
        uint32_t &icsr = word(m_icsr);
        if ((value & (1U << 27)) != 0) {
            icsr &= ~(1U << 28); // PENDSVCLR
        }
        if ((value & (1U << 25)) != 0) {
            icsr &= ~(1U << 26); // PENDSTCLR
        }
        return;
    }
    if (r.offset == AIRCR) {
        uint32_t &aircr = word(m_aircr);
        // Without the key in the same write the register does not change.
        if (mask != 0xFFFFFFFF || (value & 0xFFFF0000) != vectkey) {
            aircr = before;
            return;
        }
        if ((value & (1U << 2)) != 0 && reset_requested) {
            reset_requested();
        }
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
