// The threshold form of a market's YES test decides every draw exactly as
// the direct comparison with the normal distribution function.
#include <gtest/gtest.h>

#include <cmath>

#include "core/rng.hpp"
#include "quant/numerics/numerics.hpp"
#include "quant/research/simulation.hpp"

using namespace quorvel;
using namespace quorvel::quant;

TEST(SimulationThreshold, MatchesTheDirectTest) {
    SeededRng rng(3);
    for (double price : {0.001, 0.0010000000000000002, 0.02, 0.3, 0.5, 0.4999999999, 0.5000000001, 0.77, 0.999}) {
        YesThreshold t(price);
        // A dense sweep around the threshold and random draws everywhere.
        double z0 = normal_quantile(price);
        for (int i = -200000; i <= 200000; ++i) {
            double z = z0 + i * 1e-9;
            ASSERT_EQ(t.yes(z), normal_cdf(z) < price) << price << " " << z;
        }
        for (int i = 0; i < 400000; ++i) {
            double z = (rng.next_f64() - 0.5) * 20.0;
            ASSERT_EQ(t.yes(z), normal_cdf(z) < price) << price << " " << z;
        }
        EXPECT_EQ(t.yes(NAN), false);
        EXPECT_EQ(t.yes(-INFINITY), true);
        EXPECT_EQ(t.yes(INFINITY), false);
    }
}
