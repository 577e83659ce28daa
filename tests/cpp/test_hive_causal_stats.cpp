// The causal engine's pair statistics on closed forms and reference values
// of the regularised incomplete beta function (scipy.special.betainc).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "hive/causal_stats.hpp"

namespace h = quorvel::hive;

TEST(HiveCausalStats, IncompleteBeta) {
    // The signature is (x, a, b). Because I_x(a, b) = 1 − I_{1−x}(b, a), the function with a = b
    // takes exactly one half at x = 0.5, which is why the tolerance can be almost nothing.
    EXPECT_NEAR(h::regularized_incomplete_beta(0.5, 2.0, 2.0), 0.5, 1e-14);
    // An x at or below zero, negative infinity included, gives exactly 0. An x at or above one
    // gives exactly 1. These are exact comparisons with no tolerance.
    for (double x : {0.0, -1.0, -HUGE_VAL}) EXPECT_EQ(h::regularized_incomplete_beta(x, 2.5, 3.0), 0.0);
    for (double x : {1.0, 2.0, HUGE_VAL}) EXPECT_EQ(h::regularized_incomplete_beta(x, 2.5, 3.0), 1.0);
    struct Case {
        double a, b, x, expect;
    };
    // Each Case lists a, b, x, but the call takes x first. The tolerance scales with the expected
    // value, so small results such as 0.158 are held as tightly as large ones. The cases cover a
    // small x with a large b, the U-shaped a = b = 0.5, and an x near one with a large a.
    for (const Case& c : {Case{2.5, 47.5, 0.1, 0.9293058019188871}, Case{2.5, 5.0, 0.7, 0.9814636206631369},
                          Case{0.5, 0.5, 0.3, 0.36901011956554536}, Case{2.5, 50.0, 0.02, 0.15786472773076785},
                          Case{10.0, 3.0, 0.95, 0.9804317380028454}})
        EXPECT_NEAR(h::regularized_incomplete_beta(c.x, c.a, c.b), c.expect, 1e-9 * c.expect) << c.a << " " << c.b;
}

TEST(HiveCausalStats, OlsExactAndSingular) {
    // t = 2 + 3 u - v exactly: the fit recovers the coefficients, residual ~0.
    std::vector<double> rows, t;
    for (int i = 0; i < 20; ++i) {
        // v = i² mod 7 keeps the third column from being a multiple of the second. For example, i
        // = 3 gives u = 1.5, v = 2 and t = 2 + 4.5 − 2 = 4.5.
        double u = i * 0.5, v = (i * i) % 7;
        rows.insert(rows.end(), {1.0, u, v});
        t.push_back(2.0 + 3.0 * u - v);
    }
    // The design is passed flattened row by row, with the column count second and one target per
    // row.
    auto fit = h::ols_fit(rows, 3, t);
    ASSERT_EQ(fit.coefficients.size(), 3u);
    EXPECT_NEAR(fit.coefficients[0], 2.0, 1e-8);
    EXPECT_NEAR(fit.coefficients[1], 3.0, 1e-9);
    EXPECT_NEAR(fit.coefficients[2], -1.0, 1e-9);
    EXPECT_LT(fit.rss, 1e-12);
    // All-zero design: singular, zero coefficients, residual sum of t².
    std::vector<double> zero(6, 0.0), tz{1.0, 2.0, 2.0};
    // Three rows of two zero columns. With zero coefficients every residual equals its target, so
    // rss = 1 + 4 + 4 = 9 exactly.
    auto z = h::ols_fit(zero, 2, tz);
    EXPECT_EQ(z.coefficients, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(z.rss, 9.0);
    EXPECT_TRUE(h::ols_fit({}, 0, {}).coefficients.empty());
}

TEST(HiveCausalStats, TertileBins) {
    std::vector<double> v{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Ten ascending values split 4/3/3: the first four go to bin 0, the next three to bin 1 and
    // the last three to bin 2. Equal inputs all land in bin 0.
    EXPECT_EQ(h::tertile_bins(v), (std::vector<uint8_t>{0, 0, 0, 0, 1, 1, 1, 2, 2, 2}));
    EXPECT_TRUE(h::tertile_bins({}).empty());
    std::vector<double> same(5, 1.0);
    EXPECT_EQ(h::tertile_bins(same), std::vector<uint8_t>(5, 0));
}

TEST(HiveCausalStats, GrangerShortAndDegenerate) {
    std::vector<double> x(16), y(16);
    for (int i = 0; i < 16; ++i) {
        x[i] = std::sin(i * 1.3);
        y[i] = std::cos(i * 0.7 + 0.2 * i * i);
    }
    // With 12 or fewer samples the test returns f = 0 and p = 1 without fitting.
    for (std::size_t n : {3u, 12u}) {
        auto g = h::granger_f_test(x, y, n);
        EXPECT_EQ(g.f, 0.0);
        EXPECT_EQ(g.p, 1.0);
    }
    for (std::size_t n : {13u, 16u}) EXPECT_EQ(h::granger_f_test(x, y, n).p, 1.0);  // df2 <= 0
    std::vector<double> zeros(40, 0.0);
    // Identical all-zero series give an infinite f with p = 0. A constant leader gives a best lag
    // of 0, and the entropy over 6 samples is 0.
    auto g = h::granger_f_test(zeros, zeros, 40);
    EXPECT_TRUE(std::isinf(g.f));
    EXPECT_EQ(g.p, 0.0);
    EXPECT_EQ(h::best_lead_lag(zeros, x, 16), 0);
    EXPECT_EQ(h::causal_transfer_entropy(x, y, 6), 0.0);
}
