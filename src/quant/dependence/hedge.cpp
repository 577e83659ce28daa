// The hedge module (see hedge.hpp).
#include "quant/dependence/hedge.hpp"

#include <eigen3/Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <new>
#include <span>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "quant/numerics/arg_rules.hpp"

namespace quorvel::quant {

namespace {

constexpr double kSqrt252 = 15.874507866387544;

double guard(double x) { return std::isfinite(x) ? x : 0.0; }

double mean(std::span<const double> x) {
    double s = 0.0;
    for (double v : x) s += v;
    return s / static_cast<double>(x.size());
}

// Sum of squared deviations from the mean divided by (count - 1), over the
// n values at(0) ... at(n - 1): each is formed again in the second pass
// instead of being stored.
template <class At>
double sample_variance_of(size_t n, At&& at) {
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += at(i);
    const double m = s / static_cast<double>(n);
    double v = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double x = at(i);
        v += (x - m) * (x - m);
    }
    return v / (static_cast<double>(n) - 1.0);
}

double sample_variance(std::span<const double> x) {
    return sample_variance_of(x.size(), [&](size_t i) { return x[i]; });
}

// Sample covariance of y on x and the two sample variances over equal-length
// slices (two passes, divisor count - 1).
struct Moments {
    double cov = 0.0, var_x = 0.0, var_y = 0.0;
};
Moments moments(std::span<const double> y, std::span<const double> x) {
    const double my = mean(y), mx = mean(x);
    double c = 0.0, vx = 0.0, vy = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        c += (x[i] - mx) * (y[i] - my);
        vx += (x[i] - mx) * (x[i] - mx);
        vy += (y[i] - my) * (y[i] - my);
    }
    const double d = static_cast<double>(x.size()) - 1.0;
    return {c / d, vx / d, vy / d};
}

// moments() of the four windows of length w starting at y + j and x + j,
// j = 0 .. 3, in lockstep: each window's sums run in its own order from
// zero, exactly as moments() runs them, and the four independent chains
// overlap instead of waiting on one another.
void moments4(const double* y, const double* x, size_t w, Moments out[4]) {
    double y0 = 0.0, y1 = 0.0, y2 = 0.0, y3 = 0.0, x0 = 0.0, x1 = 0.0, x2 = 0.0, x3 = 0.0;
    for (size_t i = 0; i < w; ++i) {
        y0 += y[i], y1 += y[i + 1], y2 += y[i + 2], y3 += y[i + 3];
        x0 += x[i], x1 += x[i + 1], x2 += x[i + 2], x3 += x[i + 3];
    }
    const double wd = static_cast<double>(w);
    const double my[4] = {y0 / wd, y1 / wd, y2 / wd, y3 / wd};
    const double mx[4] = {x0 / wd, x1 / wd, x2 / wd, x3 / wd};
    const double d = wd - 1.0;
    // Two windows at a time keep the six sums in registers.
    for (size_t j = 0; j < 4; j += 2) {
        const double mxa = mx[j], mya = my[j], mxb = mx[j + 1], myb = my[j + 1];
        const double* xa = x + j;
        const double* ya = y + j;
        double ca = 0.0, vxa = 0.0, vya = 0.0, cb = 0.0, vxb = 0.0, vyb = 0.0;
        for (size_t i = 0; i < w; ++i) {
            const double dxa = xa[i] - mxa, dya = ya[i] - mya;
            const double dxb = xa[i + 1] - mxb, dyb = ya[i + 1] - myb;
            ca += dxa * dya;
            vxa += dxa * dxa;
            vya += dya * dya;
            cb += dxb * dyb;
            vxb += dxb * dxb;
            vyb += dyb * dyb;
        }
        out[j] = {ca / d, vxa / d, vya / d};
        out[j + 1] = {cb / d, vxb / d, vyb / d};
    }
}

