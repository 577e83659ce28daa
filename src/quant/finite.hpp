// The replacement rule of the portfolio modules: a value that is NaN or
// infinite is taken as 0.0, a finite one as it is (negative zero kept).
#pragma once

#include <cmath>

namespace quorvel::quant {

inline double finite_or_zero(double x) { return std::isfinite(x) ? x : 0.0; }

}  // namespace quorvel::quant
