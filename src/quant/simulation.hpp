// Monte Carlo simulation of a book of YES/NO prediction-market positions:
// each scenario draws one standard normal per position (optionally
// correlated through a Cholesky factor of a caller-given matrix), resolves
// each market YES when normal_cdf of its draw is below the market's price,
// and sums the positions' resolution P&L. The sorted scenario P&Ls give the
// mean, median, dispersion, VaR, expected shortfall and percentiles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace quorvel::quant {

struct SimPosition {
    std::string market_id;
    std::string side;  // lower-cased; exactly "yes" is the YES side
    double size = 0.0;
    double entry_price = 0.0;
    double current_price = 0.5;  // clamped to [0.001, 0.999]

    // `side` must already be lower-cased by the caller (Unicode rules).
    static CallResult<SimPosition> create(std::string market_id, std::string side, double size,
                                          double entry_price, double current_price);
    std::string repr() const;
};

struct SimulationResult {
    double mean_pnl = 0.0;
    double median_pnl = 0.0;
    double std_dev = 0.0;
    double var_95 = 0.0;
    double var_99 = 0.0;
    double cvar_95 = 0.0;
    double max_loss = 0.0;
    double max_gain = 0.0;
    double win_probability = 0.0;
    std::vector<double> scenario_pnl;  // ascending
    std::vector<std::pair<double, double>> percentiles;

    std::string repr() const;
};

inline constexpr uint64_t kMaxScenarios = 1'000'000;
inline constexpr uint64_t kDefaultSimulationSeed = 12345;

using RowMatrix = std::vector<std::vector<double>>;

// Lower-triangular L with A = L L^T computed row by row from the lower
// triangle and diagonal of A; absent when a radicand is <= 0 (a NaN
// radicand does not stop it).
std::optional<RowMatrix> cholesky_rows(const RowMatrix& a);

CallResult<SimulationResult> monte_carlo(const std::vector<SimPosition>& positions, uint64_t scenarios,
                                         const std::optional<RowMatrix>& correlation_matrix,
                                         std::optional<uint64_t> seed);

}  // namespace quorvel::quant
