// Market-making quotes and volatility estimators (see mm.hpp). Sums run in
// index order; standard deviations are population ones (divided by the
// count). clamp(x, lo, hi) is max(lo, min(hi, x)) on finite x.
#include "quant/execution/mm.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "core/interrupt.hpp"

namespace quorvel::quant {

namespace {
bool finite_all(std::initializer_list<double> xs) {
    for (double x : xs)
        if (!std::isfinite(x)) return false;
    return true;
}
// On NaN x the result is hi, because std::min compares in the order (x < hi). The callers below
// pass only finite x.
double clamp(double x, double lo, double hi) { return std::max(lo, std::min(hi, x)); }
// A price that is zero, negative or non-finite would make the ratio or its log meaningless.
bool usable(double p) { return std::isfinite(p) && p > 0.0; }
// Multiplies by kSqrt365 only when annualize is set.
double annual(double v, bool annualize) { return annualize ? v * kSqrt365 : v; }

// Log returns of consecutive usable prices; pairs touching an unusable
// price are skipped.
std::vector<double> usable_returns(std::span<const double> p) {
    std::vector<double> r;
    if (p.size() < 2) return r;
    r.reserve(p.size() - 1);
    for (size_t i = 0; i + 1 < p.size(); ++i)
        if (usable(p[i]) && usable(p[i + 1])) r.push_back(std::log(p[i + 1] / p[i]));
    return r;
}

// Two passes: the mean first, then the squared deviations, divided by n. Example: [0.1, -0.1]
// gives mean 0 and sqrt(0.02 / 2) = 0.1. The caller must pass n > 0.
double population_std(const double* x, size_t n) {
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) sum += x[i];
    const double mean = sum / static_cast<double>(n);
    double ss = 0.0;
    for (size_t i = 0; i < n; ++i) ss += (x[i] - mean) * (x[i] - mean);
    return std::sqrt(ss / static_cast<double>(n));
}
}  // namespace

// A non-finite mid gives 0.0, while any other non-finite input leaves mid unshifted. Example: mid
// 0.5, inventory 10, gamma 0.1, volatility 0.02, horizon 1 give 0.5 - 10·0.1·0.0004 = 0.4996.
double reservation_price(double mid, double inventory, double gamma, double volatility, double time_horizon) {
    if (!std::isfinite(mid)) return 0.0;
    if (!finite_all({inventory, gamma, volatility, time_horizon})) return mid;
    return mid - time_horizon * (inventory * gamma * volatility * volatility);
}

double optimal_spread(double volatility, double inventory, double gamma, double kappa, double time_horizon) {
    if (!finite_all({volatility, inventory, gamma, kappa, time_horizon}) || !(kappa > 0.0) || !(gamma > 0.0))
        return 0.0;
    // The same inputs as the logit version give about 1.2908 + 0.00004 here. Unlike that version,
    // there is no 0.25 factor and no upper bound. `inventory` is only checked for finiteness.
    const double s = (2.0 / gamma) * std::log(1.0 + gamma / kappa) + volatility * gamma * volatility * time_horizon;
    return s > 0.0 ? s : 0.0;
}

double competitive_spread(double base_spread, double book_spread, double book_imbalance, double aggression) {
    // A non-finite base falls back to a fixed 0.04. Non-finite book inputs return only the base,
    // clamped to [0.001, 1].
    if (!std::isfinite(base_spread)) return 0.04;
    if (!finite_all({book_spread, book_imbalance, aggression})) return clamp(base_spread, 0.001, 1.0);
    const double a = clamp(aggression, 0.0, 1.0);
    const double blend = book_spread * a + base_spread * (1.0 - a);
    // Example: base 0.04, book 0.02, aggression 0.5 give a blend of 0.03. An imbalance of ±0.6
    // gives f = 0.94, so the result is 0.0282.
    const double f = 1.0 - 0.1 * std::fabs(clamp(book_imbalance, -1.0, 1.0));
    return clamp(f * blend, 0.001, 1.0);
}

std::pair<double, double> mm_size(double base_size, double inventory, double max_position, double fill_rate,
                                  double skew_factor) {
    if (!finite_all({base_size, inventory, max_position, fill_rate, skew_factor}) || max_position <= 0.0 ||
        base_size <= 0.0)
        return {0.0, 0.0};
    // r is the position as a share of the limit. Long inventory shrinks the bid and short
    // inventory shrinks the ask. Example: base 10, inventory 50, max 100, fill_rate 0.4, skew 1
    // give r 0.5 and m 1.2, so bid 6 and ask 12.
    const double r = clamp(inventory / max_position, -1.0, 1.0);
    const double s = clamp(skew_factor, 0.0, 1.0);
    const double m = 1.0 + 0.5 * clamp(fill_rate, 0.0, 1.0);
    const double bid = std::max(0.0, base_size * (1.0 - s * std::max(r, 0.0)) * m);
    const double ask = std::max(0.0, base_size * (1.0 + s * std::min(r, 0.0)) * m);
    return {bid, ask};
}

