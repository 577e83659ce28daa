// Small helpers shared by the statistics modules (resampling, labelling,
// calibration): the saturating conversion of a computed position to an
// unsigned index, and the total order used wherever such code sorts floats.
//
// Positions such as floor(a * R) are computed in double precision; a NaN or
// negative result means index 0 and a result beyond the unsigned range the
// largest index, so no conversion is ever undefined. Sorting with the plain
// less-than is undefined behaviour once a NaN is present, so the sorts use
// `less_nan_last`: the ordinary order on numbers, with every NaN after every
// number. On NaN-free input it orders exactly as less-than does.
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

// A strict weak order on doubles: numbers by value, NaN after all numbers.
inline bool less_nan_last(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

}  // namespace quorvel::quant
