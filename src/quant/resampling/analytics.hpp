// Scores of probability forecasts against outcomes: the mean binary
// cross-entropy, a calibration curve that also gives the Brier score, the
// log-loss and the expected calibration error in one pass, and the decay of
// a trading edge (outcome minus entry price) with the time left before a
// market's resolution, with the half-life of that edge.
//
// Predictions are clamped to [1e-15, 1 - 1e-15] and outcomes to [0, 1]
// before scoring; a NaN passes the clamps and makes the scores it touches
// NaN. Bins and buckets are allocated at once; a count that cannot be held
// throws std::bad_alloc before allocating.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace quorvel::quant {

struct CalibrationResult {
    std::vector<std::tuple<double, double, uint32_t>> bins;  // (centre, frequency, count)
    double brier_score = 0.0;
    double log_loss = 0.0;
    double ece = 0.0;

    std::string repr() const;
};

struct EdgeDecayResult {
    std::vector<std::pair<double, double>> decay_curve;  // (hours before resolution, average edge)
    double half_life_hours = 0.0;

    std::string repr() const;
};

CallResult<double> log_loss(std::span<const double> predictions, std::span<const double> outcomes);
CallResult<CalibrationResult> calibration_curve(std::span<const double> predictions,
                                                std::span<const double> outcomes, uint64_t n_bins);
// The half-life is the centre of the first non-empty bucket, from
// resolution outward, whose |average| is at most half the largest; the
// span when none is, 0 when every average is 0.
CallResult<EdgeDecayResult> edge_decay(std::span<const double> entry_prices, std::span<const double> outcomes,
                                       std::span<const double> entry_ts, std::span<const double> resolution_ts,
                                       uint64_t n_buckets);

}  // namespace quorvel::quant
