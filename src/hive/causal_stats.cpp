// Pair statistics of the causal engine; see causal_stats.hpp.
#include "hive/causal_stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/polled_sort.hpp"
#include "quant/numerics/nan_order.hpp"
#include "quant/numerics/numerics.hpp"

namespace quorvel::hive {

namespace {
// Five lags: the restricted model has 6 columns (intercept plus five lags of y), and the
// unrestricted model has 11 (plus five lags of x).
constexpr std::size_t kLags = 5;
constexpr std::size_t kRestricted = 1 + kLags;
constexpr std::size_t kUnrestricted = 1 + 2 * kLags;

// Fills one design row for target index t: 1, y[t-1..t-5] and, when
// `with_x`, x[t-1..t-5].
void design_row(double* row, std::span<const double> x, std::span<const double> y, std::size_t t, bool with_x) {
    // t must be at least 5 so that every lag index is valid. When with_x is false, x is never
    // read, which is why callers can pass an empty span.
    row[0] = 1.0;
    for (std::size_t l = 1; l <= kLags; ++l) row[l] = y[t - l];
    if (with_x)
        for (std::size_t l = 1; l <= kLags; ++l) row[kLags + l] = x[t - l];
}

// Replaces a magnitude below 1e-30 with 1e-30, so the continued fraction below never divides by
// zero.
double lentz_tiny(double v) { return std::fabs(v) < 1e-30 ? 1e-30 : v; }
}  // namespace

// `rows` is m × k in row-major order. The function builds the normal equations [XᵀX | Xᵀy], adds a
// 1e-10 ridge to the diagonal and solves by Gauss-Jordan elimination with partial pivoting. Empty
// input returns a default fit. A singular system gives all-zero coefficients, so rss becomes the
// sum of squared targets.
OlsFit ols_fit(std::span<const double> rows, std::size_t k, std::span<const double> targets) {
    OlsFit out;
    std::size_t m = targets.size();
    if (m == 0 || k == 0) return out;
    // Augmented [A | g], k rows of k + 1.
    const std::size_t w = k + 1;
    std::vector<double> a(k * w, 0.0);
    for (std::size_t r = 0; r < m; ++r) {
        const double* row = rows.data() + r * k;
        double t = targets[r];
        for (std::size_t j = 0; j < k; ++j) {
            a[j * w + k] += row[j] * t;
            // Only the upper triangle is computed; each product is mirrored into the lower half.
            for (std::size_t l = j; l < k; ++l) {
                double p = row[j] * row[l];
                a[j * w + l] += p;
                if (l != j) a[l * w + j] += p;
            }
        }
    }
    for (std::size_t j = 0; j < k; ++j) a[j * w + j] += 1e-10;
    bool singular = false;
    for (std::size_t v = 0; v < k && !singular; ++v) {
        std::size_t piv = v;
        double best = std::fabs(a[v * w + v]);
        for (std::size_t r = v + 1; r < k; ++r)
            if (std::fabs(a[r * w + v]) > best) {
                best = std::fabs(a[r * w + v]);
                piv = r;
            }
        // A pivot below 1e-15 even after the ridge marks the system as singular and stops
        // elimination.
        if (best < 1e-15) {
            singular = true;
            break;
        }
        if (piv != v)
            for (std::size_t c = 0; c < w; ++c) std::swap(a[piv * w + c], a[v * w + c]);
        double pv = a[v * w + v];
        // Normalises the pivot row and clears column v from every other row, so once elimination
        // finishes, column k holds the solution.
        for (std::size_t c = v; c < w; ++c) a[v * w + c] /= pv;
        for (std::size_t r = 0; r < k; ++r) {
            if (r == v) continue;
            double f = a[r * w + v];
            for (std::size_t c = v; c < w; ++c) a[r * w + c] -= a[v * w + c] * f;
        }
    }
    out.coefficients.assign(k, 0.0);
    if (!singular)
        for (std::size_t j = 0; j < k; ++j) out.coefficients[j] = a[j * w + k];
    // The residuals are taken on the original rows, not on the reduced matrix.
    double rss = 0.0;
    for (std::size_t r = 0; r < m; ++r) {
        const double* row = rows.data() + r * k;
        double fit = 0.0;
        for (std::size_t j = 0; j < k; ++j) fit += row[j] * out.coefficients[j];
        double e = targets[r] - fit;
        rss += e * e;
    }
    out.rss = rss;
    return out;
}

// The regularised incomplete beta I_x(a, b), evaluated by a Lentz continued fraction of up to 199
// terms that stops once a step changes h by less than 1e-10. Past (a+1)/(a+b+2) it uses I_x(a,b) =
// 1 − I_{1−x}(b,a), where the fraction converges faster.
double regularized_incomplete_beta(double x, double a, double b) {
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    if (x > (a + 1.0) / (a + b + 2.0)) return 1.0 - regularized_incomplete_beta(1.0 - x, b, a);
    using quant::ln_gamma;
    double front = std::exp(a * std::log(x) + b * std::log(1.0 - x) - (ln_gamma(a) + ln_gamma(b) - ln_gamma(a + b)) -
                            std::log(a));
    double c = 1.0;
    double d = 1.0 / lentz_tiny(1.0 - (a + b) * x / (a + 1.0));
    double h = d;
    for (int m = 1; m <= 199; ++m) {
        double dm = static_cast<double>(m);
        double e = dm * (b - dm) * x / ((a + 2.0 * dm - 1.0) * (a + 2.0 * dm));
        d = 1.0 / lentz_tiny(1.0 + e * d);
        c = lentz_tiny(1.0 + e / c);
        h = h * d * c;
        double o = -(a + dm) * (a + b + dm) * x / ((a + 2.0 * dm) * (a + 2.0 * dm + 1.0));
        d = 1.0 / lentz_tiny(1.0 + o * d);
        c = lentz_tiny(1.0 + o / c);
        double delta = d * c;
        h = h * delta;
        if (std::fabs(delta - 1.0) < 1e-10) break;
    }
    return std::clamp(front * h, 0.0, 1.0);
}

// Regresses y[t] on 1 and y[t−1..t−5] for t = 5..n−1; n of 5 or less returns 0.
double granger_restricted_rss(std::span<const double> y, std::size_t n) {
    if (n <= kLags) return 0.0;
    std::size_t rows = n - kLags;
    std::vector<double> design(rows * kRestricted);
    std::vector<double> target(rows);
    for (std::size_t t = kLags; t < n; ++t) {
        design_row(&design[(t - kLags) * kRestricted], {}, y, t, false);
        target[t - kLags] = y[t];
    }
    return ols_fit(design, kRestricted, target).rss;
}

// rss_r must come from the same y and n. With rows = n − 5 and df2 = rows − 11, n = 13 gives df2 =
// −3 and a default result, so a real F needs n of at least 17.
GrangerResult granger_f_test_with(std::span<const double> x, std::span<const double> y, std::size_t n,
                                  double rss_r) {
    if (n < 13) return {};
    std::size_t rows = n - kLags;
    std::vector<double> design(rows * kUnrestricted);
    std::vector<double> target(rows);
    for (std::size_t t = kLags; t < n; ++t) {
        design_row(&design[(t - kLags) * kUnrestricted], x, y, t, true);
        target[t - kLags] = y[t];
    }
    double rss_u = ols_fit(design, kUnrestricted, target).rss;
    // A near-perfect unrestricted fit gives an infinite F and a p-value of 0.
    if (rss_u < 1e-15) return {std::numeric_limits<double>::infinity(), 0.0};
    double df2 = static_cast<double>(rows) - 11.0;
    if (df2 <= 0.0) return {};
    // Compares the drop in RSS per added lag of x with the unrestricted error per residual degree
    // of freedom. A negative F, which the ridge can cause, gives a default result.
    double f = ((rss_r - rss_u) / 5.0) / (rss_u / df2);
    if (!std::isfinite(f) || f < 0.0) return {};
    if (f == 0.0) return {f, 1.0};
    // The upper tail of F(5, df2), written through the incomplete beta with a = 5/2 and b = df2/2.
    double p = 1.0 - regularized_incomplete_beta(5.0 * f / (df2 + 5.0 * f), 2.5, df2 * 0.5);
    return {f, std::clamp(p, 0.0, 1.0)};
}

GrangerResult granger_f_test(std::span<const double> x, std::span<const double> y, std::size_t n) {
    if (n < 13) return {};
    return granger_f_test_with(x, y, n, granger_restricted_rss(y, n));
}

// Thresholds sit at sorted ranks round(last/3) and round(2·last/3); for 10 values, last = 9 gives
// ranks 3 and 6. A value above the first threshold gets bin 1 and above the second bin 2; a value
// equal to a threshold stays in the lower bin, and NaN lands in bin 0.
std::vector<uint8_t> tertile_bins(std::span<const double> values) {
    std::vector<uint8_t> out;
    if (values.empty()) return out;
    std::vector<double> sorted(values.begin(), values.end());
    // NaN-safe ascending order: NaN after every number.
    polled_sort(sorted.begin(), sorted.end(), quant::ascending_nan_last);
    double last = static_cast<double>(sorted.size() - 1);
    double th[2];
    for (int b = 1; b <= 2; ++b) {
        double idx = std::round(b / 3.0 * last);
        idx = std::clamp(idx, 0.0, last);
        th[b - 1] = sorted[static_cast<std::size_t>(idx)];
    }
    out.reserve(values.size());
    for (double v : values) out.push_back(static_cast<uint8_t>((v > th[0] ? 1 : 0) + (v > th[1] ? 1 : 0)));
    return out;
}

double causal_transfer_entropy_binned(std::span<const uint8_t> bx, std::span<const uint8_t> by, std::size_t n) {
    // Uses a = y now, b = y one step back and c = x one step back, summing
    // p(a,b,c)·ln(p(a|b,c)/p(a|b)) in nats. It starts at t = 5 to line up with the Granger rows.
    // Both bin vectors need at least n entries, and a negative total from rounding is clamped to
    // 0.
    if (n < 7) return 0.0;
    uint32_t nabc[3][3][3] = {}, nbc[3][3] = {}, nab[3][3] = {}, nb[3] = {};
    for (std::size_t t = 5; t < n; ++t) {
        unsigned a = by[t], b = by[t - 1], c = bx[t - 1];
        ++nabc[a][b][c];
        ++nbc[b][c];
        ++nab[a][b];
        ++nb[b];
    }
    // One sample per t from 5 to n−1.
    double total = static_cast<double>(n - 5);
    double te = 0.0;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            for (int c = 0; c < 3; ++c) {
                if (nabc[a][b][c] == 0) continue;
                double cnt = nabc[a][b][c];
                double p1 = cnt / static_cast<double>(nbc[b][c]);
                double p2 = static_cast<double>(nab[a][b]) / static_cast<double>(nb[b]);
                te += (cnt / total) * std::log(p1 / p2);
            }
    return te < 0.0 ? 0.0 : te;
}

double causal_transfer_entropy(std::span<const double> x, std::span<const double> y, std::size_t n) {
    if (n < 7) return 0.0;
    return causal_transfer_entropy_binned(tertile_bins(x), tertile_bins(y), n);
}

// Finds the lag k in −lim..lim, with lim = min(n/3, 20) (so n = 30 gives 10), whose correlation of
// y[t] with x[t+k] has the largest magnitude. Each sum is divided by the full-length norms, not
// the overlap's. A strict comparison keeps the most negative lag on ties, and a constant series,
// or correlations that are all zero, gives 0.
int32_t best_lead_lag(std::span<const double> x, std::span<const double> y, std::size_t n) {
    if (n < 3) return 0;
    double mx = 0.0, my = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        mx += x[i];
        my += y[i];
    }
    mx /= static_cast<double>(n);
    my /= static_cast<double>(n);
    double sxx = 0.0, syy = 0.0;
    std::vector<double> dx(n), dy(n);
    for (std::size_t i = 0; i < n; ++i) {
        dx[i] = x[i] - mx;
        dy[i] = y[i] - my;
        sxx += dx[i] * dx[i];
        syy += dy[i] * dy[i];
    }
    double den = std::sqrt(sxx * syy);
    if (den < 1e-15) return 0;
    // n is clamped to INT32_MAX before the cast, so the narrowing to int32_t cannot overflow.
    int32_t sn = static_cast<int32_t>(std::min<std::size_t>(n, INT32_MAX));
    int32_t lim = std::min(sn / 3, 20);
    double best = 0.0;
    int32_t lag = 0;
    for (int32_t k = -lim; k <= lim; ++k) {
        std::size_t t0 = k < 0 ? static_cast<std::size_t>(-k) : 0;
        std::size_t t1 = k > 0 ? n - static_cast<std::size_t>(k) : n;
        double s = 0.0;
        for (std::size_t t = t0; t < t1; ++t) s += dy[t] * dx[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(t) + k)];
        double r = s / den;
        if (std::fabs(r) > std::fabs(best)) {
            best = r;
            lag = k;
        }
    }
    return lag;
}

}  // namespace quorvel::hive
