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

}  // namespace quorvel::quant