// moments() of the eight windows of length w starting at y + j and x + j,
// j = 0 .. 7, one window per vector lane: lane j adds y[i + j], x[i + j]
// and their deviations in the order moments() does, so each window gets
// exactly its own sums. Inlined into the caller, whose AVX2 clone takes
// four lanes per instruction.
using Lanes4 = double __attribute__((vector_size(32)));
// Four doubles read from any double's address (an unaligned vector load).
// A typedef: clang keeps the vector's own 32-byte alignment for an alias
// declared with `using`, and its loads then fault on such an address.
typedef double Lanes4Unaligned __attribute__((vector_size(32), aligned(8), may_alias));
#define QV_LOAD4(p) (*reinterpret_cast<const Lanes4Unaligned*>(p))
[[gnu::always_inline]] inline void moments8(const double* y, const double* x, size_t w, Moments out[8]) {
    Lanes4 sy0 = {}, sy1 = {}, sx0 = {}, sx1 = {};
    for (size_t i = 0; i < w; ++i) {
        sy0 += QV_LOAD4(y + i), sy1 += QV_LOAD4(y + i + 4);
        sx0 += QV_LOAD4(x + i), sx1 += QV_LOAD4(x + i + 4);
    }
    const double wd = static_cast<double>(w);
    const Lanes4 my0 = sy0 / wd, my1 = sy1 / wd, mx0 = sx0 / wd, mx1 = sx1 / wd;
    Lanes4 c0 = {}, vx0 = {}, vy0 = {}, c1 = {}, vx1 = {}, vy1 = {};
    for (size_t i = 0; i < w; ++i) {
        const Lanes4 dx0 = QV_LOAD4(x + i) - mx0, dy0 = QV_LOAD4(y + i) - my0;
        const Lanes4 dx1 = QV_LOAD4(x + i + 4) - mx1, dy1 = QV_LOAD4(y + i + 4) - my1;
        c0 += dx0 * dy0, vx0 += dx0 * dx0, vy0 += dy0 * dy0;
        c1 += dx1 * dy1, vx1 += dx1 * dx1, vy1 += dy1 * dy1;
    }
    const double d = wd - 1.0;
    for (int j = 0; j < 4; ++j) {
        out[j] = {c0[j] / d, vx0[j] / d, vy0[j] / d};
        out[j + 4] = {c1[j] / d, vx1[j] / d, vy1[j] / d};
    }
}
#undef QV_LOAD4

// Solves C w = c through C = G G^T. False when the factorisation breaks
// down (a radicand at or below zero, or a tiny pivot) or finds C nearly
// singular (a radicand below 1e-12 of its diagonal entry: the remaining
// instrument is all but a combination of the earlier ones).
bool cholesky_hedge_weights(std::span<const double> C, std::span<const double> c, size_t n,
                            std::vector<double>& w) {
    std::vector<double> G(n * n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        poll_interrupt();
        for (size_t k = 0; k <= i; ++k) {
            double q = 0.0;
            for (size_t l = 0; l < k; ++l) q += G[i * n + l] * G[k * n + l];
            if (k == i) {
                const double d = C[i * n + i] - q;
                if (d <= 0.0 || d <= 1e-12 * C[i * n + i]) return false;
                G[i * n + i] = std::sqrt(d);
            } else {
                const double p = G[k * n + k];
                if (std::fabs(p) < 1e-15) return false;
                G[i * n + k] = (C[i * n + k] - q) / p;
            }
        }
    }
    std::vector<double> y(n, 0.0);
    for (size_t k = 0; k < n; ++k) {
        if (std::fabs(G[k * n + k]) < 1e-15) continue;
        double s = 0.0;
        for (size_t j = 0; j < k; ++j) s += G[k * n + j] * y[j];
        y[k] = (c[k] - s) / G[k * n + k];
    }
    w.assign(n, 0.0);
    for (size_t i = n; i-- > 0;) {
        if (std::fabs(G[i * n + i]) < 1e-15) continue;
        double s = 0.0;
        for (size_t j = i + 1; j < n; ++j) s += G[j * n + i] * w[j];
        w[i] = (y[i] - s) / G[i * n + i];
    }
    return true;
}

