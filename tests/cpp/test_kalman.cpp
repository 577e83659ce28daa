// Sigma-point weights of the unscented filter (not visible from Python):
// the scaled transform's closed forms for the default and a wide spread.
#include <gtest/gtest.h>

#include "quant/filters/kalman.hpp"

using namespace quorvel::quant;

TEST(UnscentedWeights, ClosedForms) {
    auto wide = UnscentedKF::create(1, 1, 1.0, 0.0, 2.0);
    ASSERT_TRUE(wide.ok());
    const std::vector<double> wm = wide.value().mean_weights();
    ASSERT_EQ(wm.size(), 3u);
    EXPECT_DOUBLE_EQ(wm[0], 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(wm[1], 1.0 / 6.0);
    EXPECT_EQ(wide.value().covariance_weights(), wm);

    for (uint64_t n : {1u, 2u}) {
        auto f = UnscentedKF::create(n, 1, 0.001, 2.0, 0.0);
        ASSERT_TRUE(f.ok());
        const std::vector<double> m = f.value().mean_weights(), c = f.value().covariance_weights();
        ASSERT_EQ(m.size(), 2 * n + 1);
        // lambda = n (1e-6 - 1), n + lambda = n 1e-6.
        EXPECT_NEAR(m[0], 1.0 - 1e6, 1e-3);
        EXPECT_NEAR(c[0], 4.0 - 1e6, 1e-3);
        for (size_t i = 1; i < m.size(); ++i) {
            EXPECT_NEAR(m[i], 5e5 / static_cast<double>(n), 1e-3);
            EXPECT_EQ(c[i], m[i]);
        }
    }
}
