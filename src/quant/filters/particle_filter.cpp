// The particle filter of particle_filter.hpp.
#include "quant/filters/particle_filter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/format.hpp"
#include "core/polled_sort.hpp"
#include "quant/numerics/arg_rules.hpp"
#include "quant/numerics/nan_order.hpp"
#include "quant/numerics/numerics.hpp"

namespace quorvel::quant {

namespace {

// create accepts particle counts only in [10, kMaxParticles].
constexpr uint64_t kMaxParticles = 100000;
constexpr double kNormalFloor = 1e-15;

// Builds a fresh cloud of normal draws scaled by process_noise around centre, with equal weights.
// For example, centre 5 and noise 0.1 gives particles spread about 5 with standard deviation 0.1.
// Setting uniform lets the next update skip the log of the weights.
void draw_cloud(ParticleState& s, double centre) {
    box_muller_normals(s.rng, kNormalFloor, s.buffer, s.draws);
    for (size_t i = 0; i < s.n; ++i) s.particles[i] = s.buffer[i] * s.process_noise + centre;
    std::fill(s.weights.begin(), s.weights.end(), 1.0 / static_cast<double>(s.n));
    s.uniform = true;
}

// For example, n = 10 gives every weight 0.1.
void set_uniform(ParticleState& s) {
    std::fill(s.weights.begin(), s.weights.end(), 1.0 / static_cast<double>(s.n));
    s.uniform = true;
}

// Assumes the weights already sum to 1, as every path that writes them leaves them.
double weighted_mean(const ParticleState& s) {
    double m = 0.0;
    for (size_t i = 0; i < s.n; ++i) m = m + s.weights[i] * s.particles[i];
    return m;
}

double weighted_variance(const ParticleState& s, double mean) {
    double v = 0.0;
    for (size_t i = 0; i < s.n; ++i) {
        const double d = s.particles[i] - mean;
        v = v + s.weights[i] * (d * d);
    }
    return v;
}

// The effective sample size is 1 / sum(w^2). With 10 equal weights of 0.1 it is 10; when one
// particle holds all the weight it is 1. It is 0 only if every weight is zero.
double ess_of(const ParticleState& s) {
    double q = 0.0;
    for (size_t i = 0; i < s.n; ++i) q = q + s.weights[i] * s.weights[i];
    return q > 0.0 ? 1.0 / q : 0.0;
}

// The statistics of one update, taken from the new weights.
struct Moments {
    double estimate = 0.0, ess = 0.0;
};

// Moves every particle one step, then sets the weights to previous weight
// times likelihood, normalised, in as few passes as the sums allow (each
// sum still runs in index order). The normal draws and then the
// log-weights live in the resampling buffer, which is free until a
// resampling step writes it. Answers the
// weighted mean and the effective sample size.
Moments propagate_and_reweight(ParticleState& s, double observation) {
    // c = 1/(2σ²), so l below is the Gaussian log-likelihood without its constant, which cancels
    // in normalisation. If σ² underflows to 1e-15 or below (noise 1e-8 gives 1e-16), c is capped
    // at 1e15 instead of dividing by a near-zero value.
    const double s2 = s.measurement_noise * s.measurement_noise;
    const double c = s2 > 1e-15 ? 1.0 / (2.0 * s2) : 1e15;
    double* x = s.particles.data();
    double* w = s.weights.data();
    double* logw = s.buffer.data();
    // The same slot holds draw i and then log-weight i. Inside the loop each logw[i] is read as a
    // draw before it is overwritten, so no second buffer is needed.
    box_muller_normals(s.rng, kNormalFloor, s.buffer, s.draws);
    double m = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < s.n; ++i) {
        x[i] = x[i] + logw[i] * s.process_noise;
        const double d = observation - x[i];
        double l = -(d * d) * c;
        // With equal weights, log(w) is the same constant for every particle and would cancel
        // after normalising, so it is skipped.
        if (!s.uniform) l = std::log(w[i]) + l;
        logw[i] = l;
        if (l > m) m = l;  // NaN entries never win
    }
    Moments out;
    // Subtracting the maximum keeps the largest term at exp(0) = 1. Log-weights of -1000 and -1001
    // would both underflow to 0 directly, but here they become 1 and about 0.37. If m is not
    // finite, or the sum is not positive, the code falls through to equal weights on the moved
    // particles.
    if (std::isfinite(m)) {
        double sum = 0.0;
        for (size_t i = 0; i < s.n; ++i) {
            w[i] = std::exp(logw[i] - m);
            sum = sum + w[i];
        }
        if (sum > 0.0) {
            double q = 0.0;
            for (size_t i = 0; i < s.n; ++i) {
                w[i] = w[i] / sum;
                out.estimate = out.estimate + w[i] * x[i];
                q = q + w[i] * w[i];
            }
            out.ess = q > 0.0 ? 1.0 / q : 0.0;
            // Weights now differ, so the next update must include log(w).
            s.uniform = false;
            return out;
        }
    }
    set_uniform(s);
    out.estimate = weighted_mean(s);
    out.ess = ess_of(s);
    return out;
}

// Systematic resampling places n targets i/n + u0, spaced 1/n apart, and walks the cumulative
// weights once. With weights .1, .2, .3, .4 and u0 = .1, the targets are .1, .35, .6 and .85,
// which pick particles 0, 2, 2 and 3. Capping j at n-1 keeps rounding shortfalls in the cumulative
// sum from running past the end.
void resample(ParticleState& s) {
    const double n = static_cast<double>(s.n);
    const double u0 = s.rng.next_f64() / n;
    size_t j = 0;
    double c_before = 0.0;
    for (size_t i = 0; i < s.n; ++i) {
        const double t = static_cast<double>(i) / n + u0;
        while (j < s.n - 1 && t > c_before + s.weights[j]) {
            c_before = c_before + s.weights[j];
            ++j;
        }
        s.buffer[i] = s.particles[j];
    }
    // The copies are written to buffer first, so no source particle is overwritten while later
    // targets may still pick it.
    std::copy(s.buffer.begin(), s.buffer.end(), s.particles.begin());
    set_uniform(s);
}

// (value, weight) pairs sorted by value, stably; NaN values sort last so
// the comparison stays a strict weak order.
std::vector<std::pair<double, double>> sorted_pairs(const ParticleState& s) {
    std::vector<std::pair<double, double>> p(s.n);
    for (size_t i = 0; i < s.n; ++i) p[i] = {s.particles[i], s.weights[i]};
    // The stable sort keeps tied values in index order, so the median and interval depend only on
    // the particle state.
    polled_stable_sort(p.begin(), p.end(),
                       [](const auto& a, const auto& b) { return ascending_nan_last(a.first, b.first); });
    return p;
}

}  // namespace

