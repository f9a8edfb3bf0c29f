/*
 * Presents the core's exception state as system control registers. The state object owns pending,
 * active, enable and priority data; current() assembles ICSR, SHCSR, the SHPR registers and
 * AIRCR's group from it on each read, and written() passes changes back to it. The tables below
 * tie register bits to exception numbers and serve both directions. Registers without such a link
 * read as stored. Two further devices cover the software trigger, floating-point and cache
 * operation registers, and the interrupt line count.
 */
#include "devices/scb.h"

namespace tarvex::emu {

namespace {
using Icsr = Scb::Icsr;
using Shcsr = Scb::Shcsr;

// The SHCSR bits of each exception: active, pended, enabled.
constexpr std::pair<unsigned, Field> shcsr_active[] = {
    {exc::MemManage, Shcsr::MEMFAULTACT},   {exc::BusFault, Shcsr::BUSFAULTACT},
    {exc::UsageFault, Shcsr::USGFAULTACT},  {exc::SVCall, Shcsr::SVCALLACT},
    {exc::DebugMonitor, Shcsr::MONITORACT}, {exc::PendSV, Shcsr::PENDSVACT},
    {exc::SysTick, Shcsr::SYSTICKACT}};
// Used for reads and writes alike, so an entry added here also becomes something firmware can pend
// or unpend through SHCSR.
constexpr std::pair<unsigned, Field> shcsr_pended[] = {{exc::UsageFault, Shcsr::USGFAULTPENDED},
                                                       {exc::MemManage, Shcsr::MEMFAULTPENDED},
                                                       {exc::BusFault, Shcsr::BUSFAULTPENDED},
                                                       {exc::SVCall, Shcsr::SVCALLPENDED}};
constexpr std::pair<unsigned, Field> shcsr_enabled[] = {{exc::MemManage, Shcsr::MEMFAULTENA},
                                                        {exc::BusFault, Shcsr::BUSFAULTENA},
                                                        {exc::UsageFault, Shcsr::USGFAULTENA}};

// ICSR's set and clear bits of the exceptions that have both.
struct PendBits {
    unsigned n;
    Field set, clear;
};
// NMI is missing because it has a set bit only; write_icsr() handles it by itself.
constexpr PendBits icsr_pend[] = {{exc::PendSV, Icsr::PENDSVSET, Icsr::PENDSVCLR},
                                  {exc::SysTick, Icsr::PENDSTSET, Icsr::PENDSTCLR}};

// Priority byte b of SHPRk (k = 1 to 3): system handler 4 + 4 (k - 1) + b.
constexpr unsigned shpr_handler(uint32_t offset, unsigned byte) {
    // The registers lie 4 bytes apart, so the offset difference already counts handlers: SHPR3
    // byte 3 is 4 + 8 + 3 = 15, SysTick.
    return 4 + (offset - Scb::SHPR1) + byte;
}
} // namespace

Scb::Scb(exc::State &state, ScbParams params)
    : Device("SCB", 0x90,
             {
                 {CPUID, "CPUID", params.cpuid},
                 {ICSR, "ICSR"},
                 {VTOR, "VTOR"},
                 {AIRCR, "AIRCR", 0xFA050000},
                 {SCR, "SCR"},
                 // Branch prediction on and 8-byte stack alignment; caches off.
                 {CCR, "CCR", Ccr::BP.mask() | Ccr::STKALIGN.mask()},
                 {SHPR1, "SHPR1"},
                 {SHPR2, "SHPR2"},
                 {SHPR3, "SHPR3"},
                 {SHCSR, "SHCSR"},
                 {CFSR, "CFSR"},
                 {HFSR, "HFSR"},
                 {DFSR, "DFSR"},
                 {MMFAR, "MMFAR"},
                 {BFAR, "BFAR"},
                 {0x3C, "AFSR", 0, plain}, // implementation defined, stored
                 {0x40, "ID_PFR0", 0x00000030, id},
                 {0x44, "ID_PFR1", 0x00000200, id},
                 {0x48, "ID_DFR0", 0x00100000, id},
                 {0x4C, "ID_AFR0", 0, id},
                 {0x50, "ID_MMFR0", 0x00100030, id},
                 {0x54, "ID_MMFR1", 0, id},
                 {0x58, "ID_MMFR2", 0x01000000, id},
                 {0x5C, "ID_MMFR3", 0x00000000, id},
                 {0x60, "ID_ISAR0", 0x01101110, id},
                 {0x64, "ID_ISAR1", 0x02112000, id},
                 {0x68, "ID_ISAR2", 0x20232231, id},
                 {0x6C, "ID_ISAR3", 0x01111131, id},
                 {0x70, "ID_ISAR4", 0x01310132, id},
                 {0x78, "CLIDR", 0x09000003, clidr}, // L1 instruction and data caches
                 {0x7C, "CTR", 0x8303C003, ctr},
                 {CCSIDR, "CCSIDR"}, // of the cache CSSELR selects
                 {CSSELR, "CSSELR"},
                 {CPACR, "CPACR"},
             })
    , m_state(state)
    , m_params(params)
    , m_csselr(index_of("CSSELR")) {}

// CP10 alone decides. Access for privileged code only counts as enabled too, so a caller that
// cares about the privilege level has to check it separately.
bool Scb::fpu_enabled() const {
    const uint32_t cp10 = Cpacr::CP10.get(cpacr());
    return cp10 == Cpacr::privileged || cp10 == Cpacr::full;
}

uint32_t Scb::icsr() const {
    const exc::State &s = m_state;
    uint32_t v = Icsr::VECTACTIVE.bits(s.current());
    // Reads 1 with no exception active as well as with exactly one.
    v |= Icsr::RETTOBASE.bits(s.active_count() <= 1 ? 1 : 0);
    // The vector depends on the core's mask registers, fetched through `masks`; without that
    // callback default masks are used. VECTPENDING stays 0 when nothing is pending.
    if (const auto p = s.pending_vector(masks ? masks() : exc::Masks{})) {
        v |= Icsr::VECTPENDING.bits(*p);
    }
    v |= Icsr::ISRPENDING.bits(s.irq_pending() ? 1 : 0);
    v |= Icsr::PENDSTSET.bits(s.pending(exc::SysTick) ? 1 : 0);
    v |= Icsr::PENDSVSET.bits(s.pending(exc::PendSV) ? 1 : 0);
    v |= Icsr::NMIPENDSET.bits(s.pending(exc::NMI) ? 1 : 0);
    return v;
}

uint32_t Scb::shcsr() const {
    uint32_t v = 0;
    for (const auto &[n, f] : shcsr_active) {
        v |= m_state.active(n) ? f.mask() : 0U;
    }
    for (const auto &[n, f] : shcsr_pended) {
        v |= m_state.pending(n) ? f.mask() : 0U;
    }
    for (const auto &[n, f] : shcsr_enabled) {
        v |= m_state.fault_enabled(n) ? f.mask() : 0U;
    }
    return v;
}

// ICSR's set and clear bits act on the exception state only where a 1 is
// written (set and clear of one exception together: the clear wins).
void Scb::write_icsr(uint32_t value) {
    if (Icsr::NMIPENDSET.test(value)) {
        m_state.set_pending(exc::NMI);
    }
    for (const auto &[n, set, clear] : icsr_pend) {
        // Clear is tested first, which is what lets it win when both bits are written.
        if (clear.test(value)) {
            m_state.set_pending(n, false);
        } else if (set.test(value)) {
            m_state.set_pending(n);
        }
    }
}

// The enables and the pended bits are written; the active bits follow
// the nesting only.
void Scb::write_shcsr(uint32_t after) {
    // Unlike ICSR, these bits are levels: a 0 takes the pending state away. Firmware that changes
    // an enable must therefore write back the pended bits it read.
    for (const auto &[n, f] : shcsr_pended) {
        m_state.set_pending(n, f.test(after));
    }
    for (const auto &[n, f] : shcsr_enabled) {
        m_state.set_fault_enabled(n, f.test(after));
    }
}

uint32_t Scb::shpr(const Reg &r) const {
    uint32_t v = 0;
    for (unsigned b = 0; b < 4; ++b) {
        v |= static_cast<uint32_t>(m_state.raw_priority(shpr_handler(r.offset, b))) << (8 * b);
    }
    // The state holds whole priority bytes, so bits the register does not implement are dropped
    // here.
    return v & r.writable; // the implemented bits
}

uint32_t Scb::current(const Reg &r, uint32_t stored) const {
    switch (r.offset) {
    case CCSIDR:
        // No value is stored for CCSIDR itself: InD set in CSSELR gives the instruction cache's
        // description, clear the data cache's.
        return Csselr::InD.test(word(m_csselr)) ? m_params.icache_ccsidr : m_params.dcache_ccsidr;
    case ICSR:
        return icsr();
    case SHCSR:
        return shcsr();
    case AIRCR:
        // The group is taken from the exception state; the other bits come from the stored word.
        return Aircr::PRIGROUP.put(stored, m_state.prigroup());
    case SHPR1:
    case SHPR2:
    case SHPR3:
        return shpr(r);
    default:
        return stored;
    }
}

void Scb::written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) {
    // What the register holds after the write, by the table's rule.
    const uint32_t bits = r.writable & mask;
    // Bytes outside the access and read-only bits keep their old value. With all bits writable,
    // before 0x11223344 and a byte write of 0xAA under mask 0x0000FF00 give 0x1122AA44.
    const uint32_t after = (before & ~bits) | (value & bits);
    switch (r.offset) {
    case ICSR:
        // Takes the masked value and not `after`: bits merged in from `before` would act as if
        // firmware had written those ones.
        write_icsr(value & mask);
        break;
    case SHCSR:
        write_shcsr(after);
        break;
    case SHPR1:
    case SHPR2:
    case SHPR3:
        // All four handlers are set even for a byte write; the untouched ones get back the
        // priority carried over in `after`.
        for (unsigned b = 0; b < 4; ++b) {
            m_state.set_priority(shpr_handler(r.offset, b), static_cast<uint8_t>(after >> (8 * b)));
        }
        break;
    case AIRCR:
        // Without the key in the same write the register does not change.
        if (mask != 0xFFFFFFFF || Aircr::VECTKEY.get(value) != Aircr::key) {
            return;
        }
        m_state.set_prigroup(Aircr::PRIGROUP.get(after));
        // The request is read from the written value, and the callback comes last, after the new
        // priority group is in place.
        if (Aircr::SYSRESETREQ.test(value) && reset_requested) {
            reset_requested();
        }
        break;
    default:
        break;
    }
}

