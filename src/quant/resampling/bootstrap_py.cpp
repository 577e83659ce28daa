// What Python sees of the bootstrap module: the three immutable result
// records and the eleven resampling functions, in their registration order.
// The functions carry their text signatures only. A resample count whose
// statistics cannot be held raises MemoryError before anything is drawn.
#include "python/classes.hpp"
#include "python/steps.hpp"
#include "quant/resampling/bootstrap.hpp"

QUORVEL_PY_CLASS(quorvel::quant::BootstrapResult);
QUORVEL_PY_CLASS(quorvel::quant::BootstrapHypothesisResult);
QUORVEL_PY_CLASS(quorvel::quant::JackknifeResult);

namespace quorvel::py {

using namespace quant;

void register_bootstrap(Module& m) {
    // Every field is exposed read-only, so Python code cannot alter a returned record. The repr
    // forwards to the C++ repr with six decimals.
    Class<BootstrapResult>("BootstrapResult", "")
        .ro<&BootstrapResult::point_estimate>("point_estimate")
        .ro<&BootstrapResult::ci_lower>("ci_lower")
        .ro<&BootstrapResult::ci_upper>("ci_upper")
        .ro<&BootstrapResult::std_error>("std_error")
        .ro<&BootstrapResult::n_resamples>("n_resamples")
        .ro<&BootstrapResult::bias>("bias")
        .repr<&BootstrapResult::repr>()
        .add_to(m);
    Class<BootstrapHypothesisResult>("BootstrapHypothesisResult", "")
        .ro<&BootstrapHypothesisResult::test_statistic>("test_statistic")
        .ro<&BootstrapHypothesisResult::p_value>("p_value")
        .ro<&BootstrapHypothesisResult::ci_lower>("ci_lower")
        .ro<&BootstrapHypothesisResult::ci_upper>("ci_upper")
        .ro<&BootstrapHypothesisResult::reject>("reject")
        .repr<&BootstrapHypothesisResult::repr>()
        .add_to(m);
    Class<JackknifeResult>("JackknifeResult", "")
        .ro<&JackknifeResult::estimate>("estimate")
        .ro<&JackknifeResult::bias>("bias")
        .ro<&JackknifeResult::std_error>("std_error")
        .ro<&JackknifeResult::pseudovalues>("pseudovalues")
        .repr<&JackknifeResult::repr>()
        .add_to(m);

    // Shared defaults for every resampling function: 10000 resamples, 95% confidence and seed 42.
    // A call that leaves out the seed repeats the same draws each time.
    const auto resamples = arg("n_resamples") = uint64_t{10000};
    const auto confidence = arg("confidence") = 0.95;
    const auto seed = arg("seed") = uint64_t{42};
    m.def<&bootstrap_mean>("bootstrap_mean", {"data", resamples, confidence, seed});
    m.def<&bootstrap_sharpe>("bootstrap_sharpe", {"returns", resamples, confidence, seed});
    // Defaults to the 5% tail, the same level the jackknife's "var" statistic uses.
    m.def<&bootstrap_var>(
        "bootstrap_var", {"returns", arg("var_level") = 0.05, resamples, confidence, seed});
    m.def<&bootstrap_correlation>("bootstrap_correlation",
                                  {"x", "y", resamples, confidence, seed});
    m.def<&bootstrap_edge>("bootstrap_edge",
                           {"predictions", "outcomes", resamples, confidence, seed});
    m.def<&block_bootstrap>("block_bootstrap",
                            {"data", "block_size", resamples, confidence, seed});
    m.def<&circular_block_bootstrap>("circular_block_bootstrap",
                                     {"data", "block_size", resamples, confidence, seed});
    m.def<&stationary_bootstrap>(
        "stationary_bootstrap", {"data", "expected_block_size", resamples, confidence, seed});
    // Takes no confidence, because the C++ function fixes its interval at 95% and its rejection at
    // p < 0.05.
    m.def<&bootstrap_hypothesis_test>("bootstrap_hypothesis_test",
                                      {"sample_a", "sample_b", resamples, seed});
    m.def<&bootstrap_prediction_interval>(
        "bootstrap_prediction_interval", {"residuals", "point_forecast", resamples, confidence, seed});
    // Needs no seed because the jackknife draws nothing. The default and any unrecognised name
    // give the mean.
    m.def<&jackknife_bias>("jackknife_bias", {"data", arg("statistic") = "mean"});
}

}  // namespace quorvel::py