std::string PFState::repr() const {
    std::string s = "PFState(estimate=";
    append_fixed(s, estimate, 6);
    s += ", variance=";
    append_fixed(s, variance, 6);
    s += ", ess=";
    append_fixed(s, ess, 1);
    s += ", resampled=";
    s += fmt_bool(resampled);
    s += ')';
    return s;
}

CallResult<ParticleFilter> ParticleFilter::create(uint64_t n_particles, double initial_state, double process_noise,
                                                  double measurement_noise, uint64_t seed) {
    if (n_particles < 10) return PlainError::value("n_particles must be >= 10");
    if (n_particles > kMaxParticles)
        return PlainError::value("n_particles must be <= " + std::to_string(kMaxParticles) + ", got " +
                           std::to_string(n_particles));
    if (!is_positive_finite(process_noise)) return PlainError::value("process_noise must be > 0 and finite");
    if (!is_positive_finite(measurement_noise)) return PlainError::value("measurement_noise must be > 0 and finite");
    if (!std::isfinite(initial_state)) return PlainError::value("initial_state must be finite");
    // The particle and weight vectors are filled by draw_cloud just below.
    ParticleState s{.particles = std::vector<double>(n_particles),
                    .weights = std::vector<double>(n_particles),
                    .buffer = std::vector<double>(n_particles, 0.0),
                    .draws = std::vector<double>(n_particles),
                    .n = n_particles,
                    .process_noise = process_noise,
                    .measurement_noise = measurement_noise,
                    .rng = SeededRng(seed)};
    draw_cloud(s, initial_state);
    return ParticleFilter(std::move(s));
}

