// Lead-lag analysis between asynchronously observed series.
//
// `first_differences` turns observed prices into consecutive increments,
// v[i] - v[i - 1] for i in [start, end); the covariance estimator over
// overlapping observation intervals calls it once per series with
// start = 1 and end = the series length.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace quorvel::quant {

// v[i] - v[i - 1] for i = start .. end - 1 (empty when start >= end).
// Requires 1 <= start and end <= v.size() whenever start < end. Values are
// not checked: non-finite inputs give non-finite differences.
std::vector<double> first_differences(std::span<const double> v, size_t start, size_t end);

}  // namespace quorvel::quant
