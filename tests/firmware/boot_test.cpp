// Start-up and the application, run from the reset vector as the boot
// loader enters the image.
#include "firmware_fixture.h"

#include <unicorn/unicorn.h>

namespace tarvex::test {
namespace {

// A register statement of the bring-up: a read of the register, then a
// write of the read value with `mask` cleared or set.
struct Statement {
    // Spelled as register_name() gives it, since expect_statements compares the two as strings.
    std::string reg;
    bool set; // true: OR mask in; false: AND with the complement of mask
    // The bits the statement touches, for a clear as well: 0x300 with `set` false means bits 8 and
    // 9 go to 0.
    uint32_t mask;
};

// Builds the expected sequence in program order: 1 + 9 + 2 + 27 + 18 = 57 statements, so 114
// accesses. The order counts, because expect_statements compares by position.
std::vector<Statement> bring_up() {
    std::vector<Statement> s;
    s.push_back({"RCC.AHB1ENR", true, 0x2});
    // Pins in the order 4, 5, 0, not ascending. Pin 4 gives mask 0x300 to clear its two-bit mode
    // field, 0x100 to make it an output, and 0x10 to clear its OTYPER bit (push-pull).
    for (int pin : {4, 5, 0}) {
        s.push_back({"GPIOB.MODER", false, 3U << (2 * pin)});
        s.push_back({"GPIOB.MODER", true, 1U << (2 * pin)});
        s.push_back({"GPIOB.OTYPER", false, 1U << pin});
    }
    // Port C's clock comes before port A's, although the rows on port A are set up first; swapping
    // these two entries breaks the comparison.
    s.push_back({"RCC.AHB1ENR", true, 0x4});
    s.push_back({"RCC.AHB1ENR", true, 0x1});
    // Rows are outputs like the LED pins, but their OTYPER bit is set, which makes them
    // open-drain.
    for (int row = 0; row < 9; ++row) {
        s.push_back({"GPIOA.MODER", false, 3U << (2 * row)});
        s.push_back({"GPIOA.MODER", true, 1U << (2 * row)});
        s.push_back({"GPIOA.OTYPER", true, 1U << row});
    }
    // Columns are inputs (mode 00) with pull-ups (PUPDR 01). The field is cleared before the OR,
    // so an older value such as 10 cannot end up as 11.
    for (int col = 0; col < 6; ++col) {
        s.push_back({"GPIOC.MODER", false, 3U << (2 * col)});
        s.push_back({"GPIOC.PUPDR", false, 3U << (2 * col)});
        s.push_back({"GPIOC.PUPDR", true, 1U << (2 * col)});
    }
    return s;
}

// Each statement is one 32-bit read followed by one 32-bit write of
// exactly the read value changed by the mask: no merged statements.
void expect_statements(const AccessLog &log, const std::vector<Statement> &want) {
    // Checks a prefix only: a longer log passes here, so callers compare the exact size
    // themselves. A failed ASSERT leaves just this function, and the calling test goes on.
    ASSERT_GE(log.size(), 2 * want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const Access &rd = log[2 * i];
        const Access &wr = log[2 * i + 1];
        SCOPED_TRACE("statement " + std::to_string(i) + ": " + want[i].reg);
        EXPECT_FALSE(rd.write);
        EXPECT_TRUE(wr.write);
        EXPECT_EQ(register_name(rd.addr), want[i].reg);
        EXPECT_EQ(register_name(wr.addr), want[i].reg);
        EXPECT_EQ(rd.size, 4U);
        EXPECT_EQ(wr.size, 4U);
        // Derived from the value actually read, so any initial register content will do. A read of
        // 0x280 with 0x300 cleared must write 0x080; the next statement, setting 0x100, must write
        // 0x180.
        const uint32_t expect = want[i].set ? rd.value | want[i].mask : rd.value & ~want[i].mask;
        EXPECT_EQ(wr.value, expect);
        EXPECT_FALSE(rd.gated || wr.gated) << "accessed before its port's clock was on";
    }
}

class Boot : public Firmware {};

TEST_F(Boot, SettlesIdleInMainEntryWithOnlyGreenLit) {
    const Stop s = m->boot();
    ASSERT_EQ(s.reason, StopReason::Idle) << s.message;
    EXPECT_EQ(s.function, "main_entry");
    EXPECT_EQ(m->board().led_colour(), "green");
    EXPECT_EQ(m->board().peek(PB, ODR), 0x20U) << "exactly bit 5";
    // front() is evaluated only when the check fails, that is when there is a warning to show.
    EXPECT_TRUE(m->warnings().empty()) << m->warnings().front();
    // The idle loop is a branch to itself.
    EXPECT_EQ(m->read16(s.pc), 0xE7FE);
}

TEST_F(Boot, BringUpStatementsInOrderThenWaitThenGreen) {
    m->reset();
    const uint32_t nop = wait_nop();
    // Set before the run, so that every pass of the wait is counted.
    m->watch(nop);
    // Up to the call that lights the LED: the bring-up and the whole wait.
    Stop s = m->run(m->symbol("set_led_green"));
    ASSERT_EQ(s.reason, StopReason::Breakpoint) << s.message;
    const auto statements = bring_up();
    EXPECT_EQ(m->accesses().size(), 2 * statements.size()) << "45 + 9 + 3 statements, nothing else";
    expect_statements(m->accesses(), statements);
    EXPECT_EQ(m->hits(nop), 1'920'000U) << "ms_wait(2000) passes before any ODR write";
    EXPECT_TRUE(written("GPIOB.ODR").empty());

    // Goes on from the breakpoint without a reset, so the log and the nop count below still
    // include the first part.
    s = m->run();
    ASSERT_EQ(s.reason, StopReason::Idle);
    EXPECT_EQ(written("GPIOB.ODR"), std::vector<uint32_t>{0x20});
    // No keyboard row is ever driven by the application.
    EXPECT_TRUE(written("GPIOA.ODR").empty());
    EXPECT_TRUE(written("GPIOC.ODR").empty());
    EXPECT_EQ(m->hits(nop), 1'920'000U) << "nothing waits after the LED";
}

TEST_F(Boot, StartCopiesDataZeroesBssAndTouchesNothingElse) {
    m->reset();
    // RAM holds the seed's garbage at this point; the copy is the reference for finding stray
    // writes.
    const std::vector<uint8_t> before = m->read(ram_base, ram_size);
    const Stop s = m->run(m->symbol("main_entry"));
    ASSERT_EQ(s.reason, StopReason::Breakpoint) << s.message;
    const std::vector<uint8_t> after = m->read(ram_base, ram_size);

    const uint32_t data = m->symbol("_data_section_start_ram");
    const uint32_t data_end = m->symbol("_data_section_end_ram");
    const uint32_t bss = m->symbol("_bss_section_start_ram");
    const uint32_t bss_end = m->symbol("_bss_section_end_ram");
    const uint32_t stack_end = m->symbol("_stack_end");
    EXPECT_EQ(m->read8(m->symbol("gpio_b")), 1);
    for (uint32_t a = bss; a < bss_end; ++a) {
        EXPECT_EQ(m->read8(a), 0) << std::hex << "bss byte 0x" << a;
    }
    // Bytes from _stack_end upward are not compared. The ASSERT stops at the first stray byte
    // instead of reporting each one.
    for (uint32_t a = ram_base; a < stack_end; ++a) {
        const bool allowed = (a >= data && a < data_end) || (a >= bss && a < bss_end);
        if (!allowed) {
            ASSERT_EQ(after[a - ram_base], before[a - ram_base])
                << std::hex << "start wrote 0x" << a << ", outside .data and .bss";
        }
    }
}

TEST_F(Boot, StartStoresBytesOnlyInAscendingOrder) {
    m->reset();
    const uint32_t data = m->symbol("_data_section_start_ram");
    const uint32_t bss_end = m->symbol("_bss_section_end_ram");
    m->watch_stores(data, bss_end);
    ASSERT_EQ(m->run(m->symbol("main_entry")).reason, StopReason::Breakpoint);
    const auto &stores = m->stores();
    // One byte of .data plus one store for each .bss byte. The watched range also spans the gap
    // between them, so a store there would raise the count.
    ASSERT_EQ(stores.size(), 1 + (bss_end - m->symbol("_bss_section_start_ram")));
    for (size_t i = 0; i < stores.size(); ++i) {
        EXPECT_EQ(stores[i].size, 1U) << "store " << i;
        // Strictly greater, so storing the same byte twice fails too.
        if (i > 0) {
            EXPECT_GT(stores[i].addr, stores[i - 1].addr) << "store " << i;
        }
    }
}

TEST_F(Boot, VectorTableRunRangeAndAlignmentGapKeepTheirGarbage) {
    m->reset();
    const uint32_t gap = m->symbol("_data_section_end_ram");
    const uint32_t vt = m->symbol("_isr_vector_table_start_ram");
    const auto gap_before = m->read(gap, 3);
    const auto vt_before = m->read(vt, 452);
    // Runs on to the idle loop, so the application as well as start must leave both ranges alone.
    ASSERT_EQ(m->run().reason, StopReason::Idle);
    EXPECT_EQ(m->read(gap, 3), gap_before);
    EXPECT_EQ(m->read(vt, 452), vt_before);
}

TEST_F(Boot, EntersStartWithTheStackPointerOfEntryZero) {
    m->reset();
    EXPECT_EQ(m->reg(UC_ARM_REG_SP), 0x2003FFF8U);
    // The PC is read without the Thumb bit, while the symbol of a Thumb function has bit 0 set.
    EXPECT_EQ(m->reg(UC_ARM_REG_PC) | 1U, m->symbol("start"));
}

// RAM holds garbage at reset; the firmware must not depend on it.
TEST(BootSeeds, EverySeedEndsInTheSameState) {
    struct Final {
        uint64_t instructions;
        uint32_t pc;
        std::vector<uint8_t> bss;
        uint32_t odr_b, moder_a, moder_b, moder_c;
    };
    std::optional<Final> first;
    // Includes the extremes, 0 and all ones. The first seed's result is the reference for the
    // other five.
    for (uint64_t seed : {1ULL, 2ULL, 3ULL, 0xDEADBEEFULL, 0ULL, ~0ULL}) {
        Options o;
        o.seed = seed;
        Machine m(firmware_image(), o);
        const Stop s = m.boot();
        ASSERT_EQ(s.reason, StopReason::Idle) << "seed " << seed << ": " << s.message;
        const uint32_t bss = m.symbol("_bss_section_start_ram");
        Final f{m.instructions(),
                s.pc,
                m.read(bss, m.symbol("_bss_section_end_ram") - bss),
                m.board().peek(PB, ODR),
                m.board().peek(PA, MODER),
                m.board().peek(PB, MODER),
                m.board().peek(PC, MODER)};
        if (!first) {
            first = f;
            continue;
        }
        // An equal instruction count shows that the garbage did not change the path taken, even
        // where the final state agrees.
        EXPECT_EQ(f.instructions, first->instructions) << "seed " << seed;
        EXPECT_EQ(f.pc, first->pc) << "seed " << seed;
        EXPECT_EQ(f.bss, first->bss) << "seed " << seed;
        EXPECT_EQ(f.odr_b, first->odr_b) << "seed " << seed;
        EXPECT_EQ(f.moder_a, first->moder_a) << "seed " << seed;
        EXPECT_EQ(f.moder_b, first->moder_b) << "seed " << seed;
        EXPECT_EQ(f.moder_c, first->moder_c) << "seed " << seed;
    }
}

// Guards the test above, which would pass without proving anything if the seed had no effect on
// RAM.
TEST(BootSeeds, DifferentSeedsReallyFillRamDifferently) {
    Options a;
    a.seed = 1;
    Options b;
    b.seed = 2;
    Machine ma(firmware_image(), a);
    Machine mb(firmware_image(), b);
    EXPECT_NE(ma.read(ram_base, 64), mb.read(ram_base, 64));
}

TEST(BootAlignedData, StartCopiesDataOfWiderAlignmentWhole) {
    Machine m(load_image(firmware_path("firmware_aligned_data.elf")));
    ASSERT_EQ(m.run_to("main_entry").reason, StopReason::Breakpoint);
    const uint32_t word = m.symbol("aligned_data_word");
    EXPECT_EQ(word % 8, 0U);
    // Little-endian: 0x55667788 lies at the word's address and 0x11223344 four bytes on. Checking
    // both halves catches a copy that is cut short or shifted.
    EXPECT_EQ(static_cast<uint64_t>(m.read32(word + 4)) << 32 | m.read32(word),
              0x1122334455667788ULL);
    EXPECT_EQ(m.read8(m.symbol("gpio_b")), 1);
}

class BringUp : public Firmware {};

TEST_F(BringUp, TarvexInitAloneRunsTheStatementsWithoutOutputLevels) {
    // Port clocks start off, so a port access ahead of its clock enable shows up as gated. fresh()
    // also empties the log, which puts the first statement at index 0.
    fresh(0x00100000);
    call("tarvex_init");
    expect_statements(m->accesses(), bring_up());
    EXPECT_EQ(m->accesses().size(), 2 * bring_up().size());
    for (int port = 0; port < shadow_count; ++port) {
        EXPECT_EQ(shadow(port), 0) << "shadow of port " << port;
    }
}

TEST_F(BringUp, KeepsOtherClockEnableBits) {
    // From 0x00100018 the result must be 0x0010001F: bits 3 and 4 survive and the low three are
    // added.
    for (uint32_t initial : {0x00100000U, 0x00100018U, 0xFFFFFFE0U, 0U}) {
        fresh(initial);
        call("tarvex_init");
        EXPECT_EQ(m->board().ahb1enr(), initial | 0x7U) << std::hex << "from 0x" << initial;
    }
}

TEST_F(BringUp, SecondCallLeavesEveryRegisterAsTheFirst) {
    auto registers = [this] {
        std::vector<uint32_t> v;
        for (int port = 0; port < port_count; ++port) {
            for (const GpioReg r :
                 std::initializer_list<GpioReg>{MODER, OTYPER, OSPEEDR, PUPDR, ODR}) {
                v.push_back(m->board().peek(port, r));
            }
        }
        v.push_back(m->board().ahb1enr());
        return v;
    };
    fresh(0x00100000);
    call("tarvex_init");
    const auto once = registers();
    // No fresh() in between: the second call starts from the registers the first one left, so a
    // toggled or accumulated bit would show.
    call("tarvex_init");
    EXPECT_EQ(registers(), once);
}

} // namespace
} // namespace tarvex::test