// Minimum-norm least-squares weights C^+ c, from the eigen-decomposition of
// the symmetric C; eigenvalues at or below 1e-12 of the largest count as
// zero. Zeros when C is not finite.
std::vector<double> min_norm_hedge_weights(std::span<const double> C, std::span<const double> c, size_t n) {
    std::vector<double> w(n, 0.0);
    const auto N = static_cast<Eigen::Index>(n);
    Eigen::MatrixXd S(N, N);
    for (size_t i = 0; i < n; ++i)
        for (size_t k = 0; k < n; ++k) {
            if (!std::isfinite(C[i * n + k])) return w;
            S(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(k)) = C[i * n + k];
        }
    poll_interrupt();
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(S);
    if (es.info() != Eigen::Success) return w;
    const Eigen::VectorXd& lambda = es.eigenvalues();
    const double top = lambda.cwiseAbs().maxCoeff();
    for (Eigen::Index j = 0; j < N; ++j) {
        if (!(lambda(j) > 1e-12 * top)) continue;
        const auto v = es.eigenvectors().col(j);
        double proj = 0.0;
        for (size_t i = 0; i < n; ++i) proj += v(static_cast<Eigen::Index>(i)) * c[i];
        const double scale = proj / lambda(j);
        for (size_t i = 0; i < n; ++i) w[i] += scale * v(static_cast<Eigen::Index>(i));
    }
    return w;
}

// The log returns with indices [from, to) of a price series (return i is
// ln(p[i+1] / p[i]) where both prices are positive, else 0.0). The
// functions that use only a trailing window of returns compute just those.
std::vector<double> log_returns(std::span<const double> p, size_t from, size_t to) {
    std::vector<double> r(to - from);
    for (size_t i = from; i < to; ++i)
        r[i - from] = (p[i] > 0.0 && p[i + 1] > 0.0) ? std::log(p[i + 1] / p[i]) : 0.0;
    return r;
}

// Number of returns of a series of `len` prices.
size_t n_returns(size_t len) { return len < 2 ? 0 : len - 1; }

}  // namespace

std::string HedgeSensitivities::repr() const {
    return "HedgeSensitivities(delta=" + fmt_fixed(delta, 4) + ", cross_gamma=" + fmt_fixed(cross_gamma, 6) +
           ", beta=" + fmt_fixed(beta, 4) + ", tracking_error=" + fmt_fixed(tracking_error, 4) +
           ", hedge_decay=" + fmt_fixed(hedge_decay, 4) + ")";
}

std::string MultiHedgeResult::repr() const {
    std::string s = "MultiHedgeResult(weights=[";
    const size_t m = std::min(weights.size(), tickers.size());
    for (size_t i = 0; i < m; ++i) {
        if (i) s += ", ";
        s += tickers[i] + "=" + fmt_fixed(weights[i], 4);
    }
    return s + "], HE=" + fmt_fixed(hedge_effectiveness, 4) + ", tracking_error=" + fmt_fixed(tracking_error, 4) +
           ")";
}

std::string ScenarioOutcome::repr() const {
    return "ScenarioOutcome(spot=" + fmt_fixed_signed(spot_move_pct * 100.0, 2) +
           "%, hedge=" + fmt_fixed_signed(hedge_move_pct * 100.0, 2) + "%, portfolio_pnl=" +
           fmt_fixed(portfolio_pnl, 2) + ", unhedged_pnl=" + fmt_fixed(unhedged_pnl, 2) +
           ", benefit=" + fmt_fixed(hedge_benefit, 2) + ")";
}

