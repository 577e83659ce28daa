// Descending order on a score that may be NaN, as a strict weak order: NaN
// scores rank after every number and equal to each other, so sorting and
// best-of scans stay well defined whatever the caller stored.
#pragma once

#include <cmath>

namespace quorvel::hive {

inline bool ranks_before(double a, double b) {
    bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb) return !na && nb;
    return a > b;
}

}  // namespace quorvel::hive
