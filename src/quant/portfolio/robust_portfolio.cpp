// Robust portfolio optimisation. Every sum starts at zero (or -0.0 where a
// sign of zero could show) and adds its terms in index order; every
// non-finite intermediate value is replaced by 0 so the optimiser always
// finishes, within 2000 iterations.
#include "quant/portfolio/robust_portfolio.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "quant/numerics/arg_rules.hpp"
#include "quant/numerics/finite.hpp"

namespace quorvel::quant {

namespace {

// Holds references to the caller's mu, sigma and delta, so a Problem must not outlive them. kappa
// is the uncertainty budget and lambda the risk aversion.
struct Problem {
    const std::vector<double>& mu;
    const Matrix& sigma;
    const std::vector<double>& delta;
    double kappa;
    double lambda;
};

// Multiplies each row by v over their common length. A non-finite row sum becomes 0.
std::vector<double> mat_vec_finite(const Matrix& m, const std::vector<double>& v) {
    std::vector<double> out(m.size());
    for (size_t i = 0; i < m.size(); ++i) {
        const auto row = m[i];
        double s = 0.0;
        for (size_t j = 0; j < v.size() && j < row.size(); ++j) s += row[j] * v[j];
        out[i] = finite_or_zero(s);
    }
    return out;
}

// Expects mu to be at least as long as w, since it is indexed up to w.size().
double portfolio_return(const std::vector<double>& w, const std::vector<double>& mu) {
    double s = 0.0;
    for (size_t i = 0; i < w.size(); ++i) s += w[i] * mu[i];
    return finite_or_zero(s);
}

// Worst-case return is the nominal return minus kappa times the Euclidean norm of w∘delta. For
// example, w = {0.5, 0.5}, mu = {0.1, 0.05}, delta = {0.02, 0.04} and kappa = 1 give 0.075 -
// sqrt(0.0005) ≈ 0.0526. An overflowing sum of squares drops the penalty to 0.
double robust_worst_case(const std::vector<double>& w, const std::vector<double>& mu, const std::vector<double>& delta,
                         double kappa) {
    double nominal = 0.0;
    for (size_t i = 0; i < w.size(); ++i) nominal += w[i] * mu[i];
    nominal = finite_or_zero(nominal);
    double s = 0.0;
    for (size_t i = 0; i < w.size() && i < delta.size(); ++i) {
        const double x = w[i] * delta[i];
        s += x * x;
    }
    const double penalty = std::isfinite(s) ? std::sqrt(s) : 0.0;
    return finite_or_zero(nominal - kappa * penalty);
}

// Returns w'Σw given sw = Σw. There is no finiteness guard here, so callers wrap the result.
double quadratic_form(const std::vector<double>& w, const std::vector<double>& sw) {
    double v = 0.0;
    for (size_t i = 0; i < w.size(); ++i) v += w[i] * sw[i];
    return v;
}

double robust_objective(const Problem& p, const std::vector<double>& w) {
    const double v = finite_or_zero(quadratic_form(w, mat_vec_finite(p.sigma, w)));
    return finite_or_zero(robust_worst_case(w, p.mu, p.delta, p.kappa) - p.lambda * v);
}

// lambda is 0.5 over the mean absolute return. For example, mu = {0.1, -0.05} gives a mean of
// 0.075 and lambda ≈ 6.67. A near-zero mean gives 1.0.
double risk_aversion(const std::vector<double>& mu) {
    double s = -0.0;
    for (double x : mu) s += std::fabs(x);
    const double m = s / static_cast<double>(mu.size());
    return m > 1e-10 ? 0.5 / m : 1.0;
}

// Note the argument order is hi before lo. The start is equal weights projected onto the bounds,
// and w only ever changes to a projected point that strictly improves the objective.
std::vector<double> optimize_robust_weights(const Problem& p, double hi, double lo, InterruptPoller& poller) {
    const size_t n = p.mu.size();
    std::vector<double> w = project_weights(std::vector<double>(n, 1.0 / static_cast<double>(n)), lo, hi);
    double fbest = robust_objective(p, w);
    double eta = 0.01;
    std::vector<double> g(n), cand(n);
    for (int i = 0; i < 2000; ++i) {
        poller.tick(n * n + 1);
        double t2 = 0.0;
        for (size_t j = 0; j < n; ++j) {
            const double x = p.delta[j] * w[j];
            t2 += x * x;
        }
        // t is ||delta∘w||, the penalty norm at the current weights.
        const double t = std::isfinite(t2) ? std::sqrt(t2) : 0.0;
        const std::vector<double> sw = mat_vec_finite(p.sigma, w);
        double norm2 = 0.0;
        for (size_t j = 0; j < n; ++j) {
            double gj = p.mu[j];
            // The penalty's gradient is kappa delta_j² w_j / t. It is skipped when t is near zero,
            // where the norm has no gradient.
            if (t > 1e-15) gj -= (w[j] * ((p.kappa * p.delta[j]) * p.delta[j])) / t;
            // The risk term's gradient is 2 lambda Σw when Σ is symmetric.
            gj -= sw[j] * (2.0 * p.lambda);
            g[j] = finite_or_zero(gj);
            norm2 += g[j] * g[j];
        }
        // Stops when the gradient vanishes or its norm overflows.
        if (!std::isfinite(norm2) || std::sqrt(norm2) < 1e-10) break;
        for (size_t j = 0; j < n; ++j) cand[j] = w[j] + finite_or_zero(eta * g[j]);
        std::vector<double> next = project_weights(cand, lo, hi);
        const double f = robust_objective(p, next);
        // Every 200th iteration is a cycle step, on which the step is cut harder.
        const bool cycle = i > 0 && i % 200 == 0;
        // Accepted steps grow eta by 5%, capped at 0.1. For example, 0.01 becomes 0.0105.
        if (f > fbest) {
            w = std::move(next);
            fbest = f;
            eta = std::min(1.05 * eta, 0.1);
            if (cycle) eta = 0.5 * eta;
        } else {
            // On rejection the step halves, or quarters on a cycle step. The loop ends once
            // halving would drop it below 1e-15.
            if (0.5 * eta < 1e-15) break;
            eta = cycle ? 0.25 * eta : 0.5 * eta;
        }
    }
    return w;
}

// Checks run in a fixed order and the first failure's message is returned. On success it returns
// n.
CallResult<size_t> validate_robust_inputs(const std::vector<double>& mu, const Rows& sigma,
                                          const std::vector<double>& delta) {
    const size_t n = mu.size();
    if (n <= 1) return PlainError::value("need at least 2 assets");
    if (sigma.size() != n) return PlainError::value("covariance matrix rows must match number of assets");
    for (size_t r = 0; r < n; ++r) {
        if (sigma[r].size() != n)
            return PlainError::value("covariance matrix row " + std::to_string(r) + " has wrong length");
        for (size_t c = 0; c < n; ++c)
            if (!std::isfinite(sigma[r][c]))
                return PlainError::value("non-finite value in covariance at (" + std::to_string(r) + ", " +
                                         std::to_string(c) + ")");
    }
    if (delta.size() != n) return PlainError::value("return_uncertainty must match number of assets");
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(mu[i]))
            return PlainError::value("non-finite expected return at index " + std::to_string(i));
    for (size_t i = 0; i < n; ++i)
        if (!is_non_negative_finite(delta[i]))
            return PlainError::value("return_uncertainty[" + std::to_string(i) + "] must be non-negative and finite");
    return n;
}

}  // namespace

