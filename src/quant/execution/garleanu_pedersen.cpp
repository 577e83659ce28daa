// Garleanu-Pedersen trajectories (see garleanu_pedersen.hpp). Every
// intermediate that is not finite is replaced (by 0.0, or 1.0 for the
// urgency), so all outputs are finite.
#include "quant/execution/garleanu_pedersen.hpp"

#include <algorithm>
#include <cmath>

#include "core/format.hpp"
#include "quant/numerics/arg_rules.hpp"
#include "quant/numerics/finite.hpp"

namespace quorvel::quant {

// The steps count is the number of stored points, N + 1 including the start at time 0, not the
// number of trades.
std::string GPTrajectory::repr() const {
    return "GPTrajectory(steps=" + std::to_string(times.size()) + ", target=" + fmt_fixed(target, 4) +
           ", rate=" + fmt_fixed(rate, 4) + ", cost=" + fmt_fixed(total_cost, 6) + ")";
}

// Returns sqrt(alpha_decay_rate * risk_aversion * volatility^2 / temporary_impact). For example,
// 0.1, 0.01, 1 and 0.2 give sqrt(0.4) ≈ 0.632.
CallResult<double> gp_urgency(double alpha_decay_rate, double temporary_impact, double risk_aversion,
                              double volatility) {
    ArgRules r;
    r.positive("alpha_decay_rate", alpha_decay_rate)
        .positive("temporary_impact", temporary_impact)
        .positive("risk_aversion", risk_aversion)
        .positive("volatility", volatility);
    if (r.failed()) return r.error();
    return keep_finite(std::sqrt(alpha_decay_rate * risk_aversion * volatility * volatility / temporary_impact));
}

CallResult<GPTrajectory> gp_optimal_trajectory(double x0, double target, double alpha, double eta, double gamma,
                                               double lambda, uint64_t n_steps, double dt) {
    ArgRules r;
    // The labels are the Python keyword names, so an error names the argument as the caller passed
    // it.
    r.finite("current_position", x0)
        .finite("target_position", target)
        .positive("alpha_decay_rate", alpha)
        .positive("temporary_impact", eta)
        .non_negative("permanent_impact", gamma)
        .positive("risk_aversion", lambda)
        .at_least_one("n_steps", n_steps)
        .positive("dt", dt);
    if (r.failed()) return r.error();
    // Requests above kGpMaxSteps are cut to it without an error, and the horizon T uses the
    // reduced count.
    const uint64_t N = std::min(n_steps, kGpMaxSteps);
    // The rate u is sqrt(alpha * risk_aversion / temporary_impact), with no volatility term,
    // unlike gp_urgency; it falls back to 1.0 if the root is not finite.
    const double s = alpha * lambda / eta;
    double u = 1.0;
    if (s > 0.0) {
        u = std::sqrt(s);
        if (!std::isfinite(u)) u = 1.0;
    }
    // w = alpha / (alpha + u) is the share of the target the aim holds at t = 0; with alpha = u =
    // 1 it is 0.5.
    double w = std::min(1.0, alpha / (alpha + u));
    if (!std::isfinite(w)) w = 0.0;
    const double T = static_cast<double>(N) * dt;

    GPTrajectory g;
    g.times.reserve(N + 1);
    g.positions.reserve(N + 1);
    g.times.push_back(0.0);
    g.positions.push_back(x0);
    double x = x0, cost = 0.0;
    // Worked case: x0 = 0, target = 10, alpha = lambda = eta = 1, dt = 1, N = 2, so u = 1, w =
    // 0.5, T = 2. Step 1 gives aim ≈ 1.84, f ≈ 0.63, goal ≈ 7.0, trade ≈ 7.0 and cost ≈ 24.5. Step
    // 2 has T - t = 0, so goal = 10 and x reaches 10.
    for (uint64_t i = 1; i <= N; ++i) {
        const double t = static_cast<double>(i) * dt;
        const double d = keep_finite(std::exp(-alpha * t));
        const double aim = keep_finite(d * (w * target));
        double f = 1.0;
        // f is near 1 while much time remains and falls toward 0 just before the end; it stays 1
        // on the last step, so the final goal is the target itself.
        if (T - t > 0.0) f = std::clamp(1.0 - std::exp((T - t) * (-u)), 0.0, 1.0);
        f = keep_finite(f);
        const double goal = keep_finite((target - aim) * f + aim);
        // Each step closes the fraction u * dt of the gap to the goal; u * dt = 1 lands exactly on
        // it.
        const double trade = keep_finite((goal - x) * u * dt);
        // The permanent part scales by the position held before this trade, not after it.
        const double step = keep_finite((eta * 0.5) * trade * trade + std::fabs(x) * (std::fabs(trade) * gamma));
        x = keep_finite(x + trade);
        g.times.push_back(t);
        g.positions.push_back(x);
        cost += step;
    }
    g.target = target;
    g.rate = keep_finite(u);
    g.total_cost = keep_finite(cost);
    return g;
}

// Only as many points as both vectors hold are used, steps with a time difference that is not
// positive are skipped, and fewer than two positions give 0.0.
CallResult<double> gp_execution_cost(const GPTrajectory& t, double temporary_impact, double permanent_impact) {
    ArgRules r;
    r.non_negative("temporary_impact", temporary_impact).non_negative("permanent_impact", permanent_impact);
    if (r.failed()) return r.error();
    const std::vector<double>& p = t.positions;
    if (p.size() < 2) return 0.0;
    double sum = 0.0;
    const size_t n = std::min(p.size(), t.times.size());
    for (size_t i = 1; i < n; ++i) {
        const double dt = t.times[i] - t.times[i - 1];
        if (dt <= 0.0) continue;
        const double dx = p[i] - p[i - 1];
        const double v = dx / dt;
        // With v = dx / dt the temporary term is 0.5 * eta * dx^2 / dt, so it matches total_cost
        // only when dt is 1.
        const double c = std::fabs(p[i - 1]) * (std::fabs(dx) * permanent_impact) +
                         (temporary_impact * 0.5) * v * v * dt;
        sum += keep_finite(c);
    }
    return keep_finite(sum);
}

}  // namespace quorvel::quant
