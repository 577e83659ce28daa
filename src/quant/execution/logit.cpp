// Logit-space pricing (see logit.hpp).
#include "quant/execution/logit.hpp"

#include <cmath>

#include "core/format.hpp"
#include "quant/numerics/finite.hpp"

namespace quorvel::quant {

namespace {
// The floor keeps logit finite: a p of 0 becomes 1e-15, whose log-odds are about -34.5 rather than
// minus infinity.
constexpr double kProbLo = 1e-15;
constexpr double kProbHi = 1.0 - 1e-15;

double clamp_prob(double p) {
    if (p < kProbLo) return kProbLo;
    if (p > kProbHi) return kProbHi;
    // NaN fails both comparisons and is returned as NaN, so logit(NaN) is NaN.
    return p;  // NaN passes
}
// ln(p / (1 - p)) of an already clamped probability.
double log_odds(double p) { return std::log(p / (1.0 - p)); }
}  // namespace

std::string LogitGreeks::repr() const {
    return "LogitGreeks(delta=" + fmt_fixed(delta, 6) + ", gamma=" + fmt_fixed(gamma, 6) +
           ", theta=" + fmt_fixed(theta, 6) + ", belief_vega=" + fmt_fixed(belief_vega, 6) + ")";
}

std::string LogitPnlAttribution::repr() const {
    return "LogitPnlAttribution(dir=" + fmt_fixed(directional, 6) + ", curv=" + fmt_fixed(curvature, 6) +
           ", vega=" + fmt_fixed(belief_vega_pnl, 6) + ", corr=" + fmt_fixed(correlation_vega_pnl, 6) +
           ", res=" + fmt_fixed(residual, 6) + ")";
}

double logit(double p) { return log_odds(clamp_prob(p)); }

double sigmoid(double x) {
    // The sign test means exp only ever gets a non-positive argument, so it cannot overflow.
    // sigmoid(0) = 0.5, +inf gives 1, -inf gives 0, and NaN gives NaN.
    if (x >= 0.0) return 1.0 / (1.0 + std::exp(-x));
    const double e = std::exp(x);
    return e / (1.0 + e);
}

double sigmoid_prime(double x) {
    const double s = sigmoid(x);
    // Equals s(1 - s), which peaks at 0.25 when x = 0.
    return (1.0 - s) * s;
}

double sigmoid_double_prime(double x) {
    const double s = sigmoid(x);
    // Equals s(1 - s)(1 - 2s): zero at x = 0, negative for x > 0 and positive for x < 0.
    return (1.0 - 2.0 * s) * ((1.0 - s) * s);
}

// Shifts the log-odds of mid by t·q·γ·σ² and maps back. Example: mid 0.5, inventory 10, gamma 0.1,
// belief_vol 0.2, t 1 give x = -10·0.1·0.04 = -0.04, so r = sigmoid(-0.04), about 0.490.
double logit_reservation_price(double mid, double inventory, double gamma, double belief_vol, double t) {
    // If any input is non-finite, r stays at the raw mid and only the clamp below applies.
    double r = mid;
    if (std::isfinite(mid) && std::isfinite(inventory) && std::isfinite(gamma) && std::isfinite(belief_vol) &&
        std::isfinite(t)) {
        const double x = logit(mid) - t * (inventory * gamma * belief_vol * belief_vol);
        r = sigmoid(x);
    }
    // The result is limited to [0.01, 0.99]. This also covers a passed-through mid such as 1.5,
    // which becomes 0.99.
    if (r < 0.01) return 0.01;
    if (r > 0.99) return 0.99;
    return r;  // NaN stays NaN
}

double logit_optimal_spread(double belief_vol, double inventory, double gamma, double kappa, double t) {
    if (!(std::isfinite(belief_vol) && std::isfinite(inventory) && std::isfinite(gamma) && std::isfinite(kappa) &&
          std::isfinite(t)) ||
        !(kappa > 0.0) || !(gamma > 0.0))
        return 0.0;
    // Example: gamma 0.1, kappa 1.5, belief_vol 0.2, t 1 give 20·ln(1.0667), about 1.2908. Adding
    // 0.004 gives 1.2948, and times 0.25 that is about 0.3237. `inventory` only takes part in the
    // finiteness check.
    const double s = ((2.0 / gamma) * std::log(1.0 + gamma / kappa) + belief_vol * gamma * belief_vol * t) * 0.5 * 0.5;
    if (std::isnan(s)) return 0.0;
    if (s < 0.0) return 0.0;
    // A NaN result becomes 0.0, and the spread is then clamped to [0, 1].
    if (s > 1.0) return 1.0;
    return s;
}

// Example: YES, price 0.3, size 100 give e = 0.21, delta = 21 and gamma = (1 - 0.6)·21 = 8.4. NO
// flips the sign of delta, gamma and theta.
LogitGreeks logit_greeks(double price, double size, bool is_yes, double t_hours, double belief_vol) {
    const double sign = is_yes ? 1.0 : -1.0;
    const double p = clamp_prob(price);
    const double e = p * (1.0 - p);
    const double delta = sign * size * e;
    const double gamma = (1.0 - 2.0 * p) * delta;
    // NaN or tiny values fail the > test and take the floors. This keeps theta from dividing by
    // zero: a t_hours below 1e-6 counts as 1e-6.
    const double v = belief_vol > 1e-10 ? belief_vol : 1e-10;
    const double h = t_hours > 1e-6 ? t_hours : 1e-6;
    // With the example above plus v = 0.2 and h = 24, theta = -100·0.21·0.04 / 48 = -0.0175.
    const double theta = -sign * size * e * v * v / (2.0 * h);
    // With the same numbers, vega = 2·0.2·24·21 = 201.6.
    const double vega = 2.0 * v * h * delta;
    return LogitGreeks{keep_finite(delta), keep_finite(gamma), keep_finite(theta), keep_finite(vega)};
}

LogitPnlAttribution logit_pnl_decompose(double p_before, double p_after, double size, bool is_yes,
                                        double vol_before, double vol_after, double corr_before,
                                        double corr_after) {
    // Both prices are clamped so that the log-odds below stay finite.
    const double pb = clamp_prob(p_before), pa = clamp_prob(p_after);
    // S carries the side, so a NO position gains when the price falls.
    const double S = is_yes ? size : -size;
    // `total` is the exact P&L of S contracts. `residual` takes whatever the four other parts
    // miss, so the five parts sum to `total` up to rounding.
    const double total = (pa - pb) * S;
    const double dx = log_odds(pa) - log_odds(pb);
    // The greeks are taken at the before price. Example: YES 100 going from 0.5 to 0.6 gives delta
    // 25, dx = ln 1.5 ≈ 0.4055, directional ≈ 10.14, gamma 0, and residual ≈ -0.14.
    const double delta = S * pb * (1.0 - pb);
    const double gamma = (1.0 - 2.0 * pb) * delta;
    LogitPnlAttribution r;
    r.directional = keep_finite(delta * dx);
    r.curvature = keep_finite((0.5 * gamma * dx) * dx);
    // The belief-volatility and correlation parts are zero when those inputs are unchanged.
    r.belief_vega_pnl = keep_finite(2.0 * vol_before * delta * (vol_after - vol_before));
    r.correlation_vega_pnl = keep_finite(delta * (corr_after - corr_before));
    r.residual = keep_finite(total - r.directional - r.curvature - r.belief_vega_pnl - r.correlation_vega_pnl);
    return r;
}

}  // namespace quorvel::quant
