// Market-making quotes and volatility estimators: the Avellaneda-Stoikov
// reservation price and spread, blending with the observed book, widening
// for flow toxicity, inventory-skewed sizes, and six volatility estimators
// over price series or OHLC bars.
//
// No function raises on numbers: each has a fixed fallback (0.0, the input
// unchanged, or a clamp). A price is usable when finite and above zero.
// Annualisation multiplies the final per-period value by sqrt(365).
#pragma once

#include <cstdint>
#include <utility>
#include <span>
#include <vector>

namespace quorvel::quant {

inline constexpr double kSqrt365 = 19.1049731745428;

double reservation_price(double mid, double inventory, double gamma, double volatility, double time_horizon);
double optimal_spread(double volatility, double inventory, double gamma, double kappa, double time_horizon);
double competitive_spread(double base_spread, double book_spread, double book_imbalance, double aggression);
std::pair<double, double> mm_size(double base_size, double inventory, double max_position, double fill_rate,
                                  double skew_factor);
double estimate_volatility(std::span<const double> prices, bool annualize);
double parkinson_vol(std::span<const double> highs, std::span<const double> lows, bool annualize);
double garman_klass_vol(std::span<const double> opens, std::span<const double> highs,
                        std::span<const double> lows, std::span<const double> closes, bool annualize);
double yang_zhang_vol(std::span<const double> opens, std::span<const double> highs,
                      std::span<const double> lows, std::span<const double> closes, bool annualize);
double ewma_vol(std::span<const double> prices, uint64_t span, bool annualize);
std::vector<double> rolling_vol(std::span<const double> prices, uint64_t window, bool annualize);
double toxicity_adjusted_spread(double base_spread, double vpin, double sensitivity);

}  // namespace quorvel::quant
