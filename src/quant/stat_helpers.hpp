// Small helpers shared by the statistics modules (resampling, labelling,
// calibration): the saturating conversion of a computed position to an
// unsigned index.
//
// Positions such as floor(a * R) are computed in double precision; a NaN or
// negative result means index 0 and a result beyond the unsigned range the
// largest index, so no conversion is ever undefined. (Sorting floats that may
// hold NaN uses `ascending_nan_last` from quant/nan_order.hpp.)
#pragma once

#include <cmath>
#include <cstdint>

namespace quorvel::quant {

// x converted to an unsigned 64-bit integer by truncation, saturating:
// NaN or x <= 0 gives 0, x >= 2^64 gives the largest value.
inline uint64_t saturating_index(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(x);
}

// saturating_index(floor(x)) without the floor: truncation already gives
// floor(x) for x >= 0, and every x < 1 (NaN included) maps to 0 either way.
inline uint64_t floor_index(double x) { return saturating_index(x); }

}  // namespace quorvel::quant
