// The benches' rounds: every kind once a round, in order, and each kind's
// best and worst from its own runs only.
#include <gtest/gtest.h>

#include <string>

#include "frontend/timing.h"

namespace tarvex::emu::bench {
namespace {

TEST(Timing, RoundsInterleaveTheKindsAndKeepEachKindsBestAndWorst) {
    std::string order;
    int a = 0;
    int b = 0;
    const double a_seconds[] = {3, 1, 2};
    const double b_seconds[] = {10, 30, 20};
    const auto t = interleaved(3, {[&] {
                                       order += 'a';
                                       return a_seconds[a++];
                                   },
                                   [&] {
                                       order += 'b';
                                       return b_seconds[b++];
                                   }});
    EXPECT_EQ(order, "ababab");
    ASSERT_EQ(t.size(), 2U);
    EXPECT_EQ(t[0].best, 1);
    EXPECT_EQ(t[0].worst, 3);
    EXPECT_EQ(t[1].best, 10);
    EXPECT_EQ(t[1].worst, 30);
}

TEST(Timing, AFailedRunIsStatusOneAnythingElseThree) {
    EXPECT_EQ(run("t", [] {}), 0);
    EXPECT_EQ(run("t", [] { throw Failed("did not settle"); }), 1);
    EXPECT_EQ(run("t", [] { throw std::runtime_error("cannot open file"); }), 3);
}

} // namespace
} // namespace tarvex::emu::bench
