// Small helpers shared by the statistics modules (resampling, labelling,
// calibration): the saturating conversion of a computed position to an
// unsigned index, and a sum over four independent accumulators.
//
// Positions such as floor(a * R) are computed in double precision; a NaN or
// negative result means index 0 and a result beyond the unsigned range the
// largest index, so no conversion is ever undefined. (Sorting floats that may
// hold NaN uses `ascending_nan_last` from quant/numerics/nan_order.hpp.)
#pragma once

#include <cmath>
#include <cstddef>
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

// The sum of term(i) for i in [lo, hi), for sums whose order of addition is
// free: four accumulators take every fourth term, so four additions are in
// flight at once instead of one chain, and are combined as
// (a0 + a1) + (a2 + a3). The result may differ from the serial sum in its
// last bits.
template <class F>
inline double lane_sum(size_t lo, size_t hi, F&& term) {
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    size_t i = lo;
    for (; i + 4 <= hi; i += 4) {
        a0 += term(i);
        a1 += term(i + 1);
        a2 += term(i + 2);
        a3 += term(i + 3);
    }
    for (; i < hi; ++i) a0 += term(i);
    return (a0 + a1) + (a2 + a3);
}

}  // namespace quorvel::quant
