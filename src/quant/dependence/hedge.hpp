// Hedging one spot position with one or more hedge instruments: the
// minimum-variance hedge ratio on log returns, rolling correlation, basis
// risk and hedge effectiveness, hedge sizing, sensitivities of a hedged
// position, the multi-instrument minimum-variance hedge, scenario P&L of a
// hedged position and a tracker of hedge trading costs.
//
// Every statistic is a two-pass mean/(co)variance with sums in index order,
// and degenerate input gives 0.0 rather than an error: too few points, zero
// variances and non-finite results all pass a finite guard. The multi-
// instrument hedge solves the normal equations by Cholesky; when the hedge
// covariance is singular or nearly so (redundant instruments) it takes the
// minimum-norm least-squares weights instead, so two identical instruments
// share the hedge equally. The cost tracker refuses non-finite trades, so
// its totals never become NaN.
#pragma once

#include <cstdint>
#include <string>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace quorvel::quant {

struct HedgeSensitivities {
    double delta = 0.0;
    double cross_gamma = 0.0;
    double beta = 0.0;
    double tracking_error = 0.0;
    double hedge_decay = 0.0;
    std::string repr() const;
};

struct MultiHedgeResult {
    std::vector<double> weights;
    std::vector<std::string> tickers;
    double hedge_effectiveness = 0.0;
    double portfolio_variance = 0.0;
    double tracking_error = 0.0;
    std::string repr() const;
};

struct ScenarioOutcome {
    double spot_move_pct = 0.0;
    double hedge_move_pct = 0.0;
    double portfolio_pnl = 0.0;
    double unhedged_pnl = 0.0;
    double hedge_benefit = 0.0;
    std::string repr() const;
};

class HedgeCostTracker {
public:
    static HedgeCostTracker create() { return {}; }
    // Adds |notional|, |commission| and |slippage|; a non-finite argument is
    // refused (ValueError) and nothing is recorded.
    CallResult<void> record_trade(double notional, double commission, double slippage);
    double total_cost() const;
    double cost_as_pct_of_notional() const;
    double avg_cost_per_rebalance() const;
    std::string repr() const;

private:
    double total_commission_ = 0.0;
    double total_slippage_ = 0.0;
    double total_notional_ = 0.0;
    uint64_t n_trades_ = 0;
};

double hedge_ratio_ols(std::span<const double> spot_prices, std::span<const double> hedge_prices,
                       uint64_t window);
std::vector<double> rolling_correlation(std::span<const double> series_a, std::span<const double> series_b,
                                        uint64_t window);
double hedge_effectiveness(std::span<const double> spot_returns, std::span<const double> hedge_returns,
                           double hedge_ratio);
double basis_risk(std::span<const double> spot_returns, std::span<const double> hedge_returns,
                  double hedge_ratio);
double optimal_hedge_size(double spot_notional, double hedge_ratio, double max_hedge_notional);
HedgeSensitivities compute_hedge_sensitivities(std::span<const double> spot_prices,
                                               std::span<const double> hedge_prices, double position_size,
                                               uint64_t window);
MultiHedgeResult multi_ticker_hedge(std::span<const double> spot_returns,
                                    const std::vector<std::vector<double>>& hedge_returns_matrix,
                                    const std::vector<std::string>& tickers);
ScenarioOutcome hedge_scenario(double spot_position, double spot_price, double hedge_position, double hedge_price,
                               double spot_move_pct, double correlation, double hedge_vol, double spot_vol);

}  // namespace quorvel::quant
