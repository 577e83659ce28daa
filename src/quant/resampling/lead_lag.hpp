// Lead-lag analysis between price series: the Hayashi-Yoshida covariance of
// two asynchronously observed series (products of the price changes of
// every pair of overlapping observation intervals), the Pearson correlation
// of two regular series at each lag of a range, a directed network of
// leaders and laggers from the peak lagged correlation of every pair, and
// the Granger causality F test over lag orders 1 .. max_lag.
//
// `first_differences` turns observed prices into consecutive increments,
// v[i] - v[i - 1] for i in [start, end); the covariance estimator over
// overlapping observation intervals calls it once per series with
// start = 1 and end = the series length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace quorvel::quant {

// v[i] - v[i - 1] for i = start .. end - 1 (empty when start >= end).
// Requires 1 <= start and end <= v.size() whenever start < end. Values are
// not checked: non-finite inputs give non-finite differences.
std::vector<double> first_differences(std::span<const double> v, size_t start, size_t end);

// Only registered with Python; no function returns it.
struct LeadLagResult {
    double correlation = 0.0;
    std::string leader;
    std::string lagger;
    int32_t lag_periods = 0;
    double p_value = 0.0;

    std::string repr() const;
};

struct GrangerResult {
    double f_statistic = 0.0;
    double p_value = 1.0;
    uint64_t lag = 1;
    bool is_significant = false;

    std::string repr() const;
};

struct LeadLagNetwork {
    std::vector<std::tuple<std::string, std::string, double>> edges;  // (leader, lagger, |r|)
    std::vector<std::string> leaders;
    std::vector<std::string> laggers;

    std::string repr() const;
};

using LagCorrelations = std::vector<std::pair<int32_t, double>>;

// (k, r) for k = -L .. L, L = min(n - 2, max_lag); a positive k pairs x[t]
// with y[t + k]. Each lag uses its full overlap; deviations divide by the
// window length; a spread below 1e-15 or a non-finite result gives 0.
CallResult<LagCorrelations> lagged_correlations(std::span<const double> x, std::span<const double> y,
                                                int32_t max_lag);

CallResult<double> hayashi_yoshida(const std::vector<double>& ts_a, const std::vector<double>& prices_a,
                                   const std::vector<double>& ts_b, const std::vector<double>& prices_b);

CallResult<LeadLagNetwork> lead_lag_network(const std::vector<std::vector<double>>& series,
                                            const std::vector<std::string>& names, int32_t max_lag);

// Least squares of T targets on the T x k row-major design `x` through the
// Cholesky factor of X'X; absent when k = 0, k >= T, a radicand is at or
// below 1e-15 or a pivot below 1e-30. Returns (coefficients, rss).
std::optional<std::pair<std::vector<double>, double>> ols_fit(std::span<const double> x, size_t k,
                                                             std::span<const double> targets);

// Upper tail of F(d1, d2) at f by Paulson's cube-root normal approximation.
double f_upper_tail(double f, double d1, double d2);

CallResult<GrangerResult> granger_causality(const std::vector<double>& x, const std::vector<double>& y,
                                            uint64_t max_lag);

}  // namespace quorvel::quant
