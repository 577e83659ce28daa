// Robust mean-variance portfolios under an ellipsoidal set of expected
// returns: the worst-case return of weights w is w.mu - kappa ||delta o w||_2,
// and `robust_optimize` maximises it minus lambda w' Sigma w over weights in
// [min_weight, max_weight] that sum to one, by projected gradient ascent
// with an adaptive step (only improving steps are taken). lambda is not a
// parameter: it is 0.5 over the mean absolute expected return.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "quant/numerics/dense.hpp"

namespace quorvel::quant {

struct RobustPortfolioResult {
    std::vector<double> weights;
    double worst_case_return = 0.0;
    double nominal_return = 0.0;
    double uncertainty_budget = 0.0;

    std::string repr() const;
};

// Weights within [lo, hi] summing to one (approximately): clamp, then shift
// the movable entries by the excess, at most 100 rounds, then rescale.
std::vector<double> project_weights(const std::vector<double>& x, double lo, double hi);

CallResult<RobustPortfolioResult> robust_optimize(const std::vector<double>& expected_returns, const Rows& covariance,
                                                  const std::vector<double>& return_uncertainty,
                                                  double uncertainty_budget, double max_weight, double min_weight);
CallResult<double> worst_case_return(const std::vector<double>& weights, const std::vector<double>& expected_returns,
                                     const std::vector<double>& return_uncertainty, double budget);
CallResult<std::vector<std::pair<double, double>>> robust_efficient_frontier(
    const std::vector<double>& expected_returns, const Rows& covariance,
    const std::vector<double>& return_uncertainty, uint64_t n_points);

}  // namespace quorvel::quant
