// What Python sees of the `quant` module: its statistics functions, the
// PredictionGreeks record and the four detector classes, added in the
// module's fixed order (information measures, market quality, Cornish-Fisher
// risk, greeks, persistence, multiple testing, detectors, shrinkage).
#include "python/convert.hpp"
#include "python/steps.hpp"
#include "quant/stats/detectors_py.hpp"
#include "quant/numerics/dense_py.hpp"
#include "quant/stats/quant_stats.hpp"

QUORVEL_PY_CLASS(quorvel::quant::PredictionGreeks);

namespace quorvel::py {

using namespace quant;

namespace {

// Both wrappers forward each book side as (price, quantity) pairs, best level first. lob_imbalance
// treats levels 0 as 1, sums only the quantities, and gives 0.0 when their total is below 1e-15.
// Bid sizes 3 and 1 against one ask of 2 give (4 - 2) / 6 = 0.333.
double lob_imbalance_py(const std::vector<std::pair<double, double>>& bids, const std::vector<std::pair<double, double>>& asks, uint64_t levels) {
    return lob_imbalance(bids, asks, levels);
}

// An empty side gives 0.0, and a zero total quantity gives the plain midpoint. Bid 99 x 3 and ask
// 101 x 1 give (3*101 + 99*1) / 4 = 100.5.
double weighted_mid_py(const std::vector<std::pair<double, double>>& bids, const std::vector<std::pair<double, double>>& asks) {
    return weighted_mid(bids, asks);
}

}  // namespace

void register_quant(Module& m) {

    m.def<&shannon_entropy>("shannon_entropy", {"p"},
                            "Binary Shannon entropy: -[p*log2(p) + (1-p)*log2(1-p)].\n"
                            "Returns 0.0 for p outside (0,1).");
    m.def<&joint_entropy>("joint_entropy", {"probs"},
                          "Multi-outcome entropy: -sum(p_i * log2(p_i)).\n"
                          "Skips non-positive probabilities.");
    m.def<&kl_divergence>("kl_divergence", {"p", "q"},
                          "KL divergence KL(P||Q) = sum(p_i * log(p_i / q_i)).\n"
                          "Clamps q values to epsilon to avoid division by zero.");
    // Unlike the log2 entropies, this uses the natural log, as does transfer_entropy. n_bins below
    // 2 counts as 2 and NaN values land in the first bin. Fewer than 2 points, or a result that is
    // not positive, give 0.0.
    m.def<&mutual_information>("mutual_information", {"x", "y", arg("n_bins") = uint64_t{10}},
                               "Mutual information MI(X;Y) via 2D histogram: H(X) + H(Y) - H(X,Y).");
    // lag 0 acts as 1, and a series of at most lag + 1 points gives 0.0. An n_bins whose count
    // tables exceed 1 GiB is refused before allocation; the tables hold B^3 + 2B^2 + B four-byte
    // cells, which is 1,210 cells for B = 10.
    m.def<&transfer_entropy>("transfer_entropy",
                             {"source", "target", arg("lag") = uint64_t{1}, arg("n_bins") = uint64_t{10}},
                             "Transfer entropy TE(X->Y) via 3D histogram.\n"
                             "Measures directed information flow from source to target with given lag.");

    m.def<&kyles_lambda>("kyles_lambda", {"price_changes", "signed_volumes"},
                         "Kyle's lambda: OLS price impact coefficient = cov(dp, sv) / var(sv).");
    m.def<&amihud_ratio>("amihud_ratio", {"returns", "volumes"},
                         "Amihud illiquidity ratio: mean(|r_i| / v_i).\n"
                         "Skips zero-volume observations.");
    m.def<&roll_spread>("roll_spread", {"returns"},
                        "Roll implicit spread: 2 * sqrt(-cov(r_t, r_{t-1})).\n"
                        "Returns 0 if autocovariance is non-negative.");
    // A fill at 100.2 against a mid of 100 gives 0.4 for a buy and -0.4 for a sell.
    // realized_spread applies the same sign rule to the later mid.
    m.def<&effective_spread>("effective_spread", {"fill_price", "mid", "is_buy"},
                             "Effective spread: 2 * signed distance from mid.");
    m.def<&realized_spread>("realized_spread", {"fill_price", "mid_after", "is_buy"},
                            "Realized spread: 2 * sign * (fill_price - mid_after).\n"
                            "Measures how much spread the liquidity provider actually captures.");
    m.def<&lob_imbalance_py>("lob_imbalance", {"bids", "asks", arg("levels") = uint64_t{5}},
                             "Multi-level limit order book imbalance: (sum_bid_qty - sum_ask_qty) / "
                             "(sum_bid_qty + sum_ask_qty).\n"
                             "Uses up to `levels` price levels from each side.");
    m.def<&weighted_mid_py>("weighted_mid", {"bids", "asks"},
                            "Microprice: volume-weighted mid price using best bid/ask.\n"
                            "weighted_mid = (ask_qty * bid_price + bid_qty * ask_price) / (bid_qty + ask_qty)");

    // Moments use population formulas. Fewer than 3 returns, or a standard deviation below 1e-15,
    // give 0.0, and the quantile level is negated so that a loss reads as a positive number.
    m.def<&cornish_fisher_var>("cornish_fisher_var", {"returns", arg("confidence") = 0.95},
                               "Cornish-Fisher VaR: skew/kurtosis-adjusted Value at Risk.");
    // This is the negated mean of the returns at or below -VaR; if none lie there, it is the VaR
    // itself.
    m.def<&cornish_fisher_cvar>("cornish_fisher_cvar", {"returns", arg("confidence") = 0.95},
                                "Cornish-Fisher CVaR (Expected Shortfall).\n"
                                "Uses empirical tail average below the CF VaR threshold.");

    // Price is clamped to [0.01, 0.99] and the time in days is floored at 1e-6. The NO side flips
    // only delta's sign, gamma is 0 when vol is at most 1e-10, and non-finite values become 0.
    // Price 0.5, size 10, 24 hours and vol 0.2 give delta 3.99, gamma 19.95, vega 3.99 and theta
    // -0.0166.
    m.def<&prediction_greeks>("prediction_greeks",
                              {"price", "size", "is_yes", arg("t_hours") = 24.0, arg("vol") = 0.2},
                              "Prediction market Greeks for a binary outcome contract.\n"
                              "\n"
                              "Uses a simple log-normal model: delta, gamma, theta, vega.\n"
                              "- price: current market probability\n"
                              "- size: position size\n"
                              "- is_yes: YES or NO side\n"
                              "- t_hours: hours to expiry\n"
                              "- vol: implied volatility");
    Class<PredictionGreeks>("PredictionGreeks", "Prediction market Greeks result.")
        .ro<&PredictionGreeks::delta>("delta")
        .ro<&PredictionGreeks::gamma>("gamma")
        .ro<&PredictionGreeks::theta>("theta")
        .ro<&PredictionGreeks::vega>("vega")
        .repr<&PredictionGreeks::repr>()
        .add_to(m);

    m.def<&information_coefficient>(
        "information_coefficient", {"predictions", "outcomes"},
        "Information Coefficient: Spearman rank correlation between predictions and outcomes.");
    m.def<&signal_half_life>("signal_half_life", {"values"},
                             "Signal half-life from AR(1) fit: -ln(2) / ln(phi).\n"
                             "phi is the AR(1) coefficient from regressing x_t on x_{t-1}.");
    // Windows start at 8 and double up to n / 2. H is the slope of log mean R/S on log window
    // size, clamped to [0, 1]. It is 0.5 when fewer than two sizes count, as for any series
    // shorter than 32.
    m.def<&hurst_exponent>("hurst_exponent", {"series"},
                           "Hurst exponent via rescaled range (R/S) analysis.\n"
                           "H > 0.5: trending, H < 0.5: mean-reverting, H = 0.5: random walk.");
    m.def<&variance_ratio>("variance_ratio", {"returns", arg("period") = uint64_t{2}},
                           "Variance ratio test: VR(q) = Var(q-period returns) / (q * Var(1-period returns)).\n"
                           "VR = 1.0 indicates random walk.");

    // n_trials 0 or n_obs below 2 give 1.0, and a single trial is judged against a benchmark of 0.
    m.def<&deflated_sharpe>("deflated_sharpe", {"sharpe", "n_obs", "n_trials", "skew", "kurt"},
                            "Deflated Sharpe Ratio p-value.\n"
                            "Tests whether observed Sharpe is significant given multiple trials.");
    m.def<&bonferroni_threshold>("bonferroni_threshold", {"alpha", "n_trials"},
                                 "Bonferroni correction: alpha / n_trials.");
    // NaN p-values count as 1.0 and are never rejected. With alpha 0.05, p = [0.01, 0.04, 0.2]
    // rejects only the first, because 0.04 exceeds 2/3 * 0.05 and 0.2 exceeds 0.05.
    m.def<&benjamini_hochberg>("benjamini_hochberg", {"p_values", arg("alpha") = 0.05},
                               "Benjamini-Hochberg FDR control.\n"
                               "Returns a list of bools: True where the corresponding hypothesis is rejected.");

    add_detector_classes(m);

    // Fewer than 2 rows, no columns, or ragged rows are errors. The target is the identity times
    // the mean sample variance. The intensity is clamped to [0, 1], and it is 1 when the
    // covariance already nearly equals that target.
    m.def<&ledoit_wolf_shrinkage>("ledoit_wolf_shrinkage", {"returns"},
                                  "Ledoit-Wolf shrinkage estimator for covariance matrices.\n"
                                  "\n"
                                  "Shrinks the sample covariance toward a structured target (scaled identity)\n"
                                  "to produce a better-conditioned estimate. Returns (shrunk_cov, shrinkage_intensity).\n"
                                  "\n"
                                  "Args:\n"
                                  "    returns: T x N matrix (list of T time steps, each a list of N asset returns)");
}

}  // namespace quorvel::py
