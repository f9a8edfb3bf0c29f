// What the page's frames carry of the run between them: the last few pin
// changes, accesses and exceptions of each frame and the counts of the
// rest, against what the machine itself recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <numeric>
#include <string>

#include "web/activity.h"
#include "web/runner.h"

namespace tarvex::web {
namespace {

TEST(WebActivity, EachFrameKeepsItsLastAndCountsTheRest) {
    const char *dir = std::getenv("FIRMWARE_DIR");
    ASSERT_NE(dir, nullptr) << "FIRMWARE_DIR not set";
    struct Case {
        const char *image;
        uint64_t slice; // instructions between two frames
        int frames;
        bool drops; // more happens in a frame than it keeps
    };
    const Case cases[] = {
        // Thousands of PB5 toggles a frame, an access to GPIOB.ODR with each.
        {"test-images/bench_blink.elf", 200'000, 8, true},
        // Five SysTick entries and returns, a few accesses.
        {"exception-images/systick.elf", 2'000, 6, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.image);
        emu::Machine m(emu::load_image(std::string(dir) + "/" + c.image));
        m.reset();
        Activity activity(m);
        uint64_t changes = 0;
        uint64_t accesses = 0;
        uint64_t exceptions = 0;
        uint64_t last = 0; // the instruction of the last item seen
        bool dropped = false;
        for (int i = 0; i < c.frames; ++i) {
            (void)m.run_for(c.slice);
            const Activity::Frame f = activity.take();
            EXPECT_LE(f.changes.size(), Activity::changes_kept);
            EXPECT_LE(f.accesses.size(), Activity::accesses_kept);
            EXPECT_LE(f.exceptions.size(), Activity::exceptions_kept);
            const uint64_t more =
                std::accumulate(f.changes_more.begin(), f.changes_more.end(), uint64_t{0});
            // Some dropped: the kept ones are all there is room for.
            if (more != 0) {
                EXPECT_EQ(f.changes.size(), Activity::changes_kept);
            }
            dropped = dropped || more != 0 || f.accesses_more != 0;
            changes += f.changes.size() + more;
            accesses += f.accesses.size() + f.accesses_more;
            exceptions += f.exceptions.size() + f.exceptions_more;
            for (const auto &ch : f.changes) {
                EXPECT_GE(ch.instruction, last);
                last = ch.instruction;
            }
            // The newest, not the first, of the frame.
            const auto &log = m.board().levels().changes();
            if (!f.changes.empty()) {
                EXPECT_EQ(f.changes.back().instruction, log.back().instruction);
            }
        }
        const auto &levels = m.board().levels();
        EXPECT_EQ(changes, levels.changes().size() + levels.changes_not_kept());
        uint64_t recorded = 0;
        for (const auto &[addr, n] : m.register_counts()) {
            recorded += n.reads + n.writes;
        }
        EXPECT_EQ(accesses, recorded);
        ASSERT_LT(m.exception_events().size(), emu::Machine::exception_events_kept);
        EXPECT_EQ(exceptions, m.exception_events().size());
        EXPECT_GT(changes + exceptions, 0U);
        EXPECT_EQ(dropped, c.drops);
    }
}

TEST(WebSlices, TheNextSliceFitsTheFrameAtTheLastOnesPace) {
    struct Case {
        const char *name;
        uint64_t ran;
        double took_s;
        uint64_t most;
        uint64_t want;
    };
    const double t = std::chrono::duration<double>(slice_time).count();
    const Case cases[] = {
        {"fast code: the longest slice", 4'000'000, t / 10, full_slice, full_slice},
        {"at the frame's pace: as long again", 100'000, t, full_slice, 100'000},
        {"twice too slow: half", 100'000, 2 * t, full_slice, 50'000},
        {"a stall: the shortest", 1'000, 10.0, full_slice, least_slice},
        {"no time measured: the longest", 1'000, 0.0, slice, slice},
        {"a cap below the shortest", 1'000, 10.0, 500, 500},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(static_cast<double>(next_slice(c.ran, c.took_s, c.most)),
                    static_cast<double>(c.want), 1.0);
    }
}

TEST(WebActivity, TailKeepsTheNewest) {
    struct Case {
        int pushed;
        std::vector<int> kept;
    };
    const Case cases[] = {{0, {}}, {2, {1, 2}}, {3, {1, 2, 3}}, {4, {2, 3, 4}}, {10, {8, 9, 10}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pushed);
        Tail<int> t(3);
        for (int i = 1; i <= c.pushed; ++i) {
            t.push(i);
        }
        EXPECT_EQ(t.pushed(), static_cast<uint64_t>(c.pushed));
        EXPECT_EQ(t.take(), c.kept);
        EXPECT_EQ(t.pushed(), 0U);
        EXPECT_TRUE(t.take().empty());
    }
}

} // namespace
} // namespace tarvex::web
