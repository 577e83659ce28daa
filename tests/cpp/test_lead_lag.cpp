// First differences over index ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "quant/resampling/lead_lag.hpp"
#include "test_support.hpp"

using quorvel::quant::first_differences;
using V = std::vector<double>;

// Index i in [first, second) gives v[i] - v[i-1]: 1..3 on {1, 4, 2.5} yields 4-1=3 and 2.5-4=-1.5;
// a start at or past the end yields nothing.
TEST(FirstDifferences, Ranges) {
    const V v{1.0, 4.0, 2.5};
    EXPECT_EQ(first_differences(v, 1, 3), (V{3.0, -1.5}));
    EXPECT_EQ(first_differences(v, 2, 3), (V{-1.5}));
    EXPECT_EQ(first_differences(V{2.0, 7.0}, 1, 2), (V{5.0}));
    EXPECT_TRUE(first_differences(v, 2, 2).empty());
    EXPECT_TRUE(first_differences(v, 3, 1).empty());
    EXPECT_TRUE(first_differences(V{}, 1, 0).empty());
    // Any difference with NaN on either side is NaN.
    const V bad{1.0, quorvel::test::kNaN, quorvel::test::kInf};
    const V d = first_differences(bad, 1, 3);
    EXPECT_TRUE(std::isnan(d[0]) && std::isnan(d[1]));
}
