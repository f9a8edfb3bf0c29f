// Snapshots of the whole machine on both images: a restored machine is the
// machine it was (registers, RAM, every device register, pins, time and
// logs), and it runs on exactly as it did the first time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unicorn/unicorn.h>

#include "images.h"
#include "machine/machine.h"

namespace tarvex::emu {
namespace {

// Everything a debugger or an observer can see of the machine.
struct Seen {
    std::vector<uint64_t> regs;
    std::vector<uint8_t> ram;
    std::vector<uint32_t> devices;
    std::vector<int> levels;
    uint64_t instructions = 0;
    double seconds = 0;
    size_t writes = 0, level_changes = 0, led_changes = 0, exception_events = 0;
    uint64_t last_write = 0;
    bool operator==(const Seen &) const = default;
};

Seen seen(Machine &m) {
    Seen s;
    for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) {
        s.regs.push_back(m.reg(r));
    }
    for (int r : {UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_XPSR, UC_ARM_REG_MSP,
                  UC_ARM_REG_PSP, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK,
                  UC_ARM_REG_CONTROL, UC_ARM_REG_FPSCR}) {
        s.regs.push_back(m.reg(r));
    }
    for (int r = UC_ARM_REG_D0; r <= UC_ARM_REG_D15; ++r) {
        s.regs.push_back(m.reg64(r));
    }
    s.ram = m.peek(ram_base, ram_size);
    for (const auto &map : m.board().bus().mappings()) {
        for (const Reg &r : map.device->regs()) {
            s.devices.push_back(m.board().bus().peek(map.base + r.offset));
        }
    }
    for (const PinRef &p : Board::wired_pins()) {
        s.levels.push_back(static_cast<int>(m.board().levels().level(p)));
    }
    s.instructions = m.instructions();
    s.seconds = m.seconds();
    s.writes = m.writes().size();
    s.last_write = m.writes().empty() ? 0 : m.writes().back().instruction;
    s.level_changes = m.board().levels().changes().size();
    s.led_changes = m.board().levels().led_changes().size();
    s.exception_events = m.exception_events().size();
    return s;
}

// Where a snapshot is taken (a run from reset over this share of the
// boot, with a key pressed then when set) and how far the run goes on.
struct Case {
    const char *name;
    double at;
    uint64_t then;
    bool press = false;
};

const Case cases[] = {
    {"at reset", 0, 200'000},
    {"in the clock set-up", 0.0002, 50'000},
    {"in the two-second wait", 0.1, 3'000'000},
    {"in the wait, a key held", 0.15, 2'000'000, true},
    {"across the LED's switch to green", 0.96, 500'000},
};

TEST(Snapshot, RestoreIsTheSameMachineAndRunsOnTheSame) {
    const auto list = images();
    ASSERT_FALSE(list.empty()) << "FIRMWARE_DIRS not set";
    for (const auto &elf : list) {
        const Image image = load_image(elf);
        Machine plain(image);
        ASSERT_EQ(plain.boot().reason, StopReason::Idle);
        for (const Case &c : cases) {
            SCOPED_TRACE(elf + ": " + c.name);
            Machine m(image);
            m.reset();
            if (const auto at =
                    static_cast<uint64_t>(c.at * static_cast<double>(plain.instructions()));
                at != 0) {
                m.run_for(at);
            }
            if (c.press) {
                m.board().press(4, 3);
            }
            const Seen then = seen(m);
            const Snapshot snap = m.save();
            m.run_for(c.then);
            if (c.press) {
                m.board().release_all();
            }
            const Seen later = seen(m);
            ASSERT_NE(later.instructions, then.instructions);
            m.restore(snap);
            EXPECT_TRUE(seen(m) == then) << "restored at " << then.instructions;
            m.run_for(c.then);
            if (c.press) {
                m.board().release_all();
            }
            EXPECT_TRUE(seen(m) == later) << "run on to " << later.instructions;
        }
    }
}

// Exceptions taken, pending and returning around the snapshot: SysTick
// wrapping behind an idle loop, preemption by priority, a thread on the
// process stack.
TEST(Snapshot, ExceptionsRunOnTheSame) {
    const auto list = images();
    ASSERT_FALSE(list.empty()) << "FIRMWARE_DIRS not set";
    for (const auto &elf : list) {
        const std::string dir = elf.substr(0, elf.rfind('/')) + "/exception-images/";
        const struct {
            const char *name;
            uint64_t at, then;
        } runs[] = {{"systick.elf", 3'000, 60'000},
                    {"tick_load.elf", 3'000, 60'000},
                    {"preempt.elf", 60, 1'000},
                    {"psp_stack.elf", 100, 1'000}};
        for (const auto &r : runs) {
            SCOPED_TRACE(dir + r.name);
            Options o;
            o.max_time = 400'000;
            Machine m(load_image(dir + r.name), o);
            m.reset();
            m.run_for(r.at);
            const Seen then = seen(m);
            const Snapshot snap = m.save();
            m.run_for(r.then);
            const Seen later = seen(m);
            ASSERT_NE(later.instructions, then.instructions);
            m.restore(snap);
            EXPECT_TRUE(seen(m) == then);
            m.run_for(r.then);
            EXPECT_TRUE(seen(m) == later);
        }
    }
}

// The pages a snapshot shares with the one before it are the ones that did
// not change, and a restore of the older one puts back only its own bytes.
TEST(Snapshot, RamPagesAreSharedWhereUnchanged) {
    const auto list = images();
    ASSERT_FALSE(list.empty()) << "FIRMWARE_DIRS not set";
    Machine m(load_image(list.front()));
    m.reset();
    m.run_for(3'000'000);
    const Snapshot first = m.save();
    EXPECT_EQ(first.new_pages, ram_size / snapshot_page);
    const Seen at_first = seen(m);
    m.write32(ram_base + 0x100, 0xDEADBEEF);
    const Snapshot second = m.save(&first);
    EXPECT_EQ(second.new_pages, 1U);
    EXPECT_NE(second.ram[0], first.ram[0]);
    EXPECT_EQ(second.ram[1], first.ram[1]);
    EXPECT_LT(second.bytes(), first.bytes());
    m.restore(first);
    EXPECT_TRUE(seen(m) == at_first);
    m.restore(second);
    EXPECT_EQ(m.read32(ram_base + 0x100), 0xDEADBEEFU);
}

} // namespace
} // namespace tarvex::emu
