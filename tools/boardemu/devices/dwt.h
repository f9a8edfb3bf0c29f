// Debug exception and monitor control (DEMCR, in the core debug block at
// 0xE000EDF0) and the data watchpoint and trace unit (0xE0001000) with its
// cycle counter. CYCCNT counts core clock cycles while DEMCR.TRCENA and
// DWT_CTRL.CYCCNTENA are both set; on the Cortex-M7 the DWT ignores
// software writes until its lock access register is given the key.
#pragma once

#include <functional>

#include "devices/device.h"

namespace tarvex::emu {

// Gives behaviour to DEMCR alone; the other three registers just follow the access kinds of their
// fields.
class CoreDebug : public Device {
public:
    static constexpr FieldAccess ro = FieldAccess::ReadOnly;
    static constexpr FieldAccess wo = FieldAccess::WriteOnly;

    // No debugger: writes (which need DBGKEY) do nothing.
    struct Dhcsr : Register<0x0> {
        static constexpr Field C_DEBUGEN{"C_DEBUGEN", 0, 1, ro};
        static constexpr Field C_HALT{"C_HALT", 1, 1, ro};
        static constexpr Field C_STEP{"C_STEP", 2, 1, ro};
        static constexpr Field C_MASKINTS{"C_MASKINTS", 3, 1, ro};
        static constexpr Field C_SNAPSTALL{"C_SNAPSTALL", 5, 1, ro};
        static constexpr Field S_REGRDY{"S_REGRDY", 16, 1, ro};
        static constexpr Field S_HALT{"S_HALT", 17, 1, ro};
        static constexpr Field S_SLEEP{"S_SLEEP", 18, 1, ro};
        static constexpr Field S_LOCKUP{"S_LOCKUP", 19, 1, ro};
        static constexpr Field S_RETIRE_ST{"S_RETIRE_ST", 24, 1, ro};
        static constexpr Field S_RESET_ST{"S_RESET_ST", 25, 1, ro};
        static constexpr Field fields[] = {C_DEBUGEN,   C_HALT,      C_STEP,    C_MASKINTS,
                                           C_SNAPSTALL, S_REGRDY,    S_HALT,    S_SLEEP,
                                           S_LOCKUP,    S_RETIRE_ST, S_RESET_ST};
    };
    struct Dcrsr : Register<0x4> {
        // Neither field is stored, and written() ignores this register, so selecting a core
        // register here starts no transfer through DCRDR.
        static constexpr Field REGSEL{"REGSEL", 0, 7, wo};
        static constexpr Field REGWnR{"REGWnR", 16, 1, wo};
        static constexpr Field fields[] = {REGSEL, REGWnR};
    };
    struct Dcrdr : Register<0x8> {
        static constexpr Field DBGTMP{"DBGTMP", 0, 32};
        static constexpr Field fields[] = {DBGTMP};
    };
    // A write that changes any of these bits calls demcr_changed, though Dwt takes only TRCENA
    // from the register.
    struct Demcr : Register<0xC> {
        static constexpr Field VC_CORERESET{"VC_CORERESET", 0};
        static constexpr Field VC_MMERR{"VC_MMERR", 4};
        static constexpr Field VC_NOCPERR{"VC_NOCPERR", 5};
        static constexpr Field VC_CHKERR{"VC_CHKERR", 6};
        static constexpr Field VC_STATERR{"VC_STATERR", 7};
        static constexpr Field VC_BUSERR{"VC_BUSERR", 8};
        static constexpr Field VC_INTERR{"VC_INTERR", 9};
        static constexpr Field VC_HARDERR{"VC_HARDERR", 10};
        static constexpr Field MON_EN{"MON_EN", 16};
        static constexpr Field MON_PEND{"MON_PEND", 17};
        static constexpr Field MON_STEP{"MON_STEP", 18};
        static constexpr Field MON_REQ{"MON_REQ", 19};
        static constexpr Field TRCENA{"TRCENA", 24};
        static constexpr Field fields[] = {
            VC_CORERESET, VC_MMERR, VC_NOCPERR, VC_CHKERR, VC_STATERR, VC_BUSERR, VC_INTERR,
            VC_HARDERR,   MON_EN,   MON_PEND,   MON_STEP,  MON_REQ,    TRCENA};
    };
    // Empty objects standing for the registers: DEMCR converts to its offset 0xC in r.offset ==
    // DEMCR, and also gives its fields, as in DEMCR.TRCENA.
    static constexpr Dhcsr DHCSR{};
    static constexpr Dcrsr DCRSR{};
    static constexpr Dcrdr DCRDR{};
    static constexpr Demcr DEMCR{};

