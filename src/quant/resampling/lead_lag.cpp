// Lead-lag routines of lead_lag.hpp.
//
// The Hayashi-Yoshida sum runs over interval pairs with A's intervals
// outer and B's inner, both ascending. When B's timestamps are sorted, the
// B intervals that can overlap a given A interval form one contiguous run,
// found by binary search; the pairs outside it add nothing, so the sum (and
// its rounding) is the same as the test of every pair, which remains the
// path for unsorted timestamps.
#include "quant/resampling/lead_lag.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "quant/numerics/arg_rules.hpp"
#include "quant/numerics/name_list.hpp"
#include "quant/numerics/numerics.hpp"

namespace quorvel::quant {

// Value i - start is v[i] - v[i - 1], so `start` must be at least 1. Example: v = [1, 4, 9], start
// 1, end 3 give [3, 5]; start >= end gives an empty vector.
std::vector<double> first_differences(std::span<const double> v, size_t start, size_t end) {
    std::vector<double> out;
    if (start >= end) return out;
    out.reserve(end - start);
    for (size_t i = start; i < end; ++i) out.push_back(v[i] - v[i - 1]);
    return out;
}

// Correlation and p-value are printed with four decimals.
std::string LeadLagResult::repr() const {
    return "LeadLagResult(leader='" + leader + "', lagger='" + lagger + "', corr=" + fmt_fixed(correlation, 4) +
           ", lag=" + std::to_string(lag_periods) + ", p=" + fmt_fixed(p_value, 4) + ")";
}

std::string GrangerResult::repr() const {
    return "GrangerResult(F=" + fmt_fixed(f_statistic, 4) + ", p=" + fmt_fixed(p_value, 4) +
           ", lag=" + std::to_string(lag) + ", significant=" + std::string(fmt_bool(is_significant)) + ")";
}

// Prints only the edge count, not the edges; both name lists are quoted.
std::string LeadLagNetwork::repr() const {
    return "LeadLagNetwork(edges=" + std::to_string(edges.size()) + ", leaders=" + quoted_name_list(leaders) +
           ", laggers=" + quoted_name_list(laggers) + ")";
}

// ---- lagged correlations ---------------------------------------------------------------------

namespace {

// Pearson correlation with population moments (divided by m); the means are taken in a first pass,
// then the deviations, to limit cancellation.
double window_correlation(const double* x, const double* y, size_t m) {
    const double md = static_cast<double>(m);
    double sx = 0.0, sy = 0.0;
    for (size_t i = 0; i < m; ++i) {
        sx += x[i];
        sy += y[i];
    }
    const double mx = sx / md, my = sy / md;
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (size_t i = 0; i < m; ++i) {
        const double dx = x[i] - mx, dy = y[i] - my;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    const double dev_x = std::sqrt(sxx / md), dev_y = std::sqrt(syy / md);
    // A near-constant window yields 0 rather than dividing by a tiny deviation.
    if (dev_x < 1e-15 || dev_y < 1e-15) return 0.0;
    const double r = (sxy / md) / (dev_x * dev_y);
    if (std::isnan(r)) return 0.0;
    // Clamping removes rounding excursions just past ±1.
    return std::clamp(r, -1.0, 1.0);
}

}  // namespace

CallResult<LagCorrelations> lagged_correlations(std::span<const double> x, std::span<const double> y,
                                                int32_t max_lag) {
    if (x.size() != y.size()) return PlainError::value("x and y must have the same length");
    if (max_lag < 0) return PlainError::value("max_lag must be non-negative");
    const size_t n = x.size();
    if (n <= 2) return PlainError::value("series must have at least 3 observations");
    // The lag is capped at n - 2 so the shortest window still has 2 points. Example: n = 10 and
    // max_lag 20 give lags -8..8 (17 values), windows of 2 to 10 points.
    const int64_t big_l = std::min<int64_t>(static_cast<int64_t>(n - 2), max_lag);
    LagCorrelations out;
    out.reserve(static_cast<size_t>(2 * big_l + 1));
    InterruptPoller poll;
    for (int64_t k = -big_l; k <= big_l; ++k) {
        const size_t shift = static_cast<size_t>(k < 0 ? -k : k);
        // For k > 0, x[t] is paired with y[t + k]; for k < 0, y[t] is paired with x[t + |k|]. So a
        // positive lag means x moves first. Example: k = 2 pairs x[0..n-3] with y[2..n-1].
        const size_t a = k < 0 ? shift : 0, b = k > 0 ? shift : 0;
        out.emplace_back(static_cast<int32_t>(k), window_correlation(x.data() + a, y.data() + b, n - shift));
        // Ticks by n per lag as an upper bound on the window's work.
        poll.tick(n);
    }
    return out;
}

// ---- Hayashi-Yoshida ---------------------------------------------------------------------------

CallResult<double> hayashi_yoshida(const std::vector<double>& ts_a, const std::vector<double>& prices_a,
                                   const std::vector<double>& ts_b, const std::vector<double>& prices_b) {
    if (ts_a.size() != prices_a.size()) return PlainError::value("ts_a and prices_a must have the same length");
    if (ts_b.size() != prices_b.size()) return PlainError::value("ts_b and prices_b must have the same length");
    const size_t na = ts_a.size(), nb = ts_b.size();
    if (na < 2 || nb < 2) return PlainError::value("each series must have at least 2 observations");
    // Any non-finite timestamp or price rejects the call, naming its index.
    for (size_t i = 0; i < na; ++i)
        if (!std::isfinite(ts_a[i]) || !std::isfinite(prices_a[i]))
            return PlainError::value("ts_a/prices_a[" + std::to_string(i) + "] is not finite");
    for (size_t i = 0; i < nb; ++i)
        if (!std::isfinite(ts_b[i]) || !std::isfinite(prices_b[i]))
            return PlainError::value("ts_b/prices_b[" + std::to_string(i) + "] is not finite");
    // da[k] is the change over A's interval k, from ts_a[k] to ts_a[k + 1]; db is the same for B.
    const std::vector<double> da = first_differences(prices_a, 1, na);
    const std::vector<double> db = first_differences(prices_b, 1, nb);
    const bool b_sorted = std::is_sorted(ts_b.begin(), ts_b.end());
    // With both clocks in order the bounds below only move forward: they are
    // advanced from the previous interval's instead of searched afresh (the
    // same bounds, without a branchy binary search per interval).
    const bool sweep = b_sorted && std::is_sorted(ts_a.begin(), ts_a.end());
    // Sweep bounds kept across A intervals; they only move forward, so the whole sweep is O(na +
    // nb).
    size_t next_lo = 1, next_hi = 0;
    double sum = 0.0;
    InterruptPoller poll;
    for (size_t k = 0; k + 1 < na; ++k) {
        const double a0 = ts_a[k], a1 = ts_a[k + 1];
        // Without sorted B timestamps the full range is kept, and every B interval is tested.
        size_t lo = 0, hi = nb - 1;  // candidate B intervals [lo, hi)
        if (sweep) {
            // lo + 1: the first index >= 1 with ts_b > a0; hi: the first
            // index < nb - 1 with ts_b >= a1, else nb - 1.
            while (next_lo < nb && !(a0 < ts_b[next_lo])) ++next_lo;
            while (next_hi < nb - 1 && ts_b[next_hi] < a1) ++next_hi;
            // next_lo is the first index >= 1 with ts_b > a0, so the first candidate interval
            // starts one before it.
            lo = next_lo - 1;
            hi = next_hi;
        } else if (b_sorted) {
            // Overlap needs ts_b[l + 1] > a0 and ts_b[l] < a1.
            lo = static_cast<size_t>(std::upper_bound(ts_b.begin() + 1, ts_b.end(), a0) - ts_b.begin()) - 1;
            hi = static_cast<size_t>(std::lower_bound(ts_b.begin(), ts_b.end() - 1, a1) - ts_b.begin());
        }
        for (size_t l = lo; l < hi; ++l) {
            // The overlap is strict: intervals that only touch, such as A [1, 3] and B [3, 5], add
            // nothing. A reversed interval (end before start) can never pass this test.
            if (std::min(a1, ts_b[l + 1]) > std::max(a0, ts_b[l])) sum += da[k] * db[l];
        }
        // At least one tick per A interval, even when no B interval is a candidate.
        poll.tick(hi > lo ? hi - lo : 1);
    }
    // An overflowing or NaN sum is reported as 0.0.
    return std::isfinite(sum) ? sum : 0.0;
}

// ---- network -------------------------------------------------------------------------------------

CallResult<LeadLagNetwork> lead_lag_network(const std::vector<std::vector<double>>& series,
                                            const std::vector<std::string>& names, int32_t max_lag) {
    if (series.size() != names.size()) return PlainError::value("series and names must have the same length");
    const size_t k = series.size();
    if (k < 2) return PlainError::value("need at least 2 series to build a network");
    if (max_lag < 1) return PlainError::value("max_lag must be at least 1");
    // Every series must match the first in length; `lagged_correlations` still needs at least 3
    // observations, and its error is returned from the first pair.
    for (size_t i = 0; i < k; ++i)
        if (series[i].size() != series[0].size())
            return PlainError::value("series[" + std::to_string(i) + "] has length " +
                                     std::to_string(series[i].size()) + ", expected " +
                                     std::to_string(series[0].size()));
    LeadLagNetwork net;
    // Each edge adds 1 to its leader's count and subtracts 1 from its lagger's.
    std::vector<int32_t> net_count(k, 0);
    for (size_t i = 0; i < k; ++i) {
        for (size_t j = i + 1; j < k; ++j) {
            auto lags = lagged_correlations(series[i], series[j], max_lag);
            if (!lags.ok()) return std::move(lags).error();
            // Because the test is strict, a tie in |r| keeps the earliest lag scanned, the most
            // negative.
            double best = 0.0;
            int32_t best_lag = 0;
            for (const auto& [lag, r] : lags.value()) {
                if (std::fabs(r) > best) {
                    best = std::fabs(r);
                    best_lag = lag;
                }
            }
            // A strongest correlation below 0.05, or one at lag 0, makes no edge between the pair.
            if (best < 0.05 || best_lag == 0) continue;
            // A positive best lag means series i (the x side) moves first. Example: best lag +3
            // between i and j adds the edge (names[i], names[j], |r|).
            const size_t leader = best_lag > 0 ? i : j, lagger = best_lag > 0 ? j : i;
            net.edges.emplace_back(names[leader], names[lagger], best);
            ++net_count[leader];
            --net_count[lagger];
        }
    }
    std::vector<size_t> order(k);
    for (size_t i = 0; i < k; ++i) order[i] = i;
    // Sorts by net count, highest first; the stable sort keeps input order among ties, and a count
    // of zero lists a name in neither group.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return net_count[a] > net_count[b]; });
    for (size_t i : order) {
        if (net_count[i] > 0) net.leaders.push_back(names[i]);
        if (net_count[i] < 0) net.laggers.push_back(names[i]);
    }
    return net;
}

// ---- Granger causality ---------------------------------------------------------------------------

std::optional<std::pair<std::vector<double>, double>> ols_fit(std::span<const double> x, size_t k,
                                                             std::span<const double> targets) {
    const size_t t_rows = targets.size();
    // `x` is row-major with t_rows rows of k columns; the fit needs more rows than coefficients.
    if (k == 0 || k >= t_rows) return std::nullopt;
    // A = X'X and g = X'y, each entry summed over the rows in order.
    std::vector<double> a(k * k, 0.0), g(k, 0.0);
    // Only the upper triangle of X'X is accumulated, and the loop at 764 mirrors it into the lower
    // one.
    for (size_t row = 0; row < t_rows; ++row) {
        const double* xr = x.data() + row * k;
        for (size_t j = 0; j < k; ++j) {
            const double xj = xr[j];
            double* arow = a.data() + j * k;
            for (size_t m = j; m < k; ++m) arow[m] += xj * xr[m];
            g[j] += xj * targets[row];
        }
    }
    for (size_t j = 0; j < k; ++j)
        for (size_t m = 0; m < j; ++m) a[j * k + m] = a[m * k + j];
    std::vector<double> l(k * k, 0.0);
    // Cholesky factorisation A = L L'; a diagonal pivot at or below 1e-15 (for example, collinear
    // columns) ends the fit with nullopt.
    for (size_t r = 0; r < k; ++r) {
        for (size_t c = 0; c <= r; ++c) {
            double s = 0.0;
            for (size_t m = 0; m < c; ++m) s += l[r * k + m] * l[c * k + m];
            if (c == r) {
                const double d = a[r * k + r] - s;
                if (d <= 1e-15) return std::nullopt;
                l[r * k + r] = std::sqrt(d);
            } else {
                if (std::fabs(l[c * k + c]) < 1e-30) return std::nullopt;
                l[r * k + c] = (a[r * k + c] - s) / l[c * k + c];
            }
        }
    }
    std::vector<double> w(k), beta(k);
    // Forward substitution solves L w = g.
    for (size_t i = 0; i < k; ++i) {
        double s = 0.0;
        for (size_t m = 0; m < i; ++m) s += l[i * k + m] * w[m];
        const double piv = l[i * k + i];
        if (std::fabs(piv) < 1e-30) return std::nullopt;
        w[i] = (g[i] - s) / piv;
    }
    // Back substitution solves L' beta = w, reading column i of L as row i of L'.
    for (size_t i = k; i-- > 0;) {
        double s = 0.0;
        for (size_t m = i + 1; m < k; ++m) s += l[m * k + i] * beta[m];
        const double piv = l[i * k + i];
        if (std::fabs(piv) < 1e-30) return std::nullopt;
        beta[i] = (w[i] - s) / piv;
    }
    // The residual sum of squares is taken over the same rows used for the fit.
    double rss = 0.0;
    for (size_t row = 0; row < t_rows; ++row) {
        const double* xr = x.data() + row * k;
        double fit = 0.0;
        for (size_t j = 0; j < k; ++j) fit += xr[j] * beta[j];
        const double e = targets[row] - fit;
        rss += e * e;
    }
    return std::make_pair(std::move(beta), rss);
}

// Approximates P(F > f) by a normal upper tail on the cube root of f, with a and b built from the
// two degrees of freedom.
double f_upper_tail(double f, double d1, double d2) {
    // F = 0 means no improvement, so its p-value is 1.
    if (f == 0.0) return 1.0;
    const double a = 2.0 / (9.0 * d1), b = 2.0 / (9.0 * d2);
    const double c = std::pow(f, 0.3333333333333333);
    const double s = std::sqrt(a + b * (c * c));
    if (std::fabs(s) < 1e-30) return f > 1.0 ? 0.0 : 1.0;
    const double z = (c * (1.0 - b) - (1.0 - a)) / s;
    const double p = std::clamp(1.0 - normal_cdf(z), 0.0, 1.0);
    // A NaN tail is reported as 0.
    return std::isnan(p) ? 0.0 : p;
}

CallResult<GrangerResult> granger_causality(const std::vector<double>& x, const std::vector<double>& y,
                                            uint64_t max_lag) {
    if (x.size() != y.size()) return PlainError::value("x and y must have the same length");
    if (max_lag == 0) return PlainError::value("max_lag must be at least 1");
    const size_t n = x.size();
    // Requires max_lag < n - 2. Example: n = 10 accepts lags up to 7.
    if (n <= 2 || max_lag >= n - 2) return PlainError::value("series too short for the given max_lag");
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(x[i]) || !std::isfinite(y[i]))
            return PlainError::value("x[" + std::to_string(i) + "] or y[" + std::to_string(i) + "] is not finite");
    GrangerResult best;
    InterruptPoller poll;
    std::vector<double> restricted, unrestricted;
    for (size_t p = 1; p <= max_lag; ++p) {
        const size_t t_rows = n - p;
        // Lags whose row count does not exceed 2p + 2 are skipped. Example: n = 10 and p = 3 give
        // 7 rows, which is not more than 8, so that lag is skipped.
        if (t_rows <= 2 * p + 2) continue;
        // The restricted model is a constant plus p lags of y; the unrestricted model adds p lags
        // of x.
        const size_t kr = 1 + p, ku = 1 + 2 * p;
        // When `allocation_fits` rejects the matrix sizes, bad_alloc is thrown before anything is
        // resized.
        if (!allocation_fits(ku * ku, 2 * sizeof(double)) || !allocation_fits(t_rows, ku * sizeof(double)))
            throw std::bad_alloc();
        // The design buffers are reused across lags, only resized.
        restricted.resize(t_rows * kr);
        unrestricted.resize(t_rows * ku);
        for (size_t r = 0; r < t_rows; ++r) {
            // Row r predicts y[t] with t = p + r. Column i holds y[t - i], and column p + i holds
            // x[t - i].
            const size_t t = p + r;
            double* rr = restricted.data() + r * kr;
            double* ur = unrestricted.data() + r * ku;
            rr[0] = ur[0] = 1.0;
            for (size_t i = 1; i <= p; ++i) {
                rr[i] = ur[i] = y[t - i];
                ur[p + i] = x[t - i];
            }
        }
        const std::span<const double> targets(y.data() + p, t_rows);
        const auto fit_r = ols_fit(restricted, kr, targets);
        // The unrestricted fit is tried only when the restricted one succeeded.
        const auto fit_u = fit_r ? ols_fit(unrestricted, ku, targets) : std::nullopt;
        poll.tick(t_rows * ku * ku);
        if (!fit_r || !fit_u) continue;
        const double rss_r = fit_r->second, rss_u = fit_u->second;
        // d2 is the number of rows minus the 2p + 1 unrestricted coefficients.
        const double d1 = static_cast<double>(p), d2 = static_cast<double>(t_rows) - static_cast<double>(2 * p + 1);
        if (!(d2 > 0.0) || !(rss_u > 0.0)) continue;
        double f = ((rss_r - rss_u) / d1) / (rss_u / d2);
        // A negative F (rss_u above rss_r through rounding), a NaN or an infinity becomes 0, which
        // gives p-value 1.
        if (!(f >= 0.0) || std::isinf(f)) f = 0.0;
        const double pv = f_upper_tail(f, d1, d2);
        // The strict comparison keeps the smallest lag among equal p-values.
        if (pv < best.p_value) {
            best.p_value = pv;
            best.lag = p;
            best.f_statistic = f;
        }
    }
    // A p-value still non-finite after the loop is reported as 0.0.
    if (!std::isfinite(best.p_value)) best.p_value = 0.0;
    // Significance is judged at the 5% level against the best lag's p-value.
    best.is_significant = best.p_value < 0.05;
    return best;
}

}  // namespace quorvel::quant