// The cache and branch predictor entries only give these addresses a register to hit: written()
// does nothing for them, so no cache is modelled here. FPCCR and FPDSCR are looked up by name
// once, and pointers to their words are kept.
ScbOps::ScbOps()
    : Device("SCB", 0x80,
             {
                 {STIR, "STIR"},
                 {FPCCR, "FPCCR", 0xC0000000}, // ASPEN, LSPEN
                 {FPCAR, "FPCAR"},
                 {FPDSCR, "FPDSCR"},
                 {0x40, "MVFR0", 0x10110021, feature},
                 {0x44, "MVFR1", 0x11000011, feature},
                 {0x48, "MVFR2", 0x00000040, feature},
                 {0x50, "ICIALLU", 0, all},
                 {0x58, "ICIMVAU", 0, by_address},
                 {0x5C, "DCIMVAC", 0, by_address},
                 {0x60, "DCISW", 0, by_set_way},
                 {0x64, "DCCMVAU", 0, by_address},
                 {0x68, "DCCMVAC", 0, by_address},
                 {0x6C, "DCCSW", 0, by_set_way},
                 {0x70, "DCCIMVAC", 0, by_address},
                 {0x74, "DCCISW", 0, by_set_way},
                 {0x78, "BPIALL", 0, all},
             })
    , m_fpccr(word_ptr("FPCCR"))
    , m_fpdscr(word_ptr("FPDSCR")) {}

void ScbOps::written(const Reg &r, uint32_t value, uint32_t, uint32_t) {
    // STIR is the one register here whose write has an effect. Its INTID field goes to the
    // callback, and without one the write triggers nothing.
    if (r.offset == STIR && stir) {
        stir(STIR.INTID.get(value));
    }
}

} // namespace tarvex::emu

namespace tarvex::emu {

// INTLINESNUM counts groups of 32 lines, less one: 96 lines give 95 / 32 = 2 and 97 give 3.
// `lines` must be at least 1, as the subtraction is unsigned and would wrap at 0.
ScsControl::ScsControl(unsigned lines)
    : Device("SCnSCB", 0x10,
             {
                 {ICTR, "ICTR", ICTR.INTLINESNUM.bits((lines - 1) / 32)},
                 {ACTLR, "ACTLR"},
             }) {}

} // namespace tarvex::emu
