// Almgren-Chriss execution schedules (see almgren_chriss.hpp).
#include "quant/execution/almgren_chriss.hpp"

#include <algorithm>
#include <cmath>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "quant/numerics/arg_rules.hpp"
#include "quant/numerics/stat_helpers.hpp"

namespace quorvel::quant {

std::string ACTrajectory::repr() const {
    return "ACTrajectory(steps=" + std::to_string(schedule.empty() ? 0 : schedule.size() - 1) +
           ", expected_cost=" + fmt_fixed(expected_cost, 6) + ", variance=" + fmt_fixed(variance, 6) +
           ", frontier_points=" + std::to_string(efficient_frontier.size()) + ")";
}

namespace {

// Inverse hyperbolic cosine ln(c + sqrt(c^2 - 1)) of c >= 1. Above 1e150,
// where c^2 would overflow, it is ln(c) + ln(2) (equal in double precision).
double acosh_form(double c) {
    if (c > 1e150) return std::log(c) + 0.6931471805599453;
    // For c above 1e150 the square of c would overflow. Example: c = 1 gives ln(1 + 0) = 0, the
    // zero urgency that ac_kappa reports as 0.0 and walk_schedule lifts to 1e-10. The max keeps
    // the square root's argument from dropping below zero.
    return std::log(c + std::sqrt(std::max(c * c - 1.0, 0.0)));
}

// The holdings x_0..x_N of one risk aversion, written to `xs` (resized to
// N + 1).
void walk_schedule(double X, uint64_t N, double sigma, double eta, double lambda, std::vector<double>& xs) {
    xs.resize(N + 1);
    const double tau = 1.0 / static_cast<double>(N);
    // Per-period urgency with tau = 1/N: c = 1 + lambda sigma^2 tau^2 / (2 eta). Example: lambda =
    // 1, sigma = 1, eta = 0.5 and N = 1 give c = 2 and k = ln(2 + sqrt 3), about 1.317.
    double c = lambda * sigma * sigma * tau * tau / (2.0 * eta) + 1.0;
    // A zero or negative lambda would push c below 1, outside arccosh's domain; clamping it to 1
    // gives k = 0, which is handled below.
    c = std::max(c, 1.0);
    double k = acosh_form(c);
    const double Nd = static_cast<double>(N);
    // acosh_form returns infinity only when c itself is infinite, for instance from a huge lambda
    // or a tiny eta.
    if (k == INFINITY) {
        // Infinite urgency: everything is sold in the first period.
        for (uint64_t j = 0; j <= N; ++j) xs[j] = j == 0 ? X : 0.0;
        return;
    }
    // A k of zero (c exactly 1) or NaN becomes 1e-10, a nearly straight-line schedule, so the sinh
    // ratio below never turns into 0/0.
    if (!(std::isfinite(k) && k > 0.0)) k = 1e-10;
    const double b = k * Nd;
    const double S = std::sinh(b);
    // sinh(b) passes 1e300 once b = k N exceeds roughly 691. A NaN also fails the test, so it
    // takes the exponential form.
    const bool exp_form = !(S <= 1e300);  // S overflowed or is about to
    const double denom = exp_form ? -std::expm1(-2.0 * b) : 0.0;
    // Endpoints: j = 0 gives sinh(b) X / S = X, and j = N gives sinh(0) = 0, so the holdings run
    // from X down to 0.
    if (!exp_form && std::fabs(S) > 1e-30) {
        // sinh(a) X / S in two passes: the libm calls first, then the
        // quotients, which no longer wait on each call and run a vector at a
        // time.
        for (uint64_t j = 0; j <= N; ++j) xs[j] = std::sinh(static_cast<double>(N - j) * k) * X;
        for (uint64_t j = 0; j <= N; ++j) {
            const double x = xs[j] / S;
            // For large X the product sinh(a) X can overflow before the division; such entries are
            // stored as 0 instead of infinity or NaN.
            xs[j] = std::isfinite(x) ? x : 0.0;
        }
        return;
    }
    // Example of the exponential form: k = 1 and N = 1000 give b = 1000, where sinh overflows. At
    // j = 0, a = b and x = X; at j = N, a = 0 and expm1(0) = 0 make x = 0.
    for (uint64_t j = 0; j <= N; ++j) {
        const double a = static_cast<double>(N - j) * k;
        double x;
        if (exp_form) {
            // sinh(a) / sinh(b) = e^(a-b) (1 - e^(-2a)) / (1 - e^(-2b))
            x = std::exp(a - b) * (-std::expm1(-2.0 * a)) / denom * X;
        } else {
            // X (1 - j/N) is the straight-line limit of the sinh ratio as k goes to 0, used when S
            // is at most 1e-30.
            x = (1.0 - static_cast<double>(j) / Nd) * X;
        }
        xs[j] = std::isfinite(x) ? x : 0.0;
    }
}

struct CostVariance {
    double cost, variance;
};

// Expected cost and variance of one schedule, whose holdings are left in
// `xs`. Both sums are free in their order and run over four accumulators.
CostVariance trajectory(double X, uint64_t N, double sigma, double gamma, double eta, double lambda,
                        std::vector<double>& xs) {
    // The sums run over periods j = 1..N. The shares sold in period j are x_{j-1} - x_j, and the
    // holdings x_j left after it carry the price risk.
    walk_schedule(X, N, sigma, eta, lambda, xs);
    const double tau = 1.0 / static_cast<double>(N);
    const double* x = xs.data();
    const double impact = lane_sum(1, N + 1, [&](size_t j) {
        const double n = x[j - 1] - x[j];
        return eta * n * n / tau;
    });
    const double sq = lane_sum(1, N + 1, [&](size_t j) { return x[j] * x[j]; });
    // Example: N = 1 and X = 100 give holdings [100, 0], impact = eta * 10000, variance 0 and cost
    // = gamma * 5000 + eta * 10000. The gamma term depends on X alone, so it shifts every
    // schedule's cost by the same amount.
    double cost = gamma * 0.5 * X * X + impact;
    double variance = sigma * sigma * tau * sq;
    return {std::isfinite(cost) ? cost : 0.0, std::isfinite(variance) ? variance : 0.0};
}

std::vector<std::pair<double, double>> frontier(double X, uint64_t N, double sigma, double gamma, double eta,
                                                uint64_t P) {
    std::vector<std::pair<double, double>> pts;
    pts.reserve(P);
    // One buffer serves every point; walk_schedule resizes it to N + 1 each time.
    std::vector<double> xs;
    for (uint64_t i = 0; i < P; ++i) {
        // Risk aversions are evenly spaced in log10 from 1e-4 to 1e4. Example: P = 10 puts i = 0
        // at 1e-4 and i = 9 at 1e4, with a step factor of 10^(8/9). A single point uses lambda =
        // 1.
        const double lambda =
            P == 1 ? 1.0
                   : std::pow(10.0, (static_cast<double>(i) / static_cast<double>(P - 1)) * 8.0 - 4.0);
        CostVariance cv = trajectory(X, N, sigma, gamma, eta, lambda, xs);
        pts.emplace_back(cv.cost, cv.variance);
        poll_interrupt();
    }
    // Points come back in ascending order of expected cost; the stable sort keeps equal costs in
    // order of increasing lambda.
    std::stable_sort(pts.begin(), pts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return pts;
}

}  // namespace

CallResult<double> ac_kappa(double volatility, double permanent_impact, double temporary_impact,
                            double risk_aversion) {
    ArgRules r;
    r.positive("volatility", volatility)
        .non_negative("permanent_impact", permanent_impact)
        .positive("temporary_impact", temporary_impact)
        .positive("risk_aversion", risk_aversion);
    if (r.failed()) return r.error();
    // This kappa has no tau^2 factor, unlike walk_schedule's k: it is the urgency per unit time,
    // not per period, and permanent_impact does not enter it.
    const double c = risk_aversion * volatility * volatility / (2.0 * temporary_impact) + 1.0;
    const double k = acosh_form(c);
    // k is 0 when c rounds to 1, that is when risk_aversion * volatility^2 is tiny against
    // temporary_impact. A non-finite k is also reported as 0.0.
    return (k > 0.0 && std::isfinite(k)) ? k : 0.0;
}

CallResult<ACTrajectory> ac_optimal_schedule(double total_shares, uint64_t n_steps, double volatility,
                                             double permanent_impact, double temporary_impact,
                                             double risk_aversion) {
    ArgRules r;
    r.positive("total_shares", total_shares)
        .at_least_one("n_steps", n_steps)
        .positive("volatility", volatility)
        .non_negative("permanent_impact", permanent_impact)
        .positive("temporary_impact", temporary_impact)
        .positive("risk_aversion", risk_aversion);
    if (r.failed()) return r.error();
    // An n_steps above kAcMaxSteps is clamped, not refused: n_steps = 250000 yields a schedule of
    // 100001 holdings.
    const uint64_t N = std::min(n_steps, kAcMaxSteps);
    ACTrajectory t;
    CostVariance cv =
        trajectory(total_shares, N, volatility, permanent_impact, temporary_impact, risk_aversion, t.schedule);
    t.expected_cost = cv.cost;
    t.variance = cv.variance;
    // The frontier attached here always has 10 points and does not depend on the caller's
    // risk_aversion, which shapes only the schedule itself.
    t.efficient_frontier = frontier(total_shares, N, volatility, permanent_impact, temporary_impact, 10);
    return t;
}

CallResult<std::vector<std::pair<double, double>>> ac_efficient_frontier(double total_shares, uint64_t n_steps,
                                                                         double volatility,
                                                                         double permanent_impact,
                                                                         double temporary_impact,
                                                                         uint64_t n_points) {
    ArgRules r;
    r.positive("total_shares", total_shares)
        .at_least_one("n_steps", n_steps)
        .positive("volatility", volatility)
        .non_negative("permanent_impact", permanent_impact)
        .positive("temporary_impact", temporary_impact)
        .at_least_one("n_points", n_points);
    if (r.failed()) return r.error();
    // Both counts are clamped to kAcMaxSteps and kAcMaxFrontierPoints rather than rejected.
    return frontier(total_shares, std::min(n_steps, kAcMaxSteps), volatility, permanent_impact, temporary_impact,
                    std::min(n_points, kAcMaxFrontierPoints));
}

}  // namespace quorvel::quant
