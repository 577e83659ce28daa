// The parity module: the five read-only result records that the engine's
// parity checks and arbitrage scans hand to Python, the YES/NO parity rule
// those checks share, and the two pair-trading statistics Python calls
// directly (`spread_zscore`, `cointegration_test`).
//
// Everything here is a pure function of its arguments and keeps no state, so
// it needs no locks and is tested without an engine. The records are plain
// aggregates that own their texts; the engine fills them field by field.
// Python reads them through getters only (parity_py.cpp), so once built they
// never change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/error.hpp"

namespace quorvel {

// Result of a YES/NO parity check for one market (or, for an event check,
// one event: `market_id` then holds the event id).
struct ParityResult {
    std::string market_id{};
    double yes_price = 0.0;
    double no_price = 0.0;
    double deviation = 0.0;  // |yes + no - 1|, NaN when a price is not finite
    bool is_violation = false;
    std::string exchange{};

    // "ParityResult(m1 yes=0.6000 no=0.4500 dev=0.0500 violation=true)"
    std::string repr() const;
};

// A cross-venue opportunity: buy on one venue, sell on another.
struct ArbitrageOpportunity {
    std::string market_id{};
    std::string buy_exchange{};
    std::string sell_exchange{};
    double buy_price = 0.0;
    double sell_price = 0.0;
    double raw_edge = 0.0;
    double net_edge = 0.0;
    double max_size = 0.0;
    bool is_executable = false;

    // "ArbitrageOpportunity(m buy@a=0.4000 sell@b=0.4500 edge=0.0500 net=0.0400 size=10.0)"
    std::string repr() const;
};

// An opportunity inside a multi-outcome event (outcome prices not summing to 1).
struct EventArbitrageOpportunity {
    std::string event_id{};
    std::string exchange{};
    double price_sum = 0.0;
    double overround = 0.0;
    std::string direction{};  // "buy_all" or "sell_all"
    double net_edge = 0.0;
    bool is_executable = false;

    // "EventArbitrageOpportunity(event='e' sum=0.9600 overround=-0.0400 dir=buy_all edge=0.0300)"
    std::string repr() const;
};

// Buying YES and NO of one market on one venue for less than 1.0.
struct ParityArbitrageOpportunity {
    std::string market_id{};
    std::string exchange{};
    double yes_ask = 0.0;
    double no_ask = 0.0;
    double total_cost = 0.0;
    double raw_edge = 0.0;
    double net_edge = 0.0;
    double max_size = 0.0;
    bool is_executable = false;

    // "ParityArbitrageOpportunity(m yes_ask=0.4500 no_ask=0.5000 cost=0.9500 edge=0.0400)"
    std::string repr() const;
};

// A market price lagging a faster reference feed.
struct LatencyArbOpportunity {
    std::string direction{};  // "buy" or "sell"
    double expected_price = 0.0;
    double market_price = 0.0;
    double edge = 0.0;
    double staleness_ms = 0.0;
    double ref_price_change = 0.0;

    // "LatencyArbOpportunity(dir=buy expected=0.5500 market=0.5000 edge=0.0400 stale=250ms)"
    std::string repr() const;
};

// The parity rule: deviation = |yes + no - 1|, a violation when it is
// strictly above `threshold`. A non-finite price gives deviation NaN and no
// violation; the prices are kept as given.
ParityResult check_parity(std::string_view market_id, double yes_price, double no_price, double threshold,
                          std::string_view exchange);

// Z-score of the last residual against the sample mean and standard
// deviation of the last `lookback` residuals (all of them when fewer).
// Degenerate windows (empty, one value, constant) give 0.0.
double spread_zscore(const std::vector<double>& residuals, uint64_t lookback);

// (hedge ratio, residuals a - beta*b, Dickey-Fuller t-statistic of the
// residuals).
using CointegrationResult = std::tuple<double, std::vector<double>, double>;

// Engle-Granger style check of two price series: OLS hedge ratio of a on b,
// then a Dickey-Fuller regression (with intercept, no lags) on the
// residuals. Fails with a ValueError text on unequal lengths, fewer than 5
// observations, non-finite values or a constant `prices_b`.
CallResult<CointegrationResult> cointegration_test(const std::vector<double>& prices_a,
                                                   const std::vector<double>& prices_b);

}  // namespace quorvel
