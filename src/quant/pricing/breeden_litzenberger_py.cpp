// What Python sees of the breeden_litzenberger module: the two result
// records and the six functions (docstrings carry only their signatures).
#include "python/classes.hpp"
#include "python/steps.hpp"
#include "quant/pricing/breeden_litzenberger.hpp"

// Exposes the two result records to Python as read-only classes with a repr. The six functions
// default to r = 0 and t = 1, so the discount factor e^(rt) is 1 unless a rate is given.
QUORVEL_PY_CLASS(quorvel::quant::RiskNeutralDensity);
QUORVEL_PY_CLASS(quorvel::quant::CrossAssetEdge);

namespace quorvel::py {

using namespace quant;

void register_breeden_litzenberger(Module& m) {
    // Strikes, densities and cdf hold one entry per distinct strike, after the strip has been
    // sorted and merged, so they can be shorter than the input.
    Class<RiskNeutralDensity>("RiskNeutralDensity", "")
        .ro<&RiskNeutralDensity::strikes>("strikes")
        .ro<&RiskNeutralDensity::densities>("densities")
        .ro<&RiskNeutralDensity::cdf>("cdf")
        .ro<&RiskNeutralDensity::mean>("mean")
        .ro<&RiskNeutralDensity::variance>("variance")
        .repr<&RiskNeutralDensity::repr>()
        .add_to(m);
    Class<CrossAssetEdge>("CrossAssetEdge", "")
        .ro<&CrossAssetEdge::option_implied_prob>("option_implied_prob")
        .ro<&CrossAssetEdge::market_price>("market_price")
        .ro<&CrossAssetEdge::raw_edge>("raw_edge")
        .ro<&CrossAssetEdge::adjusted_edge>("adjusted_edge")
        .ro<&CrossAssetEdge::confidence>("confidence")
        .repr<&CrossAssetEdge::repr>()
        .add_to(m);
    m.def<&risk_neutral_density>("risk_neutral_density",
                                 {"strikes", "call_prices", arg("r") = 0.0, arg("t") = 1.0});
    m.def<&implied_probability_above>("implied_probability_above",
                                      {"strikes", "call_prices", "threshold", arg("r") = 0.0, arg("t") = 1.0});
    // Below is 1 minus above. A strip of two points or fewer gives above 0, so below returns 1.
    m.def<&implied_probability_below>("implied_probability_below",
                                      {"strikes", "call_prices", "threshold", arg("r") = 0.0, arg("t") = 1.0});
    m.def<&implied_probability_between>(
        "implied_probability_between", {"strikes", "call_prices", "lower", "upper", arg("r") = 0.0, arg("t") = 1.0});
    // With the default cost of 0, confidence is 1 for any edge whose size exceeds 1e-10, and 0
    // otherwise.
    m.def<&cross_asset_edge>("cross_asset_edge",
                             {"option_prob", "market_price", arg("transaction_cost") = 0.0});
    // The default ratio of 0.5 weighs both inputs equally: option_prob 0.7 and market_price 0.5
    // give 0.6.
    m.def<&risk_premium_adjustment>("risk_premium_adjustment",
                                    {"option_prob", "market_price", arg("historical_ratio") = 0.5});
}

}  // namespace quorvel::py
