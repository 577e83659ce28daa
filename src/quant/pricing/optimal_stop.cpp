// Longstaff-Schwartz optimal stopping (see optimal_stop.hpp). The regression
// per time step is a B x B normal-equations system (B <= 20) with a small
// ridge, solved by a guarded Cholesky factorisation, so no input that passes
// the checks can fail inside the induction.
#include "quant/pricing/optimal_stop.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "core/format.hpp"
#include "quant/numerics/finite.hpp"
#include "quant/numerics/guarded_cholesky.hpp"
#include "core/rng.hpp"
#include "core/interrupt.hpp"
#include "quant/numerics/numerics.hpp"

namespace quorvel::quant {

namespace {

bool positive_finite(double x) { return std::isfinite(x) && x > 0.0; }

// Whether `count` generated prices can be held: each costs 8 bytes here and
// about 32 more once it is a Python float in a list.
bool fits_in_memory(uint64_t count) {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page <= 0) return true;
    const double total = static_cast<double>(pages) * static_cast<double>(page);
    return static_cast<double>(count) * 40.0 <= total;
}

// Basis row of length b at x: F = exp(-x/2), F (1 - x), F (1 - 2x + x^2/2),
// then F x^k; non-finite values become 0.
void basis_row(double x, size_t b, double* out) {
    const double f = std::exp(-x / 2.0);
    out[0] = finite_or_zero(f);
    out[1] = finite_or_zero((1.0 - x) * f);
    if (b >= 3) out[2] = finite_or_zero((1.0 - 2.0 * x + x * x / 2.0) * f);
    double power = x * x;
    for (size_t k = 3; k < b; ++k) {
        power = finite_or_zero(power * x);
        out[k] = finite_or_zero(f * power);
    }
}

// Solves A beta = rhs (A symmetric, b x b, row-major) by the guarded
// Cholesky factorisation A = L L^T.
void cholesky_solve(const std::vector<double>& a, const std::vector<double>& rhs, size_t b,
                    std::vector<double>& l, std::vector<double>& z, std::vector<double>& beta) {
    guarded_cholesky(a, b, l);
    beta.assign(b, 0.0);
    guarded_cholesky_solve(l, b, rhs.data(), z, beta.data());
}

}  // namespace

std::string StopPolicy::repr() const {
    return "StopPolicy(n_steps=" + std::to_string(exercise_boundary.size()) +
           ", payoff=" + fmt_fixed(expected_payoff, 6) + ", stop_time=" + fmt_fixed(optimal_stop_time, 4) + ")";
}