// Lists at most the first three weights, followed by ", ..." when there are four or more.
std::string RobustPortfolioResult::repr() const {
    std::string s = "RobustPortfolioResult(n=" + std::to_string(weights.size()) + ", weights=[";
    for (size_t i = 0; i < weights.size() && i < 3; ++i) {
        if (i) s += ", ";
        append_fixed(s, weights[i], 4);
    }
    if (weights.size() >= 4) s += ", ...";
    s += "], wc_ret=";
    append_fixed(s, worst_case_return, 6);
    s += ", nom_ret=";
    append_fixed(s, nominal_return, 6);
    s += ")";
    return s;
}

// For example, x = {0.8, 0.8, 0.8} with lo = 0 and hi = 0.5 clamps to 0.5 each, a sum of 1.5. The
// excess 0.5 is shared by three movable entries, giving 1/3 each and a sum of 1.
std::vector<double> project_weights(const std::vector<double>& x, double lo, double hi) {
    std::vector<double> q(x.size());
    for (size_t i = 0; i < x.size(); ++i) q[i] = std::min(hi, std::max(lo, x[i]));
    for (int round = 0; round < 100; ++round) {
        double sum = -0.0;
        for (double v : q) sum += v;
        const double g = sum - 1.0;
        if (std::fabs(g) < 1e-12) break;
        size_t k = 0;
        for (double v : q)
            if (g > 0 ? v > lo + 1e-15 : v < hi - 1e-15) ++k;
        // If every entry is pinned at that bound, no shift is possible and the loop stops with the
        // sum still off.
        if (k == 0) break;
        const double shift = g / static_cast<double>(k);
        for (double& v : q)
            if (g > 0 ? v > lo + 1e-15 : v < hi - 1e-15) v = std::min(hi, std::max(lo, v - shift));
    }
    double s = -0.0;
    for (double v : q) s += v;
    // The final rescale followed by a re-clamp can leave the sum slightly away from one when a
    // bound binds.
    if (std::isfinite(s) && s > 0)
        for (double& v : q) v = std::min(hi, std::max(lo, v / s));
    return q;
}

