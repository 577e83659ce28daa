// Garleanu-Pedersen trading toward a target position whose alpha decays
// exponentially: the urgency, a discrete trajectory with its estimated
// execution cost, and the execution cost of a given trajectory under chosen
// impact coefficients.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace quorvel::quant {

struct GPTrajectory {
    std::vector<double> times;
    std::vector<double> positions;
    double target = 0.0;
    double rate = 0.0;
    double total_cost = 0.0;

    std::string repr() const;
};

inline constexpr uint64_t kGpMaxSteps = 100000;

CallResult<double> gp_urgency(double alpha_decay_rate, double temporary_impact, double risk_aversion,
                              double volatility);
CallResult<GPTrajectory> gp_optimal_trajectory(double current_position, double target_position,
                                               double alpha_decay_rate, double temporary_impact,
                                               double permanent_impact, double risk_aversion, uint64_t n_steps,
                                               double dt);
CallResult<double> gp_execution_cost(const GPTrajectory& trajectory, double temporary_impact,
                                     double permanent_impact);

}  // namespace quorvel::quant