    CoreDebug();
    bool trace_enabled() const { return DEMCR.TRCENA.test(peek(DEMCR)); }
    // Called once the new DEMCR value is stored, so a handler that asks trace_enabled() gets the
    // new state. It may stay empty, but Dwt learns of a change only when its sync() runs. reset()
    // and poke() do not go through written() and so do not call it.
    std::function<void()> demcr_changed;

protected:
    void written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) override;
};

// Models the cycle counter and the write lock; the comparators and profiling counters merely keep
// what is written to them. The count is spread over the stored CYCCNT word, m_since and
// m_counting, which have to be changed together.
class Dwt : public Device {
public:
    void snapshot(StateIo &io) override {
        Device::snapshot(io);
        // Without these two, a restored CYCCNT word would lack the cycle it was taken at, and a
        // running count would come out wrong.
        io(m_counting, m_since);
    }
    static constexpr FieldAccess ro = FieldAccess::ReadOnly;
    static constexpr FieldAccess wo = FieldAccess::WriteOnly;

    // The model acts on CYCCNTENA alone. An unlocked write here ends in sync(), which starts or
    // stops the counter.
    struct Ctrl : Register<0x000> {
        static constexpr Field CYCCNTENA{"CYCCNTENA", 0};
        static constexpr Field POSTPRESET{"POSTPRESET", 1, 4};
        static constexpr Field POSTINIT{"POSTINIT", 5, 4};
        static constexpr Field CYCTAP{"CYCTAP", 9};
        static constexpr Field SYNCTAP{"SYNCTAP", 10, 2};
        static constexpr Field PCSAMPLENA{"PCSAMPLENA", 12};
        static constexpr Field EXCTRCENA{"EXCTRCENA", 16};
        static constexpr Field CPIEVTENA{"CPIEVTENA", 17};
        static constexpr Field EXCEVTENA{"EXCEVTENA", 18};
        static constexpr Field SLEEPEVTENA{"SLEEPEVTENA", 19};
        static constexpr Field LSUEVTENA{"LSUEVTENA", 20};
        static constexpr Field FOLDEVTENA{"FOLDEVTENA", 21};
        static constexpr Field CYCEVTENA{"CYCEVTENA", 22};
        // This bit and the next three stay 0, as the constructor's reset value sets only NUMCOMP;
        // 0 means that the feature is not reported missing.
        static constexpr Field NOPRFCNT{"NOPRFCNT", 24, 1, ro};
        static constexpr Field NOCYCCNT{"NOCYCCNT", 25, 1, ro};
        static constexpr Field NOEXTTRIG{"NOEXTTRIG", 26, 1, ro};
        static constexpr Field NOTRCPKT{"NOTRCPKT", 27, 1, ro};
        // Reset to 4, which makes CTRL read 0x40000000. It has to agree with the repeat count of
        // the COMP, MASK and FUNCTION rows in the constructor.
        static constexpr Field NUMCOMP{"NUMCOMP", 28, 4, ro};
        static constexpr Field fields[] = {
            CYCCNTENA, POSTPRESET, POSTINIT,  CYCTAP,      SYNCTAP,   PCSAMPLENA,
            EXCTRCENA, CPIEVTENA,  EXCEVTENA, SLEEPEVTENA, LSUEVTENA, FOLDEVTENA,
            CYCEVTENA, NOPRFCNT,   NOCYCCNT,  NOEXTTRIG,   NOTRCPKT,  NUMCOMP};
    };
    // While the counter runs, the stored word lags behind; peek() gives the true count, word_ptr()
    // does not.
    struct Cyccnt : Register<0x004> {
        static constexpr Field CYCCNT{"CYCCNT", 0, 32};
        static constexpr Field fields[] = {CYCCNT};
    };
    // The profiling counters CPICNT to FOLDCNT, 8 bits each.
    struct Counter : Register<0x008> {
        // Writing 0x1234 reads back 0x34. The type carries the offset of CPICNT, so the table
        // gives the offsets of the other four by number.
        static constexpr Field COUNT{"COUNT", 0, 8};
        static constexpr Field fields[] = {COUNT};
    };
    // Read-only with a reset value of 0, so the CPU reads 0: no program counter is sampled.
    struct Pcsr : Register<0x01C> {
        static constexpr Field EIASAMPLE{"EIASAMPLE", 0, 32, ro};
        static constexpr Field fields[] = {EIASAMPLE};
    };
    // The four comparators, 16 bytes apart: COMPn, MASKn, FUNCTIONn.
    struct Comp : Register<0x020> {
        // COMPn lies at 0x020 + n * 0x10, so COMP3 is at 0x050. The default step of 4 would put
        // COMP1 on top of MASK0.
        static constexpr Field COMP{"COMP", 0, 32};
        static constexpr Field fields[] = {COMP};
    };
    struct Mask : Register<0x024> {
        static constexpr Field MASK{"MASK", 0, 5};
        static constexpr Field fields[] = {MASK};
    };
    // Settings are stored without being compared to addresses or cycles, so MATCHED stays 0.
    struct Function : Register<0x028> {
        static constexpr Field FUNCTION{"FUNCTION", 0, 4};
        static constexpr Field EMITRANGE{"EMITRANGE", 5};
        static constexpr Field CYCMATCH{"CYCMATCH", 7};
        static constexpr Field DATAVMATCH{"DATAVMATCH", 8};
        static constexpr Field LNK1ENA{"LNK1ENA", 9, 1, ro};
        static constexpr Field DATAVSIZE{"DATAVSIZE", 10, 2};
        static constexpr Field DATAVADDR0{"DATAVADDR0", 12, 4};
        static constexpr Field DATAVADDR1{"DATAVADDR1", 16, 4};
        static constexpr Field MATCHED{"MATCHED", 24, 1, ro};
        static constexpr Field fields[] = {FUNCTION,  EMITRANGE,  CYCMATCH,   DATAVMATCH, LNK1ENA,
                                           DATAVSIZE, DATAVADDR0, DATAVADDR1, MATCHED};
    };
    // Not stored: written() sees the value and turns it into LSR.SLK. This is the one register
    // whose write is handled before the lock is tested.
    struct Lar : Register<0xFB0> {
        static constexpr Field KEY{"KEY", 0, 32, wo};
        static constexpr Field fields[] = {KEY};
    };
    // Resets to 0x3, lock present and locked; a write to LAR then changes SLK.
    struct Lsr : Register<0xFB4> {
        static constexpr Field SLI{"SLI", 0, 1, ro}; // a lock is present
        static constexpr Field SLK{"SLK", 1, 1, ro}; // locked
        static constexpr Field nTT{"nTT", 2, 1, ro};
        static constexpr Field fields[] = {SLI, SLK, nTT};
    };
    static constexpr Ctrl CTRL{};
    static constexpr Cyccnt CYCCNT{};
    static constexpr Counter CPICNT{};
    static constexpr Pcsr PCSR{};
    static constexpr Comp COMP0{};
    static constexpr Mask MASK0{};
    static constexpr Function FUNCTION0{};
    static constexpr Lar LAR{};
    static constexpr Lsr LSR{};
    // What LAR takes to let software writes through (the ITM's lock too).
    static constexpr uint32_t lar_key = 0xC5ACCE55;
    // Keeps a reference to debug, which must outlive this object.
    explicit Dwt(const CoreDebug &debug);
    // Clears the counting state along with the registers; otherwise current() would add old cycles
    // to the reset word.
    void reset() override;
    // Tells the state as of the last sync() or reset, not what the enable bits say now.
    bool counting() const { return m_counting; }
    // After DEMCR changed.
    void sync();

protected:
    // Adds the elapsed cycles for CYCCNT without storing them, since peek() relies on this
    // changing nothing.
    uint32_t current(const Reg &r, uint32_t stored) const override;
    void written(const Reg &r, uint32_t value, uint32_t mask, uint32_t before) override;

private:
    const CoreDebug &m_debug;
    // Register indices for word(), not offsets, looked up once at construction.
    size_t m_cyccnt, m_lsr;
    bool m_counting = false;
    uint64_t m_since = 0; // cycle at which the stored CYCCNT was taken
};

} // namespace tarvex::emu
