// The quant library's shared guards: argument rules with their message
// families, the allocation guard, and interrupt polling (a checker that
// throws ends the computation; none installed means polling does nothing;
// a stop inside a function built for several CPUs reaches the caller as the
// raiser's exception instead of ending the process).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/interrupt.hpp"
#include "core/polled_sort.hpp"
#include "engine/parity.hpp"
#include "quant/dependence/hedge.hpp"
#include "quant/execution/almgren_chriss.hpp"
#include "quant/execution/liquidity_agg.hpp"
#include "quant/numerics/arg_rules.hpp"
#include "quant/portfolio/entropy_pool.hpp"
#include "quant/pricing/breeden_litzenberger.hpp"
#include "quant/pricing/options_overlay.hpp"
#include "quant/pricing/vol_signature.hpp"
#include "quant/research/evolution.hpp"
#include "quant/research/simulation.hpp"
#include "quant/resampling/analytics.hpp"
#include "quant/resampling/bootstrap.hpp"
#include "quant/resampling/fracdiff.hpp"
#include "quant/stats/quant_stats.hpp"
#include "test_support.hpp"

using namespace quorvel;
using namespace quorvel::quant;

TEST(ArgRules, FirstViolationInOrder) {
    ArgRules r;
    r.positive("a", 1.0).non_negative("b", -0.0).finite("c", 5.0).at_least_one("n", 3);
    EXPECT_FALSE(r.failed());
    ArgRules s;
    s.positive("a", -0.0).non_negative("b", NAN);
    ASSERT_TRUE(s.failed());
    EXPECT_EQ(s.error().text, "a must be a positive finite number");
    ArgRules t;
    t.finite("x", INFINITY).at_least_one("n", 0);
    EXPECT_EQ(t.error().text, "x must be finite");
    ArgRules u;
    u.non_negative("b", -1.0);
    EXPECT_EQ(u.error().text, "b must be a non-negative finite number");
    ArgRules v;
    v.at_least_one("n_steps", 0);
    EXPECT_EQ(v.error().text, "n_steps must be at least 1");
}

TEST(ArgRules, AllocationGuard) {
    EXPECT_TRUE(allocation_fits(1000, 8));
    EXPECT_FALSE(allocation_fits(uint64_t{1} << 62, 8));  // overflows
    EXPECT_FALSE(allocation_fits(uint64_t{1} << 60, 8));  // beyond any machine's memory
}

using test::CountingChecker;

TEST(Interrupt, CheckerEndsLongComputation) {
    EXPECT_TRUE(ac_efficient_frontier(100.0, 10, 0.3, 0.1, 0.01, 20).ok());  // no checker: nothing happens
    {
        CountingChecker c(3);
        EXPECT_THROW((void)ac_efficient_frontier(100.0, 10, 0.3, 0.1, 0.01, 20), std::runtime_error);
    }
    EXPECT_EQ(CountingChecker::polls, 3);
    InterruptPoller p(4);
    for (int i = 0; i < 8; ++i) p.tick();  // no checker installed again
    QuietInterruptPoller q(4);
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(q.tick());
}

// The loops built for several CPUs stop at a reported interrupt and their
// callers throw; an exception thrown inside one would end the process.
TEST(Interrupt, StopInsideCpuClonesReachesCaller) {
    std::vector<double> walk(20000);
    for (size_t i = 1; i < walk.size(); ++i) walk[i] = walk[i - 1] + ((i * 7919) % 13 == 0 ? -1.0 : 0.5);
    RowBlock returns;
    returns.rows = 1000;
    returns.cols = 64;
    returns.data.resize(returns.rows * returns.cols);
    for (size_t i = 0; i < returns.data.size(); ++i) returns.data[i] = static_cast<double>((i * 31) % 17) - 8.0;
    Rows population(200, std::vector<double>(16));
    for (size_t i = 0; i < population.size(); ++i)
        for (size_t l = 0; l < 16; ++l) population[i][l] = static_cast<double>((i * 13 + l * 7) % 29);
    const std::vector<std::function<void()>> calls = {
        [&] { (void)ffd_transform(walk, 0.5, 1e-4); },
        [&] { (void)frac_diff_expanding(walk, 0.5); },
        [&] { (void)jackknife_bias(walk, "sharpe"); },
        [&] { (void)jackknife_bias(walk, "mean"); },
        [&] { (void)ledoit_wolf_shrinkage(returns); },
        [&] { (void)population_diversity(population); },
        [&] { (void)rolling_correlation(walk, walk, 100); },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        CountingChecker c(1);
        EXPECT_THROW(calls[i](), std::runtime_error) << "call " << i;
        EXPECT_EQ(CountingChecker::polls, 1) << "call " << i;
    }
}