CallResult<void> HedgeCostTracker::record_trade(double notional, double commission, double slippage) {
    ArgRules r;
    r.finite("notional", notional).finite("commission", commission).finite("slippage", slippage);
    if (r.failed()) return r.error();
    total_notional_ += std::fabs(notional);
    total_commission_ += std::fabs(commission);
    total_slippage_ += std::fabs(slippage);
    if (n_trades_ != UINT64_MAX) ++n_trades_;
    return {};
}

double HedgeCostTracker::total_cost() const { return guard(total_commission_ + total_slippage_); }

double HedgeCostTracker::cost_as_pct_of_notional() const {
    if (total_notional_ < 1e-15) return 0.0;
    return guard(total_cost() / total_notional_ * 100.0);
}

double HedgeCostTracker::avg_cost_per_rebalance() const {
    if (n_trades_ == 0) return 0.0;
    return guard(total_cost() / static_cast<double>(n_trades_));
}

std::string HedgeCostTracker::repr() const {
    return "HedgeCostTracker(trades=" + std::to_string(n_trades_) + ", total_cost=" + fmt_fixed(total_cost(), 4) +
           ", cost_pct=" + fmt_fixed(cost_as_pct_of_notional(), 4) + "%)";
}

double hedge_ratio_ols(std::span<const double> spot_prices, std::span<const double> hedge_prices,
                       uint64_t window) {
    const size_t m = std::min(n_returns(spot_prices.size()), n_returns(hedge_prices.size()));
    if (m < 2 || window < 2) return 0.0;
    const size_t t = static_cast<size_t>(std::min<uint64_t>(m, window));
    const std::vector<double> rs = log_returns(spot_prices, m - t, m), rh = log_returns(hedge_prices, m - t, m);
    const Moments mo = moments(rs, rh);
    if (mo.var_x < 1e-15) return 0.0;
    return guard(mo.cov / mo.var_x);
}

namespace {

// out[k] = the correlation of the k-th windows of a and b (w >= 2,
// out.size() = n - w + 1 for n the shorter length). Each window's sums keep
// their order whatever the vector width, so the wider clone changes no
// result; it is chosen where the CPU has it. False when stopped by an
// interrupt (see QUORVEL_CPU_CLONES).
QUORVEL_CPU_CLONES bool rolling_correlation_into(std::span<const double> a, std::span<const double> b, size_t w,
                                                 std::span<double> out) noexcept {
    const size_t n = out.size() + w - 1;
    QuietInterruptPoller poller(1 << 20);
    auto store = [&](size_t k, const Moments& mo) {
        const double sa = std::sqrt(mo.var_x), sb = std::sqrt(mo.var_y);
        out[k] = sa * sb < 1e-15 ? 0.0 : guard(mo.cov / (sa * sb));
    };
    size_t k = 0;
    for (; k + 7 + w <= n; k += 8) {
        if (poller.tick(8 * w)) return false;
        Moments mo[8];
        moments8(b.data() + k, a.data() + k, w, mo);
        for (size_t j = 0; j < 8; ++j) store(k + j, mo[j]);
    }
    for (; k + 3 + w <= n; k += 4) {
        if (poller.tick(4 * w)) return false;
        Moments mo[4];
        moments4(b.data() + k, a.data() + k, w, mo);
        for (size_t j = 0; j < 4; ++j) store(k + j, mo[j]);
    }
    for (; k + w <= n; ++k) store(k, moments(b.subspan(k, w), a.subspan(k, w)));
    return true;
}

}  // namespace

std::vector<double> rolling_correlation(std::span<const double> a, std::span<const double> b, uint64_t window) {
    const uint64_t w64 = window >= 3 ? window : 2;
    const size_t n = std::min(a.size(), b.size());
    std::vector<double> out;
    if (n < w64) return out;
    const size_t w = static_cast<size_t>(w64);
    out.resize(n - w + 1);
    if (!rolling_correlation_into(a, b, w, out)) raise_interrupt();
    return out;
}

