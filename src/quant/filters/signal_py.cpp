// What Python sees of the signal module: four functions, no class.
#include "python/convert.hpp"
#include "python/steps.hpp"
#include "quant/filters/signal.hpp"

namespace quorvel::py {
namespace {

// The binding converts the Python sequence of (value, weight) pairs into this owned vector. The
// vector then binds to the span parameter of combine_signals and lives until the call returns.
double combine(std::vector<std::pair<double, double>> signals, std::string_view method) {
    return quant::combine_signals(std::move(signals), method);
}

}  // namespace

void register_signal(Module& m) {
    // The default "weighted_avg" is not matched by name. combine_signals gives the weighted
    // average for every method text other than "rank" and "zscore", so an unknown name also
    // returns the weighted average.
    m.def<&combine>("combine_signals", {"signals", arg("method") = "weighted_avg"},
                    "Combine multiple (value, weight) signals using the specified method.\n\n"
                    "Methods:\n"
                    "- \"weighted_avg\" (default): weighted average of signal values\n"
                    "- \"rank\": average of rank-normalized values (0..1)\n"
                    "- \"zscore\": weighted average of z-score normalized values, then sigmoid to [0,1]\n\n"
                    "Returns 0.0 if no valid signals.");
    // Beyond what the docstring states, span 0 also returns 0.0, and non-finite values in the
    // series are skipped rather than propagated.
    m.def<&quant::ema>("ema", {"values", "span"},
                "Exponential moving average of a series.\n\n"
                "`span` determines the decay factor: alpha = 2 / (span + 1).\n"
                "Returns the final EMA value, or 0.0 if input is empty.");
    m.def<&quant::zscore>("zscore", {"value", "mean", "std"},
                          "Z-score normalization: (value - mean) / std.\n\n"
                          "Returns 0.0 if std is zero or any input is NaN/Inf.");
    // A non-positive half-life or a negative age is an invalid input here and yields 0.0.
    m.def<&quant::decay_weight>("decay_weight", {"age_secs", "half_life_secs"},
                                "Exponential time decay weight.\n\n"
                                "`age_secs`: how old the observation is (seconds).\n"
                                "`half_life_secs`: time for the weight to decay to 0.5.\n\n"
                                "Returns weight in (0, 1]. Returns 0.0 for invalid inputs.");
}

}  // namespace quorvel::py
