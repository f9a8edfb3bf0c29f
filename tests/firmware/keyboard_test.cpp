// The key matrix: configuration, row selection and the fixed probe, with
// keys pressed on the emulated board.
#include "firmware_fixture.h"

namespace tarvex::test {
namespace {

constexpr uint16_t row_bits = 0x01FF;

class Keyboard : public Firmware {};

TEST_F(Keyboard, InitConfiguresRowsAndColumnsAndNothingElse) {
    struct Case {
        const char *name;
        uint32_t a_moder, a_otyper, a_pupdr, c_moder, c_pupdr, odr;
    };
    const Case cases[] = {
        {"after reset", 0xA8000000, 0, 0x64000000, 0, 0, 0},
        // Rows in alternate function (10), columns with pull-down (10):
        // each field is cleared before it is set.
        {"other modes before", 0xAAAAAAAA, 0, 0xAAAAAAAA, 0xFFFFFFFF, 0xAAAAAAAA, 0x1234},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        Board &b = m->board();
        b.poke(PA, MODER, c.a_moder);
        b.poke(PA, OTYPER, c.a_otyper);
        b.poke(PA, PUPDR, c.a_pupdr);
        b.poke(PC, MODER, c.c_moder);
        b.poke(PC, PUPDR, c.c_pupdr);
        b.poke(PA, ODR, c.odr);
        b.poke(PC, ODR, c.odr);
        const uint32_t a_speed = b.peek(PA, OSPEEDR);
        const uint32_t c_otyper = b.peek(PC, OTYPER);
        call("keyboard_init");

        const uint32_t row_fields = 0x3FFFF; // pins 0 to 8, two bits each
        const uint32_t col_fields = 0xFFF;   // pins 0 to 5
        EXPECT_EQ(b.peek(PA, MODER), (c.a_moder & ~row_fields) | 0x15555);
        EXPECT_EQ(b.peek(PA, OTYPER), (c.a_otyper | row_bits) & 0xFFFF);
        EXPECT_EQ(b.peek(PC, MODER), c.c_moder & ~col_fields);
        EXPECT_EQ(b.peek(PC, PUPDR), (c.c_pupdr & ~col_fields) | 0x555);
        EXPECT_EQ(b.peek(PA, PUPDR), c.a_pupdr) << "row pulls are left alone";
        EXPECT_EQ(b.peek(PA, OSPEEDR), a_speed);
        EXPECT_EQ(b.peek(PC, OTYPER), c_otyper);
        EXPECT_EQ(b.peek(PA, ODR), c.odr);
        EXPECT_EQ(b.peek(PC, ODR), c.odr);
        EXPECT_EQ(shadow(PA), 0);
        size_t writes = 0;
        for (const auto &a : m->accesses()) {
            writes += a.write ? 1U : 0U;
        }
        EXPECT_EQ(writes, 45U);

        const uint32_t moder = b.peek(PA, MODER);
        call("keyboard_init");
        EXPECT_EQ(b.peek(PA, MODER), moder) << "a second call changes nothing";
    }
}

TEST_F(Keyboard, ActivateRowSelectsExactlyThatRow) {
    for (uint32_t row = 0; row < 9; ++row) {
        fresh();
        call("keyboard_init");
        set_shadow(PA, 0xA400 | static_cast<uint16_t>(
                                    1U << row)); // bits outside the matrix set, row r high
        const uint32_t nop = wait_nop();
        m->watch(nop);
        m->clear_log();
        call("activate_row", {row});
        const uint16_t expect = static_cast<uint16_t>(0xA400 | (row_bits & ~(1U << row)));
        EXPECT_EQ(shadow(PA), expect) << "row " << row;
        const auto odr = written("GPIOA.ODR");
        ASSERT_EQ(odr.size(), 10U) << "nine releases, then the selection";
        // The rows are released one at a time, and the selection comes last.
        EXPECT_EQ(odr[8] & row_bits, row_bits) << "all released before the selection";
        EXPECT_EQ(odr[9], expect);
        EXPECT_EQ(m->hits(nop), 100U) << "us_wait(100) after selecting";
        for (int r = 0; r < 9; ++r) {
            EXPECT_EQ(m->board().level({PA, r}),
                      static_cast<uint32_t>(r) == row ? Level::Low : Level::Floating)
                << "row " << r << " after activate_row(" << row << ")";
        }
    }
}

TEST_F(Keyboard, ActivateRowAgainReleasesAndReselects) {
    fresh();
    call("keyboard_init");
    call("activate_row", {4});
    m->clear_log();
    call("activate_row", {4});
    const auto odr = written("GPIOA.ODR");
    ASSERT_EQ(odr.size(), 10U);
    EXPECT_EQ(odr[4] & 0x10U, 0x10U) << "row 4 released during the loop";
    EXPECT_EQ(odr[9], row_bits & ~0x10U);
}

// A row number outside the matrix selects no row. The original cleared the
// port A shadow bit of that number, driving an unrelated pin (9 to 15) low:
// the fault this guards against.
TEST_F(Keyboard, ActivateRowOutsideTheMatrixSelectsNothingAndKeepsOtherPins) {
    for (uint32_t row : {9U, 12U, 15U, 16U, 255U}) {
        fresh();
        call("keyboard_init");
        set_shadow(PA, 0xFE00);
        const uint32_t nop = wait_nop();
        m->watch(nop);
        m->clear_log();
        call("activate_row", {row});
        EXPECT_EQ(shadow(PA), 0xFFFF) << "row " << row << ": all rows released, pins 9-15 kept";
        EXPECT_EQ(written("GPIOA.ODR").size(), 9U) << "row " << row;
        EXPECT_EQ(m->hits(nop), 100U) << "row " << row << ": still waits";
    }
}

TEST_F(Keyboard, ScanReleasesRowSixAndReadsColumnThree) {
    struct Case {
        const char *name;
        int selected; // row passed to activate_row first; -1: none called
        std::vector<std::pair<int, int>> keys;
        bool expect;
    };
    const Case cases[] = {
        {"no key", 2, {}, false},
        {"key at the selected row, column 3", 2, {{2, 3}}, true},
        {"key at the selected row, another column", 2, {{2, 2}}, false},
        {"key in column 3 on an unselected row", 2, {{5, 3}}, false},
        {"row 8, column 3", 8, {{8, 3}}, true},
        {"row 0, column 3", 0, {{0, 3}}, true},
        {"row 6 is released by the scan itself", 6, {{6, 3}}, false},
        {"after activate_row(6) no row is selected", 6, {{2, 3}}, false},
        // From start until the first activate_row the shadow is all zero:
        // every row but 6 is driven low.
        {"fresh: any row but 6 selected", -1, {{7, 3}}, true},
        {"fresh: row 1", -1, {{1, 3}}, true},
        {"fresh: row 6 never", -1, {{6, 3}}, false},
        {"fresh: wrong column", -1, {{1, 4}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        call("keyboard_init");
        if (c.selected >= 0) {
            call("activate_row", {static_cast<uint32_t>(c.selected)});
        }
        for (const auto &[r, col] : c.keys) {
            m->board().press(r, col);
        }
        m->clear_log();
        EXPECT_EQ(call("keyboard_scan") & 0xFF, c.expect ? 1U : 0U);
        // One ODR write (row 6 released), then one IDR read, at once.
        ASSERT_EQ(m->accesses().size(), 2U);
        EXPECT_EQ(register_name(m->accesses()[0].addr), "GPIOA.ODR");
        EXPECT_EQ(register_name(m->accesses()[1].addr), "GPIOC.IDR");
        EXPECT_EQ(shadow(PA) & 0x40U, 0x40U);
    }
}

TEST_F(Keyboard, ScanTwiceLeavesTheShadowAsTheFirst) {
    fresh();
    call("keyboard_init");
    call("activate_row", {3});
    call("keyboard_scan");
    const uint16_t once = shadow(PA);
    call("keyboard_scan");
    EXPECT_EQ(shadow(PA), once);
}

} // namespace
} // namespace tarvex::test
