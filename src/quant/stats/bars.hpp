// Information-driven bars: a tick series (timestamps, prices, volumes)
// sampled into OHLCV bars that close after a fixed number of ticks, a fixed
// volume or traded value, or when an order-flow statistic (tick or volume
// imbalance, tick or volume runs) reaches an expected threshold that adapts
// to the lengths of the bars already closed.
//
// The bars of one result partition the input in order; the last bar may be
// incomplete, so their tick counts always add up to the input length.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace quorvel::quant {

struct Bar {
    double timestamp = 0.0;
    double open = 0.0, high = 0.0, low = 0.0, close = 0.0;
    double volume = 0.0;
    double vwap = 0.0;
    uint64_t n_ticks = 0;

    std::string repr() const;
};

using Bars = CallResult<std::vector<Bar>>;
using Series = std::vector<double>;

Bars tick_bars(const Series& timestamps, const Series& prices, const Series& volumes, uint64_t threshold);
Bars volume_bars(const Series& timestamps, const Series& prices, const Series& volumes, double threshold);
Bars dollar_bars(const Series& timestamps, const Series& prices, const Series& volumes, double threshold);
Bars tick_imbalance_bars(const Series& timestamps, const Series& prices, const Series& volumes,
                         double initial_estimate);
Bars volume_imbalance_bars(const Series& timestamps, const Series& prices, const Series& volumes,
                           double initial_estimate);
Bars tick_run_bars(const Series& timestamps, const Series& prices, const Series& volumes, double initial_estimate);
Bars volume_run_bars(const Series& timestamps, const Series& prices, const Series& volumes,
                     double initial_estimate);

}  // namespace quorvel::quant
