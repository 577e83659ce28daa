// Seeded resampling estimates of the uncertainty of a statistic: bootstraps
// of single observations (mean, Sharpe statistic, lower-tail quantile, edge,
// correlation, prediction interval), three block bootstraps of the mean for
// dependent series (fixed starts, circular, stationary), the jackknife of a
// named statistic and a two-sample permutation test of the difference of
// means.
//
// Every function builds one `SeededRng` from its seed and takes each random
// number of the call from it in a fixed order, so equal arguments give equal
// records in every process. An index draw below m is floor(u * m) reduced
// modulo m for a uniform u in [0, 1). The resampled statistics are held at
// once (one double per resample); a count that cannot be held throws
// std::bad_alloc before anything is allocated. Long runs poll for Ctrl-C.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/rng.hpp"

namespace quorvel::quant {

struct BootstrapResult {
    double point_estimate = 0.0;
    double ci_lower = 0.0;
    double ci_upper = 0.0;
    double std_error = 0.0;
    uint64_t n_resamples = 0;
    double bias = 0.0;

    std::string repr() const;
};

struct BootstrapHypothesisResult {
    double test_statistic = 0.0;
    double p_value = 0.0;
    double ci_lower = 0.0;
    double ci_upper = 0.0;
    bool reject = false;

    std::string repr() const;
};

struct JackknifeResult {
    double estimate = 0.0;
    double bias = 0.0;
    double std_error = 0.0;
    std::vector<double> pseudovalues;

    std::string repr() const;
};

// An index draw below m (m >= 1): floor(u * m) mod m of one uniform draw.
// The product is below m whenever m is exactly representable (m <= 2^53),
// so the reduction (a division) is only needed beyond that.
inline uint64_t index_draw(SeededRng& rng, uint64_t m) {
    const double u = rng.next_f64();
    const uint64_t v = static_cast<uint64_t>(u * static_cast<double>(m));
    return v < m ? v : v % m;
}

// The percentile interval of `values` (sorted in place, NaN last) at
// `confidence`: the values at floor(a R) and ceil((1 - a) R) with
// a = (1 - confidence) / 2, both clamped to R - 1; (0, 0) when empty.
std::pair<double, double> percentile_ci(std::vector<double>& values, double confidence);

// The record of a bootstrap from its point estimate and the resampled
// statistics in resample order (reordered by the call).
BootstrapResult bootstrap_summary(double point_estimate, std::vector<double>& stats, double confidence,
                                  uint64_t n_resamples);

using Series = std::vector<double>;

BootstrapResult bootstrap_mean(const Series& data, uint64_t n_resamples, double confidence, uint64_t seed);
BootstrapResult bootstrap_sharpe(const Series& returns, uint64_t n_resamples, double confidence, uint64_t seed);
BootstrapResult bootstrap_var(const Series& returns, double var_level, uint64_t n_resamples, double confidence,
                              uint64_t seed);
BootstrapResult bootstrap_edge(const Series& predictions, const Series& outcomes, uint64_t n_resamples,
                               double confidence, uint64_t seed);
BootstrapResult bootstrap_correlation(const Series& x, const Series& y, uint64_t n_resamples, double confidence,
                                      uint64_t seed);
BootstrapResult bootstrap_prediction_interval(const Series& residuals, double point_forecast, uint64_t n_resamples,
                                              double confidence, uint64_t seed);

BootstrapResult block_bootstrap(const Series& data, uint64_t block_size, uint64_t n_resamples, double confidence,
                                uint64_t seed);
BootstrapResult circular_block_bootstrap(const Series& data, uint64_t block_size, uint64_t n_resamples,
                                         double confidence, uint64_t seed);
BootstrapResult stationary_bootstrap(const Series& data, double expected_block_size, uint64_t n_resamples,
                                     double confidence, uint64_t seed);

// "var" (5% lower-tail value), "sharpe", anything else the mean.
double named_statistic(const Series& values, std::string_view name);
JackknifeResult jackknife_bias(const Series& data, std::string_view statistic);
BootstrapHypothesisResult bootstrap_hypothesis_test(const Series& sample_a, const Series& sample_b,
                                                    uint64_t n_resamples, uint64_t seed);

}  // namespace quorvel::quant
