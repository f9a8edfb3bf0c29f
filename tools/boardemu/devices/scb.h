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
    static constexpr FieldAccess rw = FieldAccess::ReadWrite;
    static constexpr FieldAccess ro = FieldAccess::ReadOnly;
    static constexpr FieldAccess wo = FieldAccess::WriteOnly;
    static constexpr FieldAccess w1c = FieldAccess::WriteOneToClear;
    static constexpr FieldAccess w1s = FieldAccess::WriteOneToSet;

public:
    // The registers that are views of the exception state, by field.
    struct Icsr : Register<0x04> {
        static constexpr Field VECTACTIVE{"VECTACTIVE", 0, 9, ro};
        static constexpr Field RETTOBASE{"RETTOBASE", 11, 1, ro};
        static constexpr Field VECTPENDING{"VECTPENDING", 12, 9, ro};
        static constexpr Field ISRPENDING{"ISRPENDING", 22, 1, ro};
        // A 1 pends or clears; a 0 leaves the exception as it is.
        static constexpr Field PENDSTCLR{"PENDSTCLR", 25, 1, wo};
        static constexpr Field PENDSTSET{"PENDSTSET", 26, 1, w1s};
        static constexpr Field PENDSVCLR{"PENDSVCLR", 27, 1, wo};
        static constexpr Field PENDSVSET{"PENDSVSET", 28, 1, w1s};
        static constexpr Field NMIPENDSET{"NMIPENDSET", 31, 1, w1s};
        static constexpr Field fields[] = {VECTACTIVE,  RETTOBASE, ISRPENDING,
                                           VECTPENDING, PENDSTCLR, PENDSTSET,
                                           PENDSVCLR,   PENDSVSET, NMIPENDSET};
    };
    struct Aircr : Register<0x0C> {
        static constexpr Field VECTRESET{"VECTRESET", 0, 1, wo};
        static constexpr Field VECTCLRACTIVE{"VECTCLRACTIVE", 1, 1, wo};
        static constexpr Field SYSRESETREQ{"SYSRESETREQ", 2, 1, wo};
        static constexpr Field PRIGROUP{"PRIGROUP", 8, 3, rw};
        static constexpr Field ENDIANNESS{"ENDIANNESS", 15, 1, ro};
        // Reads VECTKEYSTAT; a write without VECTKEY changes nothing.
        static constexpr Field VECTKEY{"VECTKEY", 16, 16, ro};
        static constexpr uint32_t key = 0x05FA;
        static constexpr Field fields[] = {VECTRESET, VECTCLRACTIVE, SYSRESETREQ,
                                           PRIGROUP,  ENDIANNESS,    VECTKEY};
    };
    // System handler priorities, four bits each (the top of each byte).
    struct Shpr1 : Register<0x18> {
        static constexpr Field fields[] = {
            {"PRI_4", 4, 4, rw}, {"PRI_5", 12, 4, rw}, {"PRI_6", 20, 4, rw}};
    };
    struct Shpr2 : Register<0x1C> {
        static constexpr Field fields[] = {{"PRI_11", 28, 4, rw}};
    };
    struct Shpr3 : Register<0x20> {
        static constexpr Field fields[] = {
            {"PRI_12", 4, 4, rw}, {"PRI_14", 20, 4, rw}, {"PRI_15", 28, 4, rw}};
    };
    struct Shcsr : Register<0x24> {
        static constexpr Field MEMFAULTACT{"MEMFAULTACT", 0, 1, rw};
        static constexpr Field BUSFAULTACT{"BUSFAULTACT", 1, 1, rw};
        static constexpr Field USGFAULTACT{"USGFAULTACT", 3, 1, rw};
        static constexpr Field SVCALLACT{"SVCALLACT", 7, 1, rw};
        static constexpr Field MONITORACT{"MONITORACT", 8, 1, rw};
        static constexpr Field PENDSVACT{"PENDSVACT", 10, 1, rw};
        static constexpr Field SYSTICKACT{"SYSTICKACT", 11, 1, rw};
        static constexpr Field USGFAULTPENDED{"USGFAULTPENDED", 12, 1, rw};
        static constexpr Field MEMFAULTPENDED{"MEMFAULTPENDED", 13, 1, rw};
        static constexpr Field BUSFAULTPENDED{"BUSFAULTPENDED", 14, 1, rw};
        static constexpr Field SVCALLPENDED{"SVCALLPENDED", 15, 1, rw};
        static constexpr Field MEMFAULTENA{"MEMFAULTENA", 16, 1, rw};
        static constexpr Field BUSFAULTENA{"BUSFAULTENA", 17, 1, rw};
        static constexpr Field USGFAULTENA{"USGFAULTENA", 18, 1, rw};
        static constexpr Field fields[] = {
            MEMFAULTACT,  BUSFAULTACT, USGFAULTACT,    SVCALLACT,      MONITORACT,
            PENDSVACT,    SYSTICKACT,  USGFAULTPENDED, MEMFAULTPENDED, BUSFAULTPENDED,
            SVCALLPENDED, MEMFAULTENA, BUSFAULTENA,    USGFAULTENA};
    };
    static constexpr Icsr ICSR{};
    static constexpr Aircr AIRCR{};
    static constexpr Shpr1 SHPR1{};
    static constexpr Shpr2 SHPR2{};
    static constexpr Shpr3 SHPR3{};
    static constexpr Shcsr SHCSR{};
    struct Cpuid : Register<0x00> {
        static constexpr Field fields[] = {{"Revision", 0, 4, ro},
                                           {"PartNo", 4, 12, ro},
                                           {"Architecture", 16, 4, ro},
                                           {"Variant", 20, 4, ro},
                                           {"Implementer", 24, 8, ro}};
    };
    struct Vtor : Register<0x08> {
        static constexpr Field TBLOFF{"TBLOFF", 7, 25, rw}; // 128-byte aligned
        static constexpr Field fields[] = {TBLOFF};
    };
    struct Scr : Register<0x10> {
        static constexpr Field fields[] = {
            {"SLEEPONEXIT", 1, 1, rw}, {"SLEEPDEEP", 2, 1, rw}, {"SEVONPEND", 4, 1, rw}};
    };
    // The bits the core's behaviour follows take their positions from the
    // exception model (cpu/exceptions.h), which is pure code and knows no
    // device; the rest the model does not read.
    struct Ccr : Register<0x14> {
        static constexpr Field USERSETMPEND = flag("USERSETMPEND", exc::ccr::usersetmpend, rw);
        static constexpr Field UNALIGN_TRP = flag("UNALIGN_TRP", exc::ccr::unalign_trp, rw);
        static constexpr Field DIV_0_TRP = flag("DIV_0_TRP", exc::ccr::div_0_trp, rw);
        // 8-byte frame alignment, fixed on the M7.
        static constexpr Field STKALIGN = flag("STKALIGN", exc::ccr::stkalign, ro);
        static constexpr Field BP{"BP", 18, 1, ro}; // branch prediction, always on
        static constexpr Field fields[] = {
            {"NONBASETHRDENA", 0, 1, rw},
            USERSETMPEND,
            UNALIGN_TRP,
            DIV_0_TRP,
            {"BFHFNMIGN", 8, 1, rw},
            STKALIGN,
            {"DC", 16, 1, rw},
            {"IC", 17, 1, rw},
            BP,
        };
    };
    // MMFSR, BFSR and UFSR: the status bits the core sets on a fault, at the
    // exception model's positions (cpu/exceptions.h); software clears them.
    struct Cfsr : Register<0x28> {
        static constexpr Field fields[] = {
            flag("IACCVIOL", exc::cfsr::iaccviol, w1c),
            flag("DACCVIOL", exc::cfsr::daccviol, w1c),
            flag("MUNSTKERR", exc::cfsr::munstkerr, w1c),
            flag("MSTKERR", exc::cfsr::mstkerr, w1c),
            flag("MLSPERR", exc::cfsr::mlsperr, w1c),
            flag("MMARVALID", exc::cfsr::mmarvalid, w1c),
            flag("IBUSERR", exc::cfsr::ibuserr, w1c),
            flag("PRECISERR", exc::cfsr::preciserr, w1c),
            flag("IMPRECISERR", exc::cfsr::impreciserr, w1c),
            flag("UNSTKERR", exc::cfsr::unstkerr, w1c),
            flag("STKERR", exc::cfsr::stkerr, w1c),
            flag("LSPERR", exc::cfsr::lsperr, w1c),
            flag("BFARVALID", exc::cfsr::bfarvalid, w1c),
            flag("UNDEFINSTR", exc::cfsr::undefinstr, w1c),
            flag("INVSTATE", exc::cfsr::invstate, w1c),
            flag("INVPC", exc::cfsr::invpc, w1c),
            flag("NOCP", exc::cfsr::nocp, w1c),
            flag("UNALIGNED", exc::cfsr::unaligned, w1c),
            flag("DIVBYZERO", exc::cfsr::divbyzero, w1c),
        };
    };
    struct Hfsr : Register<0x2C> {
        static constexpr Field fields[] = {flag("VECTTBL", exc::hfsr::vecttbl, w1c),
                                           flag("FORCED", exc::hfsr::forced, w1c),
                                           flag("DEBUGEVT", exc::hfsr::debugevt, w1c)};
    };
    struct Dfsr : Register<0x30> {
        static constexpr Field fields[] = {{"HALTED", 0, 1, w1c},
                                           {"BKPT", 1, 1, w1c},
                                           {"DWTTRAP", 2, 1, w1c},
                                           {"VCATCH", 3, 1, w1c},
                                           {"EXTERNAL", 4, 1, w1c}};
    };
    // The faulting address, valid while CFSR.MMARVALID or BFARVALID is set.
    struct Mmfar : Register<0x34> {
        static constexpr Field fields[] = {{"ADDRESS", 0, 32, rw}};
    };
    struct Bfar : Register<0x38> {
        static constexpr Field fields[] = {{"ADDRESS", 0, 32, rw}};
    };
    // The geometry of the cache CSSELR selects.
    struct Ccsidr : Register<0x80> {
        static constexpr Field fields[] = {{"LineSize", 0, 3, ro},  {"Associativity", 3, 10, ro},
                                           {"NumSets", 13, 15, ro}, {"WA", 28, 1, ro},
                                           {"RA", 29, 1, ro},       {"WB", 30, 1, ro},
                                           {"WT", 31, 1, ro}};
    };
    struct Csselr : Register<0x84> {
        static constexpr Field InD{"InD", 0, 1, rw}; // instruction cache, else data
        static constexpr Field fields[] = {InD, {"Level", 1, 3, ro}}; // level 1 only
    };
    // Only CP10 and CP11 (the FPU) exist.
    struct Cpacr : Register<0x88> {
        static constexpr uint32_t denied = 0;
        static constexpr uint32_t privileged = 1;
        static constexpr uint32_t full = 3;
        static constexpr Named grants[] = {{denied, "access denied"},
                                           {privileged, "privileged access only"},
                                           {full, "full access"}};
        static constexpr Field CP10{"CP10", 20, 2, rw, grants};
        static constexpr Field CP11{"CP11", 22, 2, rw, grants};
        static constexpr Field fields[] = {CP10, CP11};
    };
    static constexpr Cpuid CPUID{};
    static constexpr Vtor VTOR{};
    static constexpr Scr SCR{};
    static constexpr Ccr CCR{};
    static constexpr Cfsr CFSR{};
    static constexpr Hfsr HFSR{};
    static constexpr Dfsr DFSR{};
    static constexpr Mmfar MMFAR{};
    static constexpr Bfar BFAR{};
    static constexpr Ccsidr CCSIDR{};
    static constexpr Csselr CSSELR{};
    static constexpr Cpacr CPACR{};
    // The feature ID registers: read-only words of 4-bit feature fields
    // the model does not read.
    static constexpr Field id[] = {{"ID", 0, 32, ro}};
    // CLIDR and CTR describe the caches: two of level 1 and their lines.
    static constexpr Field clidr[] = {
        {"Ctype", 0, 3, ro, {}, 7}, {"LoUIS", 21, 3, ro}, {"LoC", 24, 3, ro}, {"LoUU", 27, 3, ro}};
    static constexpr Field ctr[] = {{"IminLine", 0, 4, ro},
                                    {"DminLine", 16, 4, ro},
                                    {"ERG", 20, 4, ro},
                                    {"CWG", 24, 4, ro},
                                    {"Format", 29, 3, ro}};
    explicit Scb(exc::State &state, ScbParams params = {});

    uint32_t cpacr() const { return peek(CPACR); }
    // CPACR grants CP10 (and with it CP11, the FPU).
    bool fpu_enabled() const;

    // AIRCR.SYSRESETREQ written with the key.
    std::function<void()> reset_requested;
    // The core's mask registers, which ICSR.VECTPENDING follows (none
    // while unset).
    std::function<exc::Masks()> masks;

