// The chip's registers on the bus, without the CPU: reset values, access
// kinds, and the behaviour of the clock tree, power controller, flash
// interface and system control space, with time set by hand.
#include <gtest/gtest.h>

#include "board/board.h"

namespace tarvex::emu {
namespace {

// A device with a register of every field access kind, repeated as an
// array, a status register whose one field leaves bits reserved and one
// that shows another, on a bus as the chip's devices are.
namespace probe {
constexpr Named modes[] = {{0, "idle"}, {1, "run"}, {2, "hold"}};
struct Ctrl : Register<0x00> {
    static constexpr Field MODE{"MODE", 0, 2, FieldAccess::ReadWrite, modes, 1, "mode {v}"};
    static constexpr Field READY{"READY", 2, 1, FieldAccess::ReadOnly};
    static constexpr Field GO{"GO", 3, 1, FieldAccess::WriteOnly};
    static constexpr Field ERR{"ERR", 4, 2, FieldAccess::WriteOneToClear};
    static constexpr Field OVR{"OVR", 6, 1, FieldAccess::ReadToClear};
    static constexpr Field RES{"RES", 7, 1, FieldAccess::Reserved};
    static constexpr Field LANE{"LANE", 8, 4, FieldAccess::ReadWrite, {}, 4, "lane {i}: {v}"};
    // Bits 24 to 31: no field, reserved.
    static constexpr Field fields[] = {MODE, READY, GO, ERR, OVR, RES, LANE};
};
constexpr Ctrl CTRL{};
constexpr Field flags[] = {{"FLAGS", 0, 4, FieldAccess::WriteOneToClear}}; // bits 4 to 31 reserved
constexpr Field set[] = {{"SET", 0, 32, FieldAccess::WriteOnly}};
constexpr uint32_t ctrl_reset = 0x80000084; // READY, RES and bit 31 set

class Probe : public Device {
public:
    Probe()
        : Device("PROBE", 0x20,
                 {
                     {CTRL, "CTRL", ctrl_reset, 2},
                     {0x10, "STATUS", 0, flags},
                     RegSpec{0x14, "SET", 0, set}.shows("CTRL0"),
                 }) {}
    uint32_t seen = 0; // the last value written() saw

protected:
    void written(const Reg &, uint32_t value, uint32_t, uint32_t) override { seen = value; }
};
} // namespace probe

class Fields : public ::testing::Test {
protected:
    Fields() { bus.map(0x1000, dev); }
    uint32_t rd(uint32_t off) { return bus.read(0x1000 + off, 4).value; }
    void wr(uint32_t off, uint32_t v, unsigned size = 4) { bus.write(0x1000 + off, size, v); }
    probe::Probe dev;
    Bus bus;
};

TEST_F(Fields, WritesFollowEachFieldsAccess) {
    using probe::CTRL;
    struct Case {
        const char *what;
        uint32_t stored; // poked before the write
        uint32_t write;
        uint32_t reads;
    };
    const Case cases[] = {
        {"read/write fields take the value; read-only, reserved and uncovered bits keep theirs",
         probe::ctrl_reset, 0xFFFFFFFF, 0x80FFFF87},
        {"zeros: only read/write fields change", 0x7F00FFFF, 0, 0x7F0000F4},
        {"write-1-to-clear: a 1 clears, a 0 keeps", 0x00000030, 0x00000010, 0x00000020},
        {"read-to-clear is not written", 0x00000000, 0x00000040, 0x00000000},
        {"write-only reads 0 and is not stored", 0x00000008, 0x00000008, 0x00000000},
    };
    for (const Case &c : cases) {
        dev.poke(CTRL, c.stored);
        wr(CTRL, c.write);
        EXPECT_EQ(dev.seen, c.write) << c.what << ": written() sees the whole value";
        EXPECT_EQ(rd(CTRL), c.reads) << c.what;
    }
    dev.poke(CTRL, 0);
    wr(CTRL + 1, 0x5A, 1);
    EXPECT_EQ(rd(CTRL), 0x00005A00U) << "a byte write reaches its lane only";
    EXPECT_EQ(CTRL.LANE.get(0x00005A00, 1), 5U);
    EXPECT_EQ(CTRL.LANE.put(0x00005A00, 3, 1), 0x00003A00U);
    EXPECT_TRUE(CTRL.READY.test(probe::ctrl_reset));
}

TEST_F(Fields, ReadToClearComesFromTheTable) {
    using probe::CTRL;
    dev.poke(CTRL, 0x00000041); // OVR set, MODE run
    EXPECT_EQ(bus.peek(0x1000), 0x00000041U) << "peek clears nothing";
    const BusResult r = bus.read(0x1000, 4);
    EXPECT_EQ(r.value, 0x00000041U) << "the read returns the flag";
    EXPECT_EQ(r.before, 0x00000041U);
    EXPECT_EQ(r.after, 0x00000001U) << "and the bus sees the read change the register";
    EXPECT_EQ(rd(CTRL), 0x00000001U);
    EXPECT_TRUE(Device::read_changes(*dev.reg_at(0x04))) << "the array's second register too";
    EXPECT_FALSE(Device::read_changes(*dev.reg_at(0x10)));
}

TEST_F(Fields, ArraysReservedBitsAndReset) {
    ASSERT_EQ(dev.regs().size(), 4U);
    EXPECT_EQ(dev.regs()[1].name, "CTRL1");
    EXPECT_EQ(bus.name(0x1004), "PROBE.CTRL1");
    wr(0x04, 0x00000002);
    EXPECT_EQ(rd(0x00), probe::ctrl_reset) << "array registers are separate words";
    EXPECT_EQ(rd(0x04), 0x80000086U);
    dev.poke(0x10, 0xFF);
    wr(0x10, 0x000000F3);
    EXPECT_EQ(rd(0x10), 0x000000FCU)
        << "write-1-to-clear on the field's bits; the reserved bits keep what was set";
    dev.reset();
    EXPECT_EQ(rd(0x04), probe::ctrl_reset);
    EXPECT_EQ(rd(0x10), 0U);
}

TEST_F(Fields, TheTraceDecodesNamedFields) {
    struct Case {
        uint32_t before, after;
        const char *text;
    };
    const Case cases[] = {
        {0x00000000, 0x00000001, "mode run"},
        {0x00000001, 0x00000003, "mode 3"}, // a value the table does not name
        {0x00000000, 0x00F00202, "mode hold, lane 0: 2, lane 3: 15"},
        {0x000000F4, 0x00000000, ""}, // fields the trace does not decode
    };
    for (const Case &c : cases) {
        EXPECT_EQ(bus.describe(0x1000, c.before, c.after), c.text);
    }
    EXPECT_EQ(bus.describe(0x1014, 0, 1), "mode run") << "SET decodes the register it shows";
    EXPECT_EQ(bus.describe(0x1010, 0, 1), "");
    wr(0x00, 0x00000001);
    const BusResult r = bus.write(0x1014, 4, 0x00000002);
    EXPECT_EQ(r.before, 0x80000085U) << "a write to SET shows CTRL0 before and after";
    EXPECT_EQ(r.after, 0x80000085U);
}

TEST(FieldTable, OverlappingFieldsAreRefused) {
    static constexpr Field clash[] = {{"A", 0, 4}, {"B", 3, 2}};
    static constexpr Field wide[] = {{"A", 28, 2, FieldAccess::ReadWrite, {}, 3}};
    EXPECT_THROW(Device("X", 0x10, {{0x0, "R", 0, clash}}), std::logic_error);
    EXPECT_THROW(Device("X", 0x10, {{0x0, "R", 0, wide}}), std::logic_error);
}

class Chip : public ::testing::Test {
protected:
    uint32_t rd(uint32_t a) { return b.read(a, 4).value; }
    void wr(uint32_t a, uint32_t v) { b.write(a, 4, v); }
    void at(uint64_t cycle) { b.clock().now = cycle; }
    Board b;
};

// Every modelled register block, one or more registers each.
TEST_F(Chip, ResetValues) {
    struct Case {
        uint32_t addr;
        const char *name;
        uint32_t value;
    };
    const Case cases[] = {
        {0x40020000, "GPIOA.MODER", 0xA8000000},
        {0x4002000C, "GPIOA.PUPDR", 0x64000000},
        {0x40020408, "GPIOB.OSPEEDR", 0x000000C0},
        {0x40022000, "GPIOI.MODER", 0},
        {0x40021C0C, "GPIOH.PUPDR", 0},
        {0x40023800, "RCC.CR", 0x00000083},
        {0x40023804, "RCC.PLLCFGR", 0x24003010},
        {0x40023808, "RCC.CFGR", 0},
        {0x40023830, "RCC.AHB1ENR", 0x00100000},
        {0x40023840, "RCC.APB1ENR", 0},
        {0x40023874, "RCC.CSR", 0x0E000000},
        {0x40023C00, "FLASH.ACR", 0},
        {0x40023C10, "FLASH.CR", 0x80000000},
        {0xE000ED00, "SCB.CPUID", 0x411FC271},
        {0xE000ED0C, "SCB.AIRCR", 0xFA050000},
        {0xE000ED14, "SCB.CCR", 0x00040200},
        {0xE000ED88, "SCB.CPACR", 0},
        {0xE000E004, "SCnSCB.ICTR", 3},
        {0xE000E010, "SysTick.CSR", 0},
        {0xE000E01C, "SysTick.CALIB", 0x40000000},
        {0xE000E100, "NVIC.ISER0", 0},
        {0xE000E400, "NVIC.IPR0", 0},
        {0xE000EDFC, "CoreDebug.DEMCR", 0},
        {0xE0001000, "DWT.CTRL", 0x40000000},
        {0xE0001FB4, "DWT.LSR", 0x00000003},
        {0xE000EF50, "SCB.ICIALLU", 0},
        {0xE000ED90, "MPU.TYPE", 0x00000800},
        {0xE000ED94, "MPU.CTRL", 0},
        {0xE000EDA0, "MPU.RASR", 0},
        {0xE000EDB8, "MPU.RASR_A3", 0},
        {0xE000EF34, "SCB.FPCCR", 0xC0000000},
        {0xE000EF38, "SCB.FPCAR", 0},
        {0xE000EF3C, "SCB.FPDSCR", 0},
        {0xE000EF40, "SCB.MVFR0", 0x10110021},
        {0xE000EF44, "SCB.MVFR1", 0x11000011},
        {0xE000EF48, "SCB.MVFR2", 0x00000040},
        {0xE0042000, "DBGMCU.IDCODE", 0x10000452},
        {0xE0042004, "DBGMCU.CR", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(register_name(c.addr), c.name);
        if (c.addr < rcc_base) {
            continue; // GPIO: below, with the clocks on
        }
        EXPECT_EQ(rd(c.addr), c.value) << c.name;
    }
    EXPECT_TRUE(b.read(0x40020000, 4).gated) << "GPIO clocks off after reset";
    b.set_ahb1enr(0x1FF);                 // every port clocked
    b.rcc().poke(Rcc::APB1ENR, 1U << 28); // and PWR
    for (const Case &c : cases) {
        if (c.addr < rcc_base) {
            EXPECT_EQ(rd(c.addr), c.value) << c.name;
        }
    }
    EXPECT_EQ(rd(0x40007000), 0x0000C000U) << "PWR.CR1: voltage scale 1";
}

TEST_F(Chip, AccessKindsFollowTheTable) {
    struct Case {
        const char *what;
        uint32_t addr;
        uint32_t write;
        uint32_t reads; // after the write
    };
    const Case cases[] = {
        {"read-only: CPUID", 0xE000ED00, 0, 0x411FC271},
        {"writable bits only: CPACR holds CP10/CP11", 0xE000ED88, 0xFFFFFFFF, 0x00F00000},
        {"writable bits only: VTOR is 128-byte aligned", 0xE000ED08, 0x20000204, 0x20000200},
        {"writable bits only: SCR's sleep controls", 0xE000ED10, 0xFFFFFFFF, 0x00000016},
        {"writable bits only: CCR's traps and caches, BP fixed on", 0xE000ED14, 0xFFFBFFFF,
         0x0007031B},
        {"fixed: CCR.STKALIGN and BP stay on", 0xE000ED14, 0, 0x00040200},
        {"writable bits only: CSSELR has one cache level", 0xE000ED84, 0xFFFFFFFF, 0x00000001},
        {"priority bits: four per handler", 0xE000ED20, 0xFFFFFFFF, 0xF0F000F0},
        {"write-only: FLASH.KEYR reads 0", 0x40023C04, 0x12345678, 0},
        {"write-only: cache maintenance is accepted", 0xE000EF60, 0xFFFFFFFF, 0},
    };
    for (const Case &c : cases) {
        wr(c.addr, c.write);
        EXPECT_EQ(rd(c.addr), c.reads) << c.what;
    }
    // Write-1-to-clear: hardware sets status bits, a 1 clears one.
    struct Clear {
        const char *what;
        Device &dev;
        uint32_t offset, addr, set, write, reads;
    };
    const Clear clears[] = {
        {"SCB.CFSR: only MMARVALID cleared", b.scb(), Scb::CFSR, 0xE000ED28, 0x00020082, 0x00000080,
         0x00020002},
        {"SCB.HFSR: only DEBUGEVT cleared", b.scb(), Scb::HFSR, 0xE000ED2C, 0xC0000002, 0x80000000,
         0x40000002},
        {"SCB.DFSR: HALTED and EXTERNAL cleared", b.scb(), Scb::DFSR, 0xE000ED30, 0x0000001F,
         0x00000011, 0x0000000E},
        {"FLASH.SR: only PGSERR cleared", b.flash(), FlashInterface::SR, 0x40023C0C, 0x000000F3,
         0x00000080, 0x00000073},
    };
    for (const Clear &c : clears) {
        c.dev.poke(c.offset, c.set);
        wr(c.addr, c.write);
        EXPECT_EQ(rd(c.addr), c.reads) << c.what;
        wr(c.addr, 0);
        EXPECT_EQ(rd(c.addr), c.reads) << c.what << ": a 0 clears nothing";
    }
}

TEST_F(Chip, PeekHasNoSideEffect) {
    wr(0xE000E014, 9);
    wr(0xE000E010, 5); // SysTick on the core clock
    at(10);
    const uint32_t before = b.bus().peek(0xE000E010);
    EXPECT_EQ(before >> 16, 1U) << "COUNTFLAG after the first wrap";
    EXPECT_EQ(b.bus().peek(0xE000E010), before) << "peek again: still set";
    EXPECT_EQ(rd(0xE000E010) >> 16, 1U);
    EXPECT_EQ(rd(0xE000E010) >> 16, 0U) << "a bus read clears it";
}

TEST_F(Chip, ReadyFlagsFollowTheirEnables) {
    const uint64_t d = b.rcc().params().ready_delay;
    wr(0x40023800, rd(0x40023800) | 1U << 16 | 1U << 24); // HSEON, PLLON (source HSI)
    at(d - 1);
    EXPECT_EQ(rd(0x40023800) & (1U << 25), 0U) << "PLL not locked yet";
    at(d);
    EXPECT_NE(rd(0x40023800) & (1U << 25), 0U) << "PLLRDY";
    at(1'000'000);
    EXPECT_EQ(rd(0x40023800) & (1U << 17), 0U) << "no crystal: HSERDY never sets";

    Board with_crystal(BoardParams{25e6});
    with_crystal.write(0x40023800, 4, 0x83 | 1U << 16);
    with_crystal.clock().now = d;
    EXPECT_NE(with_crystal.read(0x40023800, 4).value & (1U << 17), 0U) << "HSERDY with 25 MHz";
}

TEST_F(Chip, SystemClockSwitchesWhenTheSourceIsReady) {
    std::vector<std::pair<uint64_t, double>> changes;
    b.rcc().clock_changed = [&](uint64_t c, double hz, Rcc::Source) {
        changes.emplace_back(c, hz);
    };
    // 16 MHz / 8 * 216 / 2 = 216 MHz.
    wr(0x40023804, 8U | 216U << 6 | 9U << 24);
    at(100);
    wr(0x40023800, rd(0x40023800) | 1U << 24);
    at(120);
    wr(0x40023808, 2); // SW = PLL before it locked
    EXPECT_EQ(rd(0x40023808) & 0xC, 0U) << "SWS: still HSI";
    at(100 + b.rcc().params().ready_delay);
    EXPECT_EQ(rd(0x40023808) & 0xC, 8U) << "SWS: PLL once locked";
    ASSERT_EQ(changes.size(), 1U);
    EXPECT_EQ(changes[0].first, 100 + b.rcc().params().ready_delay);
    EXPECT_DOUBLE_EQ(changes[0].second, 216e6);
    // The oscillator under the system clock cannot be switched off.
    wr(0x40023800, 0);
    EXPECT_NE(rd(0x40023800) & (1U << 24), 0U) << "PLLON stays";
    EXPECT_NE(rd(0x40023800) & 1U, 0U) << "HSION stays (feeds the PLL)";
    // AHB prescaler /2: the core clock halves now.
    wr(0x40023808, 2 | 8U << 4);
    EXPECT_DOUBLE_EQ(b.rcc().hclk_hz(b.clock().now), 108e6);
    // HSE selected without a crystal: never switches.
    Board plain;
    plain.write(0x40023808, 4, 1);
    plain.clock().now = 1'000'000;
    EXPECT_EQ(plain.read(0x40023808, 4).value & 0xC, 0U);
}

// The AHB prescaler alone changes the core clock, both ways; a switch
// selected before its source is even enabled completes once it is ready.
TEST_F(Chip, PrescalerAndLateSourcesChangeTheClock) {
    std::vector<std::pair<uint64_t, double>> changes;
    b.rcc().clock_changed = [&](uint64_t c, double hz, Rcc::Source) {
        changes.emplace_back(c, hz);
    };
    const uint64_t d = b.rcc().params().ready_delay;
    at(10);
    wr(0x40023808, 8U << 4); // HPRE /2
    at(20);
    wr(0x40023808, 0);
    wr(0x40023804, 8U | 216U << 6); // 216 MHz from HSI
    at(30);
    wr(0x40023808, 2); // SW = PLL, the PLL still off
    at(1000);
    EXPECT_EQ(rd(0x40023808) & 0xC, 0U) << "SWS: HSI while the PLL is off";
    wr(0x40023800, rd(0x40023800) | 1U << 24); // PLLON
    at(1000 + d);
    EXPECT_EQ(rd(0x40023808) & 0xC, 8U) << "SWS: PLL once locked";
    at(2000);
    wr(0x40023808, 2 | 8U << 4); // 108 MHz
    at(3000);
    wr(0x40023808, 2); // back to 216 MHz
    const std::vector<std::pair<uint64_t, double>> expect = {
        {10, 8e6}, {20, 16e6}, {1000 + d, 216e6}, {2000, 108e6}, {3000, 216e6}};
    EXPECT_EQ(changes, expect);

    Board crystal(BoardParams{25e6});
    crystal.write(0x40023808, 4, 1); // SW = HSE before HSEON
    crystal.clock().now = 500;
    crystal.write(0x40023800, 4, 0x83 | 1U << 16);
    crystal.clock().now = 500 + d;
    EXPECT_EQ(crystal.read(0x40023808, 4).value & 0xC, 4U) << "SWS: HSE once ready";
}

// A PLL outside the manual's ranges is said, once, when it locks or is
// selected; one inside them is not.
TEST_F(Chip, PllOutsideItsRangesIsWarned) {
    struct Case {
        const char *what;
        uint32_t pllcfgr;
        const char *says; // nullptr: no warning
    };
    const Case cases[] = {
        {"216 MHz from 2 MHz", 8U | 216U << 6, nullptr},
        {"VCO 3.2 GHz", 1U | 200U << 6, "VCO output 3200 MHz"},
        {"VCO input 16 MHz", 1U | 20U << 6, "VCO input 16 MHz"},
        {"SYSCLK 384 MHz", 8U | 384U << 6, "PLL output 384 MHz"},
        {"PLLM 0", 0U | 192U << 6, "PLLM 0 (2 to 63)"},
    };
    for (const Case &c : cases) {
        Board t;
        std::vector<std::string> said;
        t.rcc().warned = [&](std::string w) { said.push_back(std::move(w)); };
        t.write(0x40023804, 4, c.pllcfgr);
        t.write(0x40023800, 4, t.read(0x40023800, 4).value | 1U << 24);
        t.write(0x40023808, 4, 2);
        if (c.says == nullptr) {
            EXPECT_TRUE(said.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(said.size(), 1U) << c.what;
        EXPECT_NE(said[0].find(c.says), std::string::npos) << c.what << ": " << said[0];
    }
}

// PLLP 0-3 divide by 2, 4, 6, 8; HPRE 8-15 by 2 to 512 with 32 left out.
TEST_F(Chip, PllAndAhbDividers) {
    const uint64_t locked = b.rcc().params().ready_delay;
    for (uint32_t pllp = 0; pllp < 4; ++pllp) {
        Board t; // 16 MHz / 8 * 192 = 384 MHz before PLLP
        t.write(0x40023804, 4, 8U | 192U << 6 | pllp << 16);
        t.write(0x40023800, 4, t.read(0x40023800, 4).value | 1U << 24);
        t.clock().now = locked;
        t.write(0x40023808, 4, 2);
        EXPECT_DOUBLE_EQ(t.rcc().sysclk_hz(locked), 384e6 / (2 * (pllp + 1))) << "PLLP " << pllp;
    }
    const unsigned divs[] = {2, 4, 8, 16, 64, 128, 256, 512};
    for (uint32_t hpre = 0; hpre < 16; ++hpre) {
        wr(0x40023808, hpre << 4);
        const double div = hpre < 8 ? 1 : divs[hpre - 8];
        EXPECT_DOUBLE_EQ(b.rcc().hclk_hz(0), 16e6 / div) << "HPRE " << hpre;
    }
}

TEST_F(Chip, ResetRegisterReturnsAPortToItsResetValues) {
    b.set_ahb1enr(0x2);
    wr(0x40020400, 0x55555555);
    wr(0x40023810, 0x2); // AHB1RSTR: GPIOB held in reset
    EXPECT_EQ(b.peek(PB, MODER), 0x00000280U);
}

TEST_F(Chip, FlashLatencyAndUnlock) {
    wr(0x40023C00, 0x107); // seven wait states, prefetch
    EXPECT_EQ(rd(0x40023C00), 0x107U);
    wr(0x40023C04, 0x45670123);
    wr(0x40023C04, 0xCDEF89AB);
    EXPECT_EQ(rd(0x40023C10) >> 31, 0U) << "unlocked by the two keys";
    wr(0x40023C10, 1U << 31);
    EXPECT_EQ(rd(0x40023C10) >> 31, 1U) << "locked again";
    wr(0x40023C04, 0xCDEF89AB);
    wr(0x40023C04, 0x45670123);
    EXPECT_EQ(rd(0x40023C10) >> 31, 1U) << "keys in the wrong order";
}

TEST_F(Chip, OverDriveReadyFlags) {
    const uint64_t d = b.rcc().params().ready_delay;
    wr(0x40023840, 1U << 28); // PWREN
    wr(0x40007000, rd(0x40007000) | 1U << 16);
    EXPECT_EQ(rd(0x40007004) & (1U << 16), 0U);
    at(d);
    EXPECT_NE(rd(0x40007004) & (1U << 16), 0U) << "ODRDY";
    wr(0x40007000, rd(0x40007000) | 1U << 17);
    at(2 * d);
    EXPECT_NE(rd(0x40007004) & (1U << 17), 0U) << "ODSWRDY";
    EXPECT_EQ(rd(0x40007004) & (1U << 14), 0U) << "VOSRDY needs the PLL";
    wr(0x40023800, rd(0x40023800) | 1U << 24);
    at(4 * d);
    EXPECT_NE(rd(0x40007004) & (1U << 14), 0U) << "VOSRDY with the PLL locked";
    // Without its clock PWR ignores writes.
    Board off;
    EXPECT_TRUE(off.write(0x40007000, 4, 1U << 16).gated);
}

TEST_F(Chip, SysTickCountsCycles) {
    struct Case {
        uint32_t csr; // ENABLE plus CLKSOURCE
        uint64_t div; // cycles a tick
    };
    for (const Case c : {Case{5, 1}, Case{1, 8}}) {
        Board t;
        t.clock().now = 1000;
        t.write(0xE000E014, 4, 99);  // RVR: 100 ticks a period
        t.write(0xE000E018, 4, 123); // CVR: any write clears it
        EXPECT_EQ(t.read(0xE000E018, 4).value, 0U);
        t.write(0xE000E010, 4, c.csr);
        t.clock().now = 1000 + c.div;
        EXPECT_EQ(t.read(0xE000E018, 4).value, 99U) << "reload on the first tick";
        t.clock().now = 1000 + 40 * c.div;
        EXPECT_EQ(t.read(0xE000E018, 4).value, 60U);
        EXPECT_EQ(t.read(0xE000E010, 4).value >> 16, 0U);
        ASSERT_TRUE(t.systick().next_zero(t.clock().now));
        EXPECT_EQ(*t.systick().next_zero(t.clock().now), 1000 + 100 * c.div);
        t.clock().now = 1000 + 100 * c.div;
        EXPECT_EQ(t.read(0xE000E018, 4).value, 0U);
        EXPECT_EQ(t.read(0xE000E010, 4).value >> 16, 1U) << "COUNTFLAG at 0";
        EXPECT_EQ(t.read(0xE000E010, 4).value >> 16, 0U) << "cleared by the read";
        t.clock().now = 1000 + 350 * c.div;
        EXPECT_EQ(t.read(0xE000E018, 4).value, 50U) << "three periods and a half";
        EXPECT_EQ(t.read(0xE000E010, 4).value >> 16, 1U);
        t.write(0xE000E010, 4, c.csr & ~1U);
        t.clock().now += 1000;
        EXPECT_EQ(t.read(0xE000E018, 4).value, 50U) << "stopped";
        EXPECT_FALSE(t.systick().next_zero(t.clock().now));
    }
    // A CVR write clears COUNTFLAG along with the counter.
    wr(0xE000E014, 9);
    wr(0xE000E010, 5);
    at(10); // the first wrap
    wr(0xE000E018, 0);
    EXPECT_EQ(rd(0xE000E010) >> 16, 0U) << "COUNTFLAG after a CVR write";
}

TEST_F(Chip, CycleCounterNeedsTraceEnableCounterEnableAndUnlock) {
    wr(0xE000EDFC, 1U << 24); // TRCENA
    wr(0xE0001000, 0x40000001);
    at(500);
    EXPECT_EQ(rd(0xE0001004), 0U) << "locked: CYCCNTENA was ignored";
    wr(0xE0001FB0, 0xC5ACCE55);
    EXPECT_EQ(rd(0xE0001FB4), 1U) << "LSR: unlocked";
    wr(0xE0001000, 0x40000001);
    at(1500);
    EXPECT_EQ(rd(0xE0001004), 1000U);
    wr(0xE000EDFC, 0); // TRCENA off stops it
    at(2500);
    EXPECT_EQ(rd(0xE0001004), 1000U);
    wr(0xE000EDFC, 1U << 24);
    wr(0xE0001004, 0xFFFFFFF0);
    at(2532);
    EXPECT_EQ(rd(0xE0001004), 0x10U) << "wraps at 32 bits";
}

TEST_F(Chip, InterruptControllerState) {
    wr(0xE000E100 + 4, 0x80000001); // ISER1: lines 32 and 63
    wr(0xE000E108, 0xFFFFFFFF);     // ISER2: only lines 64 to 96 exist
    EXPECT_EQ(rd(0xE000E104), 0x80000001U);
    EXPECT_EQ(rd(0xE000E108), 0xFFFFFFFFU);
    EXPECT_EQ(rd(0xE000E10C), 0U);
    wr(0xE000E10C, 1);
    EXPECT_EQ(rd(0xE000E10C), 1U) << "line 96 exists";
    wr(0xE000E10C, 2);
    EXPECT_EQ(rd(0xE000E10C), 1U) << "line 97 does not; a 0 clears nothing";
    wr(0xE000E184, 1); // ICER1: line 32 off
    EXPECT_FALSE(b.nvic().enabled(32));
    EXPECT_TRUE(b.nvic().enabled(63));
    EXPECT_EQ(rd(0xE000E184), 0x80000000U) << "ICER reads the enables";
    wr(0xE000EF00, 40); // STIR
    EXPECT_TRUE(b.nvic().pending(40));
    EXPECT_EQ(rd(0xE000E204), 1U << 8);
    wr(0xE000E284, 1U << 8);
    EXPECT_FALSE(b.nvic().pending(40));
    b.write(0xE000E400 + 41, 1, 0xFF); // IPR byte of line 41
    EXPECT_EQ(b.nvic().priority(41), 0xF0);
    EXPECT_EQ(rd(0xE000E460) & 0xFF, 0U);
}

TEST_F(Chip, ApplicationInterruptAndResetControlNeedsTheKey) {
    int resets = 0;
    b.scb().reset_requested = [&] { ++resets; };
    wr(0xE000ED0C, 0x00000504); // PRIGROUP 5 and SYSRESETREQ without the key
    EXPECT_EQ(rd(0xE000ED0C), 0xFA050000U);
    EXPECT_EQ(resets, 0);
    wr(0xE000ED0C, 0x05FA0500);
    EXPECT_EQ(rd(0xE000ED0C), 0xFA050500U) << "PRIGROUP with the key";
    wr(0xE000ED0C, 0x05FA0504);
    EXPECT_EQ(resets, 1);
    // Cache geometry of the cache CSSELR selects.
    EXPECT_EQ(rd(0xE000ED80), 0xF007E019U) << "data cache";
    wr(0xE000ED84, 1);
    EXPECT_EQ(rd(0xE000ED80), 0xF00FE009U) << "instruction cache";
}

// GPIO lock: the key sequence 1, 0, 1 on LCKK with the same pins sets
// LCKK, which freezes those pins' configuration and LCKR until reset; any
// other sequence locks nothing.
TEST_F(Chip, GpioLockNeedsItsKeySequence) {
    constexpr uint32_t lckr = 0x4002081C, moder = 0x40020800, otyper = 0x40020804,
                       afrl = 0x40020820, key = 1U << 16;
    b.set_ahb1enr(0x1FF);
    struct Case {
        const char *what;
        std::vector<uint32_t> writes; // LCKR words
        bool half = false;            // the last write a halfword
        bool locks;
    };
    const Case cases[] = {
        {"the sequence", {key | 3, 3, key | 3}, false, true},
        {"after a false start", {key | 1, key | 3, 3, key | 3}, false, true},
        {"no 0 between", {key | 3, key | 3, key | 3}, false, false},
        {"pins changed", {key | 3, 3, key | 1}, false, false},
        {"the last write 0", {key | 3, 3, 3}, false, false},
        {"a halfword write", {key | 3, 3, key | 3}, true, false},
        {"a 1 alone", {key | 3}, false, false},
    };
    for (const Case &c : cases) {
        b.reset();
        b.set_ahb1enr(0x1FF);
        for (size_t i = 0; i < c.writes.size(); ++i) {
            const bool half = c.half && i + 1 == c.writes.size();
            b.write(lckr + (half ? 2 : 0), half ? 2 : 4, half ? c.writes[i] >> 16 : c.writes[i]);
        }
        EXPECT_EQ(rd(lckr) & key, c.locks ? key : 0U) << c.what;
        wr(moder, 0x55555555);
        EXPECT_EQ(rd(moder), c.locks ? 0x55555550U : 0x55555555U) << c.what << ": MODER";
    }
    // Locked (the last sequence that locked was the first case's, pins 0, 1).
    b.reset();
    b.set_ahb1enr(0x1FF);
    for (const uint32_t w : {key | 3, 3U, key | 3}) {
        wr(lckr, w);
    }
    wr(otyper, 0xFFFF);
    EXPECT_EQ(rd(otyper), 0xFFFCU) << "OTYPER of pins 0 and 1 kept";
    wr(afrl, 0x77777777);
    EXPECT_EQ(rd(afrl), 0x77777700U) << "AFRL of pins 0 and 1 kept";
    wr(lckr, 0);
    EXPECT_EQ(rd(lckr), key | 3) << "LCKR itself locked";
    b.reset();
    b.set_ahb1enr(0x1FF);
    EXPECT_EQ(rd(lckr), 0U) << "until reset";
}

// The MPU's regions: RNR selects one, an RBAR write with VALID selects it
// first, the aliases reach the same region, and each region keeps its own.
TEST_F(Chip, MpuRegionsThroughRnrValidAndAliases) {
    wr(0xE000ED98, 2);          // RNR 2
    wr(0xE000ED9C, 0x20000000); // RBAR without VALID: region 2
    wr(0xE000EDA0, 0x0306002F); // RASR: 16 MiB... as written
    EXPECT_EQ(rd(0xE000ED9C), 0x20000002U) << "RBAR reads its region number";
    wr(0xE000EDA4, 0x08000000 | 1U << 4 | 5); // RBAR_A1 with VALID: region 5
    EXPECT_EQ(rd(0xE000ED98), 5U) << "RNR follows VALID";
    wr(0xE000EDB8, 0x1300001B); // RASR_A3: region 5 too
    EXPECT_EQ(rd(0xE000EDA0), 0x1300001BU);
    EXPECT_EQ(rd(0xE000EDAC), 0x08000005U) << "RBAR_A2 reads the same region";
    wr(0xE000ED98, 2);
    EXPECT_EQ(rd(0xE000EDA0), 0x0306002FU) << "region 2 kept its attributes";
    EXPECT_EQ(b.mpu().rbar(5), 0x08000000U);
    wr(0xE000ED94, 5); // ENABLE, PRIVDEFENA
    EXPECT_TRUE(b.mpu().enabled());
    wr(0xE000ED90, 0);
    EXPECT_EQ(rd(0xE000ED90), 0x800U) << "TYPE read only";
    wr(0xE000EF40, 0);
    EXPECT_EQ(rd(0xE000EF40), 0x10110021U) << "MVFR0 read only";
    b.reset();
    wr(0xE000ED98, 5);
    EXPECT_EQ(rd(0xE000EDA0), 0U) << "regions off after reset";
}

// The NVIC and the SCB's ICSR, SHCSR, SHPR and PRIGROUP are the exception
// state: what a register write sets the state holds, and what the state
// holds (an activation, a pending line) the registers read.
TEST_F(Chip, ExceptionRegistersAreTheExceptionState) {
    exc::State &s = b.exceptions();
    wr(0xE000E100, 1U << 3); // ISER0, ISPR0: line 3
    wr(0xE000E200, 1U << 3);
    EXPECT_TRUE(s.irq_enabled(3));
    EXPECT_TRUE(s.pending(exc::first_irq + 3));
    EXPECT_EQ(rd(0xE000ED04), 0x00413800U) << "ICSR: ISRPENDING, VECTPENDING 19, RETTOBASE";
    wr(0xE000ED20, 0x80400000); // SHPR3: PendSV 0x40, SysTick 0x80
    EXPECT_EQ(s.raw_priority(exc::PendSV), 0x40);
    EXPECT_EQ(s.raw_priority(exc::SysTick), 0x80);
    s.set_priority(exc::MemManage, 0x30);
    EXPECT_EQ(rd(0xE000ED18), 0x30U) << "SHPR1 reads the state";
    wr(0xE000ED0C, 0x05FA0300); // AIRCR: PRIGROUP 3
    EXPECT_EQ(s.prigroup(), 3U);
    wr(0xE000ED24, 1U << 18); // SHCSR: USGFAULTENA
    EXPECT_TRUE(s.fault_enabled(exc::UsageFault));
    EXPECT_FALSE(s.fault_enabled(exc::BusFault));
    s.activate(exc::first_irq + 3);
    s.activate(exc::SysTick);
    EXPECT_EQ(rd(0xE000E300), 1U << 3) << "IABR0";
    EXPECT_EQ(rd(0xE000ED24), (1U << 18) | (1U << 11)) << "SHCSR: SYSTICKACT";
    EXPECT_EQ(rd(0xE000ED04) & 0x1FFU, 15U) << "ICSR: VECTACTIVE";
    wr(0xE000ED04, 1U << 28); // PENDSVSET
    EXPECT_TRUE(s.pending(exc::PendSV));
    wr(0xE000ED04, (1U << 28) | (1U << 27)); // and PENDSVCLR in the same write
    EXPECT_FALSE(s.pending(exc::PendSV));
    b.reset();
    EXPECT_FALSE(s.irq_enabled(3));
    EXPECT_EQ(rd(0xE000ED20), 0U) << "reset with the chip";
}

// ICSR's set bits pend with a 1 and leave the exception alone with a 0;
// only the clear bits clear.
TEST_F(Chip, IcsrSetBitsIgnoreZeros) {
    constexpr uint32_t nmi = 1U << 31, pendsv_set = 1U << 28, pendsv_clr = 1U << 27,
                       pendst_set = 1U << 26, pendst_clr = 1U << 25;
    struct Case {
        const char *what;
        uint32_t first, then, reads; // ICSR's three pend bits after both writes
    };
    const Case cases[] = {
        {"PendSV then SysTick", pendsv_set, pendst_set, pendsv_set | pendst_set},
        {"SysTick then PendSV", pendst_set, pendsv_set, pendsv_set | pendst_set},
        {"a 0 clears nothing", pendsv_set | pendst_set, 0, pendsv_set | pendst_set},
        {"PENDSTCLR only SysTick", pendsv_set | pendst_set, pendst_clr, pendsv_set},
        {"PENDSVCLR only PendSV", pendsv_set | pendst_set, pendsv_clr, pendst_set},
        {"NMI stays", nmi, pendst_clr | pendsv_clr, nmi},
    };
    for (const Case &c : cases) {
        b.reset();
        wr(0xE000ED04, c.first);
        wr(0xE000ED04, c.then);
        EXPECT_EQ(rd(0xE000ED04) & (nmi | pendsv_set | pendst_set), c.reads) << c.what;
    }
}

// VECTPENDING shows the highest pending exception unless BASEPRI or
// FAULTMASK masks it; PRIMASK does not hide it.
TEST_F(Chip, VectpendingFollowsBasepriAndFaultmask) {
    exc::Masks masks;
    b.scb().masks = [&] { return masks; };
    wr(0xE000E100, 1U << 3);          // ISER0: line 3
    b.write(0xE000E400 + 3, 1, 0x40); // its priority
    wr(0xE000E200, 1U << 3);          // pending
    struct Case {
        const char *what;
        exc::Masks masks;
        bool nmi;
        unsigned shows;
    };
    const Case cases[] = {
        {"no mask", {}, false, 19},
        {"PRIMASK", {1, 0, 0}, false, 19},
        {"BASEPRI above", {0, 0, 0x50}, false, 19},
        {"BASEPRI equal masks", {0, 0, 0x40}, false, 0},
        {"BASEPRI's low bits do not count", {0, 0, 0x4F}, false, 0},
        {"FAULTMASK", {0, 1, 0}, false, 0},
        {"FAULTMASK leaves NMI", {0, 1, 0}, true, 2},
    };
    for (const Case &c : cases) {
        masks = c.masks;
        if (c.nmi) {
            wr(0xE000ED04, 1U << 31);
        }
        EXPECT_EQ((rd(0xE000ED04) >> 12) & 0x1FFU, c.shows) << c.what;
    }
}

// SysTick raises its exception line at each zero with TICKINT, when the
// scheduler brings it up to that time; zeros while TICKINT was off raise
// nothing, not even once it is set.
TEST_F(Chip, SysTickRaisesItsLineAtEachZero) {
    SysTick &t = b.systick();
    const exc::State &s = b.exceptions();
    at(1000);
    wr(0xE000E014, 99);
    wr(0xE000E010, 7); // ENABLE, TICKINT, the core clock
    EXPECT_EQ(t.exception(), unsigned{exc::SysTick});
    ASSERT_EQ(t.next_event(), 1100U);
    t.advance(1099);
    EXPECT_FALSE(s.pending(exc::SysTick));
    t.advance(1100);
    EXPECT_TRUE(s.pending(exc::SysTick));
    EXPECT_NE(rd(0xE000ED04) & (1U << 26), 0U) << "ICSR.PENDSTSET";
    wr(0xE000ED04, 1U << 25); // PENDSTCLR
    EXPECT_FALSE(s.pending(exc::SysTick));
    t.advance(1350);
    EXPECT_TRUE(s.pending(exc::SysTick));
    EXPECT_EQ(t.next_event(), 1400U);
    wr(0xE000ED04, 1U << 25);
    at(1360);
    wr(0xE000E010, 5); // TICKINT off
    EXPECT_FALSE(t.next_event());
    at(1750);
    wr(0xE000E010, 7); // on again after the zeros at 1400 to 1700
    EXPECT_EQ(t.next_event(), 1800U);
    t.advance(1799);
    EXPECT_FALSE(s.pending(exc::SysTick));
}

} // namespace
} // namespace tarvex::emu
