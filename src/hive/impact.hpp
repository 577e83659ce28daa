// The self-impact model: the hive's own market impact as a fraction of the
// price, alpha + beta sqrt(V / ADV) + gamma sigma, refitted by least squares
// from recorded fills; an order gate that compares predicted impact with
// the expected alpha; and internal crossing that nets opposite orders of
// the hive's agents before they reach a market.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "hive/state_lock.hpp"

namespace quorvel::hive {

struct ImpactStatus {
    double alpha, beta, gamma;
    uint64_t total_fills, fill_records;
    uint32_t calibration_count;
    double total_crossed;
    uint64_t pending_orders;
    bool crossing_enabled;
    double impact_gate_margin;
};

class SelfImpactModel {
public:
    static SelfImpactModel create(double impact_gate_margin, bool internal_crossing);

    // Refuses a negative or non-finite size or ADV, non-finite prices or
    // volatility, and a fill whose sqrt(size / ADV) or slippage overflows;
    // a refused fill leaves the model as it was.
    CallResult<void> record_fill(std::string market_id, double size, double expected_price, double actual_price,
                                 double adv, double volatility) const;
    // Refits the coefficients by least squares over the recorded fills (at
    // least 4). A singular system, judged relative to its own scale, takes
    // the minimum-norm solution when one column depends on the others, and
    // leaves the coefficients as they were when every fill stands at one
    // point.
    void calibrate() const;
    double predict_impact(std::string_view market_id, double size) const;
    bool gate_order(std::string_view market_id, double size, double alpha_estimate) const;
    // A non-finite size is a ValueError (an infinite one would stay pending
    // for ever); a size that is not positive crosses nothing.
    CallResult<double> submit_for_crossing(std::string market_id, std::string side, double size) const;
    void flush_stale(double max_age_seconds) const;
    ImpactStatus status() const;

private:
    struct Observation {
        double x, sigma, y;
    };
    struct Order {
        std::string market_id, side;
        double size, timestamp;
    };
    struct State {
        std::deque<Observation> observations;
        std::vector<Order> pending;
        std::unordered_map<std::string, double> adv, volatility;
        double alpha = 0.0001, beta = 0.1, gamma = 0.01;
        double gate_margin = 0.5;
        uint64_t total_fills = 0;
        double total_crossed = 0.0;
        uint32_t calibration_count = 0;
        bool crossing = true;

        double raw_impact(std::string_view market_id, double size) const;
    };
    StateLock<State> state_{State{}};
};

}  // namespace quorvel::hive
