// The shared numerical routines against closed forms and the approximations'
// documented error bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "quant/numerics/numerics.hpp"

using namespace quorvel::quant;

TEST(Numerics, NormalCdfWithinApproximationError) {
    // A&S 7.1.26 has |error| <= 1.5e-7 in erf, so <= 7.5e-8 in Phi.
    for (double x = -6.0; x <= 6.0; x += 0.25) {
        // Reference value from the library: Phi(x) = 0.5*erfc(-x/√2), which keeps precision in the
        // lower tail where 1 - 0.5*erfc(x/√2) would cancel.
        const double exact = 0.5 * std::erfc(-x / std::sqrt(2.0));
        EXPECT_NEAR(normal_cdf(x), exact, 7.5e-8) << "x=" << x;
    }
    EXPECT_NEAR(normal_cdf(0.0), 0.5, 1e-8);
    // The infinities must give exactly 1 and 0, not merely values near them.
    EXPECT_EQ(normal_cdf(INFINITY), 1.0);
    EXPECT_EQ(normal_cdf(-INFINITY), 0.0);
    EXPECT_TRUE(std::isnan(normal_cdf(NAN)));
    EXPECT_DOUBLE_EQ(normal_pdf(0.0), 0.3989422804014327);
}

TEST(Numerics, NormalQuantileRegionsAndClamps) {
    EXPECT_EQ(normal_quantile(0.5), 0.0);
    // p = 0 must give the same x as 1e-15, so the ends are clamped instead of returning
    // infinities.
    EXPECT_EQ(normal_quantile(0.0), normal_quantile(1e-15));
    EXPECT_EQ(normal_quantile(1.0), normal_quantile(0.999999999999999));
    EXPECT_NEAR(normal_quantile(1e-15), -7.94, 0.01);
    EXPECT_TRUE(std::isnan(normal_quantile(NAN)));
    // Acklam's relative error in x is below 1.15e-9; the tails meet the centre.
    for (double p : {1e-10, 0.001, 0.02425, 0.1, 0.3, 0.7, 0.97575, 0.975750001, 0.999}) {
        const double x = normal_quantile(p);
        // Round trip through the exact CDF with a tolerance relative to p; at p = 1e-10 that is
        // 5e-18, so the tails are checked in relative terms.
        EXPECT_NEAR(0.5 * std::erfc(-x / std::sqrt(2.0)), p, 5e-8 * p) << "p=" << p;
    }
}

TEST(Numerics, AverageRanks) {
    using V = std::vector<double>;
    // Ranks are 1-based sorted positions; tied values share the mean of their positions, e.g. two
    // 1.0s take positions 1 and 2 and each gets 1.5.
    EXPECT_EQ(average_ranks(V{3.0, 1.0, 2.0}), (V{3.0, 1.0, 2.0}));
    EXPECT_EQ(average_ranks(V{1.0, 1.0, 2.0}), (V{1.5, 1.5, 3.0}));
    EXPECT_EQ(average_ranks(V{5.0, 5.0, 5.0, 5.0}), (V{2.5, 2.5, 2.5, 2.5}));
    // 0 and 6e-16 count as a tie, but 2e-15 does not.
    EXPECT_EQ(average_ranks(V{0.0, 6e-16, 2e-15}), (V{1.5, 1.5, 3.0}));
    EXPECT_EQ(average_ranks(V{}), V{});
    // NaN never breaks the sort: every rank is assigned, the sum is kept.
    const V r = average_ranks(V{2.0, NAN, 1.0, NAN, 3.0});
    double sum = 0.0;
    for (double x : r) sum += x;
    // Five ranks always sum to 1+2+3+4+5 = 15, whatever order the NaNs land in.
    EXPECT_EQ(sum, 15.0);
}

TEST(Numerics, LnGamma) {
    EXPECT_NEAR(ln_gamma(1.0), 0.0, 1e-14);
    EXPECT_NEAR(ln_gamma(2.0), 0.0, 1e-14);
    EXPECT_NEAR(ln_gamma(0.5), std::log(std::sqrt(M_PI)), 1e-14);
    // The tolerance is relative to |lgamma| floored at 1, so it is absolute near the zeros at 1
    // and 2.
    for (double x : {0.1, 0.7, 3.3, 10.0, 171.5, 1e5}) EXPECT_NEAR(ln_gamma(x), std::lgamma(x), 1e-12 * std::max(1.0, std::fabs(std::lgamma(x)))) << x;
    EXPECT_EQ(ln_gamma(0.0), INFINITY);
    EXPECT_EQ(ln_gamma(-3.0), INFINITY);
    EXPECT_TRUE(std::isnan(ln_gamma(NAN)));
}

TEST(Numerics, BoxMullerIsSeededAndStandard) {
    quorvel::SeededRng a(7), b(7);
    double s = 0.0, s2 = 0.0;
    const int n = 200000;
    for (int i = 0; i < n; ++i) {
        const double x = box_muller_normal(a, 1e-15);
        EXPECT_EQ(x, box_muller_normal(b, 1e-15));
        s += x;
        s2 += x * x;
    }
    // The standard error of the mean is about 1/√200000 ≈ 0.0022, and of the mean square
    // √(2/200000) ≈ 0.0032, so 0.01 allows roughly three to four standard errors.
    EXPECT_NEAR(s / n, 0.0, 0.01);
    EXPECT_NEAR(s2 / n, 1.0, 0.01);
}
