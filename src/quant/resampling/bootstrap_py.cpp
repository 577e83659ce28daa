// What Python sees of the bootstrap module: the three immutable result
// records and the eleven resampling functions, in their registration order.
// The functions carry their text signatures only. A resample count whose
// statistics cannot be held raises MemoryError before anything is drawn.
#include "python/classes.hpp"
#include "python/memory.hpp"
#include "python/steps.hpp"
#include "quant/resampling/bootstrap.hpp"

QUORVEL_PY_CLASS(quorvel::quant::BootstrapResult);
QUORVEL_PY_CLASS(quorvel::quant::BootstrapHypothesisResult);
QUORVEL_PY_CLASS(quorvel::quant::JackknifeResult);

namespace quorvel::py {

using namespace quant;

void register_bootstrap(Module& m) {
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

    const auto resamples = arg("n_resamples") = uint64_t{10000};
    const auto confidence = arg("confidence") = 0.95;
    const auto seed = arg("seed") = uint64_t{42};
    m.def<&OrMemoryError<&bootstrap_mean>::call>("bootstrap_mean", {"data", resamples, confidence, seed});
    m.def<&OrMemoryError<&bootstrap_sharpe>::call>("bootstrap_sharpe", {"returns", resamples, confidence, seed});
    m.def<&OrMemoryError<&bootstrap_var>::call>(
        "bootstrap_var", {"returns", arg("var_level") = 0.05, resamples, confidence, seed});
    m.def<&OrMemoryError<&bootstrap_correlation>::call>("bootstrap_correlation",
                                                        {"x", "y", resamples, confidence, seed});
    m.def<&OrMemoryError<&bootstrap_edge>::call>("bootstrap_edge",
                                                 {"predictions", "outcomes", resamples, confidence, seed});
    m.def<&OrMemoryError<&block_bootstrap>::call>("block_bootstrap",
                                                  {"data", "block_size", resamples, confidence, seed});
    m.def<&OrMemoryError<&circular_block_bootstrap>::call>("circular_block_bootstrap",
                                                           {"data", "block_size", resamples, confidence, seed});
    m.def<&OrMemoryError<&stationary_bootstrap>::call>(
        "stationary_bootstrap", {"data", "expected_block_size", resamples, confidence, seed});
    m.def<&OrMemoryError<&bootstrap_hypothesis_test>::call>("bootstrap_hypothesis_test",
                                                            {"sample_a", "sample_b", resamples, seed});
    m.def<&OrMemoryError<&bootstrap_prediction_interval>::call>(
        "bootstrap_prediction_interval", {"residuals", "point_forecast", resamples, confidence, seed});
    m.def<&jackknife_bias>("jackknife_bias", {"data", arg("statistic") = "mean"});
}

}  // namespace quorvel::py
