// Queue position and fill probability of a resting limit order in the FIFO
// queue of its price level. The model is fed periodic observations of the
// level (total size, and what arrived, was cancelled and was filled since
// the previous one); rates are mean amounts per update. Size ahead of the
// order drains at D^2 / (lambda + D), D = cancellations plus estimated
// fills ahead (0.3 mu + 1e-6), and a fill within time T has probability
// 1 - exp(-T drain / position).
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "quant/numerics/guarded.hpp"

namespace quorvel::quant {

struct FillProbResult {
    double probability = 0.0;
    double expected_time = 0.0;
    double queue_position = 0.0;
    std::string repr() const;
};

double queue_drain_rate(double arrival_rate, double cancel_rate);
double compute_fill_probability(double queue_size, double position, double arrival_rate, double cancel_rate,
                                double time_horizon);
double compute_expected_fill_time(double queue_size, double position, double arrival_rate, double cancel_rate);

CallResult<double> queue_fill_prob(double queue_size, double position, double arrival_rate, double cancel_rate,
                                   double time_horizon);

class QueueModel {
public:
    static CallResult<QueueModel> create(double initial_queue, double orders_ahead);

    CallResult<void> update_book(double queue_size, double arrived, double cancelled, double filled) const;
    CallResult<double> fill_probability(double time_horizon) const;
    CallResult<FillProbResult> fill_prob_result(double time_horizon) const;
    double expected_fill_time() const;
    double queue_position() const;
    double arrival_rate() const;
    double cancel_rate() const;
    std::string repr() const;

private:
    struct State {
        double queue_size = 0.0;
        double position = 0.0;
        double arrival_rate = 0.0;
        double cancel_rate = 0.0;
        double total_arrived = 0.0;
        double total_cancelled = 0.0;
        uint64_t updates = 0;
    };
    explicit QueueModel(State s) : g_(s) {}

    Guarded<State> g_;
};

}  // namespace quorvel::quant