// The polling sorts give the library sorts' results (the stable one the
// same order, the other a sorted permutation) on sizes that take both merge
// directions and a last short run, with many equal keys or few, and a
// reported stop ends them.
// Every stage of a loop whose length the caller sets polls: a stop at the
// first poll ends each of these calls (the Python Ctrl-C table times the
// ones whose inputs can be made long enough cheaply).
TEST(Interrupt, CallerSizedLoopsPoll) {
    const size_t n = 300000;
    std::vector<std::string> ids(n, "m");
    std::vector<double> prices(n), days(n, 30.0), outcomes(n), walk(n);
    std::vector<VenueQuote> quotes(n);
    for (size_t i = 0; i < n; ++i) {
        prices[i] = 0.05 + 0.9 * static_cast<double>((i * 7919) % 1000) / 1000.0;
        outcomes[i] = static_cast<double>(i % 2);
        walk[i] = 100.0 + static_cast<double>(i % 7);
        quotes[i] = {"v", prices[i], 1.0};
    }
    const RowMatrix eye = [] {
        RowMatrix m(400, std::vector<double>(400, 0.0));
        for (size_t i = 0; i < m.size(); ++i) m[i][i] = 1.0;
        return m;
    }();
    const std::vector<std::function<void()>> calls = {
        [&] { (void)build_options_chain(ids, prices, days); },
        [&] { (void)two_scale_realized_vol(walk, 5); },
        [&] { (void)noise_variance_estimate(walk); },
        [&] { (void)optimal_sampling_frequency(walk); },
        [&] { (void)log_loss(prices, outcomes); },
        [&] { (void)calibration_curve(prices, outcomes, 10); },
        [&] { (void)edge_decay(prices, outcomes, days, walk, 20); },
        [&] { (void)cholesky_rows(eye); },
        [&] { (void)build_aggregated_book(quotes, {}); },
        [&] { (void)adf_t_stat(walk); },
        [&] { (void)cointegration_test(walk, prices); },
        [&] { (void)risk_neutral_density(walk, prices, 0.0, 1.0); },
        [&] { (void)posterior_mean(prices, std::vector<std::vector<double>>(n, {1.0})); },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        CountingChecker c(1);
        EXPECT_THROW(calls[i](), std::runtime_error) << "call " << i;
    }
}

TEST(Interrupt, PolledSortsMatchTheLibrarySorts) {
    struct Item {
        uint32_t key;
        uint32_t index;
    };
    const auto by_key = [](const Item& a, const Item& b) { return a.key < b.key; };
    for (size_t n : {size_t{1000}, kSortRun + 1, 3 * kSortRun + 12345}) {
        for (uint32_t keys : {3u, 4000000000u}) {
            std::vector<Item> v(n);
            uint64_t s = n * 31 + keys;
            for (size_t i = 0; i < n; ++i) {
                s = s * 6364136223846793005ull + 1442695040888963407ull;
                v[i] = {static_cast<uint32_t>((s >> 33) % keys), static_cast<uint32_t>(i)};
            }
            auto stable = v, ours = v, plain = v;
            std::stable_sort(stable.begin(), stable.end(), by_key);
            polled_stable_sort(ours.begin(), ours.end(), by_key);
            for (size_t i = 0; i < n; ++i)
                ASSERT_TRUE(ours[i].key == stable[i].key && ours[i].index == stable[i].index)
                    << "n=" << n << " keys=" << keys << " at " << i;
            polled_sort(plain.begin(), plain.end(), by_key);
            ASSERT_TRUE(std::is_sorted(plain.begin(), plain.end(), by_key)) << "n=" << n;
            std::sort(plain.begin(), plain.end(), [](const Item& a, const Item& b) { return a.index < b.index; });
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(plain[i].index, i) << "n=" << n << ": not a permutation";
        }
    }
    std::vector<double> big(3 * kSortRun);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<double>((i * 7919) % 10007);
    for (int stable = 0; stable < 2; ++stable) {
        // Stable: while sorting runs, while merging; otherwise after the
        // first and the second partition.
        for (int stop_at : stable ? std::vector<int>{1, 4, 6} : std::vector<int>{1, 2}) {
            auto v = big;
            CountingChecker c(stop_at);
            if (stable)
                EXPECT_THROW(polled_stable_sort(v.begin(), v.end(), std::less<>()), std::runtime_error);
            else
                EXPECT_THROW(polled_sort(v.begin(), v.end(), std::less<>()), std::runtime_error);
            EXPECT_EQ(CountingChecker::polls, stop_at);
        }
    }
}
