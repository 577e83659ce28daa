// Breeden-Litzenberger densities and cross-asset edges (see the header).
#include "quant/pricing/breeden_litzenberger.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "core/polled_sort.hpp"
#include "quant/numerics/finite.hpp"

namespace quorvel::quant {

namespace {

// Strikes handled between interrupt polls in each pass.
constexpr size_t kStrikesPerPoll = 1 << 16;

// Clamped into [lo, hi]; NaN passes unchanged.
double clamp_nan(double x, double lo, double hi) {
    if (x < lo) return lo;
    if (x > hi) return hi;
    return x;
}

// Second difference of the call prices at inner index i, discounted back
// by g = e^(rt); negative or NaN values become 0.
double raw_density(const std::vector<double>& k, const std::vector<double>& c, size_t i, double g) {
    const double hl = k[i] - k[i - 1], hr = k[i + 1] - k[i];
    if (!(k[i + 1] - k[i - 1] > 1e-15)) return 0.0;
    double v;
    if (hl > 0.0 && hr > 0.0 && hl != hr)
        v = 2.0 / (hl + hr) * ((c[i + 1] - c[i]) / hr - (c[i] - c[i - 1]) / hl) * g;
    else
        v = (c[i + 1] - 2.0 * c[i] + c[i - 1]) * g / std::max(hl * hr, 1e-15);
    return v >= 0.0 ? v : 0.0;
}

double above(const RiskNeutralDensity& d, double x) {
    const auto& k = d.strikes;
    const auto& f = d.densities;
    const size_t n = f.size();
    if (n <= 2) return 0.0;
    double sum = 0.0;
    polled_for(1, n, kStrikesPerPoll, [&](size_t j) {
        if (k[j] <= x) return;
        const double a = std::isnan(k[j - 1]) ? x : std::max(x, k[j - 1]);
        const double w = k[j] - k[j - 1];
        const double pos = std::fabs(w) > 1e-15 ? (a - k[j - 1]) / w : 0.0;
        if (k[j] - a <= 0.0) return;
        sum += (k[j] - a) * (f[j - 1] + pos * (f[j] - f[j - 1]) + f[j]) / 2.0;
    });
    if (std::isnan(sum)) return 0.0;
    return std::clamp(sum, 0.0, 1.0);
}

}  // namespace

std::string RiskNeutralDensity::repr() const {
    return "RiskNeutralDensity(n=" + std::to_string(strikes.size()) + ", mean=" + fmt_fixed(mean, 4) +
           ", var=" + fmt_fixed(variance, 4) + ")";
}

std::string CrossAssetEdge::repr() const {
    return "CrossAssetEdge(implied=" + fmt_fixed(option_implied_prob, 4) + ", market=" + fmt_fixed(market_price, 4) +
           ", edge=" + fmt_fixed(raw_edge, 4) + ", conf=" + fmt_fixed(confidence, 4) + ")";
}

RiskNeutralDensity risk_neutral_density(const std::vector<double>& strikes, const std::vector<double>& call_prices,
                                        double r, double t) {
    size_t n = std::min(strikes.size(), call_prices.size());
    RiskNeutralDensity out;
    // Fewer than three points have no second difference: all zero.
    const auto flat = [&out](std::vector<double> ks, size_t points) {
        out.strikes = std::move(ks);
        out.densities.assign(points, 0.0);
        out.cdf.assign(points, 0.0);
        return out;
    };
    if (n <= 2) return flat(strikes, n);
    // Strikes out of ascending order (a strip listed from the top, say) would
    // give second differences of the wrong sign: the pairs are sorted by
    // strike first, stably. A NaN strike has no place in that order; such a
    // strip is used as given. Equal strikes (one strike quoted by two
    // venues, say) are one point of the price curve: a step of zero width
    // between them would put all the density there, so each run of them is
    // merged into one point at the mean of its prices.
    std::vector<double> sorted_k, sorted_c;
    const double* kp = strikes.data();
    const double* cp = call_prices.data();
    bool increasing = true, ascending = true, has_nan = false;
    polled_for(0, n, kStrikesPerPoll, [&](size_t i) {
        has_nan = has_nan || std::isnan(kp[i]);
        increasing = increasing && (i == 0 || kp[i - 1] < kp[i]);
        ascending = ascending && (i == 0 || !(kp[i] < kp[i - 1]));
    });
    if (!increasing) {
        std::vector<std::pair<double, double>> pairs(n);
        for (size_t i = 0; i < n; ++i) pairs[i] = {kp[i], cp[i]};
        if (!ascending && !has_nan)
            polled_stable_sort(pairs.begin(), pairs.end(),
                               [](const auto& a, const auto& b) { return a.first < b.first; });
        sorted_k.reserve(n);
        sorted_c.reserve(n);
        size_t run = 0;
        double sum = 0.0;
        polled_for(0, n, kStrikesPerPoll, [&](size_t i) {
            sum += pairs[i].second;
            ++run;
            if (i + 1 < n && pairs[i + 1].first == pairs[i].first) return;
            sorted_k.push_back(pairs[i].first);
            sorted_c.push_back(sum / static_cast<double>(run));
            run = 0;
            sum = 0.0;
        });
        n = sorted_k.size();
        if (n <= 2) return flat(std::move(sorted_k), n);
    }
    const auto& k = increasing ? strikes : sorted_k;
    const auto& call_prices_used = increasing ? call_prices : sorted_c;
    out.strikes.assign(k.begin(), k.begin() + static_cast<std::ptrdiff_t>(n));
    const double g = std::exp(r * t);
    // Each pass over the strikes polls for interrupts between blocks.
    const size_t B = kStrikesPerPoll;
    std::vector<double> raw(n, 0.0);
    polled_for(1, n - 1, B, [&](size_t i) { raw[i] = raw_density(k, call_prices_used, i, g); });

    double integral = 0.0;
    polled_for(1, n, B, [&](size_t i) { integral += (raw[i - 1] + raw[i]) / 2.0 * (k[i] - k[i - 1]); });
    auto& d = out.densities;
    d.assign(n, 0.0);
    if (integral > 1e-15) polled_for(0, n, B, [&](size_t i) { d[i] = finite_or_zero(raw[i] / integral); });

    auto& cdf = out.cdf;
    cdf.assign(n, 0.0);
    polled_for(1, n, B, [&](size_t i) { cdf[i] = cdf[i - 1] + (d[i - 1] + d[i]) / 2.0 * (k[i] - k[i - 1]); });
    if (cdf[n - 1] > 0.0) {
        const double total = cdf[n - 1];
        polled_for(0, n, B, [&](size_t i) { cdf[i] /= total; });
    }

    double mean = 0.0, m2 = 0.0;
    polled_for(1, n, B, [&](size_t i) {
        const double mid = (k[i - 1] + k[i]) / 2.0, di = (d[i - 1] + d[i]) / 2.0, w = k[i] - k[i - 1];
        mean += w * di * mid;
        m2 += w * di * mid * mid;
    });
    double var = m2 - mean * mean;
    if (!(var >= 0.0)) var = 0.0;
    out.mean = finite_or_zero(mean);
    out.variance = finite_or_zero(var);
    return out;
}

double implied_probability_above(const std::vector<double>& strikes, const std::vector<double>& call_prices,
                                 double threshold, double r, double t) {
    return above(risk_neutral_density(strikes, call_prices, r, t), threshold);
}

double implied_probability_below(const std::vector<double>& strikes, const std::vector<double>& call_prices,
                                 double threshold, double r, double t) {
    return 1.0 - implied_probability_above(strikes, call_prices, threshold, r, t);
}

double implied_probability_between(const std::vector<double>& strikes, const std::vector<double>& call_prices,
                                   double lower, double upper, double r, double t) {
    const RiskNeutralDensity d = risk_neutral_density(strikes, call_prices, r, t);
    const double v = above(d, lower) - above(d, upper);
    return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) + 0.0 : 0.0;
}

