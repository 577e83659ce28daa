// Realized volatility of a tick price series as a function of the sampling
// interval (the volatility signature, each interval averaged over every
// starting offset), the two-scale realized volatility (a slow-scale
// realized variance corrected by the tick-scale one), the microstructure
// noise variance from the first-order autocovariance of tick returns, and
// an optimal sampling interval. Intervals are counted in ticks.
//
// Non-positive prices are tolerated: a return is counted only when its
// starting price is positive, and every non-finite intermediate becomes 0,
// so the results are always finite.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace quorvel::quant {

struct SignaturePlot {
    std::vector<uint64_t> frequencies;
    std::vector<double> realized_vols;
    uint64_t optimal_frequency = 1;
    double two_scale_rv = 0.0;
    double noise_variance = 0.0;
    std::string repr() const;
};

// Averaged realized variance at interval f (0 when f == 0 or f + 1 > n).
double averaged_realized_variance(std::span<const double> prices, uint64_t f);
// Two-scale realized volatility with slow interval k (0 when n < k + 1).
double tsrv_estimate(std::span<const double> prices, uint64_t k);
// Noise variance from the first-order autocovariance of tick returns.
double autocov_noise_variance(std::span<const double> prices);

CallResult<SignaturePlot> volatility_signature(const std::vector<double>& prices, std::optional<uint64_t> max_freq,
                                               uint64_t n_points);
CallResult<double> two_scale_realized_vol(const std::vector<double>& prices, uint64_t slow_freq);
double noise_variance_estimate(const std::vector<double>& prices);
uint64_t optimal_sampling_frequency(const std::vector<double>& prices);

}  // namespace quorvel::quant
