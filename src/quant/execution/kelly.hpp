// Kelly and edge sizing for binary contracts that pay 1 if their outcome
// happens: the raw edge of a YES purchase, Kelly fractions for YES and NO,
// fractional Kelly, contract counts from a bankroll with a hard cap (also
// limited by available liquidity), independent multi-outcome fractions
// scaled to a budget, and the risk-free yield adjustments.
//
// None of these raises: inputs outside a function's domain give 0.0 (see
// each function). Prices are the cost of one YES contract, strictly inside
// (0, 1); probabilities lie in [0, 1]; a day count is 365 days a year.
#pragma once

#include <span>
#include <vector>

namespace quorvel::quant {

double edge(double prob, double market_price);
double kelly(double prob, double market_price);
double kelly_no(double prob, double market_price);
double fractional_kelly(double prob, double market_price, double fraction);
double kelly_size(double prob, double market_price, double bankroll, double fraction, double max_size);
std::vector<double> multi_kelly(std::span<const double> probs, std::span<const double> prices,
                                double max_total);
double liquidity_adjusted_kelly(double prob, double market_price, double bankroll, double fraction,
                                double available_liquidity, double max_size);
double yield_adjusted_kelly(double prob, double price, double rfr, double duration_days, double fraction);
double opportunity_cost(double notional, double rfr, double duration_days);
double breakeven_edge(double rfr, double duration_days);
double yield_adjusted_kelly_size(double prob, double price, double rfr, double duration_days, double bankroll,
                                 double fraction, double max_size);

}  // namespace quorvel::quant
