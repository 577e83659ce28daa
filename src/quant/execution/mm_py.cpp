// What Python sees of the mm module: eleven market-making functions.
#include "python/steps.hpp"
#include "quant/execution/mm.hpp"

namespace quorvel::py {

using namespace quorvel::quant;

// Each m.def call binds one function of mm.hpp under the given Python name. The name list follows
// the parameter order of that function's declaration, so any change to a signature in mm.hpp must
// be mirrored here.
void register_mm(Module& m) {
    // The docstring formula worked through: mid 100, inventory 2, gamma 0.1, volatility 0.02 and
    // time_horizon 1 give 100 - 1 * 2 * 0.1 * 0.0004 = 99.99992, while a short inventory raises
    // the price instead.
    m.def<&reservation_price>("reservation_price", {"mid", "inventory", "gamma", "volatility", "time_horizon"},
                              "Avellaneda-Stoikov reservation price: inventory-skewed fair value.\n"
                              "\n"
                              "r = mid - time_horizon * inventory * gamma * volatility^2.\n"
                              "Returns 0.0 for a non-finite mid, and mid unchanged when another input is "
                              "not finite.");
    // None of the five arguments has a default, so a Python caller must pass each one.
    m.def<&optimal_spread>("optimal_spread", {"volatility", "inventory", "gamma", "kappa", "time_horizon"},
                           "Optimal bid-ask spread width (Avellaneda-Stoikov).\n"
                           "\n"
                           "s = (2 / gamma) * ln(1 + gamma / kappa) + gamma * volatility^2 * time_horizon.\n"
                           "Returns 0.0 for non-finite inputs, kappa <= 0, gamma <= 0 or a negative width.");
    // Under the documented rule, aggression 0 keeps the model spread and aggression 1 takes the
    // book spread before the imbalance narrowing and the clamp.
    m.def<&competitive_spread>("competitive_spread", {"base_spread", "book_spread", "book_imbalance", "aggression"},
                               "Competitive spread: blend model spread with observed market spread.\n"
                               "\n"
                               "aggression in [0, 1] weights the book spread; a one-sided book (|imbalance| up "
                               "to 1)\n"
                               "narrows the blend by up to 10%. The result is clamped to [0.001, 1.0].");
    // As documented, the pair comes back ordered bid first, then ask, and a long inventory shrinks
    // the first element.
    m.def<&mm_size>("mm_size", {"base_size", "inventory", "max_position", "fill_rate", "skew_factor"},
                    "Inventory-skewed bid/ask sizes.\n"
                    "\n"
                    "A long inventory shrinks the bid, a short one the ask; fill_rate in [0, 1] scales both\n"
                    "sides by up to 1.5. Returns (bid_size, ask_size), (0.0, 0.0) for invalid inputs.");
    // Unlike the other estimators, annualize defaults to false here, so a call without it gets the
    // per-period value. With it, the value is multiplied by kSqrt365, about 19.105.
    m.def<&estimate_volatility>("estimate_volatility", {"prices", arg("annualize") = false},
                                "Estimate volatility from a price series using log-return standard deviation.\n"
                                "\n"
                                "Pairs touching a non-positive or non-finite price are skipped.\n"
                                "annualize multiplies by sqrt(365). Returns 0.0 without returns.");
    // Highs and lows are separate sequences, and element i of each together forms one bar.
    m.def<&parkinson_vol>("parkinson_vol", {"highs", "lows", arg("annualize") = true},
                          "Parkinson high/low range volatility estimator.\n"
                          "\n"
                          "sqrt(sum(ln(high/low)^2) / (4 ln 2 * n)); invalid bars contribute nothing.");
    // The four sequences are read bar by bar, element i of each describing the same bar.
    m.def<&garman_klass_vol>("garman_klass_vol", {"opens", "highs", "lows", "closes", arg("annualize") = true},
                             "Garman-Klass OHLC volatility estimator.\n"
                             "\n"
                             "mean of 0.5 ln(H/L)^2 - (2 ln 2 - 1) ln(C/O)^2 over the valid bars, square-rooted.");
    // At least two bars are needed because the overnight part compares an open with the previous
    // bar's close.
    m.def<&yang_zhang_vol>("yang_zhang_vol", {"opens", "highs", "lows", "closes", arg("annualize") = true},
                           "Yang-Zhang volatility estimator.\n"
                           "\n"
                           "Combines overnight, open-to-close and Rogers-Satchell variances; needs two bars.");
    // With the default span of 20, alpha = 2 / 21, about 0.095, so each new squared log return
    // carries under a tenth of the weight.
    m.def<&ewma_vol>("ewma_vol", {"prices", arg("span") = 20, arg("annualize") = true},
                     "Exponentially weighted moving average (EWMA) volatility.\n"
                     "\n"
                     "alpha = 2 / (span + 1); the variance starts at the first squared log return.");
    // With the default window of 20, a series needs at least 21 prices, which give 20 log returns,
    // before any value appears.
    m.def<&rolling_vol>("rolling_vol", {"prices", arg("window") = 20, arg("annualize") = true},
                        "Rolling realized volatility series.\n"
                        "\n"
                        "One population standard deviation of log returns per window of `window` returns;\n"
                        "an empty list when there are fewer returns than the window.");
    // Example with the documented rule: base_spread 0.002, vpin 0.5 and the default sensitivity
    // 1.0 give 0.002 * 1.5 = 0.003, and a vpin above 1 counts as 1.
    m.def<&toxicity_adjusted_spread>("toxicity_adjusted_spread", {"base_spread", "vpin", arg("sensitivity") = 1.0},
                                     "Adjust spread based on VPIN toxicity signal.\n"
                                     "\n"
                                     "s = base_spread * (1 + sensitivity * vpin), sensitivity clamped to [0, 10] "
                                     "and vpin to [0, 1];\n"
                                     "the result is limited to [0, 1].");
}

}  // namespace quorvel::py
