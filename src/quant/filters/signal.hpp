// Stateless helpers for preparing and blending trading signals: the
// exponential moving average of a series, a guarded z-score, an exponential
// time-decay weight and the combination of weighted signals (weighted
// average, rank average, or a sigmoid of the weighted z-scores). None of
// them raises: non-finite or degenerate input gives the neutral 0.0 (or
// skips the bad element) as each function documents.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace quorvel::quant {

// Final EMA with alpha = 2 / (span + 1); 0.0 for an empty series or span 0.
// Non-finite values are skipped (a non-finite first value starts at 0.0).
double ema(std::span<const double> values, uint64_t span);

// (value - mean) / std; 0.0 if any input is not finite or |std| < 1e-12.
double zscore(double value, double mean, double std);

// exp(-ln 2 / half_life * age) in (0, 1]; 0.0 for a negative or non-finite
// age or a half-life that is not a finite number > 0.
double decay_weight(double age_secs, double half_life_secs);

// Combines (value, weight) pairs; pairs with a non-finite value or a weight
// that is not finite and > 0 are dropped. "rank" and "zscore" select those
// methods, any other text the weighted average. 0.0 without valid pairs.
double combine_signals(std::span<const std::pair<double, double>> signals, std::string_view method);

}  // namespace quorvel::quant
