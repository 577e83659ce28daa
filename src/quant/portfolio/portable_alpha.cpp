// Factor exposures and neutrality. Sums start at zero and add their terms
// in index order.
#include "quant/portfolio/portable_alpha.hpp"

#include <algorithm>
#include <cmath>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "quant/numerics/finite.hpp"

namespace quorvel::quant {

namespace {

// Sample standard deviation (n - 1) of all of v.
double sample_sd(const std::vector<double>& v) {
    const size_t w = v.size();
    // Fewer than two values give 0.0, because the n - 1 divisor would be zero. For example, {1, 3}
    // has mean 2 and ss 2, so the result is sqrt(2 / 1) ≈ 1.414.
    if (w < 2) return 0.0;
    double s = 0.0;
    for (double x : v) s += x;
    const double mean = s / static_cast<double>(w);
    double ss = 0.0;
    for (double x : v) ss += (x - mean) * (x - mean);
    return finite_or_zero(std::sqrt(ss / static_cast<double>(w - 1)));
}

}  // namespace

// Moves the name into the aggregate. The other three values fill the fields in declaration order.
FactorExposure FactorExposure::create(std::string factor_name, double beta, double r_squared, double residual_vol) {
    return {std::move(factor_name), beta, r_squared, residual_vol};
}

// Shows only the name, beta and R² to four decimals. residual_vol is left out of the text.
std::string FactorExposure::repr() const {
    std::string s = "FactorExposure(factor='" + factor_name + "', beta=";
    append_fixed(s, beta, 4);
    s += ", R2=";
    append_fixed(s, r_squared, 4);
    return s + ")";
}

std::string AlphaDecomposition::repr() const {
    std::string s = "AlphaDecomposition(alpha=";
    append_fixed(s, alpha, 4);
    s += ", beta=";
    append_fixed(s, beta, 4);
    s += ", IR=";
    append_fixed(s, information_ratio, 4);
    return s + ")";
}

NeutralityTarget NeutralityTarget::create(std::string factor_name, double target_beta, double tolerance) {
    return {std::move(factor_name), target_beta, tolerance};
}

std::string NeutralityTarget::repr() const {
    std::string s = "NeutralityTarget(factor='" + factor_name + "', target=";
    append_fixed(s, target_beta, 4);
    s += ", tol=";
    append_fixed(s, tolerance, 4);
    return s + ")";
}

std::string NeutralityAdjustment::repr() const {
    std::string s = "NeutralityAdjustment(factor='" + factor_name + "', hedge_ratio=";
    append_fixed(s, hedge_ratio, 4);
    return s + ", ok=" + std::string(fmt_bool(is_within_tolerance)) + ")";
}

// Ordinary least squares of p on f over the first n = min(lengths) pairs. With fewer than three
// pairs every statistic stays 0 and residual_returns is a full copy of p, not cut to n.
AlphaDecomposition beta_decompose(const std::vector<double>& p, const std::vector<double>& f) {
    AlphaDecomposition r;
    const size_t n = std::min(p.size(), f.size());
    if (n < 3) {
        r.residual_returns = p;
        return r;
    }
    const double nd = static_cast<double>(n);
    double sp = 0.0, sf = 0.0;
    for (size_t i = 0; i < n; ++i) sp += p[i];
    for (size_t i = 0; i < n; ++i) sf += f[i];
    const double mp = sp / nd, mf = sf / nd;
    double sxy = 0.0, sff = 0.0;
    for (size_t i = 0; i < n; ++i) {
        sxy += (p[i] - mp) * (f[i] - mf);
        sff += (f[i] - mf) * (f[i] - mf);
    }
    // beta is the covariance sum over the factor variance sum. A factor with no spread gives beta
    // 0, so alpha becomes the mean of p. For example, p = {1, 2, 3} and f = {0, 1, 2} give mp = 2,
    // mf = 1, sxy = 2 and sff = 2, so beta = 1 and alpha = 1.
    const double beta = sff > 1e-20 ? finite_or_zero(sxy / sff) : 0.0;
    const double alpha = finite_or_zero(mp - mf * beta);
    r.alpha = alpha;
    r.beta = beta;
    r.residual_returns.resize(n);
    double ssres = 0.0, sstot = 0.0, se = 0.0;
    for (size_t i = 0; i < n; ++i) {
        // Each residual is what the fitted line leaves unexplained. The same loop gathers ssres
        // and sstot for R², and the residual sum for the mean used in tracking error.
        const double e = (p[i] - alpha) - f[i] * beta;
        r.residual_returns[i] = e;
        ssres += e * e;
        sstot += (p[i] - mp) * (p[i] - mp);
        se += e;
    }
    // R² is clamped to [0, 1]. It stays 0 when p is constant, because sstot is then zero.
    if (sstot > 1e-20) r.r_squared = finite_or_zero(std::min(1.0, std::max(0.0, 1.0 - ssres / sstot)));
    const double me = se / nd;
    double sde = 0.0;
    for (double e : r.residual_returns) sde += (e - me) * (e - me);
    // Tracking error is the sample sd of the residuals. n >= 3 here, so the divisor is at least 2.
    r.tracking_error = finite_or_zero(std::sqrt(sde / (nd - 1.0)));
    // The information ratio is only set when tracking error exceeds 1e-10. Otherwise it keeps its
    // default of 0.
    if (r.tracking_error > 1e-10) r.information_ratio = finite_or_zero(alpha / r.tracking_error);
    return r;
}

// Runs one full beta_decompose per factor row and pairs rows with names up to the shorter list.
// residual_vol is the sample sd of every residual returned, which for series shorter than three is
// the sd of the whole portfolio series.
std::vector<FactorExposure> compute_factor_exposures(const std::vector<double>& portfolio_returns,
                                                     const std::vector<std::string>& names, const Rows& matrix) {
    const size_t k = std::min(names.size(), matrix.size());
    std::vector<FactorExposure> out;
    out.reserve(k);
    // One poller serves the whole loop.
    InterruptPoller poller(1u << 20);
    for (size_t i = 0; i < k; ++i) {
        const AlphaDecomposition r = beta_decompose(portfolio_returns, matrix[i]);
        out.push_back({names[i], r.beta, r.r_squared, sample_sd(r.residual_returns)});
        // Charges the poller about the work of one regression per factor.
        poller.tick(portfolio_returns.size() + 1);
    }
    return out;
}

// The four lists are cut to the shortest one. Entry i of each list describes the same factor.
std::vector<NeutralityAdjustment> neutrality_adjustment(const std::vector<double>& current,
                                                        const std::vector<std::string>& names,
                                                        const std::vector<double>& targets,
                                                        const std::vector<double>& tolerances) {
    const size_t k = std::min({current.size(), names.size(), targets.size(), tolerances.size()});
    std::vector<NeutralityAdjustment> out;
    out.reserve(k);
    for (size_t i = 0; i < k; ++i) {
        // The hedge is the beta change that reaches the target. For example, current 1.2, target 0
        // and tolerance 0.05 give d = 1.2, so the hedge is -1.2 and the entry is not within
        // tolerance.
        const double d = current[i] - targets[i];
        // A non-finite difference gives a hedge of 0. A NaN difference makes the tolerance test
        // false.
        out.push_back({names[i], current[i], targets[i], std::isfinite(d) ? -d : 0.0, tolerances[i] >= std::fabs(d)});
    }
    return out;
}

std::tuple<double, double, double> incremental_beta_update(double prev_cov, double prev_var, double new_port_ret,
                                                           double new_factor_ret, double decay) {
    // decay is clamped to [0, 1]. A NaN value is passed on unchanged.
    const double lambda = std::isnan(decay) ? decay : std::min(1.0, std::max(0.0, decay));
    // Each step blends the newest raw product into the previous value, without subtracting a mean.
    // For example, with lambda 0.94, prev_cov 0.001 and prev_var 0.002, returns r = 0.01 and f =
    // 0.02 give cov = 0.06 * 0.0002 + 0.00094 = 0.000952, var = 0.001904 and beta = 0.5.
    const double cov = new_factor_ret * ((1.0 - lambda) * new_port_ret) + lambda * prev_cov;
    const double var = new_factor_ret * ((1.0 - lambda) * new_factor_ret) + lambda * prev_var;
    // cov and var are returned unguarded so the caller can feed them back as prev_cov and
    // prev_var. Only beta is guarded, and it is 0 when var is at most 1e-20.
    const double beta = var > 1e-20 ? finite_or_zero(cov / var) : 0.0;
    return {cov, var, beta};
}

}  // namespace quorvel::quant
