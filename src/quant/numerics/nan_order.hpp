// The orders used wherever quant or hive code sorts or selects among doubles
// that may hold NaN.
#pragma once

#include <cmath>

namespace quorvel::quant {

// Ascending order with NaN after every number (NaNs equal to each other): a
// strict weak order, so sorts and selections that meet NaN stay defined and
// deterministic. On NaN-free input it orders exactly as less-than does.
inline bool ascending_nan_last(double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

// Descending order with NaN after every number (NaNs equal to each other):
// a strict weak order for ranking scores, so sorts and best-of scans stay
// well defined whatever the caller stored.
inline bool descending_nan_last(double a, double b) {
    bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb) return !na && nb;
    return a > b;
}

}  // namespace quorvel::quant
