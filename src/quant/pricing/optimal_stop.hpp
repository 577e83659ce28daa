// When to leave a position, by the Longstaff-Schwartz least-squares Monte
// Carlo method: seeded geometric Brownian motion paths, backward induction
// with a put-like exit value (strike minus price, never negative) whose
// continuation value is regressed on a Laguerre-style basis of the scaled
// price, and a check of a live price against the resulting boundary. No
// discounting is applied (the rate is zero).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace quorvel::quant {

using PathMatrix = std::vector<std::vector<double>>;

struct StopPolicy {
    std::vector<double> exercise_boundary;
    double expected_payoff = 0.0;
    double optimal_stop_time = 0.0;
    std::string repr() const;
};

CallResult<PathMatrix> generate_gbm_paths(double s0, double mu, double sigma, double dt, uint64_t n_steps,
                                          uint64_t n_paths, uint64_t seed);
CallResult<StopPolicy> longstaff_schwartz(const PathMatrix& paths, double strike, uint64_t n_basis);
bool should_exit(double price, const std::vector<double>& boundary, uint64_t time_step);

}  // namespace quorvel::quant
