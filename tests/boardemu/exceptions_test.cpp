// The exception model without the engine: priority resolution, masking,
// escalation, the frame and EXC_RETURN.
#include <gtest/gtest.h>

#include "cpu/exceptions.h"
#include "cpu/mpu.h"

namespace tarvex::emu::exc {
namespace {

// One scenario: SysTick is running at one priority while IRQ 3 pends at another. Both bytes are
// raw register values, where a smaller number is more urgent. `what` becomes part of the gtest
// name, so it must be unique and use letters, digits and underscores.
struct Preempt {
    const char *what;
    unsigned prigroup;
    uint8_t active_priority;  // of the running handler (SysTick)
    uint8_t pending_priority; // of the pending one (IRQ 3)
    bool preempts;
};

class Preemption : public testing::TestWithParam<Preempt> {};

// next() weighs the pending interrupt against the running handler, while highest_pending() ignores
// the handler. The second expectation therefore holds even in the rows that refuse preemption.
TEST_P(Preemption, FollowsTheGroupSplit) {
    const auto &c = GetParam();
    State s;
    s.set_prigroup(c.prigroup);
    s.set_priority(SysTick, c.active_priority);
    s.set_priority(first_irq + 3, c.pending_priority);
    // The enable call takes the bare line number, but priority and pending calls take the
    // exception number, which is offset by first_irq. An interrupt left disabled would be reported
    // by neither query below.
    s.set_irq_enabled(3, true);
    s.activate(SysTick);
    s.set_pending(first_irq + 3);
    EXPECT_EQ(s.next({}).has_value(), c.preempts);
    EXPECT_EQ(s.highest_pending(), first_irq + 3); // pending either way (ICSR.VECTPENDING)
}

// Preemption needs a strictly lower group value. With PRIGROUP 5 the group is the byte & 0xC0:
// 0x70 and 0x40 both give 0x40, so the better subpriority cannot interrupt, while 0x80 against
// 0x70 compares 0x80 with 0x40 and preempts.
INSTANTIATE_TEST_SUITE_P(
    Cases, Preemption,
    testing::Values(Preempt{"higher_priority", 0, 0x80, 0x40, true},
                    Preempt{"equal_priority_never_preempts", 0, 0x40, 0x40, false},
                    Preempt{"lower_priority", 0, 0x40, 0x80, false},
                    // PRIGROUP 5: bits 7:6 preempt; 0x40 and 0x70 are one group.
                    Preempt{"same_group_better_subpriority", 5, 0x70, 0x40, false},
                    Preempt{"other_group", 5, 0x80, 0x70, true},
                    // PRIGROUP 7: no preemption bits at all.
                    Preempt{"no_group_bits", 7, 0xF0, 0x00, false},
                    // Bits below the implemented four are not stored.
                    Preempt{"unimplemented_bits_ignored", 0, 0x40, 0x4F, false}),
    [](const auto &p) { return std::string(p.param.what); });

// One State is carried through the whole test, so each step depends on the pending bits left by
// the one before. The masks are passed to every query rather than stored in State, which lets them
// change without touching what is pending.
TEST(Masking, PrimaskFaultmaskAndBasepri) {
    State s;
    Masks m;
    s.set_priority(SysTick, 0x40);
    s.set_priority(PendSV, 0x80);
    s.set_pending(SysTick);
    ASSERT_EQ(s.next(m), SysTick);

    m.primask = 1; // everything configurable held back, still pending
    EXPECT_FALSE(s.next(m));
    EXPECT_TRUE(s.pending(SysTick));
    s.set_pending(NMI);
    EXPECT_EQ(s.next(m), NMI); // NMI is never masked
    // NMI has to be withdrawn here, or it would keep winning and hide the BASEPRI results that
    // follow.
    s.set_pending(NMI, false);
    m.primask = 0;

    m.basepri = 0x40; // masks priority 0x40 and below
    // SysTick at 0x40 would pass a BASEPRI of 0x50, so it is cleared to let both checks test
    // PendSV alone. It is pended again below to show that 0x40 gets through.
    s.set_pending(SysTick, false);
    s.set_pending(PendSV);
    EXPECT_FALSE(s.next(m));
    m.basepri = 0x50;
    EXPECT_FALSE(s.next(m));
    s.set_pending(SysTick);
    EXPECT_EQ(s.next(m), SysTick);

    // Zero turns BASEPRI off rather than masking everything, so the refusal below comes from
    // FAULTMASK alone. SysTick and PendSV are both still pending, but neither can beat an
    // execution priority of -1.
    m.basepri = 0;
    m.faultmask = 1;
    EXPECT_EQ(s.execution_priority(m), -1);
    EXPECT_FALSE(s.next(m));
}

// BASEPRI masks by group priority: with PRIGROUP 5 (bits 7:6 preempt),
// BASEPRI 0x60 masks group 0x40, so 0x50 as well.
TEST(Masking, BasepriComparesGroupPriorities) {
    State s;
    Masks m;
    s.set_prigroup(5);
    m.basepri = 0x60;
    s.set_priority(first_irq + 1, 0x50);
    s.set_priority(first_irq + 2, 0x30);
    s.set_irq_enabled(1, true);
    s.set_irq_enabled(2, true);
    s.set_pending(first_irq + 1);
    EXPECT_FALSE(s.next(m)) << "0x50 is in BASEPRI's group";
    // IRQ 1 stays pending and masked while IRQ 2 arrives. 0x30 & 0xC0 is 0x00, below the masked
    // group 0x40, so IRQ 2 is taken.
    s.set_pending(first_irq + 2);
    EXPECT_EQ(s.next(m), first_irq + 2) << "group 0x00 preempts";
}

TEST(Masking, DisabledLinesAndFaultsAreNeverTaken) {
    State s;
    // Pending a disabled line is remembered but not offered. Enabling the line later is enough to
    // deliver it, with no second set_pending().
    s.set_pending(first_irq + 40);
    EXPECT_FALSE(s.highest_pending());
    s.set_irq_enabled(40, true);
    EXPECT_EQ(s.next({}), first_irq + 40);
    // Faults have their own enable, separate from the IRQ lines. can_take() answers without the
    // fault being pended first.
    EXPECT_FALSE(s.can_take(UsageFault));
    s.set_fault_enabled(UsageFault, true);
    EXPECT_TRUE(s.can_take(UsageFault));
}

TEST(Selection, TiesGoToSubpriorityThenNumber) {
    State s;
    // 0x30 & 0xE0 and 0x20 & 0xE0 both give group 0x20, so the remaining bits decide: 0x00 for
    // SysTick beats 0x10 for PendSV. Once both are 0x30, exception number 14 (PendSV) goes before
    // 15 (SysTick).
    s.set_prigroup(4); // bits 7:5 preempt, 4:0 order
    s.set_priority(PendSV, 0x30);
    s.set_priority(SysTick, 0x20);
    s.set_pending(PendSV);
    s.set_pending(SysTick);
    EXPECT_EQ(s.next({}), SysTick);
    s.set_priority(SysTick, 0x30);
    EXPECT_EQ(s.next({}), PendSV); // lower number wins a full tie
}

// One starting state and the outcome expected when a UsageFault is raised in it. `taken` and
// `forced` are compared only when `kind` is Exception, so the lockup rows fill them with
// placeholders.
struct Escalation {
    const char *what;
    bool enabled;     // UsageFault
    unsigned running; // 0: thread mode
    uint32_t faultmask;
    Taken::Kind kind;
    unsigned taken;
    bool forced;
};

class Escalate : public testing::TestWithParam<Escalation> {};

TEST_P(Escalate, UsageFault) {
    const auto &c = GetParam();
    State s;
    Masks m;
    s.set_fault_enabled(UsageFault, c.enabled);
    // UsageFault at 0x20 is less urgent than SysTick at 0x10, so a running SysTick handler blocks
    // it. A fault inside its own handler meets 0x20 against 0x20, and a tie does not preempt
    // either.
    s.set_priority(UsageFault, 0x20);
    s.set_priority(SysTick, 0x10);
    m.faultmask = c.faultmask;
    if (c.running != 0) {
        s.activate(c.running);
    }
    // A synchronous fault cannot wait as an interrupt can, so nothing is pended: resolve_fault()
    // decides at once between the fault itself, HardFault and lockup.
    const Taken t = s.resolve_fault(UsageFault, m);
    EXPECT_EQ(t.kind, c.kind);
    if (c.kind == Taken::Kind::Exception) {
        EXPECT_EQ(t.exception, c.taken);
        EXPECT_EQ(t.escalated, c.forced);
    }
}

// HardFault has priority -1 and is the last resort. When the current priority is already -1
// (HardFault or FAULTMASK) or -2 (NMI), it cannot preempt, which leaves lockup.
INSTANTIATE_TEST_SUITE_P(
    Cases, Escalate,
    testing::Values(
        Escalation{"enabled", true, 0, 0, Taken::Kind::Exception, UsageFault, false},
        Escalation{"disabled", false, 0, 0, Taken::Kind::Exception, HardFault, true},
        Escalation{"in_a_handler_of_higher_priority", true, SysTick, 0, Taken::Kind::Exception,
                   HardFault, true},
        Escalation{"in_its_own_handler", true, UsageFault, 0, Taken::Kind::Exception, HardFault,
                   true},
        Escalation{"in_hardfault_locks_up", true, HardFault, 0, Taken::Kind::Lockup, 0, false},
        Escalation{"in_nmi_locks_up", false, NMI, 0, Taken::Kind::Lockup, 0, false},
        Escalation{"under_faultmask_locks_up", true, 0, 1, Taken::Kind::Lockup, 0, false}),
    [](const auto &p) { return std::string(p.param.what); });

TEST(Escalate, SvcUnderPrimaskIsAHardFault) {
    State s;
    Masks m;
    EXPECT_EQ(s.resolve_svc(m).exception, SVCall);
    // PRIMASK raises the execution priority to 0, which no configurable priority can beat. The SVC
    // therefore becomes a HardFault, whose -1 still passes.
    m.primask = 1;
    const Taken t = s.resolve_svc(m);
    EXPECT_EQ(t.exception, HardFault);
    EXPECT_TRUE(t.escalated);
}

TEST(Nesting, CurrentFollowsActivationAndReturnClearsFaultmask) {
    State s;
    s.activate(SysTick);
    // Activations nest: current() gives the innermost handler, and deactivating it exposes SysTick
    // again. Deactivation takes the exception number, so the caller says which handler is ending.
    s.activate(first_irq + 2);
    EXPECT_EQ(s.current(), first_irq + 2);
    EXPECT_EQ(s.active_count(), 2U);
    s.deactivate(first_irq + 2);
    EXPECT_TRUE(return_clears_faultmask(first_irq + 2));
    EXPECT_EQ(s.current(), SysTick);
    s.activate(NMI);
    s.deactivate(NMI);
    EXPECT_FALSE(return_clears_faultmask(NMI)); // a return from NMI keeps FAULTMASK
    s.deactivate(SysTick);
    // Exception number 0 stands for thread mode, with no handler active.
    EXPECT_EQ(s.current(), 0U);
    EXPECT_FALSE(s.any_active());
}

TEST(Frame, AlignmentPaddingAndXpsrBit9) {
    // Stacking order: r0 to r3, r12, LR, return address, xPSR. The return address has bit 0 set to
    // show that stacking clears it, while LR must keep its own. xPSR starts with bit 9 clear, so a
    // set bit afterwards can only come from padding.
    const std::array<uint32_t, 8> regs = {1, 2, 3, 4, 12, 0x900001F3, 0x90000201, 0x01000000};
    struct Case {
        uint32_t sp;
        bool stkalign;
        uint32_t frame_sp;
        bool padded;
        bool extended = false; // 26 words, always 8-byte aligned
    };
    // A basic frame is 0x20 bytes and an extended one 0x68. From 0x20001004, subtracting 0x20
    // gives 0x20000FE4, which alignment lowers to 0x20000FE0 and marks as padded. Subtracting 0x68
    // gives 0x20000F9C, lowered to 0x20000F98 even with stkalign off.
    for (const Case &c :
         {Case{0x20001000, true, 0x20000FE0, false}, Case{0x20001004, true, 0x20000FE0, true},
          Case{0x20001004, false, 0x20000FE4, false},
          Case{0x20001000, true, 0x20000F98, false, true},
          Case{0x20001004, true, 0x20000F98, true, true},
          Case{0x20001004, false, 0x20000F98, true, true}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.sp << " stkalign " << c.stkalign
                                        << " extended " << c.extended);
        // The stacked xPSR is handed back to pop_sp() below because its bit 9 is the record of the
        // padding: 0x20000F98 + 0x68 + 4 returns to 0x20001004.
        const Frame f = push_frame(c.sp, regs, c.stkalign, c.extended);
        EXPECT_EQ(f.sp, c.frame_sp);
        EXPECT_EQ(f.padded, c.padded);
        EXPECT_EQ(f.words[6], 0x90000200U); // halfword-aligned return address
        EXPECT_EQ((f.words[7] & xpsr_padded) != 0, c.padded);
        EXPECT_EQ(f.words[0], 1U);
        EXPECT_EQ(f.words[5], 0x900001F3U);
        // The return gives back exactly the stack pointer of the entry.
        EXPECT_EQ(pop_sp(f.sp, f.words[7], c.stkalign, c.extended), c.sp);
    }
}

// FPCCR's ready bits at a lazy entry: which faults the priority before it
// would let a later preservation fault take.
TEST(Frame, FpReadyFollowsTheExecutionPriority) {
    State s;
    s.set_priority(MemManage, 0x40);
    s.set_priority(BusFault, 0x40);
    s.set_priority(SysTick, 0x20);
    struct Case {
        bool faults_enabled;
        bool systick_active;
        Masks masks;
        uint32_t ready;
    };
    const uint32_t hf = fpccr::hfrdy;
    const uint32_t all = hf | fpccr::mmrdy | fpccr::bfrdy;
    // A ready bit needs its fault enabled and more urgent than the execution priority. At 0x40,
    // MemManage and BusFault lose to SysTick at 0x20 and tie with BASEPRI 0x40, leaving HardFault
    // alone. FAULTMASK puts execution at -1, so even HardFault is not ready.
    for (const Case &c :
         {Case{false, false, {}, hf}, Case{true, false, {}, all}, Case{true, true, {}, hf},
          Case{true, false, {0, 0, 0x40}, hf}, Case{true, false, {0, 1, 0}, 0}}) {
        SCOPED_TRACE(testing::Message() << c.faults_enabled << c.systick_active << " basepri "
                                        << c.masks.basepri << " faultmask " << c.masks.faultmask);
        s.set_fault_enabled(MemManage, c.faults_enabled);
        s.set_fault_enabled(BusFault, c.faults_enabled);
        if (c.systick_active) {
            s.activate(SysTick);
        }
        EXPECT_EQ(s.fp_ready(c.masks), c.ready);
        // The State is shared by all rows, so SysTick must be retired here or the next row would
        // also run at priority 0x20.
        if (c.systick_active) {
            s.deactivate(SysTick);
        }
    }
}

TEST(ExcReturn, EncodingsRoundTripAndOthersAreInvalid) {
    for (bool thread : {false, true}) {
        for (bool psp : {false, true}) {
            for (bool ext : {false, true}) {
                // Handler mode runs on the main stack, so a handler return with the process stack
                // has no encoding to round-trip.
                if (!thread && psp) {
                    continue;
                }
                const uint32_t v = exc_return_value(thread, psp, ext);
                EXPECT_TRUE(is_exc_return(v));
                const auto r = decode_exc_return(v);
                // ASSERT rather than EXPECT, because the lines below dereference the optional.
                ASSERT_TRUE(r) << std::hex << v;
                EXPECT_EQ(r->to_thread, thread);
                EXPECT_EQ(r->process_sp, psp);
                EXPECT_EQ(r->extended, ext);
            }
        }
    }
    EXPECT_EQ(exc_return_value(true, false, false), 0xFFFFFFF9U);
    EXPECT_EQ(exc_return_value(false, false, false), 0xFFFFFFF1U);
    // Each value breaks the encoding differently. 0xFFFFFFF5 selects handler mode with the process
    // stack, 0xFFFFFFF0 has bit 0 clear, 0xFFFFFFFB and 0xFFFFFFFF have bit 1 set, and 0xFFFFFFC9
    // has bit 5 clear.
    for (uint32_t bad : {0xFFFFFFF5U, 0xFFFFFFFFU, 0xFFFFFFC9U, 0xFFFFFFF0U, 0xFFFFFFFBU}) {
        EXPECT_FALSE(decode_exc_return(bad)) << std::hex << bad;
    }
}

TEST(FaultNames, BitDecidesClassAndName) {
    // The extra parentheses are required: the preprocessor does not group by braces, so the comma
    // inside Fault{...} would otherwise split the macro's arguments.
    EXPECT_EQ((Fault{cfsr::undefinstr, {}}.name()), "UsageFault UNDEFINSTR");
    EXPECT_EQ((Fault{cfsr::unaligned, {}}.exception()), UsageFault);
    EXPECT_EQ((Fault{cfsr::preciserr, 0x60000000}.name()), "BusFault PRECISERR");
    EXPECT_EQ((Fault{cfsr::daccviol, {}}.exception()), MemManage);
    EXPECT_EQ(name(first_irq + 5), "IRQ 5");
}

} // namespace
} // namespace tarvex::emu::exc

