// Almgren-Chriss optimal liquidation in discrete time: X shares sold over N
// equal periods of one time unit in total, the holdings after each period,
// the expected cost (implementation shortfall) and its variance, and the
// efficient frontier of (expected cost, variance) traced by the risk
// aversion. Holdings follow x_j = X sinh(k (N - j)) / sinh(k N) with k the
// per-period urgency; for large k N the ratio is evaluated in exponential
// form, so the schedule never overflows to zeros.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace quorvel::quant {

struct ACTrajectory {
    std::vector<double> schedule;
    double expected_cost = 0.0;
    double variance = 0.0;
    std::vector<std::pair<double, double>> efficient_frontier;

    std::string repr() const;
};

inline constexpr uint64_t kAcMaxSteps = 100000;
inline constexpr uint64_t kAcMaxFrontierPoints = 1000;

CallResult<double> ac_kappa(double volatility, double permanent_impact, double temporary_impact,
                            double risk_aversion);
CallResult<ACTrajectory> ac_optimal_schedule(double total_shares, uint64_t n_steps, double volatility,
                                             double permanent_impact, double temporary_impact,
                                             double risk_aversion);
CallResult<std::vector<std::pair<double, double>>> ac_efficient_frontier(double total_shares, uint64_t n_steps,
                                                                         double volatility,
                                                                         double permanent_impact,
                                                                         double temporary_impact,
                                                                         uint64_t n_points);

}  // namespace quorvel::quant
