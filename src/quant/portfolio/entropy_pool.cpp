// Entropy pooling. All sums start at zero and add their terms in index
// order; non-finite intermediate values get the fixed replacements written
// beside each step, so no input makes the solver fail.
#include "quant/portfolio/entropy_pool.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "core/log.hpp"
#include "quant/numerics/arg_rules.hpp"
#include "quant/numerics/finite.hpp"

namespace quorvel::quant {

namespace {

constexpr const char* kTarget = "_quorvel::entropy_pool";

// View rows (one per view, S entries each) with their bounds.
struct Views {
    std::vector<std::vector<double>> a;
    std::vector<double> b;
};

std::vector<double> posterior_from_multipliers(const std::vector<double>& logp, const Views& v,
                                               const std::vector<double>& lambda) {
    const size_t S = logp.size();
    // Each scenario's sum over the views, taken view by view across all
    // scenarios (the same terms in the same order for each scenario).
    std::vector<double> x(S, 0.0);
    for (size_t j = 0; j < lambda.size(); ++j) {
        const double l = lambda[j];
        const double* a = v.a[j].data();
        for (size_t s = 0; s < S; ++s) x[s] += l * a[s];
    }
    for (size_t s = 0; s < S; ++s) x[s] = logp[s] + x[s];
    // The largest entry, NaN ignored, over four running maxima (the same
    // value as one scan: a maximum does not depend on the order).
    const double lowest = -std::numeric_limits<double>::infinity();
    double m4[4] = {lowest, lowest, lowest, lowest};
    size_t s4 = 0;
    for (; s4 + 4 <= S; s4 += 4)
        for (size_t k = 0; k < 4; ++k)
            if (x[s4 + k] > m4[k]) m4[k] = x[s4 + k];
    for (; s4 < S; ++s4)
        if (x[s4] > m4[0]) m4[0] = x[s4];
    double M = m4[0];
    for (size_t k = 1; k < 4; ++k)
        if (m4[k] > M) M = m4[k];
    double Z;
    if (std::isfinite(M)) {
        double sum = 0.0;
        for (double xs : x) sum += std::exp(xs - M);
        Z = M + std::log(sum);
        if (!std::isfinite(Z)) Z = 0.0;
    } else {
        Z = M;
    }
    // The probabilities take the exponents' place.
    double T = 0.0;
    for (size_t s = 0; s < S; ++s) {
        double e = std::exp(x[s] - Z);
        if (!std::isfinite(e) || !(e > 1e-30)) e = 1e-30;
        x[s] = e;
        T += e;
    }
    if (T > 0 && std::isfinite(T))
        for (double& e : x) e /= T;
    return x;
}

std::vector<double> expectations(const std::vector<double>& p, const Views& v) {
    std::vector<double> e(v.a.size());
    for (size_t j = 0; j < v.a.size(); ++j) {
        double s = 0.0;
        for (size_t k = 0; k < p.size(); ++k) s += p[k] * v.a[j][k];
        e[j] = s;
    }
    return e;
}

std::vector<double> gradient(const std::vector<double>& e, const Views& v) {
    std::vector<double> g(e.size());
    for (size_t j = 0; j < e.size(); ++j) g[j] = finite_or_zero(e[j] - v.b[j]);
    return g;
}

double norm(const std::vector<double>& g) {
    double s = 0.0;
    for (double x : g) s += x * x;
    return std::sqrt(s);
}

// The covariance of the view rows under p, plus 1e-10 on the diagonal.
std::vector<std::vector<double>> hessian(const std::vector<double>& p, const std::vector<double>& e, const Views& v) {
    const size_t m = e.size();
    std::vector<std::vector<double>> H(m, std::vector<double>(m, 0.0));
    for (size_t j = 0; j < m; ++j) {
        for (size_t k = 0; k <= j; ++k) {
            double s = 0.0;
            for (size_t q = 0; q < p.size(); ++q) s += p[q] * v.a[j][q] * v.a[k][q];
            const double h = finite_or_zero(s - e[j] * e[k]);
            H[j][k] = h;
            H[k][j] = h;
        }
    }
    for (size_t j = 0; j < m; ++j) H[j][j] += 1e-10;
    return H;
}

// H u = g by a Cholesky factorisation that never fails: a non-positive
// pivot becomes 1e-10 and a division by a pivot below 1e-20 gives 0.
std::vector<double> guarded_cholesky_solve(const std::vector<std::vector<double>>& H, const std::vector<double>& g) {
    const size_t m = g.size();
    std::vector<std::vector<double>> L(m, std::vector<double>(m, 0.0));
    for (size_t k = 0; k < m; ++k) {
        for (size_t l = 0; l < k; ++l) {
            double s = 0.0;
            for (size_t i = 0; i < l; ++i) s += L[k][i] * L[l][i];
            L[k][l] = std::fabs(L[l][l]) > 1e-20 ? (H[k][l] - s) / L[l][l] : 0.0;
        }
        double s = 0.0;
        for (size_t i = 0; i < k; ++i) s += L[k][i] * L[k][i];
        const double d = H[k][k] - s;
        L[k][k] = d > 0 ? std::sqrt(d) : 1e-10;
    }
    std::vector<double> y(m), u(m);
    for (size_t l = 0; l < m; ++l) {
        double s = 0.0;
        for (size_t i = 0; i < l; ++i) s += L[l][i] * y[i];
        y[l] = std::fabs(L[l][l]) > 1e-20 ? (g[l] - s) / L[l][l] : 0.0;
    }
    for (size_t i = m; i-- > 0;) {
        double s = 0.0;
        for (size_t k = i + 1; k < m; ++k) s += L[k][i] * u[k];
        const double x = std::fabs(L[i][i]) > 1e-20 ? (y[i] - s) / L[i][i] : 0.0;
        u[i] = finite_or_zero(x);
    }
    return u;
}

struct Multipliers {
    std::vector<double> lambda;
    bool converged = false;
};

// Newton's method on the dual ln sum exp(l + lambda.A) - lambda.b, at most
// 500 steps, each with a backtracking search that accepts the first trial
// whose gradient norm is strictly smaller.
// `p_zero` is the posterior at zero multipliers: the prior tilted by
// nothing, the same whichever views are active.
Multipliers solve_view_multipliers(const std::vector<double>& logp, const Views& v, const std::vector<double>& p_zero,
                                   InterruptPoller& poller) {
    const size_t m = v.a.size();
    const size_t S = logp.size();
    Multipliers out{std::vector<double>(m, 0.0), false};
    // The posterior and expectations at the current multipliers: those of
    // the accepted trial, which are what a fresh evaluation would give.
    std::vector<double> p = p_zero;
    std::vector<double> e = expectations(p, v);
    for (int iter = 0; iter <= 499;) {
        const std::vector<double> g = gradient(e, v);
        const double gn = norm(g);
        if (gn < 1e-10) {
            out.converged = true;
            return out;
        }
        const std::vector<double> u = guarded_cholesky_solve(hessian(p, e, v), g);
        ++iter;
        double t = 1.0;
        for (int trial = 0; trial < 30; ++trial) {
            poller.tick(S * m + 1);
            std::vector<double> next(m);
            for (size_t j = 0; j < m; ++j) next[j] = out.lambda[j] - t * u[j];
            std::vector<double> pt = posterior_from_multipliers(logp, v, next);
            std::vector<double> et = expectations(pt, v);
            if (norm(gradient(et, v)) < gn) {
                out.lambda = std::move(next);
                p = std::move(pt);
                e = std::move(et);
                break;
            }
            t *= 0.5;
        }
        poller.tick(S * m * m + 1);
    }
    out.converged = norm(gradient(e, v)) < 1e-10;
    return out;
}

Views subset(const Views& all, const std::vector<size_t>& rows) {
    Views v;
    for (size_t j : rows) {
        v.a.push_back(all.a[j]);
        v.b.push_back(all.b[j]);
    }
    return v;
}

// Multipliers of all views: equalities always in the active set, "<=" views
// in it only while they bind (non-positive multiplier).
struct Solution {
    std::vector<double> lambda;
    // The posterior at lambda when the search computed it last, else empty.
    std::vector<double> posterior;
};

Solution solve_with_inequalities(const std::vector<double>& logp, const Views& all,
                                 const std::vector<ViewConstraint>& views) {
    const size_t m = views.size();
    InterruptPoller poller(1u << 20);
    std::vector<char> active(m, 0);
    bool any_inequality = false;
    for (size_t j = 0; j < m; ++j) {
        if (views[j].is_equality)
            active[j] = 1;
        else
            any_inequality = true;
    }
    // With every multiplier zero each scenario's exponent is its log prior
    // plus zero, whichever views take part: one posterior serves every start.
    const std::vector<double> p_zero = posterior_from_multipliers(logp, all, {});
    if (any_inequality) {
        const std::vector<double> e0 = expectations(p_zero, all);
        for (size_t j = 0; j < m; ++j)
            if (!views[j].is_equality && e0[j] - all.b[j] > 1e-10) active[j] = 1;
    }
    std::vector<double> lambda(m, 0.0), posterior;
    bool converged = true, settled = false;
    const size_t max_rounds = 2 * m + 10;
    for (size_t round = 0; round < max_rounds; ++round) {
        std::vector<size_t> rows;
        for (size_t j = 0; j < m; ++j)
            if (active[j]) rows.push_back(j);
        std::fill(lambda.begin(), lambda.end(), 0.0);
        converged = true;
        if (!rows.empty()) {
            Multipliers sol = solve_view_multipliers(logp, subset(all, rows), p_zero, poller);
            converged = sol.converged;
            for (size_t r = 0; r < rows.size(); ++r) lambda[rows[r]] = sol.lambda[r];
        }
        if (!any_inequality) {
            settled = true;
            break;
        }
        // Drop the "<=" view with the largest positive multiplier, if any.
        size_t drop = m;
        double worst = 0.0;
        for (size_t j : rows) {
            if (!views[j].is_equality && lambda[j] > worst) {
                worst = lambda[j];
                drop = j;
            }
        }
        if (drop < m) {
            active[drop] = 0;
            continue;
        }
        // Otherwise add the most violated "<=" view left out, if any.
        posterior = posterior_from_multipliers(logp, all, lambda);
        const std::vector<double> e = expectations(posterior, all);
        size_t add = m;
        double most = 1e-10;
        for (size_t j = 0; j < m; ++j) {
            if (!active[j] && e[j] - all.b[j] > most) {
                most = e[j] - all.b[j];
                add = j;
            }
        }
        if (add < m) {
            active[add] = 1;
            posterior.clear();
            continue;
        }
        settled = true;
        break;
    }
    if (!converged || !settled)
        QV_WARN(kTarget, "entropy pooling did not converge; posterior of the last accepted step returned",
                {"views", static_cast<unsigned long long>(m)}, {"scenarios", static_cast<unsigned long long>(logp.size())});
    return {std::move(lambda), std::move(posterior)};
}

}  // namespace

CallResult<ViewConstraint> ViewConstraint::create(std::vector<double> coefficients, double bound, bool is_equality) {
    if (coefficients.empty()) return PlainError::value("coefficients must not be empty");
    if (!std::isfinite(bound)) return PlainError::value("bound must be finite");
    for (size_t i = 0; i < coefficients.size(); ++i)
        if (!std::isfinite(coefficients[i]))
            return PlainError::value("non-finite coefficient at index " + std::to_string(i));
    return ViewConstraint{std::move(coefficients), bound, is_equality};
}

std::string ViewConstraint::repr() const {
    std::string s = "ViewConstraint(n_coeffs=" + std::to_string(coefficients.size()) + ", bound=";
    append_fixed(s, bound, 4);
    s += is_equality ? ", ==)" : ", <=)";
    return s;
}

std::string EntropyPoolResult::repr() const {
    std::string s = "EntropyPoolResult(n_scenarios=" + std::to_string(posterior_probs.size()) + ", rel_entropy=";
    append_fixed(s, relative_entropy, 4);
    s += ", eff_scenarios=";
    append_fixed(s, effective_scenarios, 1);
    return s + ")";
}

CallResult<EntropyPoolResult> entropy_pool(const std::vector<double>& prior, const Rows& scenarios,
                                           const std::vector<ViewConstraint>& views) {
    const size_t S = prior.size();
    if (S <= 1) return PlainError::value("need at least 2 scenarios");
    if (scenarios.size() != S) return PlainError::value("scenarios length must match prior_probs length");
    if (views.empty()) return PlainError::value("need at least one view constraint");
    const size_t n = scenarios[0].size();
    for (size_t r = 0; r < S; ++r) {
        if (scenarios[r].size() != n)
            return PlainError::value("scenario " + std::to_string(r) + " has " + std::to_string(scenarios[r].size()) +
                                     " variables, expected " + std::to_string(n));
        for (size_t c = 0; c < n; ++c)
            if (!std::isfinite(scenarios[r][c]))
                return PlainError::value("non-finite value in scenario " + std::to_string(r) + ", variable " +
                                         std::to_string(c));
    }
    for (size_t i = 0; i < S; ++i)
        if (!std::isfinite(prior[i]) || prior[i] < 0)
            return PlainError::value("prior_probs[" + std::to_string(i) + "] must be non-negative and finite");
    double sum = 0.0;
    for (double q : prior) sum += q;
    if (std::fabs(sum - 1.0) > 0.01) return PlainError::value("prior_probs must sum to ~1 (got " + fmt_plain(sum) + ")");
    for (size_t j = 0; j < views.size(); ++j)
        if (views[j].coefficients.size() != n)
            return PlainError::value("view " + std::to_string(j) + " has " +
                                     std::to_string(views[j].coefficients.size()) + " coefficients, expected " +
                                     std::to_string(n) + " (one per variable)");

    // The view matrix holds one row of S values per view.
    uint64_t cells = 0;
    if (!checked_mul(views.size(), S, cells) || !allocation_fits(cells, sizeof(double))) throw std::bad_alloc();
    Views all;
    all.a.assign(views.size(), std::vector<double>(S, 0.0));
    all.b.resize(views.size());
    for (size_t j = 0; j < views.size(); ++j) {
        all.b[j] = views[j].bound;
        for (size_t s = 0; s < S; ++s) {
            double x = 0.0;
            for (size_t k = 0; k < n; ++k) x += views[j].coefficients[k] * scenarios[s][k];
            all.a[j][s] = finite_or_zero(x);
        }
    }
    std::vector<double> logp(S);
    for (size_t s = 0; s < S; ++s) logp[s] = prior[s] > 1e-30 ? std::log(prior[s]) : -30.0;

    Solution sol = solve_with_inequalities(logp, all, views);
    EntropyPoolResult out;
    out.posterior_probs =
        sol.posterior.empty() ? posterior_from_multipliers(logp, all, sol.lambda) : std::move(sol.posterior);
    out.prior_probs = prior;
    double kl = 0.0, h = 0.0;
    for (size_t s = 0; s < S; ++s) {
        const double p = out.posterior_probs[s];
        if (p > 1e-30 && prior[s] > 1e-30) kl += p * std::log(p / prior[s]);
        if (p > 1e-30) h += p * std::log(p);
    }
    out.relative_entropy = (kl > 0 && std::isfinite(kl)) ? kl : 0.0;
    out.effective_scenarios = finite_or_zero(std::exp(-h));
    return out;
}

CallResult<std::vector<double>> posterior_mean(const std::vector<double>& probs, const Rows& scenarios) {
    if (probs.size() != scenarios.size()) return PlainError::value("probs and scenarios must have same length");
    if (probs.empty()) return std::vector<double>{};
    const size_t n = scenarios[0].size();
    for (size_t j = 0; j < scenarios.size(); ++j)
        if (scenarios[j].size() < n)
            return PlainError::value("scenario " + std::to_string(j) + " has " + std::to_string(scenarios[j].size()) +
                                     " variables, expected " + std::to_string(n));
    std::vector<double> mean(n, 0.0);
    // Each variable's sum reads one value of every scenario (a cache miss
    // each): polled every block of scenarios, the sum's order unchanged.
    constexpr size_t kScenariosPerPoll = 1 << 16;
    for (size_t k = 0; k < n; ++k) {
        double s = 0.0;
        for (size_t j0 = 0; j0 < probs.size(); j0 += kScenariosPerPoll) {
            const size_t j1 = std::min(probs.size(), j0 + kScenariosPerPoll);
            for (size_t j = j0; j < j1; ++j) s += probs[j] * scenarios[j][k];
            poll_interrupt();
        }
        mean[k] = finite_or_zero(s);
    }
    return mean;
}

CallResult<Rows> posterior_covariance(const std::vector<double>& probs, const Rows& scenarios) {
    if (probs.size() != scenarios.size()) return PlainError::value("probs and scenarios must have same length");
    if (probs.empty()) return Rows{};
    const size_t n = scenarios[0].size();
    for (size_t j = 0; j < scenarios.size(); ++j)
        if (scenarios[j].size() < n)
            return PlainError::value("scenario " + std::to_string(j) + " has " + std::to_string(scenarios[j].size()) +
                                     " variables, expected " + std::to_string(n));
    // The result is n x n for rows of n values: refused before allocating
    // when it cannot fit.
    uint64_t cells = 0;
    if (!checked_mul(n, n, cells) || !allocation_fits(cells, sizeof(double))) throw std::bad_alloc();
    std::vector<double> mu(n, 0.0);
    for (size_t k = 0; k < n; ++k) {
        double s = 0.0;
        for (size_t j = 0; j < probs.size(); ++j) s += probs[j] * scenarios[j][k];
        mu[k] = s;
        poll_interrupt();
    }
    Rows c(n, std::vector<double>(n, 0.0));
    InterruptPoller poller(1u << 20);
    for (size_t j = 0; j < probs.size(); ++j) {
        const auto& row = scenarios[j];
        for (size_t k = 0; k < n; ++k) {
            for (size_t l = 0; l <= k; ++l) {
                const double x = probs[j] * (row[k] - mu[k]) * (row[l] - mu[l]);
                c[k][l] += x;
                if (l != k) c[l][k] += x;
            }
        }
        poller.tick(n * n / 2 + 1);
    }
    for (auto& r : c)
        for (double& x : r) x = finite_or_zero(x);
    return c;
}

}  // namespace quorvel::quant
