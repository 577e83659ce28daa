// What Python sees of the particle_filter module: the classes
// ParticleFilter and PFState (read-only result, made only by updates).
#include "python/classes.hpp"
#include "python/steps.hpp"
#include "quant/filters/particle_filter.hpp"

// Both types are declared to the binding layer here, at namespace scope, before
// register_particle_filter builds the Python classes for them.
QUORVEL_PY_CLASS(quorvel::quant::ParticleFilter);
QUORVEL_PY_CLASS(quorvel::quant::PFState);

namespace quorvel::py {

// Python construction goes through the static factory P::create, which returns a CallResult,
// because the ParticleFilter constructor is private. The seed defaults to 42, so filters created
// from Python without a seed repeat the same draws.
void register_particle_filter(Module& m) {
    using quant::ParticleFilter;
    using quant::PFState;
    using P = ParticleFilter;
    // Every bound method is const, because the filter keeps its state behind its own mutex. update
    // returns a PFState describing the weighted cloud before any resampling, so its estimate and
    // ess are the values that decided whether resampling ran. credible_interval takes 0.95 as its
    // level when none is given.
    Class<P>("ParticleFilter",
             "Bootstrap Particle Filter for nonlinear state estimation.\n\n"
             "Tracks a latent scalar state using Sequential Monte Carlo:\n"
             "- State model: x_t = x_{t-1} + w,  w ~ N(0, process_noise^2)\n"
             "- Obs model:   z_t = x_t + v,      v ~ N(0, measurement_noise^2)\n\n"
             "Adaptive systematic resampling triggers when ESS drops below 50%\n"
             "of the particle count.")
        .init<&P::create>({"n_particles", "initial_state", "process_noise", "measurement_noise",
                           arg("seed") = uint64_t{42}})
        .method<&P::update>("update", {"observation"},
                            "Run one update cycle: propagate, weight, and conditionally resample.\n\n"
                            "Args:\n    observation: Observed value.\n\n"
                            "Returns:\n    PFState with estimate, variance, ESS, and resampled flag.")
        .method<&P::state_estimate>("state_estimate", {}, "Get the current weighted mean state estimate.")
        .method<&P::state_variance>("state_variance", {},
                                    "Get the current weighted variance of the particle distribution.")
        .method<&P::effective_sample_size>("effective_sample_size", {}, "Get the current effective sample size.")
        .method<&P::particles>("particles", {}, "Get all particle state values.")
        .method<&P::weights>("weights", {}, "Get all particle weights.")
        .method<&P::reset>("reset", {"initial_state"},
                           "Reset all particles to a new initial state.\n\n"
                           "Args:\n    initial_state: New center for the particle cloud.")
        .method<&P::n_particles>("n_particles", {}, "Get the number of particles.")
        .method<&P::state_median>("state_median", {},
                                  "Compute the weighted median of the particle distribution.\n"
                                  "More robust to outliers than the mean estimate.")
        .method<&P::credible_interval>("credible_interval", {arg("level") = 0.95},
                                       "Compute credible interval containing the specified probability mass.\n\n"
                                       "Args:\n    level: Probability mass (e.g. 0.95 for 95% CI). Default 0.95.\n\n"
                                       "Returns:\n    Tuple (lower, upper) bounding the credible interval.")
        .repr<&P::repr>()
        .add_to(m);

    // Only read-only accessors and a repr are registered, with no init, so Python receives PFState
    // values only from update and cannot change their fields. Even when resampled is true, the
    // other fields still describe the cloud before it was resampled.
    Class<PFState>("PFState", "State returned after each particle filter update step.")
        .ro<&PFState::estimate>("estimate", "Weighted mean estimate of the latent state.")
        .ro<&PFState::variance>("variance", "Weighted variance of the particle distribution.")
        .ro<&PFState::ess>("ess", "Effective sample size (1 = degenerate, n_particles = perfect).")
        .ro<&PFState::resampled>("resampled", "Whether systematic resampling was triggered this step.")
        .repr<&PFState::repr>()
        .add_to(m);
}

}  // namespace quorvel::py
