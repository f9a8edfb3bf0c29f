// Two runs' coverage hit maps, compared block for block.
#pragma once

#include <gtest/gtest.h>

#include "observe/coverage.h"

namespace tarvex::emu {

// Every block's runs and branch outcomes agree.
inline void expect_same_hits(const HitMap &a, const HitMap &b) {
    const auto &x = a.blocks();
    const auto &y = b.blocks();
    ASSERT_EQ(x.size(), y.size());
    for (size_t i = 0; i < x.size(); ++i) {
        EXPECT_EQ(x[i].addr, y[i].addr);
        EXPECT_EQ(x[i].count, y[i].count) << std::hex << x[i].addr;
        EXPECT_EQ(x[i].taken, y[i].taken) << std::hex << x[i].addr;
        EXPECT_EQ(x[i].not_taken, y[i].not_taken) << std::hex << x[i].addr;
    }
}

} // namespace tarvex::emu
