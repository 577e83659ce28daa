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

// The YES test of one market, normal_cdf(z) < price, decided without the
// distribution function for nearly every draw. normal_cdf is increasing, so
// the test holds below a threshold and fails above it; bisection brackets
// that threshold in [lo, hi] once per call, and only a draw within
// kThresholdMargin of the bracket evaluates normal_cdf. The margin is many
// orders above the rounding noise of normal_cdf at the thresholds of prices
// in [0.001, 0.999] (|z| <= 3.1, density >= 0.003), so every decision equals
// the direct comparison.
class YesThreshold {
public:
    static constexpr double kThresholdMargin = 1e-7;
    explicit YesThreshold(double price);
    bool yes(double z) const {
        if (z < lo_) return true;
        if (z > hi_) return false;
        return exact(z);
    }
    bool exact(double z) const;

private:
    double price_;
    double lo_;  // every z below is YES
    double hi_;  // every z above is NO
};

// Lower-triangular L with A = L L^T computed row by row from the lower
// triangle and diagonal of A; absent when a radicand is <= 0 (a NaN
// radicand does not stop it).
std::optional<RowMatrix> cholesky_rows(const RowMatrix& a);

CallResult<SimulationResult> monte_carlo(const std::vector<SimPosition>& positions, uint64_t scenarios,
                                         const std::optional<RowMatrix>& correlation_matrix,
                                         std::optional<uint64_t> seed);

}  // namespace quorvel::quant
