// Fractional differentiation routines of fracdiff.hpp.
#include "quant/resampling/fracdiff.hpp"

#include <cmath>
#include <limits>
#include <new>
#include <optional>

#include "core/interrupt.hpp"
#include "quant/numerics/arg_rules.hpp"
#include "quant/numerics/finite.hpp"

namespace quorvel::quant {

namespace {

// Weights stop at lag 100000, so at most 100001 are made. kAdf5pct is the cut in min_frac_diff: a
// t statistic below it counts as passing.
constexpr size_t kMaxLag = 100000;
constexpr double kAdf5pct = -2.862;
// Values of a series handled between interrupt polls in each pass.
constexpr size_t kValuesPerPoll = 1 << 16;

// max(|t|, 1e-15), with NaN giving 1e-15.
double effective_threshold(double t) {
    const double a = std::fabs(t);
    return a >= 1e-15 ? a : 1e-15;
}

// The common first check of both transforms.
std::optional<PlainError> check_series_and_d(const std::vector<double>& series, double d) {
    if (series.empty()) return PlainError::value("series must not be empty");
    if (!std::isfinite(d) || d < 0.0) return PlainError::value("d must be a non-negative finite number");
    return std::nullopt;
}

// The transforms compute kBlock neighbouring outputs at once, one
// accumulator per output: each output still sums its terms in lag order
// from zero, so the results are those of one output at a time, while the
// accumulators fill the vector registers.
constexpr size_t kBlock = 32;

// out[j] = sum over l < m of w[l] * x[j + m - 1 - l], j = 0 .. n - m.
// False when stopped by an interrupt (see QUORVEL_CPU_CLONES).
QUORVEL_CPU_CLONES bool fixed_window(const double* x, size_t n, const double* w, size_t m, double* out) noexcept {
    // For n = 5 and m = 3 there are 3 outputs, and out[0] = w0·x2 + w1·x1 + w2·x0.
    const size_t count = n - m + 1;
    QuietInterruptPoller poll;
    size_t j = 0;
    for (; j + kBlock <= count; j += kBlock) {
        double s[kBlock] = {};
        for (size_t l = 0; l < m; ++l) {
            const double wl = w[l];
            const double* xp = x + j + m - 1 - l;
            for (size_t b = 0; b < kBlock; ++b) s[b] += wl * xp[b];
        }
        for (size_t b = 0; b < kBlock; ++b) out[j + b] = keep_finite(s[b]);
        if (poll.tick(kBlock * m)) return false;
    }
    // Fewer than 32 outputs remain here. They are summed one at a time in the same lag order, with
    // no poll.
    for (; j < count; ++j) {
        double s = 0.0;
        for (size_t l = 0; l < m; ++l) s += w[l] * x[j + m - 1 - l];
        out[j] = keep_finite(s);
    }
    return true;
}

// out[t] = sum over l <= t of w[l] * x[t - l], t = 0 .. n - 1. False when
// stopped by an interrupt.
QUORVEL_CPU_CLONES bool expanding_window(const double* x, size_t n, const double* w, double* out) noexcept {
    QuietInterruptPoller poll;
    size_t t = 0;
    for (; t + kBlock <= n; t += kBlock) {
        double s[kBlock] = {};
        // Lags 0 .. t are shared by the whole block.
        for (size_t l = 0; l <= t; ++l) {
            const double wl = w[l];
            const double* xp = x + t - l;
            for (size_t b = 0; b < kBlock; ++b) s[b] += wl * xp[b];
        }
        // Output t + b goes on to lag t + b.
        for (size_t b = 1; b < kBlock; ++b)
            for (size_t l = t + 1; l <= t + b; ++l) s[b] += w[l] * x[t + b - l];
        for (size_t b = 0; b < kBlock; ++b) out[t + b] = keep_finite(s[b]);
        // The cost grows with t, because every output in the block reads t + 1 shared lags.
        if (poll.tick(kBlock * (t + 1))) return false;
    }
    for (; t < n; ++t) {
        double s = 0.0;
        for (size_t l = 0; l <= t; ++l) s += w[l] * x[t - l];
        out[t] = keep_finite(s);
    }
    return true;
}

}  // namespace

std::vector<double> frac_weights(double d, double threshold) {
    const double tau = effective_threshold(threshold);
    std::vector<double> w{1.0};
    for (size_t k = 1;; ++k) {
        const double kd = static_cast<double>(k);
        // The recurrence is w_k = −w_{k−1}·(d − k + 1)/k. For d = 0.5 it gives 1, −0.5, −0.125.
        // For d = 1 it gives w1 = −1 and then 0, which stops the loop with {1, −1}, a first
        // difference.
        const double c = ((d - kd) + 1.0) * (-w.back()) / kd;
        if (!std::isfinite(c) || std::fabs(c) < tau) break;
        w.push_back(c);
        if (k == kMaxLag) break;
    }
    return w;
}

CallResult<std::vector<double>> ffd_transform(const std::vector<double>& x, double d, double threshold) {
    if (auto e = check_series_and_d(x, d)) return *e;
    if (!is_positive_finite(threshold)) return PlainError::value("threshold must be a positive finite number");
    const std::vector<double> w = frac_weights(d, threshold);
    const size_t n = x.size(), m = w.size();
    // At least one full window is needed, and the output has n − m + 1 values.
    if (n < m) return PlainError::value("series too short for the given d and threshold (need more history)");
    std::vector<double> out(n - m + 1);
    if (!fixed_window(x.data(), n, w.data(), m, out.data())) raise_interrupt();
    return out;
}

CallResult<std::vector<double>> frac_diff_expanding(const std::vector<double>& x, double d) {
    if (auto e = check_series_and_d(x, d)) return *e;
    const size_t n = x.size();
    // Keeps all n weights with no threshold, so output t uses every lag up to t.
    std::vector<double> w(n);
    w[0] = 1.0;
    for (size_t k = 1; k < n; ++k) {
        const double kd = static_cast<double>(k);
        w[k] = keep_finite(((d - kd) + 1.0) * (-w[k - 1]) / kd);
    }
    std::vector<double> out(n);
    if (!expanding_window(x.data(), n, w.data(), out.data())) raise_interrupt();
    return out;
}

CallResult<double> adf_t_stat(const std::vector<double>& x) {
    const size_t n = x.size();
    if (n < 3) return PlainError::value("series must have at least 3 observations for ADF test");
    bool finite = true;
    // The whole series is checked for finiteness before any sum is formed.
    polled_for(0, n, kValuesPerPoll, [&](size_t t) { finite = finite && std::isfinite(x[t]); });
    if (!finite) return PlainError::value("series contains non-finite values (NaN or Inf)");
    // The regression is of x[t+1] − x[t] on x[t] with an intercept, over the m = n − 1 pairs. The
    // result is the slope's t statistic.
    const size_t m = n - 1;
    const double md = static_cast<double>(m);
    double sum_d = 0.0, sum_y = 0.0;
    polled_for(0, m, kValuesPerPoll, [&](size_t t) {
        sum_d += x[t + 1] - x[t];
        sum_y += x[t];
    });
    const double mu_d = sum_d / md, mu_y = sum_y / md;
    double sxy = 0.0, syy = 0.0;
    polled_for(0, m, kValuesPerPoll, [&](size_t t) {
        const double dy = x[t] - mu_y;
        sxy += dy * ((x[t + 1] - x[t]) - mu_d);
        syy += dy * dy;
    });
    const double neg_inf = -std::numeric_limits<double>::infinity();
    // A constant series has no spread in x[t] and returns −∞, which always passes the cut.
    if (syy < 1e-30) return neg_inf;
    const double beta = sxy / syy;
    const double alpha = mu_d - mu_y * beta;
    double ssr = 0.0;
    polled_for(0, m, kValuesPerPoll, [&](size_t t) {
        const double e = ((x[t + 1] - x[t]) - alpha) - x[t] * beta;
        ssr += e * e;
    });
    const double dof = n == 3 ? 1.0 : static_cast<double>(n - 3);
    const double se = std::sqrt((ssr / dof) / syy);
    if (se < 1e-30 || !std::isfinite(se)) return neg_inf;
    return keep_finite(beta / se);
}

CallResult<FracDiffSearch> min_frac_diff(const std::vector<double>& series, double /*p_threshold*/, double max_d,
                                         uint64_t n_steps, double weight_threshold) {
    if (series.size() < 10) return PlainError::value("series must have at least 10 observations for min_frac_diff");
    if (!is_positive_finite(max_d)) return PlainError::value("max_d must be a positive finite number");
    // Fewer than 3 steps become 2. With max_d = 1 and 10 steps, the grid is i·0.1 for i = 0 to 10.
    const uint64_t k = n_steps < 3 ? 2 : n_steps;
    // k + 1 entries are reserved, so a k of UINT64_MAX would overflow that count.
    if (k == UINT64_MAX || !allocation_fits(k + 1, sizeof(std::pair<double, double>))) throw std::bad_alloc();
    const double step = max_d / static_cast<double>(k);
    const double tau = effective_threshold(weight_threshold);
    FracDiffSearch out{max_d, {}};
    out.second.reserve(static_cast<size_t>(k + 1));
    bool passed = false;
    for (uint64_t i = 0; i <= k; ++i) {
        poll_interrupt();
        const double d = static_cast<double>(i) * step;
        CallResult<double> stat = [&]() -> CallResult<double> {
            // The first grid point is d = 0, which tests the series itself.
            if (d < 1e-15) return adf_t_stat(series);
            auto cand = ffd_transform(series, d, tau);
            if (!cand.ok()) return std::move(cand).error();
            // An output of fewer than 3 values cannot be tested, so that d is skipped.
            if (cand.value().size() < 3) return PlainError::value("");
            return adf_t_stat(cand.value());
        }();
        // A failed d is left out of the list rather than recorded.
        if (!stat.ok()) continue;
        out.second.emplace_back(d, stat.value());
        // `first` becomes the smallest passing d. If no d passes, it stays max_d.
        if (!passed && stat.value() < kAdf5pct) {
            out.first = d;
            passed = true;
        }
    }
    return out;
}

}  // namespace quorvel::quant