CallResult<PathMatrix> generate_gbm_paths(double s0, double mu, double sigma, double dt, uint64_t n_steps,
                                          uint64_t n_paths, uint64_t seed) {
    if (!positive_finite(s0)) return PlainError::value("s0 must be positive and finite");
    if (!std::isfinite(mu)) return PlainError::value("mu must be finite");
    if (!positive_finite(sigma)) return PlainError::value("sigma must be positive and finite");
    if (!positive_finite(dt)) return PlainError::value("dt must be positive and finite");
    if (n_steps < 2) return PlainError::value("n_steps must be at least 2");
    if (n_paths == 0) return PathMatrix{};
    if (n_paths > 1'000'000 || n_steps > 100'000)
        return PlainError::value("n_paths * n_steps too large (max 1M paths, 100K steps)");
    if (!fits_in_memory(n_paths * n_steps))
        return PlainError::value("n_paths * n_steps too large for the available memory");

    const double drift = (mu - 0.5 * sigma * sigma) * dt;
    const double diffusion = std::sqrt(dt) * sigma;
    SeededRng rng(seed);
    InterruptPoller poll(1'000'000);
    PathMatrix paths;
    try {
        paths.reserve(n_paths);
        for (uint64_t i = 0; i < n_paths; ++i) {
            poll.tick(n_steps);
            std::vector<double> path(n_steps);
            path[0] = s0;
            for (uint64_t t = 1; t < n_steps; ++t) {
                const double z = box_muller_normal(rng, 1e-30);
                const double next = path[t - 1] * std::exp(drift + diffusion * z);
                path[t] = std::isfinite(next) && next > 1e-20 ? next : 1e-20;
            }
            paths.push_back(std::move(path));
        }
    } catch (const std::bad_alloc&) {
        return PlainError::value("n_paths * n_steps too large for the available memory");
    }
    return paths;
}

CallResult<StopPolicy> longstaff_schwartz(const PathMatrix& paths, double strike, uint64_t n_basis) {
    if (paths.empty()) return PlainError::value("paths must not be empty");
    const size_t steps = paths[0].size();
    if (steps < 3) return PlainError::value("paths must have at least 3 time steps");
    if (paths.size() < 10) return PlainError::value("need at least 10 paths");
    // The checks and the transpose below read every value once: on inputs of
    // tens of millions of values they take a second or more, so they answer
    // Ctrl-C as the induction does.
    InterruptPoller poll(2'000'000);
    for (size_t i = 0; i < paths.size(); ++i) {
        poll.tick(steps);
        if (paths[i].size() != steps)
            return PlainError::value("path " + std::to_string(i) + " has " + std::to_string(paths[i].size()) +
                                     " steps, expected " + std::to_string(steps));
        for (size_t j = 0; j < steps; ++j)
            if (!positive_finite(paths[i][j]))
                return PlainError::value("path " + std::to_string(i) + "[" + std::to_string(j) +
                                         "] must be positive and finite (got " + fmt_plain(paths[i][j]) + ")");
    }
    if (!positive_finite(strike)) return PlainError::value("strike must be positive and finite");
    if (n_basis < 2 || n_basis > 20) return PlainError::value("n_basis must be in [2, 20]");

    const size_t n = paths.size(), b = n_basis, last = steps - 1;
    // One contiguous column per time step: the induction walks the paths
    // at one step at a time.
    // Left unset: the transpose writes every value, page by page, answering
    // Ctrl-C as it goes (setting hundreds of MB to zero first would not).
    const auto cols = std::make_unique_for_overwrite<double[]>(n * steps);
    constexpr size_t kBlock = 64;  // rows per block of the transpose
    for (size_t i0 = 0; i0 < n; i0 += kBlock) {
        const size_t i1 = std::min(n, i0 + kBlock);
        poll.tick((i1 - i0) * steps);
        for (size_t t = 0; t < steps; ++t)
            for (size_t i = i0; i < i1; ++i) cols[t * n + i] = paths[i][t];
    }
    double first_sum = 0.0;
    for (const auto& p : paths) first_sum += p[0];
    const double scale = std::max(first_sum / static_cast<double>(n), 1.0);

    std::vector<double> cash(n), boundary(steps, strike);
    std::vector<size_t> stop(n, last);
    for (size_t i = 0; i < n; ++i) cash[i] = std::max(strike - paths[i][last], 0.0);

    std::vector<size_t> members;
    std::vector<double> rows, a(b * b), rhs(b), l, z, beta;
    for (size_t t = last - 1; t >= 1; --t) {
        poll.tick(n * b);
        const double* col = &cols[t * n];
        members.resize(n);
        size_t count = 0;
        for (size_t i = 0; i < n; ++i) {
            members[count] = i;
            count += strike - col[i] > 0.0 ? 1 : 0;
        }
        members.resize(count);
        if (count <= b) continue;  // boundary stays at the strike

        rows.resize(members.size() * b);
        std::fill(a.begin(), a.end(), 0.0);
        std::fill(rhs.begin(), rhs.end(), 0.0);
        for (size_t m = 0; m < members.size(); ++m) {
            const size_t i = members[m];
            double* phi = &rows[m * b];
            basis_row(std::max(col[i] / scale, 0.0), b, phi);
            for (size_t r = 0; r < b; ++r) {
                for (size_t c = 0; c <= r; ++c) a[r * b + c] += phi[r] * phi[c];
                rhs[r] += phi[r] * cash[i];
            }
        }
        for (size_t r = 0; r < b; ++r) {
            a[r * b + r] += 1e-8;
            for (size_t c = 0; c < r; ++c) a[c * b + r] = a[r * b + c];  // symmetric
        }
        cholesky_solve(a, rhs, b, l, z, beta);

        double exercised_sum = 0.0;
        size_t exercised = 0;
        for (size_t m = 0; m < members.size(); ++m) {
            const size_t i = members[m];
            double cont = 0.0;
            for (size_t r = 0; r < b; ++r) cont += rows[m * b + r] * beta[r];
            if (!std::isfinite(cont)) cont = 0.0;
            const double immediate = std::max(strike - col[i], 0.0);
            if (immediate > cont) {
                cash[i] = immediate;
                stop[i] = t;
                exercised_sum += col[i];
                ++exercised;
            }
        }
        if (exercised > 0) boundary[t] = finite_or_zero(exercised_sum / static_cast<double>(exercised));
    }

    double cash_sum = 0.0, stop_sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        cash_sum += cash[i];
        stop_sum += static_cast<double>(stop[i]);
    }
    StopPolicy out;
    out.expected_payoff = finite_or_zero(cash_sum / static_cast<double>(n));
    out.optimal_stop_time = finite_or_zero(stop_sum / static_cast<double>(n) / static_cast<double>(last));
    out.exercise_boundary = std::move(boundary);
    return out;
}

bool should_exit(double price, const std::vector<double>& boundary, uint64_t time_step) {
    if (time_step >= boundary.size()) return true;
    return price <= boundary[time_step];
}

}  // namespace quorvel::quant