CrossAssetEdge cross_asset_edge(double option_prob, double market_price, double transaction_cost) {
    const double p = clamp_nan(option_prob, 0.0, 1.0), q = clamp_nan(market_price, 0.0, 1.0);
    const double c = clamp_nan(transaction_cost, 0.0, 1.0);
    const double e = p - q;
    double adjusted = e > 0.0 ? std::max(e - c, 0.0) : std::min(e + c, 0.0);
    if (std::isnan(adjusted)) adjusted = 0.0;
    double confidence;
    if (c > 1e-10) {
        const double ratio = std::fabs(e) / c;
        confidence = std::isnan(ratio) ? 1.0 : std::min(ratio, 1.0);
    } else {
        confidence = std::fabs(e) > 1e-10 ? 1.0 : 0.0;
    }
    CrossAssetEdge out;
    out.option_implied_prob = p;
    out.market_price = q;
    out.raw_edge = finite_or_zero(e);
    out.adjusted_edge = finite_or_zero(adjusted);
    out.confidence = finite_or_zero(confidence);
    return out;
}

double risk_premium_adjustment(double option_prob, double market_price, double historical_ratio) {
    const double w = clamp_nan(historical_ratio, 0.0, 2.0);
    const double p = clamp_nan(option_prob, 0.0, 1.0), q = clamp_nan(market_price, 0.0, 1.0);
    const double v = clamp_nan(w * p + (1.0 - w) * q, 0.0, 1.0);
    return std::isfinite(v) ? v + 0.0 : 0.0;
}

}  // namespace quorvel::quant
