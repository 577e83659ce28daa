// The criticality monitor: indicators of how close the traded markets are
// to a critical transition (correlation convergence and contagion, Hurst
// exponent, volatility signature, entropy, transfer entropy, liquidity and
// spread trend, illiquidity, tail counts), gathered in a report that counts
// its own warnings; and the avalanche reserve of capital, released when a
// drawdown passes a threshold and replenished up to its cap.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "hive/state_lock.hpp"

namespace quorvel::hive {

struct CriticalityReport {
    double correlation_convergence = 0.0;
    double contagion_score = 0.0;
    bool regime_shift_detected = false;
    double hurst_exponent = 0.5;
    double vol_signature_noise = 0.0;
    double two_scale_vol_ratio = 1.0;
    double market_entropy = 1.0;
    double transfer_entropy_surge = 0.0;
    double vpin_aggregate = 0.0;
    double liquidity_score = 1.0;
    double spread_widening = 0.0;
    double amihud_ratio = 0.0;
    double bocpd_probability = 0.0;
    uint32_t cusum_trigger_count = 0;
    double vine_tail_risk = 0.0;
    double timestamp = 0.0;

    // Default readings, stamped now.
    static CriticalityReport create();
    uint32_t warning_count() const;
    bool is_critical(uint32_t threshold) const { return warning_count() >= threshold; }
    std::vector<std::pair<std::string, double>> to_dict() const;
};

using SeriesMap = std::vector<std::pair<std::string, std::vector<double>>>;
using ValueMap = std::vector<std::pair<std::string, double>>;

// The indicators computed from series alone (no monitor memory).
struct SeriesIndicators {
    double correlation_convergence, contagion_score, hurst_exponent, vol_signature_noise, two_scale_vol_ratio,
        market_entropy, transfer_entropy_surge, amihud_ratio;
    uint32_t cusum_trigger_count;
};
SeriesIndicators series_indicators(const SeriesMap& price_series, const SeriesMap& volume_series);

class CriticalityMonitor {
public:
    static CriticalityMonitor create(double avalanche_reserve_pct, double avalanche_deploy_threshold,
                                     double total_capital);

    double reserve_remaining() const;
    double avalanche_check(double market_drawdown) const;
    // A non-finite feed spread is a ValueError and the monitor is left as it
    // was: kept in the spread history, it hid any widening for 120 reports.
    CallResult<CriticalityReport> compute_report(const SeriesMap& price_series, const SeriesMap& volume_series,
                                                 const ValueMap& feed_spreads, double vpin_aggregate,
                                                 double bocpd_probability, double vine_tail_risk) const;
    // Refuses a negative (or NaN) amount.
    CallResult<void> replenish_reserve(double amount) const;

private:
    struct State {
        std::deque<double> spread_history;
        double previous_correlation = 0.0;
        double reserve = 0.0;
        double reserve_pct = 0.15;
        double deploy_threshold = 0.30;
        double total_capital = 100000.0;
    };
    StateLock<State> state_{State{}};
};

}  // namespace quorvel::hive
