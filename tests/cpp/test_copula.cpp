// The t(4) quantile skips the continued fraction where the closed form
// settles a bisection comparison, and stops once a step changes nothing:
// both must give bit for bit the result of the plain 100-step bisection.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "core/rng.hpp"
#include "quant/dependence/copula.hpp"

using namespace quorvel::quant;

namespace {
double plain_t4_quantile(double p) {
    if (p <= 0.0) return -30.0;
    if (p >= 1.0) return 30.0;
    double lo = -30.0, hi = 30.0;
    for (int i = 0; i < 100; ++i) {
        const double mid = (lo + hi) / 2.0;
        if (p > t4_cdf(mid))
            lo = mid;
        else
            hi = mid;
    }
    return (lo + hi) / 2.0;
}
}  // namespace

TEST(Copula, T4QuantileEqualsPlainBisection) {
    quorvel::SeededRng rng(7);
    for (int i = 0; i < 40000; ++i) {
        // Uniform, then log-spread into both tails.
        double p = rng.next_f64();
        if (i % 3 == 1) p = std::pow(10.0, -12.0 * rng.next_f64());
        if (i % 3 == 2) p = 1.0 - std::pow(10.0, -10.0 * rng.next_f64());
        if (i % 7 == 3) p = 0.5 + (rng.next_f64() - 0.5) * std::pow(10.0, -16.0 * rng.next_f64());
        p = copula_clamp(p);
        ASSERT_EQ(t4_quantile(p), plain_t4_quantile(p)) << "p=" << p;
    }
    for (double p : {1e-10, 0.9999999999, 0.5, 0.25, 0.75, 7.4e-6, 1.0 - 7.4e-6})
        ASSERT_EQ(t4_quantile(p), plain_t4_quantile(p)) << "p=" << p;
}

TEST(Copula, PreparedCdfEqualsDirect) {
    quorvel::SeededRng rng(3);
    for (int f = 0; f < 5; ++f) {
        const auto fam = static_cast<CopulaFamily>(f);
        for (int i = 0; i < 200; ++i) {
            const double u = rng.next_f64(), v = rng.next_f64(), th = 0.5 + rng.next_f64();
            ASSERT_EQ(copula_cdf_prepared(fam, th, copula_margin(fam, u), copula_margin(fam, v)),
                      bivariate_copula_cdf(fam, th, u, v));
        }
    }
}
