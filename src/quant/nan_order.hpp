// The order used wherever quant code sorts or selects among doubles that may
// hold NaN.
#pragma once

#include <cmath>

namespace quorvel::quant {

// Ascending order with NaN after every number (NaNs equal to each other): a
// strict weak order, so sorts and selections that meet NaN stay defined and
// deterministic. On NaN-free input it orders exactly as less-than does.
inline bool ascending_nan_last(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

}  // namespace quorvel::quant
