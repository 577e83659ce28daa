// Belief volatility from logit increments (see belief_vol.hpp).
#include "quant/pricing/belief_vol.hpp"

#include <algorithm>
#include <cmath>

#include "core/format.hpp"

namespace quorvel::quant {

namespace {

// Used in the normal densities of the two-component mixture.
constexpr double kTwoPi = 2.0 * 3.141592653589793;

// Clamped into [1e-15, 0.999999999999999] and mapped to its logit.
double logit(double x) {
    // Clamping keeps the logit finite, including for 0, negative values and 1.
    if (x <= 1e-15) x = 1e-15;
    if (x > 0.999999999999999) x = 0.999999999999999;
    return std::log(x / (1.0 - x));
}

// max(v, floor) with NaN becoming the floor.
double floor_at(double v, double floor) { return v > floor ? v : floor; }

// Keeps both mixture components at nonzero weight.
double clamp_prob(double p) { return std::clamp(p, 0.001, 0.999); }

}  // namespace

// Restores the starting estimates and forgets the last price. decay and min_observations are kept.
void BeliefVolSurface::State::clear() {
    previous_logit.reset();
    warmup_variance = 0.01;
    diffusion_variance = 0.01;
    jump_variance = 0.1;
    jump_probability = 0.05;
    count = 0;
}

BeliefVolSurface BeliefVolSurface::create(double decay, uint64_t min_observations) {
    if (decay < 0.5) decay = 0.5;
    if (decay > 0.9999) decay = 0.9999;
    BeliefVolSurface out;
    out.shared_ = std::make_unique<Shared>();
    out.shared_->state.decay = decay;
    out.shared_->state.min_observations = min_observations;
    return out;
}

CallResult<double> BeliefVolSurface::update(double price, double /*timestamp*/, double bid, double ask,
                                            double /*volume*/) const {
    // NaN inputs are rejected before the lock is taken, so the state is left untouched.
    if (std::isnan(price)) return PlainError::value("price must not be NaN");
    if (std::isnan(bid)) return PlainError::value("bid must not be NaN");
    if (std::isnan(ask)) return PlainError::value("ask must not be NaN");
    std::lock_guard lock(shared_->mu);
    State& s = shared_->state;
    const double l = logit(price);
    // count saturates instead of wrapping.
    if (s.count != UINT64_MAX) ++s.count;
    // The first price only seeds the previous logit. It returns sqrt of the current diffusion
    // variance, which is 0.1 after creation.
    if (!s.previous_logit) {
        s.previous_logit = l;
        return std::sqrt(s.diffusion_variance);
    }
    const double delta = l - *s.previous_logit;
    s.previous_logit = l;

    // Bounce allowance: the variance of a uniform draw across the quoted
    // spread in logit space.
    double bounce = 0.0;
    if (bid < ask && bid > 0.0 && ask > 0.0) {
        const double w = logit(ask) - logit(bid);
        // For example, bid 0.4 and ask 0.6 give w ≈ 0.811, so the bounce is about 0.0548.
        bounce = w * w / 12.0;
    }
    double j = delta * delta - bounce;
    // A negative or NaN excess counts as zero new variance.
    if (!(j >= 0.0)) j = 0.0;

    const double lambda = s.decay;
    // count includes the seeding price. Until min_observations is reached, the state follows a
    // plain EWMA of j.
    if (s.count < s.min_observations) {
        s.warmup_variance = lambda * s.warmup_variance + (1.0 - lambda) * j;
        s.diffusion_variance = s.warmup_variance;
        return std::sqrt(s.diffusion_variance);
    }

    const double p = clamp_prob(s.jump_probability);
    const double a = floor_at(s.diffusion_variance, 1e-10);
    const double b = floor_at(s.jump_variance, 1e-10);
    const double d2 = delta * delta;
    // ld and lj are the mixture-weighted normal densities of delta under variance a and variance a
    // + b. r is the jump component's share.
    const double ld = (1.0 - p) * std::exp(-d2 / (2.0 * a)) / std::sqrt(kTwoPi * a);
    const double total_var = a + b;
    const double lj = total_var > 0.0 ? p * std::exp(-d2 / (2.0 * total_var)) / std::sqrt(kTwoPi * total_var) : 0.0;
    const double sum = ld + lj;
    // If both densities underflow, r falls back to the prior p.
    const double r = sum > 1e-30 ? lj / sum : p;
    // j is split between the diffusion and jump variances in proportion 1 - r and r. Each variance
    // is floored at 1e-10.
    s.diffusion_variance = floor_at(lambda * a + (1.0 - lambda) * (1.0 - r) * j, 1e-10);
    s.jump_variance = floor_at(lambda * b + (1.0 - lambda) * r * j, 1e-10);
    s.jump_probability = clamp_prob(lambda * p + (1.0 - lambda) * r);
    return std::sqrt(s.diffusion_variance);
}

// Scales the current per-step vol by sqrt(t), with t floored at 1e-6. The lock is held only to
// read the variance.
double BeliefVolSurface::surface_point(double time_to_resolution, double /*logit_moneyness*/) const {
    double var;
    {
        std::lock_guard lock(shared_->mu);
        var = shared_->state.diffusion_variance;
    }
    const double t = time_to_resolution > 1e-6 ? time_to_resolution : 1e-6;
    const double v = std::sqrt(t) * std::sqrt(var);
    return std::isfinite(v) ? v : 0.0;
}

double BeliefVolSurface::jump_probability() const {
    std::lock_guard lock(shared_->mu);
    return shared_->state.jump_probability;
}

double BeliefVolSurface::current_vol() const {
    std::lock_guard lock(shared_->mu);
    return std::sqrt(shared_->state.diffusion_variance);
}

// const works because the state lives behind shared_. The lock serialises the reset against
// update.
void BeliefVolSurface::reset() const {
    std::lock_guard lock(shared_->mu);
    shared_->state.clear();
}

// All three values are read under a single lock, so they come from the same state.
std::string BeliefVolSurface::repr() const {
    double var, jp;
    uint64_t n;
    {
        std::lock_guard lock(shared_->mu);
        var = shared_->state.diffusion_variance;
        jp = shared_->state.jump_probability;
        n = shared_->state.count;
    }
    return "BeliefVolSurface(vol=" + fmt_fixed(std::sqrt(var), 6) + ", jump_prob=" + fmt_fixed(jp, 4) +
           ", n=" + std::to_string(n) + ")";
}

}  // namespace quorvel::quant
