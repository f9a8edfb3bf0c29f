// The machine: boot rules, each fault class, run control and malformed
// input, on tiny hand-assembled programs and on damaged copies of the real
// image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include "machine/machine.h"
#include "same_hits.h"

namespace tarvex::emu {
namespace {

constexpr uint32_t code_offset = 0x200;

// Thumb-2 encodings of the few instructions the programs need.
std::vector<uint16_t> load(unsigned rd, uint32_t value) {
    auto enc = [rd](uint16_t op, uint32_t imm16) {
        const auto i = static_cast<uint16_t>((imm16 >> 11) & 1U);
        const auto imm4 = static_cast<uint16_t>((imm16 >> 12) & 0xFU);
        const auto imm3 = static_cast<uint16_t>((imm16 >> 8) & 7U);
        const auto imm8 = static_cast<uint16_t>(imm16 & 0xFFU);
        return std::vector<uint16_t>{static_cast<uint16_t>(op | i << 10 | imm4),
                                     static_cast<uint16_t>(imm3 << 12 | rd << 8 | imm8)};
    };
    auto lo = enc(0xF240, value & 0xFFFF); // MOVW
    auto hi = enc(0xF2C0, value >> 16);    // MOVT
    lo.insert(lo.end(), hi.begin(), hi.end());
    return lo;
}
constexpr uint16_t ldr_r1_r0 = 0x6801;
constexpr uint16_t ldrh_r1_r0 = 0x8801;
constexpr uint16_t ldrb_r1_r0 = 0x7801;
constexpr uint16_t str_r1_r0 = 0x6001;
constexpr uint16_t branch_self = 0xE7FE;
constexpr uint16_t udf = 0xDE00;
constexpr uint16_t nop = 0xBF00;

std::vector<uint16_t> cat(std::initializer_list<std::vector<uint16_t>> parts) {
    std::vector<uint16_t> v;
    for (const auto &p : parts) {
        v.insert(v.end(), p.begin(), p.end());
    }
    return v;
}

// A raw image: vector table at 0x20, code at 0x200.
std::vector<uint8_t> raw_image(const std::vector<uint16_t> &code, uint32_t sp = 0x2003FFF8,
                               std::optional<uint32_t> reset = std::nullopt) {
    std::vector<uint8_t> img(code_offset + 2 * code.size(), 0);
    const uint32_t rv = reset.value_or(image_base + code_offset + 1);
    std::memcpy(img.data() + 0x20, &sp, 4);
    std::memcpy(img.data() + 0x24, &rv, 4);
    std::memcpy(img.data() + code_offset, code.data(), 2 * code.size());
    return img;
}

Stop run_program(const std::vector<uint16_t> &code, Options o = {}) {
    Machine m(image_from_bytes(raw_image(code), "program"), o);
    return m.boot();
}

TEST(MachineFaults, EachFaultClassIsReportedNotRun) {
    struct Case {
        const char *name;
        std::vector<uint16_t> code;
        StopReason reason;
        const char *message; // substring of the report; "" for a clean stop
    };
    const std::vector<uint16_t> vadd = {0xEE30, 0x0A00}; // vadd.f32 s0, s0, s0
    const Case cases[] = {
        {"FPU instruction with CPACR off", cat({vadd, {branch_self}}), StopReason::Fault,
         "floating-point instruction"},
        {"FPU instruction after CPACR enables CP10/CP11",
         cat({load(0, 0xE000ED88), load(1, 0x00F00000), {str_r1_r0}, vadd, {branch_self}}),
         StopReason::Idle, ""},
        {"unaligned word read of a GPIO register",
         cat({load(0, 0x40020001), {ldr_r1_r0, branch_self}}), StopReason::Fault,
         "unaligned read of a peripheral register (near GPIOA.MODER) by the instruction at "
         "0x90400208"},
        {"unaligned half-word read of a GPIO register",
         cat({load(0, 0x40020401), {ldrh_r1_r0, branch_self}}), StopReason::Fault,
         "unaligned read of a peripheral register (near GPIOB.MODER)"},
        {"unaligned word write of a GPIO register",
         cat({load(0, 0x40020802), {str_r1_r0, branch_self}}), StopReason::Fault,
         "unaligned write of a peripheral register"},
        {"two aligned reads in one block are no split",
         cat({load(0, 0x40020000), {ldr_r1_r0, 0x6841 /* ldr r1, [r0, #4] */, branch_self}}),
         StopReason::Idle, ""},
        {"byte read of a GPIO register is fine",
         cat({load(0, 0x40020001), {ldrb_r1_r0, branch_self}}), StopReason::Idle, ""},
        {"write to flash", cat({load(0, 0x90400000), {str_r1_r0, branch_self}}), StopReason::Fault,
         "the Quad-SPI window is read-only"},
        {"undefined instruction",
         {nop, udf, branch_self},
         StopReason::Fault,
         "undefined instruction"},
        {"read of unmapped memory", cat({load(0, 0x60000000), {ldr_r1_r0, branch_self}}),
         StopReason::Fault, "nothing is mapped"},
        {"a peripheral the chip has but the emulator does not model (SPI1)",
         cat({load(0, 0x40013000), {ldr_r1_r0, branch_self}}), StopReason::Fault,
         "4-byte read of 0x40013000 at pc 0x90400208 (): no peripheral is modelled there"},
        {"a hole in a modelled block is no silent 0",
         cat({load(0, 0x4002382C), {ldr_r1_r0, branch_self}}), StopReason::Fault,
         "read of 0x4002382C (RCC+0x02C) at pc 0x90400208 (): the emulator models no register "
         "there"},
        {"a write to a hole faults too",
         cat({load(0, 0xE000ED3C + 0x100), {str_r1_r0, branch_self}}), StopReason::Fault,
         "write of 0xE000EE3C"},
        {"jump into RAM garbage outside code", cat({load(0, 0x10000001), {0x4700, branch_self}}),
         StopReason::Fault, "fetch"},
    };
    for (const Case &c : cases) {
        const Stop s = run_program(c.code);
        EXPECT_EQ(s.reason, c.reason) << c.name << ": " << s.message;
        EXPECT_NE(s.message.find(c.message), std::string::npos) << c.name << ": " << s.message;
    }
}

// A byte or half-word read of a peripheral register sees the lane it
// names: the engine's dispatch of such reads is shortened (engine.cpp), so
// this is checked against the word written, lane by lane.
TEST(MachineBus, NarrowReadsOfARegisterSeeTheirLanes) {
    constexpr uint32_t word = 0x9A5C3E71;
    const auto ldrb = [](unsigned rt, unsigned offset) {
        return static_cast<uint16_t>(0x7800 | offset << 6 | rt);
    };
    const auto ldrh = [](unsigned rt, unsigned offset) {
        return static_cast<uint16_t>(0x8800 | (offset / 2) << 6 | rt);
    };
    const std::vector<uint16_t> code = cat({
        load(0, 0x40023830),
        load(1, 1),
        {str_r1_r0}, // RCC.AHB1ENR: GPIOA's clock on
        load(0, 0x40020000),
        load(1, word),
        {str_r1_r0}, // GPIOA.MODER
        {ldrb(2, 0), ldrb(3, 1), ldrb(4, 2), ldrb(5, 3), ldrh(6, 0), ldrh(7, 2), ldr_r1_r0,
         branch_self},
    });
    Machine m(image_from_bytes(raw_image(code), "program"), {});
    const Stop s = m.boot();
    ASSERT_EQ(s.reason, StopReason::Idle) << s.message;
    const struct {
        int reg;
        uint32_t expected;
    } reads[] = {
        {UC_ARM_REG_R2, 0x71}, {UC_ARM_REG_R3, 0x3E},   {UC_ARM_REG_R4, 0x5C},
        {UC_ARM_REG_R5, 0x9A}, {UC_ARM_REG_R6, 0x3E71}, {UC_ARM_REG_R7, 0x9A5C},
        {UC_ARM_REG_R1, word},
    };
    for (const auto &r : reads) {
        EXPECT_EQ(m.reg(r.reg), r.expected) << "r" << r.reg - UC_ARM_REG_R0;
    }
}

TEST(MachineRun, IdleLoopsOfEveryShapeSettle) {
    struct Case {
        const char *name;
        std::vector<uint16_t> code;
    };
    const Case cases[] = {
        {"b .", {branch_self}},
        {"nop; b back", {nop, 0xE7FD}},
        {"b.w .", {0xF7FF, 0xBFFE}},
    };
    for (const Case &c : cases) {
        const Stop s = run_program(c.code);
        EXPECT_EQ(s.reason, StopReason::Idle) << c.name << ": " << s.message;
        EXPECT_EQ(s.pc, image_base + code_offset) << c.name;
    }
}

TEST(MachineRun, EntryBlockRunningIntoAPollingLoopKeepsEveryAccessExact) {
    // A function's entry block (a store, then the loop head) runs on into a
    // loop that polls GPIOA.IDR, and is entered twice: from the second time
    // on the loop is known as a block of its own and the entry block's
    // hooks stop before it. The loop head's read must still be told apart
    // from the store, also in the entry block, and a split of it caught
    // there.
    constexpr uint32_t gpioa = 0x40020000;
    auto bne = [](size_t from, size_t to) {
        return static_cast<uint16_t>(0xD100U | ((to - from - 2) & 0xFFU));
    };
    struct Case {
        const char *name;
        uint16_t step; // added to the polled address after each call
        StopReason reason;
    };
    const Case cases[] = {
        {"aligned both times", 0, StopReason::Idle},
        {"unaligned the second time", 2, StopReason::Fault},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint16_t> code = cat({load(3, 0x40023830),
                                          {0x2101, 0x6019}, // GPIOA clock on
                                          load(3, gpioa),
                                          load(0, gpioa),
                                          {0x2402}});
        const size_t entry = code.size();
        code.insert(code.end(), {0x6159 /* str r1, [r3, #0x14] */, 0x2205 /* movs r2, #5 */});
        const size_t head = code.size();
        code.insert(code.end(), {0x6901 /* ldr r1, [r0, #0x10] */, 0x3A01 /* subs r2, #1 */});
        code.push_back(bne(code.size(), head));
        code.insert(code.end(), {static_cast<uint16_t>(0x3000U | c.step), 0x3C01 /* subs r4 */});
        code.push_back(bne(code.size(), entry));
        code.push_back(branch_self);
        Machine m(image_from_bytes(raw_image(code), "poll"));
        const Stop s = m.boot();
        ASSERT_EQ(s.reason, c.reason) << s.message;
        const uint32_t store_pc = image_base + code_offset + 2 * static_cast<uint32_t>(entry);
        const uint32_t read_pc = image_base + code_offset + 2 * static_cast<uint32_t>(head);
        if (c.reason == StopReason::Fault) {
            EXPECT_NE(s.message.find(fmt::format("by the instruction at 0x{:08X}", read_pc)),
                      std::string::npos)
                << s.message;
            continue;
        }
        std::vector<uint32_t> reads;
        std::vector<uint32_t> stores;
        for (const Access &a : m.accesses()) {
            if (a.addr == gpioa + 0x10 && !a.write) {
                reads.push_back(a.pc);
            } else if (a.addr == gpioa + 0x14 && a.write) {
                stores.push_back(a.pc);
            }
        }
        EXPECT_EQ(reads, std::vector<uint32_t>(10, read_pc));
        EXPECT_EQ(stores, std::vector<uint32_t>(2, store_pc));
    }
}

TEST(MachineRun, BusyLoopRunsIntoTheBudget) {
    Options o;
    o.max_instructions = 1000;
    // loop: adds r0, #1; b loop -- never idle, it does work.
    Machine m(image_from_bytes(raw_image({0x3001, 0xE7FD}), "loop"), o);
    const Stop s = m.boot();
    EXPECT_EQ(s.reason, StopReason::Budget);
    EXPECT_GE(m.instructions(), 1000U);
    EXPECT_LT(m.instructions(), 1010U);
    EXPECT_NEAR(static_cast<double>(m.reg(UC_ARM_REG_R0)), 500.0, 5.0);
}

TEST(MachineRun, CountsInstructionsAndEstimatesTime) {
    Options o;
    o.clock_hz = 1e6;
    Machine m(image_from_bytes(raw_image({nop, nop, nop, branch_self}), "nops"), o);
    ASSERT_EQ(m.boot().reason, StopReason::Idle);
    EXPECT_EQ(m.instructions(), 4U) << "three nops and the branch's first pass";
    EXPECT_DOUBLE_EQ(m.seconds(), 4e-6);
}

// A store over code that already ran must make the core run the new
// instructions: the engine's translation of the old ones is dropped on the
// store. The emulator takes stores to RAM without code off the engine's
// slow path, so each case makes a page hold code after stores to it were
// fast, or stores to a page after it gained code. Each step writes the
// routine `movs r0, #n; bx lr` to its address, calls it and keeps r0.
TEST(MachineRun, CodeOverwrittenInRamRunsAnew) {
    struct Step {
        uint32_t addr;
        uint32_t n;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    constexpr uint32_t page = 0x20001000;
    const Case cases[] = {
        {"rewritten where it ran", {{page, 1}, {page, 2}}},
        {"a routine later in a page that holds code, then rewritten",
         {{page, 1}, {page + 0x200, 2}, {page + 0x200, 3}, {page, 4}}},
        {"a page stored to while another held code",
         {{page, 1}, {page + 0x2000, 2}, {page + 0x2000, 3}, {page, 4}}},
        {"across a page boundary", {{page + 0x3FE, 1}, {page + 0x3FE, 2}}},
    };
    constexpr uint32_t kept = 0x20030000;
    constexpr uint16_t str_r1_r4 = 0x6021;
    constexpr uint16_t blx_r5 = 0x47A8;
    const auto routine = [](uint32_t n) { return 0x47702000U | n; };
    for (const Case &c : cases) {
        std::vector<uint16_t> code = load(7, kept);
        for (size_t k = 0; k < c.steps.size(); ++k) {
            const Step &s = c.steps[k];
            const auto str_r0_kept = static_cast<uint16_t>(0x6038U | k << 6); // str r0, [r7, #4k]
            code = cat({code,
                        load(4, s.addr),
                        load(5, s.addr | 1U),
                        load(1, routine(s.n)),
                        {str_r1_r4, blx_r5, str_r0_kept}});
        }
        code.push_back(branch_self);
        Machine m(image_from_bytes(raw_image(code), "rewrite"));
        const Stop stop = m.boot();
        ASSERT_EQ(stop.reason, StopReason::Idle) << c.name << ": " << stop.message;
        for (size_t k = 0; k < c.steps.size(); ++k) {
            EXPECT_EQ(m.read32(kept + static_cast<uint32_t>(4 * k)), c.steps[k].n)
                << c.name << ", step " << k;
        }
    }
}

// The counting loop `while (i < n)` over a volatile i, as the compilers
// build it without optimisation. GCC: one block, i at [r7, #12], n at
// [r7, #4], r7 a frame in RAM. clang: three blocks joined by branches, i at
// [sp], n at [sp, #4]. The program sets n, clears i, runs the loop and
// idles.
enum class Shape { Gcc, Clang };
constexpr uint32_t gcc_frame = 0x20001000;
constexpr uint32_t clang_frame = 0x2003FFF0;

std::vector<uint16_t> counting_program(Shape shape, uint32_t n) {
    if (shape == Shape::Gcc) {
        constexpr uint16_t str_r3_n = 0x607B;
        constexpr uint16_t str_r3_i = 0x60FB;
        constexpr uint16_t movs_r3_0 = 0x2300;
        return cat({load(7, gcc_frame),
                    load(3, n),
                    {str_r3_n, movs_r3_0, str_r3_i},
                    // nop; i = i + 1; r3 = i; r2 = n; r3 = n > r3; bne back
                    {nop, 0x68FB, 0x3301, 0x60FB, 0x68FB, 0x687A, 0x429A, 0xBF8C, 0x2301, 0x2300,
                     0xB2DB, 0x2B00, 0xD1F2},
                    {branch_self}});
    }
    constexpr uint16_t sub_sp_8 = 0xB082;
    constexpr uint16_t str_r3_n = 0x9301;
    constexpr uint16_t movs_r0_0 = 0x2000;
    constexpr uint16_t str_r0_i = 0x9000;
    return cat({load(3, n),
                {sub_sp_8, str_r3_n, movs_r0_0, str_r0_i},
                // test: r0 = i; r1 = n; bcs out; b body
                {0x9800, 0x9901, 0x4288, 0xD205, 0xE7FF},
                // body: nop; i = i + 1; b test
                {nop, 0x9800, 0x3001, 0x9000, 0xE7F5},
                {branch_self}});
}

// Its passes are counted, not run, and the machine ends exactly as running
// every pass leaves it: at the idle loop, when the budget stops it inside
// the loop, and at a watchpoint on the counter (which each pass must reach,
// so nothing is counted).
TEST(MachineRun, CountedLoopOverRamEndsAsRunningEveryPass) {
    struct Case {
        const char *what;
        Shape shape;
        uint32_t n;
        uint64_t budget;
        bool watch;
        StopReason reason;
    };
    const Case cases[] = {
        {"to the end", Shape::Gcc, 3'000'000, 200'000'000, false, StopReason::Idle},
        {"stopped by the budget inside", Shape::Gcc, 3'000'000, 7'777'777, false,
         StopReason::Budget},
        {"a bound the first pass passes", Shape::Gcc, 0, 200'000'000, false, StopReason::Idle},
        {"a watchpoint on the counter", Shape::Gcc, 3'000'000, 200'000'000, true,
         StopReason::Watchpoint},
        {"three blocks, to the end", Shape::Clang, 3'000'000, 200'000'000, false, StopReason::Idle},
        {"three blocks, stopped by the budget inside", Shape::Clang, 3'000'000, 7'777'777, false,
         StopReason::Budget},
        {"three blocks, a bound of 0", Shape::Clang, 0, 200'000'000, false, StopReason::Idle},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t frame = c.shape == Shape::Gcc ? gcc_frame : clang_frame;
        Options o;
        o.max_instructions = c.budget;
        o.coverage = true;
        Options each = o;
        each.count_loops = false;
        const Image image = image_from_bytes(raw_image(counting_program(c.shape, c.n)), "count");
        Machine counted(image, o);
        Machine run(image, each);
        if (c.watch) {
            ASSERT_TRUE(counted.add_watchpoint(frame + 12, 4, WatchKind::Write));
            ASSERT_TRUE(run.add_watchpoint(frame + 12, 4, WatchKind::Write));
        }
        Stop a = counted.boot();
        Stop b = run.boot();
        // A watchpoint stops every pass: the next stops too.
        for (int i = 0; c.watch && i < 3 && a.reason == b.reason; ++i) {
            EXPECT_EQ(counted.instructions(), run.instructions()) << "stop " << i;
            a = counted.run();
            b = run.run();
        }
        ASSERT_EQ(a.reason, c.reason) << a.message;
        ASSERT_EQ(b.reason, c.reason) << b.message;
        EXPECT_EQ(a.pc, b.pc);
        EXPECT_EQ(counted.instructions(), run.instructions());
        for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) {
            EXPECT_EQ(counted.reg(r), run.reg(r)) << "r" << r - UC_ARM_REG_R0;
        }
        for (int r : {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR}) {
            EXPECT_EQ(counted.reg(r), run.reg(r)) << "register " << r;
        }
        EXPECT_EQ(counted.read(frame, 16), run.read(frame, 16)) << "the counter and the bound";
        if (c.reason == StopReason::Idle) {
            EXPECT_GT(run.instructions(), uint64_t{c.n} * 10) << "the loop ran every pass";
        }
        // Every block's runs and branch outcomes, the loop's among them.
        expect_same_hits(*counted.hit_map(), *run.hit_map());
        EXPECT_EQ(run.passes_counted(), 0U);
        if (c.n > 0 && !c.watch) {
            EXPECT_GT(counted.passes_counted(), 500'000U) << "the passes were counted";
        } else {
            EXPECT_EQ(counted.passes_counted(), 0U);
        }
    }
}

// A run stopped by its budget and then continued ends exactly where one
// run does: the block that reached the budget ran and was counted once,
// the next one neither ran nor was counted before the stop. (It used to
// be counted at the stop, not run, and counted again when the run went
// on: 13 instructions too many a stop in the firmware's wait.)
TEST(MachineRun, BudgetStopsAndGoingOnCountEachBlockOnce) {
    for (bool count : {true, false}) {
        SCOPED_TRACE(count ? "passes counted" : "every pass run");
        Options o;
        o.count_loops = count;
        const Image image =
            image_from_bytes(raw_image(counting_program(Shape::Gcc, 50'000)), "count");
        Machine straight(image, o);
        ASSERT_EQ(straight.boot().reason, StopReason::Idle);
        o.max_instructions = 997;
        Machine stopped(image, o);
        Stop s = stopped.boot();
        int stops = 0;
        for (; s.reason == StopReason::Budget && stops < 10'000; ++stops) {
            s = stopped.run();
        }
        ASSERT_EQ(s.reason, StopReason::Idle);
        EXPECT_GT(stops, 500);
        EXPECT_EQ(stopped.instructions(), straight.instructions());
        for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) {
            EXPECT_EQ(stopped.reg(r), straight.reg(r)) << "r" << r - UC_ARM_REG_R0;
        }
        EXPECT_EQ(stopped.read(gcc_frame, 16), straight.read(gcc_frame, 16));
    }
}

// Translated blocks get chained as the same code runs again: after a stop
// before a block, the engine's PC can name another block's start, so the
// third boot in slices went on at the wrong instruction.
TEST(MachineRun, BootsInBudgetSlicesAfterResetsSettleAsOneRunDoes) {
    const char *dir = std::getenv("FIRMWARE_DIR");
    ASSERT_NE(dir, nullptr);
    const Image image = load_image(std::string(dir) + "/firmware.elf");
    Machine straight(image);
    const Stop whole = straight.boot();
    ASSERT_EQ(whole.reason, StopReason::Idle);
    Options o;
    o.max_instructions = 250'000;
    Machine sliced(image, o);
    for (int boot = 1; boot <= 4; ++boot) {
        SCOPED_TRACE(boot);
        Stop s = sliced.boot();
        for (int slices = 0; s.reason == StopReason::Budget && slices < 1000; ++slices) {
            s = sliced.run();
        }
        ASSERT_EQ(s.reason, StopReason::Idle) << s.message;
        EXPECT_EQ(s.pc, whole.pc);
        EXPECT_EQ(sliced.instructions(), straight.instructions());
    }
}

TEST(MachineRun, BootsFromTheVectorTable) {
    const auto img = image_from_bytes(raw_image({branch_self}, 0x20001000), "sp");
    Machine m(img);
    m.reset();
    EXPECT_EQ(m.reg(UC_ARM_REG_SP), 0x20001000U);
    EXPECT_EQ(m.reg(UC_ARM_REG_PC) & ~1U, image_base + code_offset);
}

TEST(MachineRun, ClockGatedAccessWarnsNamingTheFunction) {
    const char *dir = std::getenv("FIRMWARE_DIR");
    ASSERT_NE(dir, nullptr);
    Machine m(load_image(std::string(dir) + "/firmware.elf"));
    ASSERT_EQ(m.run_to("main_entry").reason, StopReason::Breakpoint);
    ASSERT_FALSE(m.board().clock_on(PB));
    const auto c = m.call("set_output_pin", {1, 5, 1});
    ASSERT_EQ(c.stop.reason, StopReason::Returned);
    EXPECT_EQ(m.board().peek(PB, ODR), 0U) << "write ignored without the clock";
    ASSERT_EQ(m.warnings().size(), 1U);
    EXPECT_NE(m.warnings()[0].find("GPIOB.ODR written in set_output_pin"), std::string::npos)
        << m.warnings()[0];
    const auto r = m.call("read_input_pin", {2, 3});
    EXPECT_EQ(r.r0 & 0xFF, 1U) << "IDR reads 0 without the clock: every pin looks low";
    EXPECT_NE(m.warnings().back().find("read in read_input_pin"), std::string::npos);
    // Clearing the log forgets which warnings were given: the same access
    // warns again.
    m.clear_log();
    ASSERT_EQ(m.call("set_output_pin", {1, 5, 1}).stop.reason, StopReason::Returned);
    ASSERT_EQ(m.warnings().size(), 1U);
    EXPECT_NE(m.warnings()[0].find("GPIOB.ODR written in set_output_pin"), std::string::npos);
}

struct BadInput {
    const char *name;
    std::vector<uint8_t> bytes;
    const char *message;
};

std::vector<uint8_t> firmware_bytes() {
    const char *dir = std::getenv("FIRMWARE_DIR");
    return elf::read_file(std::string(dir != nullptr ? dir : ".") + "/firmware.elf");
}

template <typename T> void put(std::vector<uint8_t> &b, size_t off, T v) {
    std::memcpy(b.data() + off, &v, sizeof v);
}
template <typename T> T get(const std::vector<uint8_t> &b, size_t off) {
    T v;
    std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}

// The ring of recent accesses: oldest first, however often it wrapped, and
// an access not committed (one that faulted) is not in it.
TEST(AccessLog, KeepsTheLastInOrderAcrossWraps) {
    constexpr size_t capacity = 5;
    for (const size_t logged :
         {size_t{0}, size_t{3}, size_t{5}, size_t{6}, size_t{12}, size_t{15}}) {
        SCOPED_TRACE("logged " + std::to_string(logged));
        AccessLog log(capacity);
        for (size_t i = 0; i < logged; ++i) {
            log.next().instruction = i;
            log.commit();
        }
        log.next().instruction = 999; // filled in, never committed
        const size_t kept = std::min(logged, capacity);
        ASSERT_EQ(log.size(), kept);
        std::vector<uint64_t> seen;
        for (const Access &a : log) {
            seen.push_back(a.instruction);
        }
        std::vector<uint64_t> want;
        for (size_t i = logged - kept; i < logged; ++i) {
            want.push_back(i);
        }
        EXPECT_EQ(seen, want);
        if (kept > 0) {
            EXPECT_EQ(log[0].instruction, logged - kept);
            EXPECT_EQ(log.back().instruction, logged - 1);
        }
    }
}

TEST(MachineInput, MalformedImagesGetAClearError) {
    const auto good = firmware_bytes();
    auto other_machine = good;
    put<uint16_t>(other_machine, 18, 62); // e_machine: x86-64
    auto outside_map = good;
    const auto phoff = get<uint32_t>(good, 28);
    put<uint32_t>(outside_map, phoff + 12, 0x10000000); // first PT_LOAD's p_paddr
    auto sixty_four = good;
    sixty_four[4] = 2; // EI_CLASS: 64-bit
    const std::vector<uint8_t> truncated(good.begin(), good.begin() + 0x1100);

    const BadInput cases[] = {
        {"empty file", {}, "empty file"},
        {"truncated ELF", truncated, "truncated"},
        {"ELF for another machine", other_machine, "another machine"},
        {"segment outside the memory map", outside_map, "outside the flash window"},
        {"64-bit ELF", sixty_four, "ELF"},
        {"raw image too short for a vector table", std::vector<uint8_t>(16, 0xFF),
         "no vector table"},
        {"reset vector without the Thumb bit",
         raw_image({branch_self}, 0x2003FFF8, image_base + code_offset), "Thumb bit"},
        {"reset vector outside the image", raw_image({branch_self}, 0x2003FFF8, 0x90500001),
         "outside the image"},
        {"stack pointer outside RAM", raw_image({branch_self}, 0x10000000), "stack pointer"},
    };
    for (const BadInput &c : cases) {
        try {
            (void)image_from_bytes(c.bytes, "input.bin");
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const ImageError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find("input.bin"), std::string::npos)
                << c.name << ": the message names the file";
        }
    }
}

// Damaged copies of the real image: each must load or be refused with
// ImageError, never crash (run under the sanitizers in CI).
TEST(MachineInput, RandomlyDamagedImagesNeverCrash) {
    const auto good = firmware_bytes();
    std::mt19937 rng(12345);
    int refused = 0;
    for (int round = 0; round < 300; ++round) {
        auto bytes = good;
        const int flips = 1 + static_cast<int>(rng() % 16);
        for (int i = 0; i < flips; ++i) {
            // Mostly in the headers, where the structure is.
            const size_t off = (rng() % 4 == 0) ? rng() % bytes.size() : rng() % 0x400;
            bytes[off] = static_cast<uint8_t>(rng());
        }
        if (rng() % 5 == 0) {
            bytes.resize(rng() % bytes.size());
        }
        try {
            (void)image_from_bytes(bytes, "damaged");
        } catch (const ImageError &) {
            ++refused;
        }
    }
    EXPECT_GT(refused, 0) << "the damage must reach the checks";
}

} // namespace
} // namespace tarvex::emu
