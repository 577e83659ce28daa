// HJB market-making solver: backward induction over a grid of inventories
// (-Q..Q) and time steps (0..N) giving, for each cell, the bid and ask
// distances from mid and the value of quoting them until the period ends.
// Fills arrive with intensity alpha * exp(-kappa * distance). The quote
// distances follow a closed form in inventory and remaining time; the
// value function carries the fill gains, inventory penalty and the
// terminal penalty -alpha * q^2.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace quorvel::quant {

struct HJBConfig {
    int32_t max_inventory = 10;
    uint64_t n_time_steps = 100;
    double gamma = 0.1;
    double sigma = 0.3;
    double kappa = 1.5;
    double alpha = 0.01;
    double terminal_time = 1.0;

    static CallResult<HJBConfig> create(int32_t max_inventory, uint64_t n_time_steps, double gamma, double sigma,
                                        double kappa, double alpha, double terminal_time);
    std::string repr() const;
};

// Tables indexed [time_step][inventory_index], N + 1 rows of 2Q + 1 values.
struct HJBSolution {
    std::vector<std::vector<double>> bid_deltas;
    std::vector<std::vector<double>> ask_deltas;
    std::vector<std::vector<double>> value_function;
    HJBConfig config;

    std::string repr() const;
};

struct HJBQuote {
    double bid_delta = 0.0;
    double ask_delta = 0.0;
    double spread = 0.0;
    double value = 0.0;

    std::string repr() const;
};

// Refuses a grid that cannot be held (max_inventory of 2^30 or more, or
// more cells than memory) before allocating anything.
CallResult<HJBSolution> solve_hjb(const HJBConfig& config);
HJBQuote hjb_quote(const HJBSolution& solution, int32_t inventory, double time_fraction);
double hjb_arrival_rate(double delta, double kappa, double alpha);

}  // namespace quorvel::quant