double basis_risk(std::span<const double> spot_returns, std::span<const double> hedge_returns,
                  double hedge_ratio) {
    const size_t n = std::min(spot_returns.size(), hedge_returns.size());
    if (n < 2) return 0.0;
    return guard(sample_variance_of(n, [&](size_t i) { return spot_returns[i] - hedge_ratio * hedge_returns[i]; }));
}

double hedge_effectiveness(std::span<const double> spot_returns, std::span<const double> hedge_returns,
                           double hedge_ratio) {
    const size_t n = std::min(spot_returns.size(), hedge_returns.size());
    if (n < 2) return 0.0;
    const double var_s = sample_variance(std::span(spot_returns).first(n));
    const double var_e =
        sample_variance_of(n, [&](size_t i) { return spot_returns[i] - hedge_ratio * hedge_returns[i]; });
    if (var_s < 1e-15) return 0.0;
    return guard(1.0 - var_e / var_s);
}

double optimal_hedge_size(double spot_notional, double hedge_ratio, double max_hedge_notional) {
    const double y = std::fmin(std::fabs(spot_notional * hedge_ratio), std::fabs(max_hedge_notional));
    if (std::isnan(y) || y == INFINITY) return 0.0;
    return y;
}

HedgeSensitivities compute_hedge_sensitivities(std::span<const double> S, std::span<const double> F,
                                               double ps, uint64_t W) {
    HedgeSensitivities out;
    const size_t I = std::min(n_returns(S.size()), n_returns(F.size()));
    if (I < 3) return out;
    const size_t N = static_cast<size_t>(std::min<uint64_t>(I, W));
    const std::vector<double> rs = log_returns(S, I - N, I), rh = log_returns(F, I - N, I);
    const auto s = std::span(rs), h = std::span(rh);
    double R = 0.0;
    if (W >= 2) {
        const Moments mo = moments(s, h);
        out.beta = mo.var_y > 1e-15 ? guard(mo.cov / mo.var_y) : 0.0;
        R = mo.var_x > 1e-15 ? guard(mo.cov / mo.var_x) : 0.0;
        if (N > 1) {
            std::vector<double> u(N);
            for (size_t k = 0; k < N; ++k) u[k] = s[k] - R * h[k];
            out.tracking_error = guard(std::sqrt(sample_variance(u)) * kSqrt252);
        }
    }
    const size_t d = S.size(), f = F.size();
    const double ds = S[d - 1] - S[d - 2];
    if (std::fabs(ds) > 1e-12) out.delta = guard((F[f - 1] - F[f - 2]) * ps / ds);
    if (I > 3) {
        const double ds2 = S[d - 2] - S[d - 3];
        const double q = std::fabs(ds2) > 1e-12 ? ps * (F[f - 2] - F[f - 3]) / ds2 : out.delta;
        out.cross_gamma = guard(out.delta - q);
    }
    if (N > 10) {
        const size_t half = N / 2, h2 = N - half;
        const Moments m2 = moments(s.subspan(half, h2), h.subspan(half, h2));
        const double r2 = m2.var_x > 1e-15 ? m2.cov / m2.var_x : 0.0;
        out.hedge_decay = guard(r2 - R);
    }
    return out;
}

