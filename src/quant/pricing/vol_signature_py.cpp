// What Python sees of the vol_signature module: the SignaturePlot result
// and the four functions.
#include "python/classes.hpp"
#include "python/steps.hpp"
#include "quant/pricing/vol_signature.hpp"

QUORVEL_PY_CLASS(quorvel::quant::SignaturePlot);

namespace quorvel::py {

using namespace quant;

// The class doc is empty and each field carries its own doc. frequencies and realized_vols are
// index-aligned.
void register_vol_signature(Module& m) {
    Class<SignaturePlot>("SignaturePlot", "")
        .ro<&SignaturePlot::frequencies>("frequencies", "Sampling frequencies (in ticks).")
        .ro<&SignaturePlot::realized_vols>("realized_vols", "Realized volatility at each frequency.")
        .ro<&SignaturePlot::optimal_frequency>("optimal_frequency", "Optimal sampling frequency (minimum variance).")
        .ro<&SignaturePlot::two_scale_rv>("two_scale_rv", "Two-scale realized volatility estimate.")
        .ro<&SignaturePlot::noise_variance>("noise_variance", "Estimated microstructure noise variance.")
        .repr<&SignaturePlot::repr>()
        .add_to(m);
    // Passing none for max_freq makes the widest interval default to n / 4, capped at n / 2. With
    // n_points 20 and 100 prices, the plot has up to 20 intervals from 1 to 25 ticks.
    m.def<&volatility_signature>("volatility_signature", {"prices", arg("max_freq") = none, arg("n_points") = uint64_t{20}},
                                 "Compute the volatility signature plot.");
    // The default slow interval is 5. Fewer than 10 prices is an error, not a 0.
    m.def<&two_scale_realized_vol>("two_scale_realized_vol", {"prices", arg("slow_freq") = uint64_t{5}},
                                   "Two-Scale Realized Volatility (TSRV).\n"
                                   "Corrects for microstructure noise using fast and slow scale estimators.");
    // Unlike the two functions above, this one never errors: fewer than three prices, or fewer
    // than two usable returns, give 0.
    m.def<&noise_variance_estimate>("noise_variance_estimate", {"prices"},
                                    "Estimate microstructure noise variance from tick-by-tick returns.\n"
                                    "Uses first-order autocovariance: Var(noise) = -Cov(r_t, r_{t-1}).");
    // Returns 1 for short series or negligible noise, and never returns more than n / 4.
    m.def<&optimal_sampling_frequency>("optimal_sampling_frequency", {"prices"},
                                       "Find optimal sampling frequency that minimizes variance.");
}

}  // namespace quorvel::py
