// What Python sees of the logit module: the greeks and P&L attribution
// records and eight functions (each docstring is its text signature).
#include "python/classes.hpp"
#include "python/steps.hpp"
#include "quant/execution/logit.hpp"

// The two result records registered as Python classes in register_logit. Both are given empty help
// text there.
QUORVEL_PY_CLASS(quorvel::quant::LogitGreeks);
QUORVEL_PY_CLASS(quorvel::quant::LogitPnlAttribution);

namespace quorvel::py {

using namespace quorvel::quant;

void register_logit(Module& m) {
    Class<LogitGreeks>("LogitGreeks", "")
        .ro<&LogitGreeks::delta>("delta")
        .ro<&LogitGreeks::gamma>("gamma")
        .ro<&LogitGreeks::theta>("theta")
        .ro<&LogitGreeks::belief_vega>("belief_vega")
        .repr<&LogitGreeks::repr>()
        .add_to(m);
    Class<LogitPnlAttribution>("LogitPnlAttribution", "")
        .ro<&LogitPnlAttribution::directional>("directional")
        .ro<&LogitPnlAttribution::curvature>("curvature")
        .ro<&LogitPnlAttribution::belief_vega_pnl>("belief_vega_pnl")
        .ro<&LogitPnlAttribution::correlation_vega_pnl>("correlation_vega_pnl")
        .ro<&LogitPnlAttribution::residual>("residual")
        .repr<&LogitPnlAttribution::repr>()
        .add_to(m);
    // The next six functions have no defaults, so every listed argument must be passed.
    m.def<&logit>("logit", {"p"});
    m.def<&sigmoid>("sigmoid", {"x"});
    m.def<&sigmoid_prime>("sigmoid_prime", {"x"});
    m.def<&sigmoid_double_prime>("sigmoid_double_prime", {"x"});
    m.def<&logit_reservation_price>("logit_reservation_price", {"mid", "inventory", "gamma", "belief_vol", "t"});
    m.def<&logit_optimal_spread>("logit_optimal_spread", {"belief_vol", "inventory", "gamma", "kappa", "t"});
    // t_hours defaults to 24.0 and belief_vol to 0.2. A three-argument call therefore computes
    // theta and vega with h = 24 and v = 0.2.
    m.def<&logit_greeks>("logit_greeks",
                         {"price", "size", "is_yes", arg("t_hours") = 24.0, arg("belief_vol") = 0.2});
    // Only the two correlation arguments have defaults, both 0.0. Left at their defaults,
    // correlation_vega_pnl is 0.
    m.def<&logit_pnl_decompose>("logit_pnl_decompose",
                                {"p_before", "p_after", "size", "is_yes", "vol_before", "vol_after",
                                 arg("corr_before") = 0.0, arg("corr_after") = 0.0});
}

}  // namespace quorvel::py
