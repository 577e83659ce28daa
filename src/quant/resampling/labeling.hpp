// Event labelling of a price series for supervised learning: a daily
// volatility series from log returns (expanding window up to the span, an
// exponentially weighted variance after it), a symmetric CUSUM filter that
// picks event indices, triple-barrier labels (profit taking, stop loss and a
// vertical barrier after a maximum holding), meta labels for a primary
// model's signed signals, and a filter that drops rare label classes.
//
// The barriers of an event at index i sit at (1 + u sigma(i)) E and
// (1 - l sigma(i)) E around the entry price E, with sigma(i) the daily
// volatility at i; bad prices are passed over by the scan, and an entry
// price that is not a positive finite number labels its event 0 at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace quorvel::quant {

struct BarrierLabel {
    uint64_t event_idx = 0;
    int32_t label = 0;
    double ret = 0.0;
    std::string barrier;
    uint64_t touch_idx = 0;

    std::string repr() const;
};

// (profit-taking multiplier, stop-loss multiplier).
using PtSl = std::pair<double, double>;

// ln(p[i+1] / p[i]), or 0.0 where either price is not positive.
std::vector<double> log_returns(const std::vector<double>& prices);
// One volatility per return for a span S >= 1.
std::vector<double> ewm_volatility(const std::vector<double>& returns, uint64_t span);

CallResult<std::vector<double>> get_daily_vol(std::span<const double> prices, uint64_t span);
CallResult<std::vector<uint64_t>> cusum_filter(const std::vector<double>& prices, double threshold);
CallResult<std::vector<BarrierLabel>> triple_barrier_labels(const std::vector<double>& prices,
                                                            const std::vector<double>& timestamps,
                                                            const std::vector<uint64_t>& events, PtSl pt_sl,
                                                            double min_ret, uint64_t max_holding,
                                                            uint64_t vol_span);
CallResult<std::vector<BarrierLabel>> meta_labels(const std::vector<double>& prices,
                                                  const std::vector<double>& timestamps,
                                                  const std::vector<std::pair<uint64_t, int32_t>>& primary_signals,
                                                  PtSl pt_sl, uint64_t max_holding, uint64_t vol_span);
CallResult<std::vector<BarrierLabel>> drop_labels(const std::vector<BarrierLabel>& labels, double min_pct);

}  // namespace quorvel::quant
