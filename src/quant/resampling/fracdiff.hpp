// Fractional differentiation of a price series: the weights of the operator
// (1 - B)^d, their application over a fixed-width window (weights cut where
// they fall below a threshold) and over an expanding window (all weights),
// a Dickey-Fuller t statistic without augmenting lags, and a grid search for
// the smallest d whose fixed-width transform passes the statistic's 5%
// critical value (-2.862).
//
// Index 0 of a series is the oldest observation; weight l multiplies the
// observation l steps back. Sums start at zero and add in index order.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace quorvel::quant {

// w0 = 1, wk = ((d - k) + 1) * (-w(k-1)) / k, stopping before the first
// non-finite weight or the first of magnitude below max(|threshold|, 1e-15)
// (NaN: 1e-15), and after w100000.
std::vector<double> frac_weights(double d, double threshold);

// Fixed-width window transform: n - m + 1 values for m weights, value j
// aligned with input j + m - 1; non-finite values become 0.0.
CallResult<std::vector<double>> ffd_transform(const std::vector<double>& series, double d, double threshold);

// Expanding-window transform: n values from n unthresholded weights.
CallResult<std::vector<double>> frac_diff_expanding(const std::vector<double>& series, double d);

// t statistic of beta in diff(y)[t] = alpha + beta * y[t - 1] + e[t];
// -inf for a degenerate regression.
CallResult<double> adf_t_stat(const std::vector<double>& series);

using FracDiffSearch = std::pair<double, std::vector<std::pair<double, double>>>;

// Grid d = i * max_d / K, i = 0 .. K (K = n_steps, at least 2); the first
// d whose statistic is below -2.862 is optimal (max_d when none passes).
// `p_threshold` takes no part. A grid too large to hold throws bad_alloc.
CallResult<FracDiffSearch> min_frac_diff(const std::vector<double>& series, double p_threshold, double max_d,
                                         uint64_t n_steps, double weight_threshold);

}  // namespace quorvel::quant
