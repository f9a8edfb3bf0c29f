// Exceptions in the emulator, on the small images of images/: each boots,
// takes its exceptions and leaves what its handlers saw in RAM.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include "machine/machine.h"
#include "observe/report.h"

namespace tarvex::emu {
namespace {

namespace cfsr = exc::cfsr;

std::string image_path(const std::string &name) {
    const char *dir = std::getenv("FIRMWARE_DIR");
    return std::string(dir != nullptr ? dir : ".") + "/exception-images/" + name + ".elf";
}

struct Booted {
    std::unique_ptr<Machine> m;
    Stop stop;
    uint32_t word(const char *symbol) const { return m->read32(m->symbol(symbol)); }
};

Booted boot(const std::string &name, Options o = {}) {
    if (o.max_instructions == Options{}.max_instructions) {
        o.max_instructions = 100'000;
    }
    Booted b{std::make_unique<Machine>(load_image(image_path(name)), o), {}};
    b.stop = b.m->boot();
    return b;
}

std::vector<ExceptionEvent> entries_of(const Machine &m, unsigned n) {
    std::vector<ExceptionEvent> out;
    for (const auto &e : m.exception_events()) {
        if (e.entry && e.exception == n) {
            out.push_back(e);
        }
    }
    return out;
}

TEST(SysTick, HandlerRunsAtEveryWrapAndTheIdleLoopKeepsTime) {
    const Booted b = boot("systick", {.max_instructions = 20'000});
    // A running SysTick with TICKINT: the idle loop has not settled.
    EXPECT_EQ(b.stop.reason, StopReason::Budget);
    const auto ticks = entries_of(*b.m, exc::SysTick);
    ASSERT_GE(ticks.size(), 10U);
    EXPECT_EQ(b.word("ticks"), b.m->exception_entries().at(exc::SysTick));
    // Wraps come every RVR + 1 = 1000 cycles: in wfi and in the idle loop
    // time jumps straight to them.
    for (size_t i = 1; i < ticks.size(); ++i) {
        EXPECT_EQ(ticks[i].instruction - ticks[i - 1].instruction, 1000U) << "tick " << i;
    }
    EXPECT_EQ(b.word("ticks"), 19U); // 20,000 cycles from the enable at 15 hold 19 wraps
}

TEST(SysTick, MaxTimeEndsTheRunAsPlanned) {
    const Booted b = boot("systick", {.max_instructions = 1'000'000, .max_time = 16'000});
    EXPECT_EQ(b.stop.reason, StopReason::TimeLimit);
    EXPECT_EQ(b.m->instructions(), 16'000U);
    EXPECT_EQ(b.word("ticks"), 15U);
}

TEST(HardFault, UndefinedInstructionEscalatesWithForcedAndTheStackedPc) {
    const Booted b = boot("hardfault");
    EXPECT_EQ(b.stop.reason, StopReason::Idle);
    EXPECT_EQ(b.stop.function, "HardFault_Handler");
    EXPECT_EQ(b.word("stacked_pc"), b.m->symbol("undefined_here") & ~1U);
    EXPECT_NE(b.word("hfsr") & exc::hfsr::forced, 0U);
    EXPECT_EQ(b.word("cfsr"), cfsr::undefinstr);
    const auto timeline_text = exception_text(*b.m, b.m->exception_events().at(0));
    EXPECT_EQ(timeline_text, fmt::format("HardFault: UsageFault UNDEFINSTR at 0x{:08X} in main",
                                         b.m->symbol("undefined_here") & ~1U));
}

TEST(UsageFault, UnalignedLdrdIsCaughtAndTheHandlerReturnsPastIt) {
    const Booted b = boot("unaligned");
    EXPECT_EQ(b.stop.reason, StopReason::Idle);
    EXPECT_EQ(b.stop.function, "start");
    EXPECT_EQ(b.word("cfsr"), cfsr::unaligned);
    EXPECT_EQ(b.word("cfsr_after_clear"), 0U); // write one to clear
    EXPECT_EQ(b.word("stacked_pc"), b.m->symbol("ldrd_here") & ~1U);
    EXPECT_EQ(b.word("resumed"), 1U);
}

// With CCR.UNALIGN_TRP every unaligned halfword or word access faults at
// its own instruction; bytes, aligned accesses and a load whose IT
// condition fails do not, nor anything once the bit is clear again.
TEST(UsageFault, UnalignTrpTrapsEachUnalignedSingleAccess) {
    const Booted b = boot("unalign_trap");
    EXPECT_EQ(b.stop.reason, StopReason::Idle) << b.stop.message;
    EXPECT_EQ(b.word("loaded"), 1U) << "main ran to its end";
    ASSERT_EQ(b.word("faults"), 3U);
    const uint32_t pcs = b.m->symbol("pcs");
    const char *at[] = {"load16_here", "store32_here", "loadreg_here"};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(b.m->read32(pcs + 4 * i), b.m->symbol(at[i]) & ~1U) << at[i];
    }
    EXPECT_EQ(
        exception_text(*b.m, entries_of(*b.m, exc::UsageFault).at(0)),
        fmt::format("UsageFault UNALIGNED at 0x{:08X} in main", b.m->symbol("load16_here") & ~1U));
}

TEST(UsageFault, BranchToAnEvenAddressIsInvstateWithTheThumbBitClear) {
    const Booted b = boot("even_branch");
    EXPECT_EQ(b.stop.function, "UsageFault_Handler");
    EXPECT_EQ(b.word("cfsr"), cfsr::invstate);
    EXPECT_EQ(b.word("stacked_pc"), b.m->symbol("landing") & ~1U);
    EXPECT_EQ(b.word("stacked_xpsr") & exc::xpsr_thumb, 0U);
}

TEST(UsageFault, NocpAndDivideByZeroUnderDiv0Trp) {
    const Booted b = boot("usage_traps");
    EXPECT_EQ(b.stop.reason, StopReason::Idle);
    ASSERT_EQ(b.word("faults"), 2U);
    EXPECT_EQ(b.word("quotient"), 0U); // DIV_0_TRP clear: no trap, 0
    const uint32_t cfsr_seen = b.m->symbol("cfsr_seen");
    const uint32_t pc_seen = b.m->symbol("pc_seen");
    EXPECT_EQ(b.m->read32(cfsr_seen), cfsr::nocp);
    EXPECT_EQ(b.m->read32(pc_seen), b.m->symbol("fpu_here") & ~1U);
    EXPECT_EQ(b.m->read32(cfsr_seen + 4), cfsr::divbyzero);
    EXPECT_EQ(b.m->read32(pc_seen + 4), b.m->symbol("divide_here") & ~1U);
}

TEST(BusFault, PreciseWithBfarForTheFlashWindowAndUnmappedMemory) {
    const Booted b = boot("busfault");
    EXPECT_EQ(b.stop.reason, StopReason::Idle);
    ASSERT_EQ(b.word("faults"), 2U);
    const uint32_t cfsr_seen = b.m->symbol("cfsr_seen");
    const uint32_t bfar_seen = b.m->symbol("bfar_seen");
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(b.m->read32(cfsr_seen + 4 * i), cfsr::preciserr | cfsr::bfarvalid);
    }
    EXPECT_EQ(b.m->read32(bfar_seen), 0x90400000U);     // write to the Quad-SPI window
    EXPECT_EQ(b.m->read32(bfar_seen + 4), 0x60000000U); // read of nothing
}

// A fetch from execute-never peripheral space is a MemManage IACCVIOL (a
// forced HardFault with MemManage disabled); one from executable space with
// nothing there is a BusFault IBUSERR. The stacked PC is the address that
// could not be fetched.
TEST(MemManage, FetchFromExecuteNeverSpaceAndFromNothing) {
    const Booted b = boot("memmanage");
    EXPECT_EQ(b.stop.reason, StopReason::Idle) << b.stop.message;
    ASSERT_EQ(b.word("faults"), 3U);
    const uint32_t cfsr_seen = b.m->symbol("cfsr_seen");
    const uint32_t pc_seen = b.m->symbol("pc_seen");
    const struct {
        uint32_t cfsr, pc;
    } seen[] = {
        {cfsr::iaccviol, 0x40020000}, {cfsr::iaccviol, 0x40020000}, {cfsr::ibuserr, 0x60000000}};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(b.m->read32(cfsr_seen + 4 * i), seen[i].cfsr) << i;
        EXPECT_EQ(b.m->read32(pc_seen + 4 * i), seen[i].pc) << i;
    }
    EXPECT_NE(b.word("hfsr_seen") & exc::hfsr::forced, 0U);
    ASSERT_EQ(entries_of(*b.m, exc::MemManage).size(), 1U);
    ASSERT_EQ(entries_of(*b.m, exc::HardFault).size(), 1U);
    ASSERT_EQ(entries_of(*b.m, exc::BusFault).size(), 1U);
    EXPECT_EQ(exception_text(*b.m, entries_of(*b.m, exc::HardFault).at(0)),
              "HardFault: MemManage IACCVIOL at 0x40020000");
}

TEST(Svc, HandlerReadsTheImmediateThroughTheStackedPc) {
    const Booted b = boot("svc");
    EXPECT_EQ(b.stop.reason, StopReason::Idle);
    EXPECT_EQ(b.word("svc_number"), 42U);
    EXPECT_EQ(b.word("after_svc"), 1U);
}

TEST(Primask, HoldsSysTickPendingUntilCleared) {
    const Booted b = boot("primask");
    EXPECT_EQ(b.stop.reason, StopReason::Idle);
    const uint32_t icsr = b.word("icsr_masked");
    EXPECT_NE(icsr & (1U << 26), 0U) << std::hex << icsr; // PENDSTSET
    EXPECT_EQ((icsr >> 12) & 0x1FFU, exc::SysTick);       // VECTPENDING
    EXPECT_EQ(b.word("ticks_masked"), 0U);
    // Several wraps while masked, one pending bit: one handler run, at once.
    EXPECT_EQ(b.word("ticks_after"), 1U);
}

// Pending PendSV, then SysTick, by two ICSR writes: the second write's 0
// in PENDSVSET leaves PendSV pending.
TEST(Icsr, SetBitsPendWithoutClearingTheOthers) {
    const Booted b = boot("icsr_pend");
    EXPECT_EQ(b.stop.reason, StopReason::Idle) << b.stop.message;
    const uint32_t icsr = b.word("icsr_both");
    EXPECT_EQ(icsr & 0x14000000U, 0x14000000U) << std::hex << icsr; // PENDSVSET, PENDSTSET
    EXPECT_EQ(b.word("pendsv_runs"), 1U);
    EXPECT_EQ(b.word("systick_runs"), 1U);
}

// BASEPRI keeps its four implemented bits; STKALIGN cannot be cleared;
// VECTPENDING follows BASEPRI, not PRIMASK.
TEST(Masks, BasepriBitsStkalignAndVectpending) {
    const Booted b = boot("basepri");
    EXPECT_EQ(b.stop.reason, StopReason::Idle) << b.stop.message;
    EXPECT_EQ(b.word("ccr_cleared"), 0x00040200U) << "STKALIGN and BP stay set";
    EXPECT_EQ(b.word("basepri_read"), 0xF0U);
    EXPECT_EQ(b.word("icsr_basepri") & 0x007FF000U, 0x00400000U)
        << "ISRPENDING, VECTPENDING 0 under BASEPRI 0x80";
    EXPECT_EQ(b.word("icsr_primask") & 0x007FF000U, 0x00410000U)
        << "ISRPENDING, VECTPENDING 16 under PRIMASK";
    EXPECT_EQ(b.word("runs_masked"), 0U);
    EXPECT_EQ(b.word("irq_runs"), 1U);
}

// The time base follows HPRE alone (16 -> 8 -> 16 MHz) and a PLL selected
// before it was on (1600 MHz as configured, once it locks); the report
// warns that this PLL is outside the chip's ranges.
TEST(Clocks, PrescalerLateSwitchAndAPllOutOfRange) {
    const Booted b = boot("clocks");
    EXPECT_EQ(b.stop.reason, StopReason::Idle) << b.stop.message;
    EXPECT_GT(b.word("polls_left"), 0U) << "SWS reached PLL";
    std::vector<double> hz;
    for (const auto &c : b.m->time_base().changes()) {
        hz.push_back(c.hz);
    }
    EXPECT_EQ(hz, (std::vector<double>{16e6, 8e6, 16e6, 1600e6}));
    ASSERT_EQ(b.m->warnings().size(), 1U);
    const std::string &w = b.m->warnings()[0];
    for (const char *says : {"PLLM 1", "VCO input 16 MHz", "VCO output 3200 MHz", "undefined",
                             "estimated at 1600 MHz"}) {
        EXPECT_NE(w.find(says), std::string::npos) << says << " in " << w;
    }
}

// MPU, FPCCR, MVFR0 and DBGMCU are registers with the chip's values, not
// the end of the run.
TEST(SystemRegisters, StartUpCodeRunsPastThemWithTheirValues) {
    const Booted b = boot("system_regs");
    EXPECT_EQ(b.stop.reason, StopReason::Idle) << b.stop.message;
    EXPECT_EQ(b.word("done"), 1U);
    EXPECT_EQ(b.word("mpu_type"), 0x800U) << "eight regions";
    EXPECT_EQ(b.word("region1_rasr"), 0x06000021U);
    EXPECT_EQ(b.word("fpccr"), 0xC0000000U) << "ASPEN, LSPEN";
    EXPECT_EQ(b.word("mvfr0"), 0x10110021U);
    EXPECT_EQ(b.word("idcode"), 0x10000452U);
    EXPECT_EQ(b.word("apb1_fz"), 0x1800U);
}

// wfi with PRIMASK set wakes on a pending interrupt and on SysTick's wrap
// without taking them; cpsie i takes each once.
TEST(Wfi, WakesUnderPrimaskWithoutTakingTheException) {
    const Booted b = boot("wfi_primask");
    EXPECT_EQ(b.stop.reason, StopReason::Idle) << b.stop.message;
    EXPECT_EQ(b.stop.function, "start") << "main returned";
    EXPECT_EQ(b.word("irq_woke"), 1U);
    EXPECT_EQ(b.word("irq_runs_masked"), 0U);
    EXPECT_EQ(b.word("irq_runs"), 1U);
    EXPECT_EQ(b.word("tick_woke"), 1U);
    EXPECT_EQ(b.word("ticks_masked"), 0U);
    EXPECT_EQ(b.word("ticks"), 1U);
}

TEST(Priorities, PreemptionPendingAndNmi) {
    const Booted b = boot("preempt");
    EXPECT_EQ(b.stop.reason, StopReason::Idle);
    const uint32_t len = b.word("log_len");
    ASSERT_LE(len, 16U);
    const auto bytes = b.m->read(b.m->symbol("log_text"), len);
    // SysTick, preempted by IRQ 5; PendSV (lowest) after both; NMI last.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "SIisxPN");
}

TEST(Return, RestoresEveryStackedRegisterAndTheAlignment) {
    const Booted b = boot("registers");
    // main returns through its own pop {.., pc}: SP came back exactly.
    EXPECT_EQ(b.stop.reason, StopReason::Idle);
    EXPECT_EQ(b.stop.function, "start");
    const uint32_t after = b.m->symbol("after");
    // After the return main pushed r0-r12, lr, then APSR, and copied them.
    EXPECT_EQ(b.m->read32(after) >> 28, 0xFU) << "flags N Z C V";
    const uint32_t expect[14] = {0xE000ED04, 0x10000000, 0x22222222, 0x33333333, 0x44444444,
                                 0x55555555, 0x66666666, 0x77777777, 0x88888888, 0x99999999,
                                 0xAAAAAAAA, 0xBBBBBBBB, 0xCCCCCCCC, 0xEEEEEEEE};
    for (uint32_t r = 0; r < 14; ++r) {
        EXPECT_EQ(b.m->read32(after + 4 + 4 * r), expect[r]) << (r == 13 ? "lr" : "r") << r;
    }
    // SP was 4 mod 8 at entry: the frame is 8-byte aligned and padded.
    EXPECT_EQ(b.word("handler_sp") & 7U, 0U);
    EXPECT_NE(b.word("handler_xpsr") & exc::xpsr_padded, 0U);
    EXPECT_EQ(b.word("saved_sp") & 7U, 4U);
}

TEST(StackGuard, RunawayRecursionStopsAtStackEnd) {
    const Booted b = boot("stack_overflow");
    ASSERT_EQ(b.stop.reason, StopReason::Fault);
    EXPECT_NE(b.stop.message.find("stack overflow"), std::string::npos) << b.stop.message;
    EXPECT_NE(b.stop.message.find("in recurse"), std::string::npos) << b.stop.message;
    EXPECT_NE(b.stop.message.find("32,768 bytes deep"), std::string::npos) << b.stop.message;
    // The first push below the limit is caught: .bss and the heap are intact.
    EXPECT_GE(b.m->reg(UC_ARM_REG_SP), b.m->symbol("_stack_end") - 128);
}

// The guard of the main stack leaves a process stack alone while it stays
// in RAM outside the main stack; one that runs into the main stack is
// named in the stop.
TEST(StackGuard, ProcessStackIsCheckedAgainstRamNotStackEnd) {
    const Booted ok = boot("psp_stack");
    EXPECT_EQ(ok.stop.reason, StopReason::Idle) << ok.stop.message;
    EXPECT_EQ(ok.word("task_done"), 1U);

    Booted b{std::make_unique<Machine>(load_image(image_path("psp_stack")),
                                       Options{.max_instructions = 100'000}),
             {}};
    ASSERT_EQ(b.m->run_to("main").reason, StopReason::Breakpoint); // .bss zeroed
    b.m->write32(b.m->symbol("overflow"), 1);
    b.stop = b.m->run();
    EXPECT_EQ(b.word("task_done"), 0U) << stop_name(b.stop.reason) << " " << b.stop.message;
    EXPECT_NE(b.stop.message.find(
                  "stack overflow of the process stack: PSP 0x200380F0 is inside the main "
                  "stack (0x20038000 to 0x2003FFF8)"),
              std::string::npos)
        << stop_name(b.stop.reason) << ": " << b.stop.message;
}

TEST(StackGuard, OffTheRecursionRunsOutOfRamIntoAMissingHandler) {
    const Booted b = boot("stack_overflow", {.stack_guard = false});
    ASSERT_EQ(b.stop.reason, StopReason::Fault);
    EXPECT_EQ(b.stop.message.find("stack overflow"), std::string::npos) << b.stop.message;
    // The push below RAM is a BusFault, escalated; the image has no handler.
    EXPECT_NE(b.stop.message.find("BusFault PRECISERR"), std::string::npos) << b.stop.message;
    EXPECT_NE(b.stop.message.find("vector table entry 3 at 0x9040020C holds 0x00000000"),
              std::string::npos)
        << b.stop.message;
}

TEST(Lockup, FaultInTheHardFaultHandlerEndsTheRun) {
    const Booted b = boot("lockup");
    ASSERT_EQ(b.stop.reason, StopReason::Fault);
    EXPECT_NE(b.stop.message.find("lockup"), std::string::npos) << b.stop.message;
    EXPECT_NE(b.stop.message.find(fmt::format("0x{:08X} in HardFault_Handler",
                                              b.m->symbol("fault_in_handler") & ~1U)),
              std::string::npos)
        << b.stop.message;
}

// A raw image without VTOR set by the firmware, its table at 0x200 for
// --vtor: the thread's code at 0x280, the SVCall handler at 0x300 and the
// HardFault handler (when given) at 0x380, each as halfwords.
struct RawCode {
    std::vector<uint16_t> thread, svc, hardfault;
};

std::vector<uint8_t> raw_image(const RawCode &code) {
    std::vector<uint8_t> img(code.hardfault.empty() ? 0x304 : 0x390, 0);
    const auto put32 = [&](size_t off, uint32_t v) { std::memcpy(img.data() + off, &v, 4); };
    const auto put = [&](size_t off, const std::vector<uint16_t> &hw) {
        for (size_t i = 0; i < hw.size(); ++i) {
            std::memcpy(img.data() + off + 2 * i, &hw[i], 2);
        }
    };
    put32(0x20, 0x2003FFF8);
    put32(0x24, image_base + 0x281);
    put32(0x200 + 4 * exc::SVCall, image_base + 0x301);
    if (!code.hardfault.empty()) {
        put32(0x200 + 4 * exc::HardFault, image_base + 0x381);
    }
    put(0x280, code.thread);
    put(0x300, code.svc);
    put(0x380, code.hardfault);
    return img;
}

// `svc #0`, and a handler that stays: b .
std::vector<uint8_t> svc_image() {
    return raw_image({{0xDF00, 0xE7FE}, {0xE7FE}, {}});
}

TEST(Vtor, ZeroMeansNoTableAndTheRunStopsAsBefore) {
    struct Case {
        uint32_t vtor;
        StopReason reason;
        uint32_t pc;
        const char *message;
    };
    for (const Case &c : {Case{0, StopReason::Fault, 0,
                               "supervisor call `svc #0` at 0x90400280: the chip takes the SVCall "
                               "exception (vector 11), but VTOR is 0"},
                          Case{image_base + 0x200, StopReason::Idle, image_base + 0x300, ""}}) {
        SCOPED_TRACE(c.vtor);
        Machine m(image_from_bytes(svc_image(), "svc.bin"), {.vtor = c.vtor});
        const Stop s = m.boot();
        EXPECT_EQ(s.reason, c.reason);
        EXPECT_NE(s.message.find(c.message), std::string::npos) << s.message;
        if (c.reason == StopReason::Idle) {
            EXPECT_EQ(s.pc, c.pc);
            EXPECT_EQ(m.reg(UC_ARM_REG_IPSR), exc::SVCall); // read back from the engine
            EXPECT_EQ(m.reg(UC_ARM_REG_LR), 0xFFFFFFF9U);
        }
    }
}

TEST(Vtor, EntryWithTheFpuEnabledAndNoFpContextStacksTheBasicFrame) {
    Machine m(image_from_bytes(svc_image(), "svc.bin"), {.vtor = image_base + 0x200});
    m.reset();
    m.board().scb().poke(Scb::CPACR, 0x00F00000); // CP10 and CP11 full access
    const Stop s = m.run();
    ASSERT_EQ(s.reason, StopReason::Idle) << s.message;
    EXPECT_EQ(s.pc, image_base + 0x300) << "in the SVCall handler";
    EXPECT_EQ(m.reg(UC_ARM_REG_LR), 0xFFFFFFF9U);
    EXPECT_EQ(m.reg(UC_ARM_REG_SP), 0x2003FFF8U - exc::frame_size);
}

Booted boot_raw(const RawCode &code) {
    Booted b{std::make_unique<Machine>(image_from_bytes(raw_image(code), "raw.bin"),
                                       Options{.vtor = image_base + 0x200}),
             {}};
    b.stop = b.m->boot();
    return b;
}

// An unprivileged thread on the process stack (images/unprivileged.cpp):
// the masks it cannot change still hold, exceptions from it are taken on
// its stack, the SCS faults for it (escalated while PRIMASK is set), and
// SVC makes it privileged.
TEST(Privilege, UnprivilegedThreadUnderTheMasksTheScsAndSvc) {
    const Booted b = boot("unprivileged");
    ASSERT_EQ(b.stop.reason, StopReason::Idle) << b.stop.message;
    EXPECT_EQ(b.stop.function, "start");
    EXPECT_EQ(b.word("ticks_masked"), 0U) << "PRIMASK holds SysTick back";
    EXPECT_EQ(b.word("ticks_unpriv_unmask"), 0U) << "its msr primask and cpsie i are ignored";
    EXPECT_EQ(b.word("basepri_after"), 0x40U) << "its msr basepri is ignored";
    EXPECT_EQ(b.word("svc_control"), 1U) << "nPRIV as the handler sees it, on MSP";
    EXPECT_EQ(b.word("svc_primask"), 1U) << "the handler is privileged: its cpsid i acts";
    EXPECT_EQ(b.word("hfsr_seen"), exc::hfsr::forced) << "the SCS read under PRIMASK";
    EXPECT_EQ(b.word("control_after"), 2U) << "privileged after svc #1, still on PSP";
    EXPECT_GE(b.word("ticks_privileged"), 5U);
    EXPECT_EQ(b.word("irq_runs_privileged"), 1U) << "STIR pended IRQ 0 under USERSETMPEND";
    struct Fault {
        const char *at;
        uint32_t addr;
    } const faults[] = {{"scs_read_here", 0xE000ED00}, {"stir_here", 0xE000EF00}};
    ASSERT_EQ(b.word("faults"), std::size(faults));
    for (uint32_t i = 0; i < std::size(faults); ++i) {
        SCOPED_TRACE(faults[i].at);
        EXPECT_EQ(b.m->read32(b.m->symbol("fault_cfsr") + 4 * i),
                  cfsr::preciserr | cfsr::bfarvalid);
        EXPECT_EQ(b.m->read32(b.m->symbol("fault_bfar") + 4 * i), faults[i].addr);
        EXPECT_EQ(b.m->read32(b.m->symbol("fault_pc") + 4 * i), b.m->symbol(faults[i].at) & ~1U);
    }
}

// What a debugger reads and writes of the masks and stack pointers while
// the thread is unprivileged: the core's values, not the engine's zeros.
TEST(Privilege, RegistersOfAnUnprivilegedThreadAsTheCoreHoldsThem) {
    Machine m(load_image(image_path("unprivileged")), Options{.max_instructions = 100'000});
    ASSERT_EQ(m.run(m.symbol("unpriv_here") & ~1U).reason, StopReason::Breakpoint);
    const uint32_t task_top = m.symbol("task_top");
    struct Reg {
        const char *name;
        int id;
        uint32_t value;
    } const regs[] = {
        {"primask", UC_ARM_REG_PRIMASK, 1},
        {"basepri", UC_ARM_REG_BASEPRI, 0x40},
        {"faultmask", UC_ARM_REG_FAULTMASK, 0},
        {"control", UC_ARM_REG_CONTROL, 3},
        {"psp", UC_ARM_REG_PSP, task_top},
        {"sp", UC_ARM_REG_SP, task_top},
        {"msp", UC_ARM_REG_MSP, m.image().initial_sp - 8}, // main's push
    };
    for (const Reg &r : regs) {
        EXPECT_EQ(m.reg(r.id), r.value) << r.name;
    }
    // A write lands, and leaves the thread unprivileged: PRIMASK cleared
    // lets the pending SysTick in before the thread records the count.
    m.set_reg(UC_ARM_REG_PRIMASK, 0);
    EXPECT_EQ(m.reg(UC_ARM_REG_PRIMASK), 0U);
    EXPECT_EQ(m.reg(UC_ARM_REG_CONTROL), 3U);
    ASSERT_EQ(m.run().reason, StopReason::Idle);
    EXPECT_GE(m.read32(m.symbol("ticks_masked")), 1U);
}

// The MPU's regions, subregions and background region (images/mpu.cpp):
// each violation is a MemManage fault at its instruction, with MMFAR for
// the data ones; what the regions allow goes through.
TEST(Mpu, RegionViolationsFaultWhatTheRegionsAllowRuns) {
    const Booted b = boot("mpu");
    ASSERT_EQ(b.stop.reason, StopReason::Idle) << b.stop.message;
    EXPECT_EQ(b.word("sub_seen"), 1U) << "subregion 7 off: RAM's region takes the store";
    EXPECT_NE(b.word("rcc_seen"), 0U) << "the background region under PRIVDEFENA";
    EXPECT_EQ(b.word("after_off"), 1U) << "the MPU off: nothing checked";
    const uint32_t guarded = b.m->symbol("guarded");
    struct Fault {
        const char *at; // where the stacked PC points
        uint32_t cfsr;
        uint32_t mmfar; // 0: not valid
    } const faults[] = {
        {"store_ro_here", cfsr::daccviol | cfsr::mmarvalid, guarded},
        {"ram_code", cfsr::iaccviol, 0},
        {"background_here", cfsr::daccviol | cfsr::mmarvalid, 0x40023800},
    };
    ASSERT_EQ(b.word("faults"), std::size(faults));
    for (uint32_t i = 0; i < std::size(faults); ++i) {
        const Fault &f = faults[i];
        SCOPED_TRACE(f.at);
        EXPECT_EQ(b.m->read32(b.m->symbol("fault_cfsr") + 4 * i), f.cfsr);
        if (f.mmfar != 0) {
            EXPECT_EQ(b.m->read32(b.m->symbol("fault_mmfar") + 4 * i), f.mmfar);
        }
        EXPECT_EQ(b.m->read32(b.m->symbol("fault_pc") + 4 * i), b.m->symbol(f.at) & ~1U);
    }
}

// Exception frames under the MPU (images/mpu_stack.cpp): an entry that
// cannot push its frame, a return that cannot pop it and a lazy FP state
// that cannot be written are MemManage faults, each taken on the frame
// where it stands (or, the last, pending until the handler's priority
// allows); the task goes on once the handler has opened its stack.
TEST(Mpu, StackingFaultsAreTakenOnTheFrameAndRecovered) {
    const Booted b = boot("mpu_stack");
    ASSERT_EQ(b.stop.reason, StopReason::Idle) << b.stop.message;
    EXPECT_EQ(b.stop.function, "task_b");
    EXPECT_EQ(b.stop.pc, b.m->symbol("task_done") & ~1U);
    const uint32_t ro_top = b.m->symbol("ro_top");
    const uint32_t task_top = b.m->symbol("task_top");
    struct Fault {
        const char *what;
        uint32_t cfsr; // no MMARVALID: stacking faults have no address
        uint32_t lr;
        uint32_t psp; // moved by the failed entry; left by the failed return
    } const faults[] = {
        {"SysTick's entry", cfsr::mstkerr, 0xFFFFFFFD, ro_top - exc::frame_size},
        {"the svc's return", cfsr::munstkerr, 0xFFFFFFFD, task_top - exc::frame_size},
        {"the lazy FP state", cfsr::mlsperr, 0xFFFFFFF1, task_top - exc::extended_frame_size},
        // Taken from the task after the svc's return, on a frame of its own.
        {"the lazy FP state, pending", cfsr::mlsperr, 0xFFFFFFED,
         task_top - exc::extended_frame_size},
    };
    ASSERT_EQ(b.word("faults"), std::size(faults));
    for (uint32_t i = 0; i < std::size(faults); ++i) {
        const Fault &f = faults[i];
        SCOPED_TRACE(f.what);
        EXPECT_EQ(b.m->read32(b.m->symbol("fault_cfsr") + 4 * i), f.cfsr);
        EXPECT_EQ(b.m->read32(b.m->symbol("fault_lr") + 4 * i), f.lr);
        EXPECT_EQ(b.m->read32(b.m->symbol("fault_psp") + 4 * i), f.psp);
    }
    const auto first = b.m->exception_events().at(0);
    EXPECT_EQ(first.exception, exc::MemManage) << "before SysTick, on its frame";
    EXPECT_EQ(exception_text(*b.m, first),
              fmt::format("MemManage MSTKERR stacking the SysTick frame at SP 0x{:08X}; SysTick "
                          "pending",
                          ro_top - exc::frame_size));
    EXPECT_EQ(b.word("ticks"), 1U) << "SysTick taken after MemManage";
    EXPECT_EQ(b.word("after_svc"), 1U) << "the return popped the frame once it could";
    // The lazy state: still to be written when MemManage preempted the
    // handler at its first FP instruction.
    const uint32_t fpccr = b.m->read32(b.m->symbol("fault_fpccr") + 8);
    EXPECT_EQ(fpccr & (exc::fpccr::lspact | exc::fpccr::user | exc::fpccr::mmrdy),
              exc::fpccr::lspact | exc::fpccr::user | exc::fpccr::mmrdy);
    EXPECT_EQ(b.m->read32(b.m->symbol("fault_pc") + 8), b.m->symbol("lazy_fp_here") & ~1U);
    for (uint32_t k = 0; k < 16; ++k) {
        EXPECT_EQ(b.m->read32(b.m->symbol("fp_seen") + 4 * k),
                  b.m->read32(b.m->symbol("task_values") + 4 * k))
            << "s" << k << " after the handler changed it";
    }
    // MemManage below SVCall: the FP instruction ran, and the fault came
    // after the return.
    EXPECT_EQ(b.word("pended_fp_done"), 1U);
    const auto &events = b.m->exception_events();
    ASSERT_GE(events.size(), 2U);
    const auto &last = events.back();
    EXPECT_TRUE(!last.entry && last.exception == exc::MemManage);
    const auto &before = events.at(events.size() - 2);
    EXPECT_TRUE(before.entry && before.exception == exc::MemManage);
    EXPECT_EQ(exception_text(*b.m, before).rfind("MemManage MLSPERR writing the FP state", 0), 0U)
        << exception_text(*b.m, before);
    const auto &svc_return = events.at(events.size() - 3);
    EXPECT_TRUE(!svc_return.entry && svc_return.exception == exc::SVCall);
}

// HardFault: ldr r1, =CFSR; ldr r1, [r1]; b . (settles at 0x384)
const std::vector<uint16_t> read_cfsr = {0x4901, 0x6809, 0xE7FE, 0, 0xED28, 0xE000};

TEST(ExcReturn, EntryFromThreadOnTheProcessStack) {
    // ldr r0, =0x2003F000; msr psp, r0; movs r0, #2; msr control, r0; isb;
    // svc #0 (at 0x290); b .
    const Booted b = boot_raw({{0x4804, 0xF380, 0x8809, 0x2002, 0xF380, 0x8814, 0xF3BF, 0x8F6F,
                                0xDF00, 0xE7FE, 0xF000, 0x2003},
                               {0xE7FE},
                               read_cfsr});
    ASSERT_EQ(b.stop.reason, StopReason::Idle) << b.stop.message;
    EXPECT_EQ(b.stop.pc, image_base + 0x300) << "in the SVCall handler";
    EXPECT_EQ(b.m->reg(UC_ARM_REG_LR), 0xFFFFFFFDU) << "thread mode, process stack";
    const uint32_t frame = 0x2003F000U - exc::frame_size;
    EXPECT_EQ(b.m->reg(UC_ARM_REG_PSP), frame);
    EXPECT_EQ(b.m->read32(frame + 24), image_base + 0x292) << "stacked return address";
}

// A frame where there is no memory: the pushes of an entry (STKERR), the
// pops of a return (UNSTKERR) and the lazy FP state (LSPERR) are BusFaults,
// escalated here (BusFault is disabled) to a HardFault taken on that frame.
TEST(ExcReturn, FramesOutsideMemoryAreBusFaults) {
    // Thread: ldr r0, =0x10000000; msr psp, r0; movs r0, #2; msr control, r0;
    // isb; svc #0; b .
    const std::vector<uint16_t> psp_outside = {0x4804, 0xF380, 0x8809, 0x2002, 0xF380, 0x8814,
                                               0xF3BF, 0x8F6F, 0xDF00, 0xE7FE, 0x0000, 0x1000};
    // SVCall: mov r0, #0x10000000; msr psp, r0; mvn r0, #2; bx r0
    const std::vector<uint16_t> return_outside = {0xF04F, 0x5080, 0xF380, 0x8809,
                                                  0xF06F, 0x0002, 0x4700};
    // Thread: ldr r0, =CPACR; mov r1, #0x00F00000; str r1, [r0]; dsb; isb;
    // vmov s0, r0; svc #0; b .
    const std::vector<uint16_t> fp_context = {0x4805, 0xF44F, 0x0170, 0x6001, 0xF3BF,
                                              0x8F4F, 0xF3BF, 0x8F6F, 0xEE00, 0x0A10,
                                              0xDF00, 0xE7FE, 0xED88, 0xE000};
    // SVCall: ldr r0, =FPCAR; mov r1, #0x10000000; str r1, [r0]; dsb; isb;
    // vmov s0, r1 (at 0x310); b .
    const std::vector<uint16_t> fpcar_outside = {0x4805, 0xF04F, 0x5180, 0x6001, 0xF3BF,
                                                 0x8F4F, 0xF3BF, 0x8F6F, 0xEE00, 0x1A10,
                                                 0xE7FE, 0x0000, 0xEF38, 0xE000};
    struct Case {
        const char *what;
        RawCode code;
        uint32_t cfsr;
        uint32_t lr;
    } const cases[] = {
        {"entry", {psp_outside, {0xE7FE}, read_cfsr}, cfsr::stkerr, 0xFFFFFFFD},
        {"return", {{0xDF00, 0xE7FE}, return_outside, read_cfsr}, cfsr::unstkerr, 0xFFFFFFFD},
        {"lazy FP state", {fp_context, fpcar_outside, read_cfsr}, cfsr::lsperr, 0xFFFFFFF1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Booted b = boot_raw(c.code);
        ASSERT_EQ(b.stop.reason, StopReason::Idle) << b.stop.message;
        EXPECT_EQ(b.stop.pc, image_base + 0x384) << "in the HardFault handler";
        EXPECT_EQ(b.m->reg(UC_ARM_REG_R1), c.cfsr);
        EXPECT_EQ(b.m->board().scb().peek(Scb::HFSR), exc::hfsr::forced);
        EXPECT_EQ(b.m->reg(UC_ARM_REG_LR), c.lr);
    }
    // The entry's frame stays where the stack pointer moved to; the FP
    // instruction that could not preserve the state has not run.
    EXPECT_EQ(boot_raw({psp_outside, {0xE7FE}, read_cfsr}).m->reg(UC_ARM_REG_PSP),
              0x10000000U - exc::frame_size);
    const Booted lazy = boot_raw({fp_context, fpcar_outside, read_cfsr});
    EXPECT_EQ(lazy.m->read32(lazy.m->reg(UC_ARM_REG_SP) + 24), image_base + 0x310);
}

// A new FP context as FPCCR.ASPEN and FPDSCR say: with ASPEN clear an FP
// instruction makes none (FPCA stays clear, the next frame is basic); with
// it set, a handler's first FP instruction takes FPSCR's modes from FPDSCR.
TEST(FpContext, AspenClearMakesNoneAndANewOneTakesFpdscr) {
    // Thread: ldr r0, =CPACR; mov r1, #0x00F00000; str r1, [r0];
    // ldr r0, =FPCCR; mov r1, #0x40000000 (LSPEN alone); str r1, [r0];
    // dsb; isb; vmov s0, r0; isb; mrs r1, control; svc #0; b .
    const Booted aspen = boot_raw({{0x4809, 0xF44F, 0x0170, 0x6001, 0x4808, 0xF04F, 0x4180, 0x6001,
                                    0xF3BF, 0x8F4F, 0xF3BF, 0x8F6F, 0xEE00, 0x0A10, 0xF3BF, 0x8F6F,
                                    0xF3EF, 0x8114, 0xDF00, 0xE7FE, 0xED88, 0xE000, 0xEF34, 0xE000},
                                   {0xE7FE},
                                   read_cfsr});
    ASSERT_EQ(aspen.stop.reason, StopReason::Idle) << aspen.stop.message;
    EXPECT_EQ(aspen.stop.pc, image_base + 0x300) << "in the SVCall handler";
    EXPECT_EQ(aspen.m->reg(UC_ARM_REG_R1), 0U) << "CONTROL after the FP instruction";
    EXPECT_EQ(aspen.m->reg(UC_ARM_REG_S0), 0xE000EF34U) << "the FP instruction ran";
    EXPECT_EQ(aspen.m->reg(UC_ARM_REG_LR), 0xFFFFFFF9U) << "the basic frame";
    EXPECT_EQ(aspen.m->reg(UC_ARM_REG_SP), 0x2003FFF8U - exc::frame_size);
    // Thread: ldr r0, =CPACR; mov r1, #0x00F00000; str r1, [r0];
    // ldr r0, =FPDSCR; mov r1, #0x03C00000 (DN, FZ, towards zero);
    // str r1, [r0]; dsb; isb; svc #0; b . SVCall: vmrs r1, fpscr;
    // mrs r2, control; b .
    const Booted fpdscr =
        boot_raw({{0x4806, 0xF44F, 0x0170, 0x6001, 0x4805, 0xF04F, 0x7170, 0x6001, 0xF3BF, 0x8F4F,
                   0xF3BF, 0x8F6F, 0xDF00, 0xE7FE, 0xED88, 0xE000, 0xEF3C, 0xE000},
                  {0xEEF1, 0x1A10, 0xF3EF, 0x8214, 0xE7FE},
                  read_cfsr});
    ASSERT_EQ(fpdscr.stop.reason, StopReason::Idle) << fpdscr.stop.message;
    EXPECT_EQ(fpdscr.stop.pc, image_base + 0x308) << "in the SVCall handler";
    EXPECT_EQ(fpdscr.m->reg(UC_ARM_REG_R1), 0x03C00000U) << "FPSCR of the handler's context";
    EXPECT_EQ(fpdscr.m->reg(UC_ARM_REG_R2) & 4U, 4U) << "FPCA set by it";
}

TEST(ExcReturn, ToHandlerModeFromTheOnlyActiveHandlerIsInvpc) {
    // The SVCall handler returns with mvn r0, #14 (0xFFFFFFF1); bx r0: there
    // is no handler to return to. UsageFault is disabled: HardFault.
    const Booted b = boot_raw({{0xDF00, 0xE7FE}, {0xF06F, 0x000E, 0x4700}, read_cfsr});
    ASSERT_EQ(b.stop.reason, StopReason::Idle) << b.stop.message;
    EXPECT_EQ(b.stop.pc, image_base + 0x384) << "in the HardFault handler";
    EXPECT_EQ(b.m->reg(UC_ARM_REG_R1), cfsr::invpc);
}

TEST(ExcReturn, ClearsFaultmaskTheHandlerSet) {
    // Thread: svc #0; mrs r0, faultmask; b . (at 0x286). The SVCall
    // handler: cpsid f; bx lr.
    const Booted b = boot_raw({{0xDF00, 0xF3EF, 0x8013, 0xE7FE}, {0xB671, 0x4770}, {}});
    ASSERT_EQ(b.stop.reason, StopReason::Idle) << b.stop.message;
    EXPECT_EQ(b.stop.pc, image_base + 0x286) << "back in the thread";
    EXPECT_EQ(b.m->reg(UC_ARM_REG_R0), 0U) << "FAULTMASK as the thread reads it";
    EXPECT_EQ(b.m->reg(UC_ARM_REG_FAULTMASK), 0U);
}

// fp_frame.elf: one SVCall per phase (see the image), each entry's record
// as its handler kept it.
struct FpRecord {
    uint32_t lr, frame, control, fpccr, fpcar;
    std::array<uint32_t, 26> words; // the frame before the handler's first FP instruction
    uint32_t fpccr_after;           // after it
    std::array<uint32_t, exc::fp_words> fp_after;
};
static_assert(sizeof(FpRecord) <= 256);

constexpr uint32_t control_fpca = 4;
constexpr uint32_t marker = 0xA5A5A5A5;

std::array<uint32_t, exc::fp_words> fp_words_at(const Machine &m, uint32_t addr) {
    std::array<uint32_t, exc::fp_words> w{};
    for (unsigned i = 0; i < w.size(); ++i) {
        w.at(i) = m.read32(addr + 4 * i);
    }
    return w;
}

TEST(FpContext, FramesOfEachPhaseAndTheRegistersAfterReturn) {
    const Booted b = boot("fp_frame");
    ASSERT_EQ(b.stop.reason, StopReason::Idle) << b.stop.message;
    const Machine &m = *b.m;
    // The FPU off again: its instruction faults at itself.
    EXPECT_EQ(b.stop.function, "HardFault_Handler");
    EXPECT_EQ(b.word("nocp_cfsr"), cfsr::nocp);
    EXPECT_EQ(b.word("nocp_pc"), m.symbol("nocp_here") & ~1U);
    const auto thread = fp_words_at(m, m.symbol("thread_values"));
    const auto handler = fp_words_at(m, m.symbol("handler_values"));
    const auto pendsv = fp_words_at(m, m.symbol("pendsv_values"));
    const std::array<uint32_t, exc::fp_words> markers = [] {
        std::array<uint32_t, exc::fp_words> w{};
        w.fill(marker);
        return w;
    }();
    const auto record = [&](unsigned phase) {
        FpRecord r{};
        const uint32_t at = m.symbol("records") + 256 * phase;
        std::vector<uint32_t> w(sizeof r / 4);
        for (size_t i = 0; i < w.size(); ++i) {
            w[i] = m.read32(at + static_cast<uint32_t>(4 * i));
        }
        std::memcpy(&r, w.data(), sizeof r);
        return r;
    };
    struct Case {
        unsigned phase;
        uint32_t lr;
        bool lazy; // the entry only reserved the FP space
        bool from_thread;
        const std::array<uint32_t, exc::fp_words> *stacked; // what the handler's FP use finds
    };
    for (const Case &c :
         {Case{1, 0xFFFFFFE9, false, true, &thread}, Case{2, 0xFFFFFFE9, true, true, &thread},
          Case{3, 0xFFFFFFE9, true, true, nullptr}, Case{4, 0xFFFFFFE1, true, false, &pendsv}}) {
        SCOPED_TRACE(testing::Message() << "phase " << c.phase);
        const FpRecord r = record(c.phase);
        EXPECT_EQ(r.lr, c.lr);
        EXPECT_EQ(r.frame % 8, 0U) << "an extended frame is 8-byte aligned";
        EXPECT_EQ(r.control & control_fpca, 0U) << "the handler starts with no FP context";
        std::array<uint32_t, exc::fp_words> before{};
        std::copy_n(r.words.begin() + 8, before.size(), before.begin());
        EXPECT_EQ((r.fpccr & exc::fpccr::lspact) != 0, c.lazy);
        if (c.lazy) {
            EXPECT_EQ(r.fpcar, r.frame + exc::frame_size);
            EXPECT_EQ((r.fpccr & exc::fpccr::thread) != 0, c.from_thread);
            EXPECT_EQ(r.fpccr & (exc::fpccr::user | exc::fpccr::hfrdy), exc::fpccr::hfrdy);
            if (c.from_thread) {
                EXPECT_EQ(before, markers) << "nothing written before the handler's FP use";
            }
        } else {
            EXPECT_EQ(before, thread) << "stacked at entry";
        }
        if (c.stacked != nullptr) {
            EXPECT_EQ(r.fpccr_after & exc::fpccr::lspact, 0U);
            EXPECT_EQ(r.fp_after, *c.stacked) << "the frame after the handler's first FP use";
        }
        EXPECT_EQ(fp_words_at(m, m.symbol("thread_after") + 68 * c.phase), thread)
            << "the thread's registers after the return";
    }
    // Phase 0: an FPU without an FP context, a handler that makes one.
    const FpRecord basic = record(0);
    EXPECT_EQ(basic.lr, 0xFFFFFFF9U);
    EXPECT_EQ(basic.fpccr & exc::fpccr::lspact, 0U);
    EXPECT_EQ(b.word("control_after_basic") & control_fpca, 0U) << "the basic frame's return";
    EXPECT_EQ(b.word("control_with_fp") & control_fpca, control_fpca) << "set by the thread's FP";
    // Phase 3: the reserved space is given up at the return, never written.
    EXPECT_EQ(b.word("fpccr_after_unused") & exc::fpccr::lspact, 0U);
    EXPECT_EQ(fp_words_at(m, m.symbol("untouched")), markers);
    // Phase 4: PendSV's own context survives its SVCall.
    EXPECT_EQ(b.word("pendsv_lr"), 0xFFFFFFE9U);
    EXPECT_EQ(fp_words_at(m, m.symbol("pendsv_after")), pendsv);
    EXPECT_NE(pendsv, handler);
}

// rtos.elf: three tasks switched by PendSV at every SysTick, two of them
// keeping all 32 S registers live across every switch.
TEST(Rtos, FpTasksKeepTheirResultsAcrossThousandsOfSwitches) {
    const Booted b = boot("rtos", {.max_instructions = 100'000'000});
    ASSERT_EQ(b.stop.reason, StopReason::Idle) << b.stop.message;
    const Machine &m = *b.m;
    const uint32_t ticks = b.word("tick_limit_word");
    EXPECT_GE(ticks, 1000U);
    EXPECT_EQ(b.word("ticks"), ticks);
    EXPECT_EQ(m.exception_entries().at(exc::PendSV), ticks) << "a switch at every tick";
    EXPECT_GT(b.word("c_count"), 0U) << "the integer task ran";
    const uint32_t iterations = b.word("iterations_word");
    constexpr uint32_t accumulators = 31;
    for (const char *task : {"a", "b"}) {
        SCOPED_TRACE(task);
        const uint32_t block = m.symbol(fmt::format("block_{}", task));
        const uint32_t start = m.symbol(fmt::format("start_{}", task));
        const auto as_float = [&](uint32_t addr) {
            const uint32_t w = m.read32(addr);
            float f = 0;
            std::memcpy(&f, &w, sizeof f);
            return static_cast<double>(f);
        };
        const uint32_t rounds = m.read32(block + 124);
        // Each task had about a third of the ticks, several rounds in each:
        // nearly every switch came in the middle of a round.
        EXPECT_GT(rounds, ticks / 3) << "rounds";
        EXPECT_EQ(m.read32(block + 128), 0U) << "rounds whose results were wrong";
        const double step = as_float(start + 4 * accumulators);
        for (uint32_t k = 0; k < accumulators; ++k) {
            // Exact in single precision: the sums are multiples of the step
            // far below 2^24.
            const double expected = as_float(start + 4 * k) + iterations * step;
            EXPECT_EQ(as_float(block + 132 + 4 * k), expected) << "s" << k << " of the last round";
            EXPECT_EQ(as_float(block + 4 * k), expected) << "s" << k << " as main computed it";
        }
    }
}

} // namespace
} // namespace tarvex::emu