// The MPU's rules on their own: AP for both privilege levels, XN, the
// highest region winning, subregions, the background region, HFNMIENA and
// the private peripheral bus.
namespace tarvex::emu::mpu {
namespace {

TEST(MpuMap, AccessPermissionsByPrivilegeAndDirection) {
    // AP: privileged read, privileged write, unprivileged read, unprivileged write.
    const std::array<std::array<bool, 4>, 8> table = {{
        {false, false, false, false}, // 0: no access
        {true, true, false, false},   // 1: privileged only
        {true, true, true, false},    // 2: unprivileged read-only
        {true, true, true, true},     // 3: full
        {false, false, false, false}, // 4: reserved
        {true, false, false, false},  // 5: privileged read-only
        {true, false, true, false},   // 6: read-only
        {true, false, true, false},   // 7: read-only
    }};
    for (uint8_t ap = 0; ap < 8; ++ap) {
        const auto &want = table.at(ap);
        // The flags after `ap` are privileged, then write, matching the column order of the table.
        // int{ap} makes a failure print a number, since a uint8_t would stream as a character.
        EXPECT_EQ(ap_allows(ap, true, false), want[0]) << "AP " << int{ap};
        EXPECT_EQ(ap_allows(ap, true, true), want[1]) << "AP " << int{ap};
        EXPECT_EQ(ap_allows(ap, false, false), want[2]) << "AP " << int{ap};
        EXPECT_EQ(ap_allows(ap, false, true), want[3]) << "AP " << int{ap};
    }
}

TEST(MpuMap, RegionsSubregionsBackgroundAndNegativePriority) {
    // RASR fields used here: XN in bit 28, AP in 26:24, subregion disables in 15:8, SIZE in 5:1
    // and enable in bit 0. Entries left at zero are therefore disabled regions.
    constexpr uint32_t full_xn = (1U << 28) | (3U << 24);
    std::array<uint32_t, regions> rbar{};
    std::array<uint32_t, regions> rasr{};
    // Region 1: 64 KB of RAM, full access, execute-never. Region 5: the
    // first 1 KB of it read-only with subregion 2 off (128 bytes each).
    rbar[1] = 0x20000000;
    rasr[1] = full_xn | (15U << 1) | 1U;
    rbar[5] = 0x20000000;
    // A region spans 2^(SIZE+1) bytes, so 9 gives 1 KB and 15 above gives 64 KB. Disable mask 0x04
    // sets bit 2, switching off 0x20000100 to 0x2000017F, where accesses fall through to region 1.
    rasr[5] = (6U << 24) | (0x04U << 8) | (9U << 1) | 1U;
    // The first flag is privilege; the second says the access runs at negative priority, as in
    // HardFault or NMI.
    const Requester priv{true, false};
    const Requester user{false, false};
    const Requester negative{true, true};
    struct Case {
        const char *what;
        uint32_t ctrl;
        uint32_t addr;
        Access access;
        Requester who;
        bool allowed;
    } const cases[] = {
        {"higher region wins: read-only", ctrl_enable, 0x20000000, Access::Write, priv, false},
        {"read of the read-only region", ctrl_enable, 0x20000010, Access::Read, user, true},
        {"subregion 2 off: the lower region", ctrl_enable, 0x20000100, Access::Write, user, true},
        {"subregion 3 on", ctrl_enable, 0x20000180, Access::Write, user, false},
        {"past region 5", ctrl_enable, 0x20000400, Access::Write, user, true},
        {"execute-never", ctrl_enable, 0x20002000, Access::Fetch, priv, false},
        {"no region, no PRIVDEFENA", ctrl_enable, 0x90400000, Access::Fetch, priv, false},
        {"background for privileged code", ctrl_enable | ctrl_privdefena, 0x90400000, Access::Fetch,
         priv, true},
        {"never for unprivileged code", ctrl_enable | ctrl_privdefena, 0x90400000, Access::Read,
         user, false},
        {"negative priority: default map", ctrl_enable, 0x20000000, Access::Write, negative, true},
        {"negative priority under HFNMIENA", ctrl_enable | ctrl_hfnmiena, 0x20000000, Access::Write,
         negative, false},
        {"the PPB is never checked", ctrl_enable, 0xE000ED00, Access::Write, user, true},
        {"disabled: nothing checked", 0, 0x20000000, Access::Write, user, true},
    };
    for (const Case &c : cases) {
        // The control value is fixed at construction, so each row builds its own Map over the same
        // region registers.
        const Map m(c.ctrl, rbar, rasr);
        EXPECT_EQ(m.allows(c.addr, c.access, c.who), c.allowed) << c.what;
    }
    const Map m(ctrl_enable, rbar, rasr);
    // A store multiple across subregions 2 (off) and 3: denied at the first
    // byte of 3.
    EXPECT_EQ(m.first_denied(0x20000170, 0x20, Access::Write, user), 0x20000180U);
    // 0x80 bytes from 0x20000100 end at 0x2000017F, exactly filling subregion 2, so nothing is
    // denied. One byte more would reach subregion 3.
    EXPECT_EQ(m.first_denied(0x20000100, 0x80, Access::Write, user), std::nullopt);
}

} // namespace
} // namespace tarvex::emu::mpu