CallResult<PFState> ParticleFilter::update(double observation) const {
    // A non-finite observation is rejected before the lock is taken, so the particles and RNG stay
    // unchanged.
    if (!std::isfinite(observation)) return PlainError::value("observation must be finite");
    return g_.with([&](ParticleState& s) -> CallResult<PFState> {
        const Moments mo = propagate_and_reweight(s, observation);
        PFState out;
        out.estimate = mo.estimate;
        // Every reported statistic is taken before any resampling, so it describes the reweighted
        // cloud, not the resampled one.
        out.variance = weighted_variance(s, out.estimate);
        out.ess = mo.ess;
        // The filter resamples when the ESS falls below half the particle count. For example, n =
        // 100 with an ESS of 40 triggers resampling.
        out.resampled = 0.5 * static_cast<double>(s.n) > out.ess;
        if (out.resampled) resample(s);
        return out;
    });
}

double ParticleFilter::state_estimate() const {
    return g_.with([](ParticleState& s) { return weighted_mean(s); });
}

double ParticleFilter::state_variance() const {
    return g_.with([](ParticleState& s) { return weighted_variance(s, weighted_mean(s)); });
}

double ParticleFilter::effective_sample_size() const {
    return g_.with([](ParticleState& s) { return ess_of(s); });
}

std::vector<double> ParticleFilter::particles() const {
    return g_.with([](ParticleState& s) { return s.particles; });
}

std::vector<double> ParticleFilter::weights() const {
    return g_.with([](ParticleState& s) { return s.weights; });
}

// Only the cloud is redrawn; the generator continues from where it was rather than restarting from
// the seed.
CallResult<void> ParticleFilter::reset(double initial_state) const {
    if (!std::isfinite(initial_state)) return PlainError::value("initial_state must be finite");
    g_.with([&](ParticleState& s) { draw_cloud(s, initial_state); });
    return {};
}

uint64_t ParticleFilter::n_particles() const {
    return g_.with([](ParticleState& s) { return static_cast<uint64_t>(s.n); });
}

double ParticleFilter::state_median() const {
    return g_.with([](ParticleState& s) {
        const auto p = sorted_pairs(s);
        double cum = 0.0;
        for (const auto& [v, w] : p) {
            cum = cum + w;
            if (cum >= 0.5) return v;
        }
        return p.back().first;
    });
}

// alpha is half the excluded mass. For level 0.9, alpha is 0.05: lower is the first value with
// cumulative weight >= .05, and upper is the first with >= .95. Both bounds default to the extreme
// values if those thresholds are never reached.
CallResult<std::pair<double, double>> ParticleFilter::credible_interval(double level) const {
    if (!(level > 0.0 && level < 1.0)) return PlainError::value("level must be in (0, 1)");
    return g_.with([&](ParticleState& s) -> CallResult<std::pair<double, double>> {
        const auto p = sorted_pairs(s);
        const double alpha = (1.0 - level) * 0.5;
        double lower = p.front().first, upper = p.back().first;
        bool lower_set = false;
        double cum = 0.0;
        for (const auto& [v, w] : p) {
            cum = cum + w;
            if (!lower_set && cum >= alpha) {
                lower = v;
                lower_set = true;
            }
            if (cum >= 1.0 - alpha) {
                upper = v;
                break;
            }
        }
        return std::pair{lower, upper};
    });
}

std::string ParticleFilter::repr() const {
    return g_.with([](ParticleState& s) {
        std::string out = "ParticleFilter(n=" + std::to_string(s.n) + ", estimate=";
        append_fixed(out, weighted_mean(s), 6);
        out += ", ess=";
        append_fixed(out, ess_of(s), 1);
        out += ')';
        return out;
    });
}

}  // namespace quorvel::quant
