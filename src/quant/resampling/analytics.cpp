// Forecast scores of analytics.hpp.
#include "quant/resampling/analytics.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "quant/numerics/arg_rules.hpp"
#include "quant/numerics/stat_helpers.hpp"

namespace quorvel::quant {

namespace {

// Clamps that let NaN through (it must reach the scores).
double clamp_prediction(double p) { return p < 1e-15 ? 1e-15 : (p > 0.999999999999999 ? 0.999999999999999 : p); }
double clamp_outcome(double o) { return o < 0.0 ? 0.0 : (o > 1.0 ? 1.0 : o); }

// With an outcome of exactly 0 or 1 the log term ln(1 - p) (1 - o) +
// ln(p) o needs one logarithm: one product is a signed zero that leaves the
// other term unchanged (same value, NaN included). Then `arg` is set to the
// logarithm's argument, 1 - p or p, and true returned. The argument is
// chosen without a branch: outcomes of 0 and 1 in random order would
// otherwise mispredict about every second item. The tests read the bits of
// o and the choice is a mask, so that the compiler cannot merge them with
// the clamps' comparisons into a branch on the outcome.
bool single_log_argument(double p, double o, double& arg) {
    const uint64_t ob = std::bit_cast<uint64_t>(o);
    const bool zero = (ob << 1) == 0;  // +0.0 or -0.0
    const bool one = ob == std::bit_cast<uint64_t>(1.0);
    const uint64_t take_q = uint64_t{0} - uint64_t{zero};
    arg = std::bit_cast<double>((std::bit_cast<uint64_t>(1.0 - p) & take_q) | (std::bit_cast<uint64_t>(p) & ~take_q));
    return zero | one;
}

// Four doubles, loadable from any address (GCC vector extension: the
// operations are entry-wise IEEE, exactly as the scalar code), and four
// lane masks (all bits set where a comparison holds; `mask ? b : a` takes
// each lane's bits from b or a).
typedef double V4 __attribute__((vector_size(32), aligned(8), may_alias));
typedef int64_t I4 __attribute__((vector_size(32)));

// single_log_argument of the clamped items [0, len) of p and o into arg,
// four at a time with the same bits as the scalar code (every step is one
// IEEE operation or a choice of bits); true when every outcome is 0 or 1.
// Built for several CPUs.
QUORVEL_CPU_CLONES bool single_log_arguments(const double* p, const double* o, size_t len, double* arg) noexcept {
    const V4 p_lo = V4{} + 1e-15, p_hi = V4{} + 0.999999999999999, zero = V4{}, one = V4{} + 1.0;
    I4 single = I4{} - 1;
    size_t k = 0;
    for (; k + 4 <= len; k += 4) {
        V4 pk = *reinterpret_cast<const V4*>(p + k);
        const V4 ok = *reinterpret_cast<const V4*>(o + k);
        // The clamp of clamp_prediction: a comparison with NaN fails, so NaN
        // stays.
        pk = pk < p_lo ? p_lo : pk;
        pk = pk > p_hi ? p_hi : pk;
        // clamp_outcome gives ±0 exactly for outcomes <= 0 and 1.0 exactly
        // for outcomes >= 1 (NaN for neither): compared unclamped.
        const I4 is_zero = ok <= zero;
        *reinterpret_cast<V4*>(arg + k) = is_zero ? one - pk : pk;
        single &= is_zero | (ok >= one);
    }
    bool all = (single[0] & single[1] & single[2] & single[3]) != 0;
    for (; k < len; ++k) all &= single_log_argument(clamp_prediction(p[k]), clamp_outcome(o[k]), arg[k]);
    return all;
}

// ln(1 - p) (1 - o) + ln(p) o.
double log_term_bracket(double p, double o) {
    double arg;
    if (single_log_argument(p, o, arg)) return std::log(arg);
    return std::log(1.0 - p) * (1.0 - o) + std::log(p) * o;
}

// Items scored between interrupt polls.
constexpr unsigned long kItemsPerPoll = 1 << 16;

std::optional<PlainError> check_pair(std::span<const double> predictions, std::span<const double> outcomes) {
    if (predictions.size() != outcomes.size())
        return PlainError::value("predictions (" + std::to_string(predictions.size()) + ") and outcomes (" +
                                 std::to_string(outcomes.size()) + ") must have same length");
    if (predictions.empty()) return PlainError::value("predictions must not be empty");
    return std::nullopt;
}

uint32_t saturate_u32(uint64_t c) { return c > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(c); }

// One running sum pair and count per bin or bucket.
struct Cell {
    double a = 0.0, b = 0.0;
    uint64_t count = 0;
};

std::vector<Cell> cells(uint64_t count) {
    if (!allocation_fits(count, sizeof(Cell) + 24)) throw std::bad_alloc();
    return std::vector<Cell>(static_cast<size_t>(count));
}

}  // namespace

std::string CalibrationResult::repr() const {
    return "CalibrationResult(bins=" + std::to_string(bins.size()) + ", brier=" + fmt_fixed(brier_score, 4) +
           ", log_loss=" + fmt_fixed(log_loss, 4) + ", ece=" + fmt_fixed(ece, 4) + ")";
}

std::string EdgeDecayResult::repr() const {
    return "EdgeDecayResult(buckets=" + std::to_string(decay_curve.size()) +
           ", half_life=" + fmt_fixed(half_life_hours, 1) + "h)";
}

CallResult<double> log_loss(std::span<const double> predictions, std::span<const double> outcomes) {
    if (auto e = check_pair(predictions, outcomes)) return *e;
    // In blocks: the logarithms' arguments are formed first, so that a block
    // whose outcomes are all 0 or 1 (the usual case) runs its logarithms in
    // a loop of nothing else; a block with any other outcome takes its
    // terms item by item. The terms are subtracted in index order either
    // way.
    constexpr size_t kBlock = 128;
    const size_t n = predictions.size();
    double total = 0.0;
    double arg[kBlock];
    InterruptPoller poll(kItemsPerPoll);
    for (size_t lo = 0; lo < n; lo += kBlock) {
        const size_t len = std::min(kBlock, n - lo);
        const double* p = predictions.data() + lo;
        const double* o = outcomes.data() + lo;
        if (single_log_arguments(p, o, len, arg)) {
            // The next block's items are fetched while the logarithms run.
            for (size_t k = kBlock; k < 2 * len && lo + k < n; k += 8) {
                __builtin_prefetch(p + k);
                __builtin_prefetch(o + k);
            }
            for (size_t k = 0; k < len; ++k) total -= std::log(arg[k]);
        } else {
            for (size_t k = 0; k < len; ++k) total -= log_term_bracket(clamp_prediction(p[k]), clamp_outcome(o[k]));
        }
        poll.tick(len);
    }
    return total / static_cast<double>(n);
}

CallResult<CalibrationResult> calibration_curve(std::span<const double> predictions,
                                                std::span<const double> outcomes, uint64_t n_bins) {
    if (auto e = check_pair(predictions, outcomes)) return *e;
    const uint64_t nb = n_bins == 0 ? 1 : n_bins;
    std::vector<Cell> bin = cells(nb);
    const double bd = static_cast<double>(nb);
    double brier = 0.0, ll = 0.0;
    InterruptPoller poll(kItemsPerPoll);
    for (size_t i = 0; i < predictions.size(); ++i) {
        poll.tick();
        const double p = clamp_prediction(predictions[i]), o = clamp_outcome(outcomes[i]);
        Cell& c = bin[std::min<uint64_t>(floor_index(p * bd), nb - 1)];
        c.a += p;
        c.b += o;
        ++c.count;
        brier += (p - o) * (p - o);
        ll -= log_term_bracket(p, o);
    }
    const double n = static_cast<double>(predictions.size());
    CalibrationResult out;
    out.brier_score = brier / n;
    out.log_loss = ll / n;
    out.bins.reserve(static_cast<size_t>(nb));
    for (uint64_t j = 0; j < nb; ++j) {
        poll.tick();
        const double centre = (static_cast<double>(j) + 0.5) / bd;
        const Cell& c = bin[j];
        if (c.count == 0) {
            out.bins.emplace_back(centre, 0.0, 0u);
            continue;
        }
        const double cd = static_cast<double>(c.count);
        const double freq = c.b / cd, mean_pred = c.a / cd;
        out.bins.emplace_back(centre, freq, saturate_u32(c.count));
        out.ece += std::fabs(mean_pred - freq) * (cd / n);
    }
    return out;
}

CallResult<EdgeDecayResult> edge_decay(std::span<const double> entry_prices, std::span<const double> outcomes,
                                       std::span<const double> entry_ts, std::span<const double> resolution_ts,
                                       uint64_t n_buckets) {
    const size_t n = entry_prices.size();
    if (outcomes.size() != n || entry_ts.size() != n || resolution_ts.size() != n)
        return PlainError::value("all input vectors must have the same length");
    EdgeDecayResult out;
    if (n == 0) return out;
    const uint64_t nb = n_buckets == 0 ? 1 : n_buckets;
    std::vector<Cell> bucket = cells(nb);
    // Hours to resolution, formed again in the second pass instead of being
    // stored (the same values).
    auto hours = [&](size_t i) {
        const double diff = resolution_ts[i] - entry_ts[i];
        return (diff > 0.0 ? diff : 0.0) / 3600.0;
    };
    InterruptPoller poll(kItemsPerPoll);
    double max_hours = 0.0;
    for (size_t i = 0; i < n; ++i) {
        poll.tick();
        const double h = hours(i);
        if (h > max_hours) max_hours = h;
    }
    const double span = std::max(max_hours, 1.0);
    const double width = span / static_cast<double>(nb);
    for (size_t i = 0; i < n; ++i) {
        poll.tick();
        Cell& c = bucket[std::min<uint64_t>(floor_index(hours(i) / width), nb - 1)];
        c.a += outcomes[i] - entry_prices[i];
        ++c.count;
    }
    out.decay_curve.reserve(static_cast<size_t>(nb));
    double peak = 0.0;
    for (uint64_t j = 0; j < nb; ++j) {
        poll.tick();
        const Cell& c = bucket[j];
        const double avg = c.count ? c.a / static_cast<double>(c.count) : 0.0;
        out.decay_curve.emplace_back(width * (static_cast<double>(j) + 0.5), avg);
        if (std::fabs(avg) > peak) peak = std::fabs(avg);
    }
    if (!(peak > 0.0)) return out;
    // Empty buckets carry no edge at all, decayed or not: the scan passes
    // over them.
    out.half_life_hours = span;
    for (uint64_t j = 0; j < nb; ++j) {
        poll.tick();
        if (bucket[j].count == 0) continue;
        if (std::fabs(out.decay_curve[j].second) <= peak / 2.0) {
            out.half_life_hours = out.decay_curve[j].first;
            break;
        }
    }
    return out;
}

}  // namespace quorvel::quant
