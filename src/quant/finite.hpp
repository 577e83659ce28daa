// Small numeric guards shared by the quant models: many results are defined
// to become 0 when a computation is not finite, and a result that comes out
// as negative zero is reported as positive zero (so reprs never show
// "-0.000000" for an exact zero).
#pragma once

#include <cmath>

namespace quorvel::quant {

// x when finite (with -0.0 turned into +0.0), else 0.
inline double finite_or_zero(double x) { return std::isfinite(x) ? x + 0.0 : 0.0; }

// Ascending order with NaN after every number (NaNs equal to each other): a
// strict weak order, so sorts and selections that meet NaN stay defined and
// deterministic.
inline bool ascending_nan_last(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

}  // namespace quorvel::quant
