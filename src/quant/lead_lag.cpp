// Lead-lag routines of lead_lag.hpp.
#include "quant/lead_lag.hpp"

namespace quorvel::quant {

// Reading v[i - 1] needs start >= 1. With start 1 and end 3 on {2, 5, 4}, the result is {3, -1}.
std::vector<double> first_differences(std::span<const double> v, size_t start, size_t end) {
    std::vector<double> out;
    if (start >= end) return out;
    out.reserve(end - start);
    for (size_t i = start; i < end; ++i) out.push_back(v[i] - v[i - 1]);
    return out;
}

}  // namespace quorvel::quant
