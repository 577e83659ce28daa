// Numerical routines shared by the quant library and the hive: the standard
// normal distribution (erf by the Abramowitz-Stegun 7.1.26 approximation),
// its quantile (Acklam's rational approximation, no refinement), ranks with
// ties averaged, the log-gamma function (Lanczos, g = 7, nine coefficients)
// and the Box-Muller normal draw from the system's seeded generator.
//
// The models' results are defined in terms of these exact approximations,
// not of the true functions, so every model calls these one copies; a model
// that needs a different variant (another clamp, another floor) says so at
// its call site and wraps these.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "core/rng.hpp"

namespace quorvel::quant {

// erf(x) by Abramowitz-Stegun 7.1.26, odd in x (the sign applied by symmetry).
double erf_as(double x);

// Phi(x) = 0.5 * (1 + erf(x / sqrt 2)) with erf_as; NaN gives NaN.
double normal_cdf(double x);

// 0.3989422804014327 * exp(-x^2 / 2).
double normal_pdf(double x);

// Phi^-1(p) by Acklam's approximation; p is clamped to [1e-15, 1 - 1e-15];
// NaN gives NaN.
double normal_quantile(double p);

// 1-based ranks in ascending order, ties (|difference to the group's first
// value| < 1e-15) sharing the mean of their ranks. The sort is stable:
// equal infinities, each a group of its own, rank in input order, and NaN
// compares equal to everything and keeps its relative place.
std::vector<double> average_ranks(std::span<const double> values);

// ln Gamma(x) by the Lanczos approximation (g = 7, nine coefficients), with
// reflection below 0.5; x <= 0 gives +inf, NaN gives NaN.
double ln_gamma(double x);

// One standard normal variate: draws u1 then u2, discards the pair while
// u1 <= floor, and answers sqrt(-2 ln u1) * cos(2 pi u2). Inline: the
// samplers draw it once per particle or path step.
inline double box_muller_normal(SeededRng& rng, double floor) {
    double u1 = rng.next_f64();
    double u2 = rng.next_f64();
    while (u1 <= floor) {
        u1 = rng.next_f64();
        u2 = rng.next_f64();
    }
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * 3.141592653589793 * u2);
}

// Fills `out` with successive box_muller_normal draws (the same numbers in
// the same order), taking the uniforms first and then each function over
// the whole batch, which keeps the generator off the libm calls' critical
// path. `scratch` holds at least out.size() values.
void box_muller_normals(SeededRng& rng, double floor, std::span<double> out, std::span<double> scratch);

}  // namespace quorvel::quant
