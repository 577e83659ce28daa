// Exponential ACD(1,1) model of the time between market events: the
// expected duration follows psi = omega + alpha * (previous duration) +
// beta * (previous psi), and each duration is judged against its psi as an
// exponential waiting time. A streaming model fed with event times, its
// per-update state, the log-likelihood of a duration series, and a grid
// search maximum-likelihood fit.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.hpp"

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
    AcdModel(AcdModel&& o) noexcept;
    AcdModel& operator=(AcdModel&&) = delete;

    CallResult<AcdState> update(double event_time) const;
    double expected_duration() const;
    double surprise() const;
    double hazard_rate(double elapsed) const;
    std::string repr() const;

    double omega() const { return omega_; }
    double alpha() const { return alpha_; }
    double beta() const { return beta_; }

private:
    AcdModel(double omega, double alpha, double beta);

    double omega_, alpha_, beta_;
    mutable std::mutex mu_;
    mutable double psi_;
    mutable double last_duration_ = 0.0;
    mutable double last_event_time_ = -1.0;
    mutable uint64_t event_count_ = 0;
};

double acd_log_likelihood(const std::vector<double>& durations, double omega, double alpha, double beta);
CallResult<AcdModel> fit_acd(const std::vector<double>& durations);

}  // namespace quorvel::quant
