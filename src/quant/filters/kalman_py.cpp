// What Python sees of the kalman module: the classes KalmanFilter and
// UnscentedKF, one method table for both (they differ only in three
// docstrings and the constructor's scaling parameters).
#include "python/classes.hpp"
#include "python/steps.hpp"
#include "quant/filters/kalman.hpp"

QUORVEL_PY_CLASS(quorvel::quant::KalmanFilter);
QUORVEL_PY_CLASS(quorvel::quant::UnscentedKF);

namespace quorvel::py {
namespace {

using quant::KalmanFilter;
using quant::UnscentedKF;

// The brace lists in register_kalman fill these fields by position. Each list must therefore give
// the predict, update and log_likelihood text in that order.
struct StepDocs {
    const char* predict;
    const char* update;
    const char* log_likelihood;
};

// Binds the same eleven methods and repr to either class. The Python parameter names (f_matrix,
// h_matrix, q, r, state, cov, measurement) are written only here, so both classes share them.
// `c.template method` is needed because c's type depends on K.
template <class K>
void add_methods(Class<K>& c, const StepDocs& d) {
    c.template method<&K::set_transition>("set_transition", {"f_matrix"},
                                          "Set the state transition matrix F (state_dim x state_dim).")
        .template method<&K::set_observation>("set_observation", {"h_matrix"},
                                              "Set the observation matrix H (obs_dim x state_dim).")
        .template method<&K::set_process_noise>("set_process_noise", {"q"},
                                                "Set the process noise covariance Q (state_dim x state_dim).")
        .template method<&K::set_measurement_noise>("set_measurement_noise", {"r"},
                                                    "Set the measurement noise covariance R (obs_dim x obs_dim).")
        .template method<&K::set_state>("set_state", {"state"}, "Set the initial state vector.")
        .template method<&K::set_covariance>("set_covariance", {"cov"}, "Set the initial covariance matrix.")
        .template method<&K::predict>("predict", {}, d.predict)
        .template method<&K::update>("update", {"measurement"}, d.update)
        .template method<&K::state>("state", {}, "Get the current state vector.")
        .template method<&K::covariance>("covariance", {}, "Get the current covariance matrix.")
        .template method<&K::log_likelihood>("log_likelihood", {"measurement"}, d.log_likelihood)
        .template repr<&K::repr>();
}

}  // namespace

// Each class is built, given its constructor and methods, and only then attached to m with add_to.
void register_kalman(Module& m) {
    Class<KalmanFilter> kf("KalmanFilter",
                           "Standard linear Kalman filter with configurable matrices.\n\n"
                           "State estimation for linear dynamical systems:\n"
                           "  x_{t+1} = F * x_t + w,  w ~ N(0, Q)\n"
                           "  z_t     = H * x_t + v,  v ~ N(0, R)");
    // Neither dimension has a default, so Python must pass both. create refuses values outside 1
    // to 64.
    kf.init<&KalmanFilter::create>({"state_dim", "obs_dim"});
    add_methods(kf, {"Predict step: propagate state and covariance through transition model.\n\n"
                     "Returns:\n    Predicted state vector.",
                     "Update step: incorporate a new measurement.\n\n"
                     "Args:\n    measurement: Observation vector (obs_dim).\n\n"
                     "Returns:\n    Updated state vector.",
                     "Compute the log-likelihood of a measurement under the current\n"
                     "predicted distribution. Call between predict() and update().\n\n"
                     "Args:\n    measurement: Observation vector (obs_dim).\n\n"
                     "Returns:\n    Log-likelihood value."});
    kf.add_to(m);

    Class<UnscentedKF> ukf("UnscentedKF",
                           "Unscented Kalman Filter using the scaled unscented transform.\n\n"
                           "Handles nonlinear dynamics better than the standard KF by using\n"
                           "deterministic sigma points instead of linearization.");
    // With these defaults and state_dim 1, n + lambda = 1e-6. The mean weights then come to
    // -999999 followed by two weights of 500000, which sum to 1.
    ukf.init<&UnscentedKF::create>(
        {"state_dim", "obs_dim", arg("alpha") = 0.001, arg("beta") = 2.0, arg("kappa") = 0.0});
    add_methods(ukf, {"Predict step: propagate sigma points through state model.\n\n"
                      "Returns:\n    Predicted state vector.",
                      "Update step: incorporate a new measurement via sigma points.\n\n"
                      "Args:\n    measurement: Observation vector (obs_dim).\n\n"
                      "Returns:\n    Updated state vector.",
                      "Compute the log-likelihood of a measurement under the current\n"
                      "predicted distribution.\n\n"
                      "Args:\n    measurement: Observation vector (obs_dim).\n\n"
                      "Returns:\n    Log-likelihood value."});
    // Attached to the module after add_methods, like the linear filter.
    ukf.add_to(m);
}

}  // namespace quorvel::py
