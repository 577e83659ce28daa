// What Python sees of the bocpd module: the classes BocpdDetector and
// BocpdResult (read-only result, made only by the detector).
#include "python/classes.hpp"
#include "python/steps.hpp"
#include "quant/filters/bocpd.hpp"

// The binding macro is applied to both types at global scope, outside quorvel::py, ahead of the
// Class<> objects that register_bocpd builds from them.
QUORVEL_PY_CLASS(quorvel::quant::BocpdDetector);
QUORVEL_PY_CLASS(quorvel::quant::BocpdResult);

namespace quorvel::py {

// Adds two Python classes to m. First comes the detector, with its constructor, eight methods and
// repr. Then comes the result type, which has only read-only fields and repr.
void register_bocpd(Module& m) {
    using quant::BocpdDetector;
    using quant::BocpdResult;
    using D = BocpdDetector;
    // The constructor is D::create. Each of its five keyword arguments may be left out, and then
    // takes the value written beside it. Each brace list names the Python parameters of a bound
    // member; empty braces mean the method takes no argument. add_to(m) runs last, once the class
    // is complete.
    Class<D>("BocpdDetector",
             "Bayesian Online Change Point Detector.\n\n"
             "Detects abrupt changes in streaming data by maintaining a distribution\n"
             "over possible run lengths (time since last change point). Uses a\n"
             "Normal-Inverse-Gamma conjugate prior for Gaussian data.")
        .init<&D::create>({arg("hazard_rate") = 250.0, arg("mu0") = 0.0, arg("kappa0") = 1.0, arg("alpha0") = 1.0,
                           arg("beta0") = 1.0})
        .method<&D::update>("update", {"observation"},
                            "Process a new observation and update the run length distribution.\n\n"
                            "Args:\n    observation: New data point (scalar).\n\n"
                            "Returns:\n    BocpdResult with change probability, run length, and changepoint flag.")
        .method<&D::run_length_distribution>("run_length_distribution", {},
                                             "Get the full run length distribution.\n\n"
                                             "Returns:\n    List of probabilities. Index r = P(run_length = r | data).")
        .method<&D::most_likely_run_length>("most_likely_run_length", {}, "Get the most likely run length.")
        .method<&D::change_probability>("change_probability", {},
                                        "Get the current change point probability (mass at run length 0).")
        .method<&D::reset>("reset", {}, "Reset the detector to its initial state.")
        .method<&D::n_observations>("n_observations", {}, "Get the number of observations processed.")
        .method<&D::run_batch>("run_batch", {"observations"},
                               "Run the detector over a batch of observations.\n\n"
                               "Args:\n    observations: List of data points.\n\n"
                               "Returns:\n    List of BocpdResult, one per observation.")
        .method<&D::expected_run_length>("expected_run_length", {},
                                         "Get the expected run length (weighted mean of the distribution).")
        .repr<&D::repr>()
        .add_to(m);

    // Only ro accessors and repr are bound here. From Python, change_prob, most_likely_run_length
    // and is_changepoint can be read but never assigned.
    Class<BocpdResult>("BocpdResult", "Result of a single BOCPD update step.")
        .ro<&BocpdResult::change_prob>("change_prob", "Probability that the most recent observation is a change point.")
        .ro<&BocpdResult::most_likely_run_length>("most_likely_run_length",
                                                  "Most likely run length (number of observations since last change).")
        .ro<&BocpdResult::is_changepoint>("is_changepoint",
                                          "Whether this observation is classified as a change point\n"
                                          "(change_prob exceeds the implicit threshold based on run length).")
        .repr<&BocpdResult::repr>()
        .add_to(m);
}

}  // namespace quorvel::py