MultiHedgeResult multi_ticker_hedge(std::span<const double> s, const std::vector<std::vector<double>>& X,
                                    const std::vector<std::string>& tickers) {
    MultiHedgeResult out;
    out.tickers = tickers;
    const size_t n = X.size(), L = s.size();
    if (n == 0) return out;
    out.weights.assign(n, 0.0);
    if (L < 3 || n != tickers.size()) return out;
    size_t E = L;
    for (const auto& row : X) E = std::min(E, row.size());
    if (E < 3) return out;
    // The covariance and its factor hold n^2 numbers each, the deviations
    // n * E.
    uint64_t cells, devs;
    if (!checked_mul(n, n, cells) || !allocation_fits(cells, 2 * sizeof(double)) || !checked_mul(n, E, devs) ||
        !allocation_fits(devs, sizeof(double)))
        throw std::bad_alloc();
    const double dn = static_cast<double>(E) - 1.0;
    const double ms = mean(std::span(s).first(E));
    // Deviations from the means, computed once: every covariance below is
    // the same sum of the same rounded products, in index order, whether
    // the deviations are stored or recomputed, and C[k][i] equals C[i][k]
    // bit for bit (a product does not depend on the order of its factors).
    std::vector<double> ds(E), dx(n * E), c(n), C(n * n);
    for (size_t j = 0; j < E; ++j) ds[j] = s[j] - ms;
    for (size_t i = 0; i < n; ++i) {
        const double mx = mean(std::span(X[i]).first(E));
        for (size_t j = 0; j < E; ++j) dx[i * E + j] = X[i][j] - mx;
    }
    for (size_t i = 0; i < n; ++i) {
        poll_interrupt();
        const double* xi = &dx[i * E];
        double acc = 0.0;
        for (size_t j = 0; j < E; ++j) acc += ds[j] * xi[j];
        c[i] = acc / dn;
        // Four sums at a time: each is still added in index order, but the
        // four independent chains keep the adder busy.
        size_t k = 0;
        for (; k + 4 <= i + 1; k += 4) {
            const double *x0 = &dx[k * E], *x1 = x0 + E, *x2 = x1 + E, *x3 = x2 + E;
            double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
            for (size_t j = 0; j < E; ++j) {
                a0 += x0[j] * xi[j];
                a1 += x1[j] * xi[j];
                a2 += x2[j] * xi[j];
                a3 += x3[j] * xi[j];
            }
            const double a[4] = {a0, a1, a2, a3};
            for (size_t l = 0; l < 4; ++l) C[i * n + k + l] = C[(k + l) * n + i] = a[l] / dn;
        }
        for (; k <= i; ++k) {
            const double* xk = &dx[k * E];
            double a = 0.0;
            for (size_t j = 0; j < E; ++j) a += xk[j] * xi[j];
            C[i * n + k] = C[k * n + i] = a / dn;
        }
    }
    std::vector<double> w;
    if (!cholesky_hedge_weights(C, c, n, w)) w = min_norm_hedge_weights(C, c, n);
    std::vector<double> r(E);
    for (size_t j = 0; j < E; ++j) {
        double fit = 0.0;
        for (size_t i = 0; i < n; ++i) fit += w[i] * X[i][j];
        r[j] = s[j] - fit;
    }
    const double var_s = sample_variance(std::span(s).first(E));
    const double var_r = sample_variance(r);
    out.hedge_effectiveness = var_s > 1e-15 ? guard(1.0 - var_r / var_s) : 0.0;
    out.portfolio_variance = guard(var_r);
    out.tracking_error = guard(std::sqrt(var_r) * kSqrt252);
    for (size_t i = 0; i < n; ++i) out.weights[i] = guard(w[i]);
    return out;
}

ScenarioOutcome hedge_scenario(double spot_position, double spot_price, double hedge_position, double hedge_price,
                               double spot_move_pct, double correlation, double hedge_vol, double spot_vol) {
    const double k = std::fabs(spot_vol) > 1e-15 ? hedge_vol / spot_vol : 1.0;
    const double hedge_move = guard((correlation * k) * spot_move_pct);
    const double u = (spot_position * spot_price) * spot_move_pct;
    const double portfolio = guard((hedge_position * hedge_price) * hedge_move + u);
    const double unhedged = guard(u);
    ScenarioOutcome out;
    out.spot_move_pct = guard(spot_move_pct);
    out.hedge_move_pct = hedge_move;
    out.portfolio_pnl = portfolio;
    out.unhedged_pnl = unhedged;
    out.hedge_benefit = guard(std::fabs(unhedged) - std::fabs(portfolio));
    return out;
}

}  // namespace quorvel::quant
