// Signal helpers of signal.hpp.
#include "quant/filters/signal.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/polled_sort.hpp"

namespace quorvel::quant {

// With span 3, alpha is 2 / 4 = 0.5. For the values 2, NaN, 4, the running value starts at 2, the
// NaN is skipped, and the result is 2 * 0.5 + 4 * 0.5 = 3.
double ema(std::span<const double> values, uint64_t span) {
    if (values.empty() || span == 0) return 0.0;
    const double alpha = 2.0 / (static_cast<double>(span) + 1.0);
    // A non-finite first value seeds the running value with 0.0, so every later finite value is
    // blended with that zero rather than with the missing start.
    double running = std::isfinite(values[0]) ? values[0] : 0.0;
    for (size_t i = 1; i < values.size(); ++i) {
        const double v = values[i];
        if (std::isfinite(v)) running = running * (1.0 - alpha) + v * alpha;
    }
    return running;
}

double zscore(double value, double mean, double std) {
    // Only the magnitude of std is tested, so a negative std passes the guard and flips the sign
    // of the result.
    if (!std::isfinite(value) || !std::isfinite(mean) || !std::isfinite(std) || std::fabs(std) < 1e-12) return 0.0;
    return (value - mean) / std;
}

double decay_weight(double age_secs, double half_life_secs) {
    if (!std::isfinite(age_secs) || age_secs < 0.0) return 0.0;
    if (!std::isfinite(half_life_secs) || !(half_life_secs > 0.0)) return 0.0;
    // The exponent is -ln 2 / half_life * age. Age 0 gives 1, and an age equal to the half-life
    // gives exactly half.
    return std::exp((-0.6931471805599453 / half_life_secs) * age_secs);
}

double combine_signals(std::span<const std::pair<double, double>> signals, std::string_view method) {
    std::vector<std::pair<double, double>> kept;
    kept.reserve(signals.size());
    for (const auto& s : signals)
        if (std::isfinite(s.first) && std::isfinite(s.second) && s.second > 0.0) kept.push_back(s);
    const size_t n = kept.size();
    if (n == 0) return 0.0;
    double w_sum = 0.0;
    for (const auto& s : kept) w_sum = w_sum + s.second;

    // Sorted position p gets the score p / (n - 1), so value magnitudes are ignored. For the
    // values 5, 1, 3 with weights 1, 1, 2, the scores of 1, 3, 5 are 0, 0.5, 1, and the result is
    // (0 + 1 + 1) / 4 = 0.5.
    if (method == "rank") {
        // A single pair returns its raw value rather than a score in 0..1.
        if (n == 1) return kept[0].first;
        // Values are finite here, so `<` is a strict weak order; the stable
        // sort gives equal values distinct ranks in their given order.
        polled_stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        w_sum = 0.0;  // summed in the sorted order
        for (const auto& s : kept) w_sum = w_sum + s.second;
        if (w_sum <= 0.0) return 0.0;
        double acc = 0.0;
        const double denom = static_cast<double>(n - 1);
        for (size_t p = 0; p < n; ++p) acc = acc + (static_cast<double>(p) / denom) * kept[p].second;
        return acc / w_sum;
    }
    if (method == "zscore") {
        double sum = 0.0;
        for (const auto& s : kept) sum = sum + s.first;
        const double mean = sum / static_cast<double>(n);
        double ss = 0.0;
        for (const auto& s : kept) ss = ss + (s.first - mean) * (s.first - mean);
        const double std = std::sqrt(ss / static_cast<double>(n));
        // The spread is the population standard deviation (dividing by n). When all values are
        // equal, the mean itself is returned, not a sigmoid result.
        if (std < 1e-12) return mean;
        if (w_sum <= 0.0) return 0.0;
        double z = 0.0;
        for (const auto& s : kept) z = z + ((s.first - mean) / std) * s.second;
        // The weighted mean z-score is passed through a logistic sigmoid. For the values 0 and 2
        // with weights 1 and 1, the mean is 1, std is 1 and z is -1 + 1 = 0, which gives 0.5.
        return 1.0 / (1.0 + std::exp(-z / w_sum));
    }
    // Any method text other than "rank" or "zscore", including "weighted_avg", reaches this
    // weighted average.
    if (w_sum <= 0.0) return 0.0;
    double acc = 0.0;
    for (const auto& s : kept) acc = acc + s.first * s.second;
    return acc / w_sum;
}

}  // namespace quorvel::quant