double estimate_volatility(std::span<const double> prices, bool annualize) {
    // The returns and their sum in one pass (the sum in index order, as the
    // two-pass standard deviation takes it), then the squared deviations.
    const size_t n = prices.size();
    if (n < 2) return 0.0;
    // The buffer only needs room for n - 1 returns. m counts the usable ones, and only r[0..m) is
    // read.
    const std::unique_ptr<double[]> r(new double[n - 1]);  // written before read: no zero fill
    size_t m = 0;
    double sum = 0.0;
    for (size_t i = 0; i + 1 < n; ++i) {
        const double a = prices[i], b = prices[i + 1];
        if (usable(a) && usable(b)) {
            const double x = std::log(b / a);
            r[m++] = x;
            sum += x;
        }
    }
    // If every pair is unusable the result is 0.0, not 0/0.
    if (m == 0) return 0.0;
    const double mean = sum / static_cast<double>(m);
    double ss = 0.0;
    for (size_t i = 0; i < m; ++i) ss += (r[i] - mean) * (r[i] - mean);
    // Example: prices [100, 110, 99] give returns of about 0.0953 and -0.1054. The mean is about
    // -0.0050, so the result is about 0.1003.
    return annual(std::sqrt(ss / static_cast<double>(m)), annualize);
}

double ewma_vol(std::span<const double> prices, uint64_t span, bool annualize) {
    if (prices.size() < 2 || span == 0) return 0.0;
    const std::vector<double> r = usable_returns(prices);
    if (r.empty()) return 0.0;
    // alpha = 2 / (span + 1), so a span of 9 gives 0.2. The variance is seeded with the first
    // squared return, and the mean is never subtracted.
    const double alpha = 2.0 / (static_cast<double>(span) + 1.0);
    double v = r[0] * r[0];
    // Example: returns 0.1 then 0.0 with span 9 give v = 0.01, then 0.8·0.01 = 0.008, so the
    // result is about 0.0894.
    for (size_t i = 1; i < r.size(); ++i) v = (1.0 - alpha) * v + alpha * (r[i] * r[i]);
    return annual(std::sqrt(std::max(v, 0.0)), annualize);
}

// Unlike the other estimators, an unusable pair becomes a 0 return instead of being dropped. This
// keeps each window aligned with the price indices. Window j covers returns j through j + window -
// 1.
std::vector<double> rolling_vol(std::span<const double> prices, uint64_t window, bool annualize) {
    std::vector<double> out;
    const size_t n = prices.size();
    if (window < 2 || n < 2) return out;
    // Needs at least window returns, which is window + 1 prices. Since n >= 2 here, n - 1 cannot
    // wrap around.
    if (n - 1 < window) return out;
    std::vector<double> r(n - 1);
    for (size_t i = 0; i + 1 < n; ++i)
        r[i] = usable(prices[i]) && usable(prices[i + 1]) ? std::log(prices[i + 1] / prices[i]) : 0.0;
    const size_t w = static_cast<size_t>(window);
    // Example: 5 prices with a window of 3 give 4 returns and 2 outputs.
    out.resize(n - w);
    // Each poll covers about 2^22 squared terms, capped at 4096 windows and at least 1. For
    // example, a window of 1024 polls every 4096 windows, and 10000 every 419.
    InterruptPoller poll(std::max<uint32_t>(1, static_cast<uint32_t>(std::min<size_t>(4096, (1u << 22) / w))));
    for (size_t j = 0; j < out.size(); ++j) {
        out[j] = annual(population_std(r.data() + j, w), annualize);
        poll.tick();
    }
    return out;
}

double parkinson_vol(std::span<const double> highs, std::span<const double> lows, bool annualize) {
    const size_t n = std::min(highs.size(), lows.size());
    if (n == 0) return 0.0;
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double h = highs[i], l = lows[i];
        // Bars are taken up to the shorter input. Each bar needs low <= high and both prices
        // usable.
        if (usable(h) && usable(l) && l <= h) {
            const double x = std::log(h / l);
            sum += x * x;
        }
    }
    // Divides by all n bars, so a skipped bar counts as zero range and lowers the estimate. One
    // bar with high 1.1 and low 1.0 gives sqrt(0.009084 / 2.7726), about 0.0572.
    return annual(std::sqrt(sum / (4.0 * std::log(2.0) * static_cast<double>(n))), annualize);
}