CallResult<RobustPortfolioResult> robust_optimize(const std::vector<double>& mu, const Rows& covariance,
                                                  const std::vector<double>& delta, double kappa, double max_weight,
                                                  double min_weight) {
    auto n_or = validate_robust_inputs(mu, covariance, delta);
    if (!n_or.ok()) return std::move(n_or).error();
    const size_t n = n_or.value();
    if (!is_non_negative_finite(kappa)) return PlainError::value("uncertainty_budget must be non-negative and finite");
    if (!std::isfinite(min_weight) || !std::isfinite(max_weight))
        return PlainError::value("weight bounds must be finite");
    if (!(min_weight <= max_weight)) return PlainError::value("min_weight must be <= max_weight");
    const double nd = static_cast<double>(n);
    if (min_weight * nd > 1.0000000001) return PlainError::value("min_weight * n_assets > 1: infeasible");
    if (max_weight * nd < 0.9999999999) return PlainError::value("max_weight * n_assets < 1: infeasible");

    // The covariance rows are converted to a Matrix once and shared by every objective evaluation.
    const Matrix sigma(covariance);
    const Problem p{mu, sigma, delta, kappa, risk_aversion(mu)};
    InterruptPoller poller(1u << 20);
    RobustPortfolioResult out;
    out.weights = optimize_robust_weights(p, max_weight, min_weight, poller);
    // Both reported returns come from the final weights. kappa is echoed back as
    // uncertainty_budget.
    out.worst_case_return = robust_worst_case(out.weights, mu, delta, kappa);
    out.nominal_return = portfolio_return(out.weights, mu);
    out.uncertainty_budget = kappa;
    return out;
}

// Only the lengths are checked. The budget and the values are not validated, and non-finite
// intermediate results become 0.
CallResult<double> worst_case_return(const std::vector<double>& weights, const std::vector<double>& expected_returns,
                                     const std::vector<double>& return_uncertainty, double budget) {
    if (weights.size() != expected_returns.size() || weights.size() != return_uncertainty.size())
        return PlainError::value("all vectors must have the same length");
    return robust_worst_case(weights, expected_returns, return_uncertainty, budget);
}

CallResult<std::vector<std::pair<double, double>>> robust_efficient_frontier(const std::vector<double>& mu,
                                                                             const Rows& covariance,
                                                                             const std::vector<double>& delta,
                                                                             uint64_t n_points) {
    auto n_or = validate_robust_inputs(mu, covariance, delta);
    if (!n_or.ok()) return std::move(n_or).error();
    if (n_points < 2) return PlainError::value("n_points must be at least 2");
    // An oversized request throws std::bad_alloc instead of returning an error.
    if (!allocation_fits(n_points, sizeof(std::pair<double, double>))) throw std::bad_alloc();

    double dmax = 0.0;
    for (double d : delta)
        if (d > dmax) dmax = d;
    // kappa runs linearly from 0 to B inclusive. For example, dmax 0.1 gives B = 0.5, and five
    // points use kappa 0, 0.125, 0.25, 0.375 and 0.5.
    const double B = std::max(3.0 * dmax, 0.5);
    const Matrix sigma(covariance);
    const double lambda = risk_aversion(mu);
    // One poller is shared across all frontier points, so its count builds up over the sweep.
    InterruptPoller poller(1u << 20);
    std::vector<std::pair<double, double>> points;
    points.reserve(n_points);
    for (uint64_t i = 0; i < n_points; ++i) {
        const double kappa = (static_cast<double>(i) * B) / static_cast<double>(n_points - 1);
        const Problem p{mu, sigma, delta, kappa, lambda};
        // Frontier weights are always bounded to [0, 1] with the same lambda for every point. Only
        // kappa changes between points.
        const std::vector<double> w = optimize_robust_weights(p, 1.0, 0.0, poller);
        // Risk is sqrt(w'Σw). A negative quadratic form gives NaN, which finite_or_zero turns into
        // 0.
        const double risk = std::sqrt(quadratic_form(w, mat_vec_finite(sigma, w)));
        points.emplace_back(finite_or_zero(robust_worst_case(w, mu, delta, kappa)), finite_or_zero(risk));
    }
    return points;
}

}  // namespace quorvel::quant