protected:
    uint32_t current(const Reg &r, uint32_t stored) const override;
    void written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) override;

private:
    uint32_t icsr() const;
    uint32_t shcsr() const;
    uint32_t shpr(const Reg &r) const;
    void write_icsr(uint32_t value);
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
    static constexpr FieldAccess rw = FieldAccess::ReadWrite;
    static constexpr FieldAccess wo = FieldAccess::WriteOnly;
    struct Stir : Register<0x00> {
        static constexpr Field INTID{"INTID", 0, 9, wo};
        static constexpr Field fields[] = {INTID};
    };
    static constexpr Stir STIR{};
    // The operands of the maintenance operations: none (the value is
    // ignored), an address, or a cache set and way.
    static constexpr Field all[] = {{"IGNORED", 0, 32, wo}};
    static constexpr Field by_address[] = {{"MVA", 0, 32, wo}};
    static constexpr Field by_set_way[] = {{"SETWAY", 0, 32, wo}};

    // The FPU's context control, the address of the FP state an entry
    // reserved, and the default FPSCR of a new context. The core sets
    // FPCCR's state bits and FPCAR on an entry that reserves the FP state
    // and clears LSPACT when it is written or given up.
    struct Fpccr : Register<0x34> {
        static constexpr Field LSPACT = flag("LSPACT", exc::fpccr::lspact, rw);
        static constexpr Field LSPEN = flag("LSPEN", exc::fpccr::lspen, rw);
        static constexpr Field ASPEN = flag("ASPEN", exc::fpccr::aspen, rw);
        static constexpr Field fields[] = {LSPACT,
                                           flag("USER", exc::fpccr::user, rw),
                                           flag("THREAD", exc::fpccr::thread, rw),
                                           flag("HFRDY", exc::fpccr::hfrdy, rw),
                                           flag("MMRDY", exc::fpccr::mmrdy, rw),
                                           flag("BFRDY", exc::fpccr::bfrdy, rw),
                                           flag("MONRDY", exc::fpccr::monrdy, rw),
                                           LSPEN,
                                           ASPEN};
    };
    struct Fpcar : Register<0x38> {
        static constexpr Field ADDRESS{"ADDRESS", 3, 29};
        static constexpr Field fields[] = {ADDRESS};
    };
    struct Fpdscr : Register<0x3C> {
        static constexpr Field fields[] = {{"RMode", 22, 2}, {"FZ", 24}, {"DN", 25}, {"AHP", 26}};
    };
    // What the FPU implements (single precision FPv5): read only.
    static constexpr Field feature[] = {{"FEATURES", 0, 32, FieldAccess::ReadOnly}};
    static constexpr Fpccr FPCCR{};
    static constexpr Fpcar FPCAR{};
    static constexpr Fpdscr FPDSCR{};

    ScbOps();
    std::function<void(unsigned)> stir;

    uint32_t fpccr() const { return *m_fpccr; }
    // An entry left the FP state to be written (FPCCR.LSPACT): looked at
    // before every FP instruction, so a word read.
    bool lazy_active() const { return (*m_fpccr & exc::fpccr::lspact) != 0; }
    uint32_t fpcar() const { return peek(FPCAR); }
    uint32_t fpdscr() const { return *m_fpdscr; }
    // Whether a new FP context differs from the one the engine creates
    // itself (with ASPEN set, FPSCR from an FPDSCR of 0): ASPEN clear, or
    // modes in FPDSCR. Looked at before every FP instruction.
    bool own_fp_context() const { return (*m_fpccr & exc::fpccr::aspen) == 0 || *m_fpdscr != 0; }

protected:
    void written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) override;

private:
    const uint32_t *m_fpccr;
    const uint32_t *m_fpdscr;
};

} // namespace tarvex::emu

namespace tarvex::emu {

// The SCS words outside the SCB (0xE000E000): the interrupt controller
// type (lines in groups of 32) and the auxiliary control register.
class ScsControl : public Device {
public:
    struct Ictr : Register<0x4> {
        static constexpr Field INTLINESNUM{"INTLINESNUM", 0, 4, FieldAccess::ReadOnly};
        static constexpr Field fields[] = {INTLINESNUM};
    };
    // Implementation-defined controls of the core, stored only.
    struct Actlr : Register<0x8> {
        static constexpr Field CTL_LOW{"CTL_LOW", 0, 3};
        static constexpr Field CTL_HIGH{"CTL_HIGH", 9, 5};
        static constexpr Field fields[] = {CTL_LOW, CTL_HIGH};
    };
    static constexpr Ictr ICTR{};
    static constexpr Actlr ACTLR{};

    explicit ScsControl(unsigned lines = 97);
};

} // namespace tarvex::emu
