// What Python sees of the analytics module: the calibration and edge-decay
// records and the three scoring functions, in their registration order.
#include "python/classes.hpp"
#include "python/steps.hpp"
#include "quant/resampling/analytics.hpp"

QUORVEL_PY_CLASS(quorvel::quant::CalibrationResult);
QUORVEL_PY_CLASS(quorvel::quant::EdgeDecayResult);

namespace quorvel::py {

using namespace quant;

void register_analytics(Module& m) {
    // Counts above the 32-bit maximum are saturated. An empty bin still appears, with frequency 0
    // and count 0.
    Class<CalibrationResult>("CalibrationResult", "Result of calibration curve computation.")
        .ro<&CalibrationResult::bins>("bins", "Vec of (bin_center, actual_frequency, count) for each bin.")
        .ro<&CalibrationResult::brier_score>("brier_score")
        .ro<&CalibrationResult::log_loss>("log_loss")
        .ro<&CalibrationResult::ece>("ece", "Expected Calibration Error.")
        .repr<&CalibrationResult::repr>()
        .add_to(m);
    // decay_curve has one entry per bucket, even when the bucket is empty. Empty input returns an
    // empty curve and a half-life of 0.
    Class<EdgeDecayResult>("EdgeDecayResult", "Result of edge decay analysis.")
        .ro<&EdgeDecayResult::decay_curve>("decay_curve", "Vec of (hours_before_resolution, avg_edge) for each bucket.")
        .ro<&EdgeDecayResult::half_life_hours>("half_life_hours",
                                               "Estimated half-life in hours (time for edge to halve).")
        .repr<&EdgeDecayResult::repr>()
        .add_to(m);
    // An n_bins of 0 is treated as 1. A prediction p goes to bin floor_index(p * n_bins), capped
    // at the top bin, so with 10 bins 0.35 falls in bin 3. Unequal or empty inputs are errors.
    m.def<&calibration_curve>(
        "calibration_curve", {"predictions", "outcomes", arg("n_bins") = uint64_t{10}},
        "Bin predictions into n_bins buckets, compute actual frequency per bin.\n"
        "Also computes Brier score, log-loss, and ECE in a single O(N) pass.\n"
        "\n"
        "Args:\n"
        "    predictions: predicted probabilities (0-1)\n"
        "    outcomes: actual outcomes (0.0 or 1.0)\n"
        "    n_bins: number of calibration bins");
    // Applies the same length checks and clamps as calibration_curve.
    m.def<&log_loss>("log_loss", {"predictions", "outcomes"},
                     "Compute log-loss: -1/N * sum(y*ln(p) + (1-y)*ln(1-p)).\n"
                     "Predictions clamped to [1e-15, 1-1e-15] for numerical stability.");
    // Hours are (resolution_ts - entry_ts) / 3600, with negative differences counted as 0. Each
    // bucket is max(longest hours, 1) / n_buckets wide, so a 40-hour maximum with 20 buckets gives
    // centres 1, 3, ..., 39.
    m.def<&edge_decay>(
        "edge_decay", {"entry_prices", "outcomes", "entry_ts", "resolution_ts", arg("n_buckets") = uint64_t{20}},
        "Group trades by hours-to-resolution, compute avg edge per bucket.\n"
        "Edge = outcome - entry_price for each trade.\n"
        "\n"
        "Args:\n"
        "    entry_prices: price at trade entry\n"
        "    outcomes: actual outcomes (0.0 or 1.0)\n"
        "    entry_ts: UNIX timestamp of each trade entry\n"
        "    resolution_ts: UNIX timestamp of each market resolution\n"
        "    n_buckets: number of time buckets");
}

}  // namespace quorvel::py
