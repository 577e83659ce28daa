// Exponential ACD(1,1) model of the time between market events: the
// expected duration follows psi = omega + alpha * (previous duration) +
// beta * (previous psi), and each duration is judged against its psi as an
// exponential waiting time. A streaming model fed with event times, its
// per-update state, the log-likelihood of a duration series, and a grid
// search maximum-likelihood fit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "quant/numerics/guarded.hpp"

namespace quorvel::quant {

struct AcdState {
    double expected_duration = 0.0;
    double actual_duration = 0.0;
    double surprise = 0.0;
    bool is_unusual = false;
    std::string repr() const;
};

class AcdModel {
public:
    static CallResult<AcdModel> create(double omega, double alpha, double beta);

    CallResult<AcdState> update(double event_time) const;
    double expected_duration() const;
    double surprise() const;
    double hazard_rate(double elapsed) const;
    std::string repr() const;

    double omega() const { return omega_; }
    double alpha() const { return alpha_; }
    double beta() const { return beta_; }

private:
    struct State {
        double psi;                    // expected duration as of the last update
        double last_duration = 0.0;    // duration measured by the last update
        double last_event_time = -1.0;  // negative: no event seen yet
        uint64_t event_count = 0;
    };
    AcdModel(double omega, double alpha, double beta);

    double omega_, alpha_, beta_;  // fixed at construction
    Guarded<State> g_;
};

double acd_log_likelihood(const std::vector<double>& durations, double omega, double alpha, double beta);
CallResult<AcdModel> fit_acd(const std::vector<double>& durations);

}  // namespace quorvel::quant
