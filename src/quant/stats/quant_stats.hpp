// The stand-alone statistics of the `quant` module: information measures,
// market-quality measures, risk and multiple-testing statistics with
// Ledoit-Wolf shrinkage, prediction-market greeks, and persistence and
// predictive-power statistics.
//
// Every function is a pure computation on plain vectors. Degenerate input
// (too few values, zero variance, non-finite data) gives the neutral value
// each function documents instead of an error; only mismatched lengths and
// the few shape rules named below are errors, returned as ValueError texts.
#pragma once

#include <cstdint>
#include <utility>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "quant/numerics/dense.hpp"

namespace quorvel::quant {

// One book level: (price, size), best level first.
using Level = std::pair<double, double>;

// ---- information measures (entropies in bits, the others in nats) ----------

double shannon_entropy(double p);
double joint_entropy(std::span<const double> probs);
CallResult<double> kl_divergence(std::span<const double> p, std::span<const double> q);
// Equal-width histograms with max(n_bins, 2) bins per series. Bin counts
// whose count tables would be unreasonably large are refused.
CallResult<double> mutual_information(std::span<const double> x, std::span<const double> y, uint64_t n_bins);
CallResult<double> transfer_entropy(std::span<const double> source, std::span<const double> target,
                                    uint64_t lag, uint64_t n_bins);

// ---- market quality -------------------------------------------------------

double roll_spread(std::span<const double> returns);
CallResult<double> amihud_ratio(std::span<const double> returns, std::span<const double> volumes);
CallResult<double> kyles_lambda(std::span<const double> price_changes, std::span<const double> signed_volumes);
double effective_spread(double fill_price, double mid, bool is_buy);
double realized_spread(double fill_price, double mid_after, bool is_buy);
double lob_imbalance(const std::vector<Level>& bids, const std::vector<Level>& asks, uint64_t levels);
double weighted_mid(const std::vector<Level>& bids, const std::vector<Level>& asks);

// ---- risk, multiple testing, shrinkage -------------------------------------

double cornish_fisher_var(std::span<const double> returns, double confidence);
double cornish_fisher_cvar(std::span<const double> returns, double confidence);
double deflated_sharpe(double sharpe, uint64_t n_obs, uint64_t n_trials, double skew, double kurt);
double bonferroni_threshold(double alpha, uint64_t n_trials);
std::vector<bool> benjamini_hochberg(const std::vector<double>& p_values, double alpha);
CallResult<std::pair<Rows, double>> ledoit_wolf_shrinkage(const RowBlock& returns);

// ---- prediction greeks ------------------------------------------------------

struct PredictionGreeks {
    double delta = 0, gamma = 0, theta = 0, vega = 0;
    std::string repr() const;
};

PredictionGreeks prediction_greeks(double price, double size, bool is_yes, double t_hours, double vol);

// ---- persistence and predictive power ------------------------------------------

CallResult<double> information_coefficient(std::span<const double> predictions,
                                           std::span<const double> outcomes);
double signal_half_life(std::span<const double> values);
double hurst_exponent(std::span<const double> series);
double variance_ratio(std::span<const double> returns, uint64_t period);

}  // namespace quorvel::quant
