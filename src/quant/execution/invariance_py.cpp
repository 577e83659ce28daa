// What Python sees of the invariance module: the analysis record and five
// functions.
#include "python/classes.hpp"
#include "python/steps.hpp"
#include "quant/execution/invariance.hpp"

// Makes InvarianceResult available to the Class<InvarianceResult> registration below.
QUORVEL_PY_CLASS(quorvel::quant::InvarianceResult);

namespace quorvel::py {

using namespace quorvel::quant;

// Adds the result class and five functions to the module.
void register_invariance(Module& m) {
    // Read-only fields and no init, so records come from invariance_analysis; repr leaves out
    // normal_trade_size and impact_per_bet.
    Class<InvarianceResult>("InvarianceResult", "")
        .ro<&InvarianceResult::trading_activity>("trading_activity")
        .ro<&InvarianceResult::bet_size>("bet_size")
        .ro<&InvarianceResult::normal_trade_size>("normal_trade_size")
        .ro<&InvarianceResult::impact_per_bet>("impact_per_bet")
        .ro<&InvarianceResult::market_efficiency_score>("market_efficiency_score")
        .repr<&InvarianceResult::repr>()
        .add_to(m);
    // This and the next three functions return 0.0 or False for invalid inputs instead of raising,
    // so a rejected input looks the same as a true zero.
    m.def<&trading_activity>("trading_activity", {"dollar_volume", "volatility"},
                             "Trading activity: W = V * sigma^(2/3).\n"
                             "V = dollar volume, sigma = volatility.");
    m.def<&invariant_bet_size>("invariant_bet_size", {"dollar_volume", "volatility", "n_trades"},
                               "Invariant bet size: (V * sigma^(2/3) / N)^(2/3).");
    m.def<&kyle_obizhaeva_impact>("kyle_obizhaeva_impact", {"trade_size", "dollar_volume", "volatility"},
                                  "Kyle-Obizhaeva price impact estimate.\n"
                                  "Impact = sigma * (trade_size / (V * sigma^(2/3)))^(1/2).");
    // threshold is the only argument with a default. It is not validated, so a negative value
    // makes any valid trade count as informed.
    m.def<&is_informed_trade>("is_informed_trade",
                              {"trade_size", "dollar_volume", "volatility", arg("threshold") = 2.0},
                              "Determine if a trade is informed based on invariance framework.\n"
                              "A trade is informed when its size exceeds `threshold` times the normal trade "
                              "size (V * sigma^(2/3))^(2/3).");
    // The only function here that raises: a value error for non-positive, zero-count or non-finite
    // inputs.
    m.def<&invariance_analysis>("invariance_analysis", {"dollar_volume", "volatility", "n_trades", "avg_trade_size"},
                                "Full invariance analysis.");
}

}  // namespace quorvel::py
