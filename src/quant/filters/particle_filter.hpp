// A bootstrap particle filter (sequential Monte Carlo) for one latent scalar
// under a random-walk state model and a Gaussian observation model:
//   x_t = x_{t-1} + w, w ~ N(0, process_noise^2)
//   z_t = x_t + v,     v ~ N(0, measurement_noise^2)
// Each update propagates every particle, reweights it by its likelihood
// (previous weight times likelihood, normalised in log space so that a
// sharp likelihood cannot underflow the sum), reports the weighted
// statistics and resamples systematically when the effective sample size
// falls below half the particle count.
//
// Draws come from the filter's own `SeededRng` (Box-Muller normals with the
// floor 1e-15), in a fixed order, so a filter is reproducible from its seed.
// The state sits behind the object's mutex; every method is const.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/rng.hpp"
#include "quant/numerics/guarded.hpp"

namespace quorvel::quant {

// What one update reports: the weighted cloud before any resampling.
struct PFState {
    double estimate = 0.0;
    double variance = 0.0;
    double ess = 0.0;
    bool resampled = false;

    std::string repr() const;
};

struct ParticleState {
    std::vector<double> particles;
    std::vector<double> weights;
    std::vector<double> buffer;  // systematic resampling scratch, allocated once
    std::vector<double> draws;   // scratch of the batched normal draws, allocated once
    size_t n = 0;
    double process_noise = 0.0;
    double measurement_noise = 0.0;
    SeededRng rng;
    // The weights are exactly 1/n (after construction, reset, resampling or
    // a uniform fallback); the next weighting is then the likelihood alone.
    bool uniform = true;
};

class ParticleFilter {
public:
    static CallResult<ParticleFilter> create(uint64_t n_particles, double initial_state, double process_noise,
                                             double measurement_noise, uint64_t seed);

    CallResult<PFState> update(double observation) const;
    double state_estimate() const;
    double state_variance() const;
    double effective_sample_size() const;
    std::vector<double> particles() const;
    std::vector<double> weights() const;
    CallResult<void> reset(double initial_state) const;
    uint64_t n_particles() const;
    double state_median() const;
    CallResult<std::pair<double, double>> credible_interval(double level) const;
    std::string repr() const;

private:
    explicit ParticleFilter(ParticleState s) : g_(std::move(s)) {}
    Guarded<ParticleState> g_;
};

}  // namespace quorvel::quant
