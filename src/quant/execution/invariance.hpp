// Market-microstructure invariance: trading activity W = V sigma^(2/3), the
// invariant bet size (W / N)^(2/3), the Kyle-Obizhaeva impact estimate,
// an informed-trade test against the normal trade size W^(2/3), and a
// combined analysis with a market-efficiency score. The exponent 2/3 is the
// double nearest to it.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace quorvel::quant {

struct InvarianceResult {
    double trading_activity = 0.0;
    double bet_size = 0.0;
    double normal_trade_size = 0.0;
    double impact_per_bet = 0.0;
    double market_efficiency_score = 0.0;
    std::string repr() const;
};

double trading_activity(double dollar_volume, double volatility);
double invariant_bet_size(double dollar_volume, double volatility, uint64_t n_trades);
double kyle_obizhaeva_impact(double trade_size, double dollar_volume, double volatility);
bool is_informed_trade(double trade_size, double dollar_volume, double volatility, double threshold);
CallResult<InvarianceResult> invariance_analysis(double dollar_volume, double volatility, uint64_t n_trades,
                                                 double avg_trade_size);

}  // namespace quorvel::quant
