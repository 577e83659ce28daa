// Small numeric guards shared by the quant models: many results are defined
// to become 0 when a computation is not finite, and a result that comes out
// as negative zero is reported as positive zero (so reprs never show
// "-0.000000" for an exact zero).
#pragma once

#include <cmath>

namespace quorvel::quant {

// x when finite (with -0.0 turned into +0.0), else 0.
inline double finite_or_zero(double x) { return std::isfinite(x) ? x + 0.0 : 0.0; }

// x when finite (a -0.0 stays -0.0), else 0: for results whose sign of zero
// is kept.
inline double keep_finite(double x) { return std::isfinite(x) ? x : 0.0; }

// The largest magnitude a running mean and variance (Welford's updates)
// take in. With every value within it, each deviation is at most 2e144 and
// the sum of squared deviations at most the sum of squares, n 1e288, which
// stays finite for any count a 64-bit counter reaches (2^64 1e288 < 1.8e308).
// A value beyond it is refused wherever it comes, the first one included:
// alone it overflows nothing, but the first ordinary value after it would,
// and every one after that until a reset.
inline constexpr double kRunningValueLimit = 1e144;

inline bool fits_running_variance(double x) { return std::fabs(x) <= kRunningValueLimit; }

}  // namespace quorvel::quant
