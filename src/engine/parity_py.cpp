// What Python sees of the parity module: the five result records (read-only
// properties and a representation, no constructor: only the engine builds
// them) and the functions `cointegration_test` and `spread_zscore`. The
// module initialiser calls the two steps in this order, right after the
// trading records and before the Engine class.
#include "engine/parity_py.hpp"

#include "python/steps.hpp"

namespace quorvel::py {

// Each chain maps struct fields to read-only properties through member pointers, binds the
// representation to the record's own `repr()`, and ends in `add_to`, which attaches the finished
// class to `m`.
void register_result_records(Module& m) {
    // `deviation` is NaN when either price is not finite. `is_violation` is true only when the
    // deviation is strictly above the threshold, so a NaN deviation or a NaN threshold gives
    // false. For an event check, `market_id` holds the event id.
    Class<ParityResult>("ParityResult", "Result of a YES/NO parity check for a single market.")
        .ro<&ParityResult::market_id>("market_id")
        .ro<&ParityResult::yes_price>("yes_price", "Best YES price (ask for buying YES, or feed price).")
        .ro<&ParityResult::no_price>("no_price", "Best NO price (1.0 - yes_price, or actual NO price if available).")
        .ro<&ParityResult::deviation>("deviation", "Deviation from parity: |yes + no - 1.0|.")
        .ro<&ParityResult::is_violation>("is_violation", "True if deviation exceeds threshold.")
        .ro<&ParityResult::exchange>("exchange", "The exchange this data is from.")
        .repr<&ParityResult::repr>()
        .add_to(m);

    // The representation prints the edge, the net edge and the size but not `is_executable`. A
    // property given only a name, such as `market_id`, is registered with no docstring.
    Class<ArbitrageOpportunity>("ArbitrageOpportunity", "A detected arbitrage opportunity across exchanges.")
        .ro<&ArbitrageOpportunity::market_id>("market_id")
        .ro<&ArbitrageOpportunity::buy_exchange>("buy_exchange", "Exchange where you would buy.")
        .ro<&ArbitrageOpportunity::sell_exchange>("sell_exchange", "Exchange where you would sell.")
        .ro<&ArbitrageOpportunity::buy_price>("buy_price", "Price to buy at (ask on buy exchange).")
        .ro<&ArbitrageOpportunity::sell_price>("sell_price", "Price to sell at (bid on sell exchange).")
        .ro<&ArbitrageOpportunity::raw_edge>("raw_edge", "Raw edge before fees: sell_price - buy_price.")
        .ro<&ArbitrageOpportunity::net_edge>("net_edge", "Net edge after estimated fees.")
        .ro<&ArbitrageOpportunity::max_size>("max_size",
                                             "Maximum executable size (min of available liquidity on both sides).")
        .ro<&ArbitrageOpportunity::is_executable>(
            "is_executable", "Whether this opportunity is executable (net_edge > 0 and max_size > 0).")
        .repr<&ArbitrageOpportunity::repr>()
        .add_to(m);

    // `direction` holds the text "buy_all" or "sell_all". The representation quotes the event id,
    // and a sum of 0.96 shows an overround of -0.04.
    Class<EventArbitrageOpportunity>("EventArbitrageOpportunity",
                                     "A detected arbitrage opportunity within a multi-outcome event.")
        .ro<&EventArbitrageOpportunity::event_id>("event_id")
        .ro<&EventArbitrageOpportunity::exchange>("exchange")
        .ro<&EventArbitrageOpportunity::price_sum>("price_sum", "Sum of all outcome YES prices.")
        .ro<&EventArbitrageOpportunity::overround>("overround", "Overround: sum - 1.0.")
        .ro<&EventArbitrageOpportunity::direction>(
            "direction", "\"buy_all\" if sum < 1 (outcomes underpriced), \"sell_all\" if sum > 1.")
        .ro<&EventArbitrageOpportunity::net_edge>("net_edge")
        .ro<&EventArbitrageOpportunity::is_executable>("is_executable")
        .repr<&EventArbitrageOpportunity::repr>()
        .add_to(m);

    // The representation shows the two asks, the cost and the net edge; the raw edge, the size and
    // `is_executable` are reachable only through their properties.
    Class<ParityArbitrageOpportunity>("ParityArbitrageOpportunity",
                                      "A detected parity arbitrage opportunity on a single exchange.\n"
                                      "YES_ask + NO_ask < 1.0 means buying both locks in guaranteed profit.")
        .ro<&ParityArbitrageOpportunity::market_id>("market_id")
        .ro<&ParityArbitrageOpportunity::exchange>("exchange")
        .ro<&ParityArbitrageOpportunity::yes_ask>("yes_ask")
        .ro<&ParityArbitrageOpportunity::no_ask>("no_ask")
        .ro<&ParityArbitrageOpportunity::total_cost>("total_cost")
        .ro<&ParityArbitrageOpportunity::raw_edge>("raw_edge")
        .ro<&ParityArbitrageOpportunity::net_edge>("net_edge")
        .ro<&ParityArbitrageOpportunity::max_size>("max_size")
        .ro<&ParityArbitrageOpportunity::is_executable>("is_executable")
        .repr<&ParityArbitrageOpportunity::repr>()
        .add_to(m);

    // `staleness_ms` prints with no decimals in the representation, for example 250ms.
    // `ref_price_change` is a property but does not appear there.
    Class<LatencyArbOpportunity>("LatencyArbOpportunity", "A detected latency arbitrage opportunity.")
        .ro<&LatencyArbOpportunity::direction>("direction", "\"buy\" or \"sell\"")
        .ro<&LatencyArbOpportunity::expected_price>("expected_price")
        .ro<&LatencyArbOpportunity::market_price>("market_price")
        .ro<&LatencyArbOpportunity::edge>("edge")
        .ro<&LatencyArbOpportunity::staleness_ms>("staleness_ms")
        .ro<&LatencyArbOpportunity::ref_price_change>("ref_price_change")
        .repr<&LatencyArbOpportunity::repr>()
        .add_to(m);
}

void register_parity_functions(Module& m) {
    // A failed result carries one of four texts: unequal lengths, fewer than 5 observations, a
    // non-finite value, or a constant `prices_b`. The statistic is -inf when the lagged residuals
    // do not vary or when an exact fit has a negative gamma. An exact fit gives +inf for a
    // positive gamma and NaN for a zero gamma.
    m.def<&cointegration_test>("cointegration_test", {"prices_a", "prices_b"},
                               "OLS cointegration test for two price series.\n"
                               "\n"
                               "Returns (hedge_ratio, residuals, adf_statistic).\n"
                               "hedge_ratio: OLS beta (cov(a,b)/var(b)).\n"
                               "residuals: a - beta*b.\n"
                               "adf_statistic: ADF test statistic on residuals (more negative = more stationary).");
    // The standard deviation is the sample one, divided by m - 1. A lookback of 0, fewer than two
    // values, or a deviation below 1e-12 gives 0.0, and a lookback longer than the series uses
    // every value. For example, residuals [1, 2, 3] with lookback 3 give mean 2, sd 1 and a
    // z-score of 1.
    m.def<&spread_zscore>("spread_zscore", {"residuals", "lookback"},
                          "Compute z-score of the latest residual given a lookback window.\n"
                          "\n"
                          "Uses the last `lookback` values of `residuals` to compute rolling mean/std,\n"
                          "then z-scores the final value.");
}

}  // namespace quorvel::py
