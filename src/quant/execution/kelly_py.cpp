// What Python sees of the kelly module: eleven sizing functions.
#include "python/steps.hpp"
#include "quant/execution/kelly.hpp"

namespace quorvel::py {

using namespace quorvel::quant;

// Adds eleven functions to `m`. Each m.def binds the C++ function named in its template argument
// under the quoted Python name. The brace list gives the parameter names in call order, and the
// last string is the help text.
void register_kelly(Module& m) {
    // Both arguments are required. The help text promises 0.0 when prob <= market_price or inputs
    // are invalid, so a change to `kelly` that lets negatives through must change this text as
    // well.
    m.def<&kelly>("kelly", {"prob", "market_price"},
                  "Kelly fraction for buying YES at `market_price` when true probability is `prob`.\n"
                  "\n"
                  "Formula: f* = (p - P) / (1 - P)\n"
                  "Returns 0.0 if no edge (prob <= price) or invalid inputs.\n"
                  "Result is the fraction of bankroll to risk.");
    // Per its text, `market_price` is still the YES price here. With the stated formula, p = 0.4
    // and P = 0.5 give (0.5 - 0.4) / 0.5 = 0.2.
    m.def<&kelly_no>("kelly_no", {"prob", "market_price"},
                     "Kelly fraction for the NO side \xe2\x80\x94 buying NO at `1 - market_price`.\n"
                     "\n"
                     "Formula: f* = (P - p) / P\n"
                     "Use when you believe the market is overpriced (prob < market_price).");
    // The range in the text is split into two literals after the \x93 escape. A hex escape absorbs
    // every hex digit that follows it, so an adjacent 0 would otherwise become part of the escape.
    m.def<&fractional_kelly>("fractional_kelly", {"prob", "market_price", "fraction"},
                             "Fractional Kelly \xe2\x80\x94 multiplies raw Kelly by a fraction (typically "
                             "0.25\xe2\x80\x93" "0.5)\n"
                             "to reduce variance at the cost of slightly lower expected growth.");
    // All five arguments are required here, unlike yield_adjusted_kelly_size, which gives defaults
    // for fraction and max_size.
    m.def<&kelly_size>("kelly_size", {"prob", "market_price", "bankroll", "fraction", "max_size"},
                       "Compute the actual contract size from Kelly fraction.\n"
                       "\n"
                       "`bankroll`: total capital available.\n"
                       "`fraction`: 1.0 = full Kelly, 0.5 = half Kelly.\n"
                       "`max_size`: hard cap on position size (from risk config).\n"
                       "Returns number of contracts to buy at `market_price`.");
    // By the text, fractions of 0.3 and 0.3 with max_total 0.4 sum to 0.6, so each would be scaled
    // by 0.4 / 0.6 down to 0.2.
    m.def<&multi_kelly>("multi_kelly", {"probs", "prices", "max_total"},
                        "Independent multi-outcome Kelly: compute Kelly fractions for N binary outcomes.\n"
                        "\n"
                        "Each outcome is treated independently; when the fractions sum to more than\n"
                        "`max_total` they are scaled down proportionally to fit that budget.\n"
                        "Returns one fraction per outcome.");
    m.def<&liquidity_adjusted_kelly>(
        "liquidity_adjusted_kelly", {"prob", "market_price", "bankroll", "fraction", "available_liquidity", "max_size"},
        "Liquidity-adjusted Kelly: reduces sizing when available liquidity is thin.\n"
        "\n"
        "`available_liquidity`: total shares available at or near the target price.\n"
        "The Kelly size (capped at `max_size`) is limited to the available liquidity.");
    // Working the text's formula: prob 0.6 at price 0.5 gives 0.6 * 0.5 - 0.4 * 0.5 = 0.1, which
    // equals prob - price. A negative edge is returned unchanged.
    m.def<&edge>("edge", {"prob", "market_price"},
                 "Compute the expected edge (expected value per dollar risked).\n"
                 "\n"
                 "For buying YES: edge = prob * (1 - price) - (1 - prob) * price = prob - price\n"
                 "Returns the raw edge (can be negative if no edge).");
    // arg("fraction") = 1.0 makes only this last parameter optional, and it defaults to full
    // Kelly. By the text, rfr 0.05 held for 73 days subtracts 0.05 * 73 / 365 = 0.01 before the
    // floor at 0.
    m.def<&yield_adjusted_kelly>("yield_adjusted_kelly",
                                 {"prob", "price", "rfr", "duration_days", arg("fraction") = 1.0},
                                 "Yield-adjusted Kelly fraction.\n"
                                 "\n"
                                 "Subtracts the risk-free opportunity cost of the capital locked in the position.\n"
                                 "Formula: max(0, kelly(prob, price) - rfr * duration_days / 365) * fraction");
    m.def<&opportunity_cost>("opportunity_cost", {"notional", "rfr", "duration_days"},
                             "Compute the opportunity cost of locking capital at a given risk-free rate.\n"
                             "\n"
                             "Returns the dollar amount of risk-free interest foregone.");
    // Takes no price or probability: the threshold depends only on the rate and the holding
    // period.
    m.def<&breakeven_edge>("breakeven_edge", {"rfr", "duration_days"},
                           "Compute the breakeven edge required to justify a position given the risk-free rate.\n"
                           "\n"
                           "Below this edge, the risk-free return is better.");
    // The defaults differ from yield_adjusted_kelly: fraction is 0.5 here and max_size is 1000.0.
    // A five-argument call is therefore half Kelly capped at 1000.
    m.def<&yield_adjusted_kelly_size>(
        "yield_adjusted_kelly_size",
        {"prob", "price", "rfr", "duration_days", "bankroll", arg("fraction") = 0.5, arg("max_size") = 1000.0},
        "Yield-adjusted Kelly sizing (contracts).\n"
        "\n"
        "Combines yield-adjusted Kelly fraction with bankroll sizing.");
}

}  // namespace quorvel::py
