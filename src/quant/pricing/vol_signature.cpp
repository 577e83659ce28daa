// Volatility signature, two-scale realized volatility and noise variance
// (see vol_signature.hpp). Sums run in increasing index order.
#include "quant/pricing/vol_signature.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "quant/numerics/finite.hpp"

namespace quorvel::quant {

namespace {

// Prices handled between interrupt polls in each pass.
constexpr unsigned long kPricesPerPoll = 1 << 16;

// The tick-scale realized variance, non-finite becoming 0.
double fast_scale(std::span<const double> p) { return finite_or_zero(averaged_realized_variance(p, 1)); }

}  // namespace

// For each of the f starting offsets j, the loop walks the returns p[r] to p[r + f] for r = j, j +
// f, and so on, up to the last price. The squared log returns of all offsets are summed and
// divided by f. For n = 5 and f = 2 the returns are 0→2, 2→4 and 1→3, and their sum is halved.
double averaged_realized_variance(std::span<const double> p, uint64_t f) {
    const size_t n = p.size();
    // When f >= n, no return fits inside the series.
    if (f < 1 || f >= n) return 0.0;
    double total = 0.0;
    InterruptPoller poll(kPricesPerPoll);
    for (size_t j = 0; j < f; ++j) {
        double s = 0.0;
        poll.tick();
        for (size_t r = j; r + f <= n - 1; r += f) {
            poll.tick();
            if (!(p[r] > 0.0)) continue;
            const double lr = std::log(p[r + f] / p[r]);
            s += lr * lr;
        }
        total += s;
    }
    return finite_or_zero(total / static_cast<double>(f));
}

double tsrv_estimate(std::span<const double> p, uint64_t k) {
    const size_t n = p.size();
    if (k >= n || k == 0) return 0.0;
    const double fast = fast_scale(p);
    const double slow = averaged_realized_variance(p, k);
    const double nm1 = static_cast<double>(n - 1);
    // This is algebraically slow - fast / k. For n = 11 and k = 5, the factor (10 / 5) / 10 is
    // 0.2.
    const double tsrv = slow - (nm1 / static_cast<double>(k)) / nm1 * fast;
    // A correction larger than the slow variance gives 0 rather than the root of a negative
    // number.
    return tsrv > 0.0 ? std::sqrt(tsrv) : 0.0;
}

double autocov_noise_variance(std::span<const double> p) {
    const size_t n = p.size();
    if (n < 3) return 0.0;
    std::vector<double> r;
    r.reserve(n - 1);
    InterruptPoller poll(kPricesPerPoll);
    for (size_t j = 1; j < n; ++j) {
        poll.tick();
        // A pair with a non-positive price is dropped, so the returns on either side of it become
        // neighbours in r.
        if (p[j - 1] > 0.0 && p[j] > 0.0) r.push_back(std::log(p[j] / p[j - 1]));
    }
    const size_t m = r.size();
    if (m < 2) return 0.0;
    double mean = 0.0;
    for (double x : r) {
        poll.tick();
        mean += x;
    }
    mean /= static_cast<double>(m);
    double gamma = 0.0;
    for (size_t k = 1; k < m; ++k) {
        poll.tick();
        gamma += (r[k] - mean) * (r[k - 1] - mean);
    }
    // Averages the m - 1 lag-one products and negates the result, so a positive autocovariance
    // floors to 0.
    const double v = -gamma / static_cast<double>(m - 1);
    return v > 0.0 ? v : 0.0;
}

std::string SignaturePlot::repr() const {
    return "SignaturePlot(n_points=" + std::to_string(frequencies.size()) +
           ", optimal_freq=" + std::to_string(optimal_frequency) + ", tsrv=" + fmt_fixed(two_scale_rv, 6) +
           ", noise_var=" + fmt_fixed(noise_variance, 8) + ")";
}

CallResult<SignaturePlot> volatility_signature(const std::vector<double>& prices, std::optional<uint64_t> max_freq,
                                               uint64_t n_points) {
    const uint64_t n = prices.size();
    if (n < 10) return PlainError::value("need at least 10 prices for signature plot");
    // With 100 prices and the defaults, w = 25, big = min(50, 25) = 25 and k = min(25, 20) = 20.
    // Because big >= 2 and n >= 10, k - 1 >= 1 in the division below.
    const uint64_t w = max_freq ? *max_freq : n / 4;
    const uint64_t big = std::min(n / 2, std::max<uint64_t>(w, 2));
    const uint64_t k = std::min(big, std::max<uint64_t>(n_points, 3));

    SignaturePlot out;
    const double log_big = std::log(static_cast<double>(big));
    for (uint64_t l = 0; l < k; ++l) {
        // The k intervals are spaced geometrically from 1 to big and rounded, so small intervals
        // repeat. The sequence never decreases, so comparing each value with the last entry
        // removes every duplicate.
        const double x = std::round(std::exp(static_cast<double>(l) / static_cast<double>(k - 1) * log_big));
        // Rounding at the last step can land on or past big, so it is pinned to big, and anything
        // below 1 is raised to 1.
        const uint64_t f = x >= static_cast<double>(big) ? big : std::max<uint64_t>(static_cast<uint64_t>(x), 1);
        if (out.frequencies.empty() || out.frequencies.back() != f) out.frequencies.push_back(f);
    }

    InterruptPoller poll(10'000'000);
    double best = DBL_MAX;
    out.realized_vols.reserve(out.frequencies.size());
    for (uint64_t f : out.frequencies) {
        // Each interval costs one pass over the n prices, so the poll counts n per interval.
        poll.tick(n);
        const double rv = averaged_realized_variance(prices, f);
        const double vol = finite_or_zero(std::sqrt(rv));
        out.realized_vols.push_back(vol);
        // Strict < keeps the first of equal minima, and a zero variance never wins, so
        // optimal_frequency stays 1 when every variance is 0.
        if (vol < best && rv > 0.0) {
            out.optimal_frequency = f;
            best = vol;
        }
    }
    // The optimal interval, raised to at least 2, is at most n / 2 and so below n, where
    // tsrv_estimate would give 0.
    out.two_scale_rv = finite_or_zero(tsrv_estimate(prices, std::max<uint64_t>(out.optimal_frequency, 2)));
    out.noise_variance = finite_or_zero(autocov_noise_variance(prices));
    return out;
}

CallResult<double> two_scale_realized_vol(const std::vector<double>& prices, uint64_t slow_freq) {
    if (prices.size() < 10) return PlainError::value("need at least 10 prices");
    // A slow_freq below 2 is raised to 2, and one at or past the series length yields 0.
    return finite_or_zero(tsrv_estimate(prices, std::max<uint64_t>(slow_freq, 2)));
}

double noise_variance_estimate(const std::vector<double>& prices) {
    return finite_or_zero(autocov_noise_variance(prices));
}

uint64_t optimal_sampling_frequency(const std::vector<double>& prices) {
    const uint64_t n = prices.size();
    if (n < 10) return 1;
    const double noise = autocov_noise_variance(prices);
    if (noise <= 1e-15) return 1;
    const double fast = fast_scale(prices);
    const double q = fast * fast / static_cast<double>(std::max<uint64_t>(n, 1));
    if (q <= 1e-15) return 1;
    // Takes the cube root of noise * n / q. For n = 100, noise = 1e-4 and fast = 0.01: q = 1e-6,
    // the ratio is 1e4 and f = round(21.5) = 22, which is under the cap of 25.
    const double f = std::max(std::round(std::pow(noise * static_cast<double>(n) / q, 0.3333333333333333)), 1.0);
    const uint64_t cap = n / 4;
    return f >= static_cast<double>(cap) || std::isnan(f) ? cap : static_cast<uint64_t>(f);
}

}  // namespace quorvel::quant
