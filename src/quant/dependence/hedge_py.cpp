// What Python sees of the hedge module: eight functions, then the
// HedgeSensitivities, MultiHedgeResult and ScenarioOutcome records and the
// HedgeCostTracker class (functions first, unlike most modules).
#include <cfloat>

#include "python/classes.hpp"
#include "python/steps.hpp"
#include "quant/dependence/hedge.hpp"

// Each of the four types marked here is the same type that a Class<> builder wraps further down in
// register_hedge, so a type added there needs its own line here too.
QUORVEL_PY_CLASS(quorvel::quant::HedgeSensitivities);
QUORVEL_PY_CLASS(quorvel::quant::MultiHedgeResult);
QUORVEL_PY_CLASS(quorvel::quant::ScenarioOutcome);
QUORVEL_PY_CLASS(quorvel::quant::HedgeCostTracker);

namespace quorvel::py {

using namespace quant;

// Adds the eight free functions and then the four classes to m. Each m.def takes the C++ function
// as a template argument, followed by its Python argument names in parameter order and a
// docstring.
void register_hedge(Module& m) {
    // The default is written as uint64_t{60} so its type matches the window parameter; calling
    // hedge_ratio_ols(spot, hedge) from Python uses 60.
    m.def<&hedge_ratio_ols>("hedge_ratio_ols", {"spot_prices", "hedge_prices", arg("window") = uint64_t{60}},
                            "OLS hedge ratio: h* = Cov(dS, dF) / Var(dF)\n"
                            "\n"
                            "Uses rolling returns computed from the last `window` prices.\n"
                            "The minimum-variance hedge ratio minimizes the variance of the hedged portfolio.");
    // Both series and the window are passed straight through, so the length of the returned list
    // depends only on rolling_correlation itself.
    m.def<&rolling_correlation>("rolling_correlation", {"series_a", "series_b", arg("window") = uint64_t{60}},
                                "Rolling Pearson correlation between two series.\n"
                                "\n"
                                "Returns a vector of correlations, one for each point where at least `window` "
                                "values exist.");
    // All three arguments are required, and the hedge ratio is taken as given. A ratio from
    // hedge_ratio_ols can be passed here to score that hedge.
    m.def<&hedge_effectiveness>("hedge_effectiveness", {"spot_returns", "hedge_returns", "hedge_ratio"},
                                "Hedge effectiveness: HE = 1 - Var(hedged) / Var(unhedged)\n"
                                "\n"
                                "Where hedged_return = spot_return - h * hedge_return.\n"
                                "A value close to 1.0 means the hedge explains most of the spot variance.");
    // Takes the same three required arguments as hedge_effectiveness, so one call pattern serves
    // both.
    m.def<&basis_risk>("basis_risk", {"spot_returns", "hedge_returns", "hedge_ratio"},
                       "Basis risk: Var(spot_return - h * hedge_return)\n"
                       "\n"
                       "The residual variance after hedging. Lower is better.");
    // With no cap given, max_hedge_notional is DBL_MAX, the largest finite double. The signature
    // prints "..." instead of that number.
    m.def<&optimal_hedge_size>("optimal_hedge_size",
                               {"spot_notional", "hedge_ratio", (arg("max_hedge_notional") = DBL_MAX).shown_as("...")},
                               "Optimal hedge size given spot notional and hedge ratio.\n"
                               "\n"
                               "Caps the result at `max_hedge_notional` if provided.");
    // position_size defaults to 1.0 and window to 60, so the sensitivities describe one unit of
    // spot.
    m.def<&compute_hedge_sensitivities>(
        "compute_hedge_sensitivities",
        {"spot_prices", "hedge_prices", arg("position_size") = 1.0, arg("window") = uint64_t{60}},
        "Compute Greeks-style hedge sensitivities from price series.");
    // Argument names only, with no defaults. The matrix arrives as a list of per-instrument return
    // lists, and tickers are copied into the result alongside the weights.
    m.def<&multi_ticker_hedge>(
        "multi_ticker_hedge", {"spot_returns", "hedge_returns_matrix", "tickers"},
        "Multi-ticker hedge optimization via OLS.\n"
        "\n"
        "Solves w = Sigma_FF^{-1} * Sigma_FS using Cholesky decomposition\n"
        "for the case of multiple hedge instruments.");
    // The first five arguments are required. Correlation defaults to 0.8 and both volatilities to
    // 0.2, so with the defaults the spot and hedge volatilities are equal.
    m.def<&hedge_scenario>("hedge_scenario",
                           {"spot_position", "spot_price", "hedge_position", "hedge_price", "spot_move_pct",
                            arg("correlation") = 0.8, arg("hedge_vol") = 0.2, arg("spot_vol") = 0.2},
                           "Run a scenario analysis on a hedged position.\n"
                           "\n"
                           "Models the hedge instrument's expected move given a spot move,\n"
                           "accounting for correlation and relative volatilities.");

    // Every field is exposed with ro, so Python can read the sensitivities but cannot assign to
    // them; repr reuses the C++ repr.
    Class<HedgeSensitivities>("HedgeSensitivities", "Greeks-style sensitivities for a hedged position.")
        .ro<&HedgeSensitivities::delta>("delta", "dV/dS \xe2\x80\x94 sensitivity of hedge PnL to spot price change")
        .ro<&HedgeSensitivities::cross_gamma>("cross_gamma",
                                              "d2V/dSdF \xe2\x80\x94 cross-gamma between spot and hedge")
        .ro<&HedgeSensitivities::beta>("beta", "OLS beta of hedge returns on spot returns")
        .ro<&HedgeSensitivities::tracking_error>("tracking_error",
                                                 "Annualized tracking error: std(residuals) * sqrt(252)")
        .ro<&HedgeSensitivities::hedge_decay>("hedge_decay",
                                              "How much the hedge ratio has drifted from its rolling average")
        .repr<&HedgeSensitivities::repr>()
        .add_to(m);
    // weights and tickers become Python lists that are read-only as attributes. Their pairing by
    // index comes from multi_ticker_hedge.
    Class<MultiHedgeResult>("MultiHedgeResult", "Multi-ticker hedge optimization result.")
        .ro<&MultiHedgeResult::weights>("weights", "Optimal weights for each hedge ticker")
        .ro<&MultiHedgeResult::tickers>("tickers", "Ticker names corresponding to weights")
        .ro<&MultiHedgeResult::hedge_effectiveness>("hedge_effectiveness", "Hedge effectiveness (R-squared)")
        .ro<&MultiHedgeResult::portfolio_variance>("portfolio_variance", "Portfolio variance with hedge")
        .ro<&MultiHedgeResult::tracking_error>("tracking_error", "Annualized tracking error")
        .repr<&MultiHedgeResult::repr>()
        .add_to(m);
    // The five numbers of one scenario, read-only and in the same order as the struct fields.
    Class<ScenarioOutcome>("ScenarioOutcome", "Scenario analysis outcome.")
        .ro<&ScenarioOutcome::spot_move_pct>("spot_move_pct", "Spot price move percentage")
        .ro<&ScenarioOutcome::hedge_move_pct>("hedge_move_pct", "Expected hedge instrument move percentage")
        .ro<&ScenarioOutcome::portfolio_pnl>("portfolio_pnl", "Portfolio P&L (spot + hedge)")
        .ro<&ScenarioOutcome::unhedged_pnl>("unhedged_pnl", "Unhedged P&L (spot only)")
        .ro<&ScenarioOutcome::hedge_benefit>("hedge_benefit",
                                             "Benefit of hedging (unhedged_pnl - portfolio_pnl when adverse)")
        .repr<&ScenarioOutcome::repr>()
        .add_to(m);
    // The Python constructor takes no arguments and calls create, which returns a tracker with all
    // totals and the trade count at zero. record_trade returns CallResult<void>, so a refused
    // non-finite trade reaches Python as a ValueError and leaves the totals unchanged.
    Class<HedgeCostTracker>("HedgeCostTracker", "Tracks cumulative hedge trading costs for rebalancing analysis.")
        .init<&HedgeCostTracker::create>({})
        .method<&HedgeCostTracker::record_trade>("record_trade", {"notional", "commission", "slippage"},
                                                 "Record a trade's cost components.")
        .method<&HedgeCostTracker::total_cost>("total_cost", {}, "Total cost (commission + slippage).")
        .method<&HedgeCostTracker::cost_as_pct_of_notional>("cost_as_pct_of_notional", {},
                                                            "Total cost as a percentage of total notional traded.")
        .method<&HedgeCostTracker::avg_cost_per_rebalance>("avg_cost_per_rebalance", {},
                                                           "Average cost per rebalance trade.")
        .repr<&HedgeCostTracker::repr>()
        .add_to(m);
}

}  // namespace quorvel::py
