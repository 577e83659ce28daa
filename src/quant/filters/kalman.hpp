// Linear-Gaussian state estimation: the Kalman filter and the unscented
// Kalman filter (scaled unscented transform) over the same linear state and
// observation models
//   x_{t+1} = F x_t + w,  w ~ N(0, Q)      z_t = H x_t + v,  v ~ N(0, R).
//
// Both keep their matrices behind the object's own mutex (`Guarded`): every
// method is const (the Python object is only ever borrowed shared) and holds
// the mutex for its whole computation. Every check runs before anything
// changes, so a refused call leaves the filter as it was. Setters refuse
// non-finite entries: a NaN in any matrix would make the state NaN for ever.
// Dimensions are 1 to 64, so the dense routines of dense.hpp (plain loops,
// fixed summation order) carry all the algebra.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "quant/numerics/dense.hpp"
#include "quant/numerics/guarded.hpp"

namespace quorvel::quant {

// The fields both filters share.
struct LinearModel {
    std::vector<double> x;  // state estimate
    Matrix P;               // state covariance
    Matrix F;               // transition
    Matrix H;               // observation
    Matrix Q;               // process noise covariance
    Matrix R;               // measurement noise covariance
    size_t state_dim = 0;
    size_t obs_dim = 0;

    static LinearModel initial(size_t n, size_t m);
};

class KalmanFilter {
public:
    static CallResult<KalmanFilter> create(uint64_t state_dim, uint64_t obs_dim);

    CallResult<void> set_transition(Rows f) const;
    CallResult<void> set_observation(Rows h) const;
    CallResult<void> set_process_noise(Rows q) const;
    CallResult<void> set_measurement_noise(Rows r) const;
    CallResult<void> set_state(std::vector<double> state) const;
    CallResult<void> set_covariance(Rows cov) const;

    std::vector<double> predict() const;
    CallResult<std::vector<double>> update(std::vector<double> measurement) const;
    std::vector<double> state() const;
    Rows covariance() const;
    CallResult<double> log_likelihood(std::vector<double> measurement) const;
    std::string repr() const;

private:
    explicit KalmanFilter(LinearModel m) : g_(std::move(m)) {}
    Guarded<LinearModel> g_;
};

struct UnscentedState {
    LinearModel model;
    std::vector<double> wm;  // weights of the sigma points for means (2n + 1)
    std::vector<double> wc;  // weights for covariances (2n + 1)
    double alpha = 0.0, beta = 0.0, kappa = 0.0, lambda = 0.0;
};

class UnscentedKF {
public:
    static CallResult<UnscentedKF> create(uint64_t state_dim, uint64_t obs_dim, double alpha, double beta,
                                          double kappa);

    CallResult<void> set_transition(Rows f) const;
    CallResult<void> set_observation(Rows h) const;
    CallResult<void> set_process_noise(Rows q) const;
    CallResult<void> set_measurement_noise(Rows r) const;
    CallResult<void> set_state(std::vector<double> state) const;
    CallResult<void> set_covariance(Rows cov) const;

    std::vector<double> predict() const;
    CallResult<std::vector<double>> update(std::vector<double> measurement) const;
    std::vector<double> state() const;
    Rows covariance() const;
    CallResult<double> log_likelihood(std::vector<double> measurement) const;
    std::string repr() const;

    // The sigma-point weights (for tests).
    std::vector<double> mean_weights() const;
    std::vector<double> covariance_weights() const;

private:
    explicit UnscentedKF(UnscentedState s) : g_(std::move(s)) {}
    Guarded<UnscentedState> g_;
};

}  // namespace quorvel::quant