double garman_klass_vol(std::span<const double> opens, std::span<const double> highs,
                        std::span<const double> lows, std::span<const double> closes, bool annualize) {
    const size_t n = std::min({opens.size(), highs.size(), lows.size(), closes.size()});
    double sum = 0.0;
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
        const double o = opens[i], h = highs[i], l = lows[i], c = closes[i];
        // Unlike Parkinson, skipped bars are left out of the count k.
        if (!(usable(o) && usable(h) && usable(l) && usable(c))) continue;
        const double hl = std::log(h / l), co = std::log(c / o);
        sum += 0.5 * hl * hl - 0.3862943611198906 * co * co;
        ++k;
    }
    if (k == 0) return 0.0;
    // The subtracted close-open term can outweigh the range term. A bar with high equal to low and
    // close different from open has a negative per-bar value, so the mean is floored at 0 before
    // the square root.
    return annual(std::sqrt(std::max(sum / static_cast<double>(k), 0.0)), annualize);
}

double yang_zhang_vol(std::span<const double> opens, std::span<const double> highs,
                      std::span<const double> lows, std::span<const double> closes, bool annualize) {
    const size_t n = std::min({opens.size(), highs.size(), lows.size(), closes.size()});
    if (n < 2) return 0.0;
    // One pass takes the logs, the two sums of returns (index order) and the
    // Rogers-Satchell sum; a second pass the squared deviations of both.
    const std::unique_ptr<double[]> ov(new double[n - 1]), cv(new double[n - 1]);  // written before read
    size_t M = 0;
    double rs = 0.0, sum_o = 0.0, sum_c = 0.0;
    // Bar i is paired with the previous close, so bar 0 contributes only its close. Any unusable
    // value in bar i or in closes[i - 1] drops that bar.
    for (size_t i = 1; i < n; ++i) {
        const double o = opens[i], h = highs[i], l = lows[i], c = closes[i], pc = closes[i - 1];
        if (!(usable(o) && usable(h) && usable(l) && usable(c) && usable(pc))) continue;
        const double x = std::log(o / pc), y = std::log(c / o);
        ov[M] = x;
        cv[M] = y;
        ++M;
        sum_o += x;
        sum_c += y;
        rs += std::log(h / o) * std::log(h / c) + std::log(l / o) * std::log(l / c);
    }
    if (M == 0) return 0.0;
    // Both return variances divide by M - 1, while the Rogers-Satchell mean divides by M. With M =
    // 1 the divisor falls back to 1, and both deviations are zero anyway.
    const double d = M > 1 ? static_cast<double>(M - 1) : 1.0;
    const double mean_o = sum_o / static_cast<double>(M), mean_c = sum_c / static_cast<double>(M);
    double ss_o = 0.0, ss_c = 0.0;
    for (size_t i = 0; i < M; ++i) {
        ss_o += (ov[i] - mean_o) * (ov[i] - mean_o);
        ss_c += (cv[i] - mean_c) * (cv[i] - mean_c);
    }
    const double so = ss_o / d, sc = ss_c / d, srs = rs / static_cast<double>(M);
    const double Md = static_cast<double>(M);
    // For M = 1 the quotient (M + 1) / (M - 1) is infinite and k is 0.
    const double k = M > 1 ? 0.34 / (1.34 + (Md + 1.0) / (Md - 1.0)) : 0.0;
    return annual(std::sqrt(std::max(so + k * sc + (1.0 - k) * srs, 0.0)), annualize);
}

// Example: base 0.02, vpin 0.5, sensitivity 2 give 0.02·(1 + 1) = 0.04. The widening factor is at
// most 11.
double toxicity_adjusted_spread(double base_spread, double vpin, double sensitivity) {
    double s = base_spread;
    // Non-finite inputs skip the widening, but the clamp to [0, 1] still applies. An infinite base
    // becomes 1, and a NaN base is returned as NaN.
    if (finite_all({base_spread, vpin, sensitivity}))
        s = base_spread * (1.0 + clamp(sensitivity, 0.0, 10.0) * clamp(vpin, 0.0, 1.0));
    if (std::isnan(s)) return s;
    if (s < 0.0) return 0.0;
    if (s > 1.0) return 1.0;
    return s;
}

}  // namespace quorvel::quant
