// Event labelling routines of labeling.hpp.
#include "quant/resampling/labeling.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "core/format.hpp"
#include "core/interrupt.hpp"

namespace quorvel::quant {

namespace {

// NaN and both infinities fail, as do zero and negatives; this is the test for the CUSUM threshold
// and for every entry price.
bool positive_finite(double x) { return std::isfinite(x) && x > 0.0; }

// The first two checks of both labelling functions; the series length
// check comes first.
std::optional<PlainError> check_inputs(const std::vector<double>& prices, const std::vector<double>& timestamps,
                                       uint64_t vol_span) {
    // Order matters for the message a caller sees: the length error wins over a timestamp
    // mismatch, which wins over a zero span. Timestamps take part only in this length check.
    if (prices.size() < 2) return PlainError::value("prices must have at least 2 elements");
    if (timestamps.size() != prices.size())
        return PlainError::value("timestamps length (" + std::to_string(timestamps.size()) +
                                 ") must match prices length (" + std::to_string(prices.size()) + ")");
    if (vol_span == 0) return PlainError::value("vol_span must be > 0");
    return std::nullopt;
}

// Which barrier ended a scan; Vertical also covers a scan that found no touch at all.
enum class Touch { Upper, Lower, Vertical };

// `index` is the touch (or vertical) position and `ret` the log return from entry to the price
// there.
struct Scan {
    Touch touch;
    uint64_t index;
    double ret;
};

// Scans forward from entry i for the first price at or beyond an active
// barrier, up to the vertical barrier min(n - 1, i + max_holding) (the sum
// saturates; max_holding 0 means the last price).
Scan barrier_scan(const std::vector<double>& p, uint64_t i, double sigma, double upper_mult, double lower_mult,
                  uint64_t max_holding, InterruptPoller& poll) {
    // Callers pass at least two prices (`check_inputs`), so `last` does not wrap.
    const uint64_t last = p.size() - 1;
    uint64_t end = last;
    if (max_holding != 0) {
        uint64_t reach;
        // Example: i = 5 and max_holding = UINT64_MAX overflow, so reach saturates and `end`
        // becomes `last`.
        if (__builtin_add_overflow(i, max_holding, &reach)) reach = UINT64_MAX;
        end = std::min(last, reach);
    }
    const double entry = p[i];
    // A barrier is active only when both its multiplier and sigma are positive; a sigma of 0 (the
    // first two prices) or NaN disables both, so the scan runs to the vertical barrier.
    const bool upper = upper_mult > 0.0 && sigma > 0.0;
    const bool lower = lower_mult > 0.0 && sigma > 0.0;
    // Example: entry 100, sigma 0.02, upper 2, lower 1 give up_level 104 and low_level 98.
    const double up_level = (sigma * upper_mult + 1.0) * entry;
    const double low_level = (1.0 - lower_mult * sigma) * entry;
    // The default result is the vertical barrier at `end`; only a touch overwrites it.
    Scan s{Touch::Vertical, end, 0.0};
    // An entry at `end` (e.g. the last price) skips the loop, and ret becomes ln(1) = 0.
    if (i < end) {
        for (uint64_t j = i + 1; j <= end; ++j) {
            const double q = p[j];
            // A non-finite price can never touch a barrier, so it is passed over rather than
            // ending the scan.
            if (!std::isfinite(q)) continue;
            if (upper && q >= up_level) {
                s = {Touch::Upper, j, 0.0};
                break;
            }
            if (lower && q <= low_level) {
                s = {Touch::Lower, j, 0.0};
                break;
            }
        }
        // The poller is credited with the number of prices actually scanned.
        poll.tick(s.index - i);
    }
    const double q = p[s.index];
    // A non-positive or NaN price at the touch index gives ret 0.0 instead of a log of a
    // non-positive ratio.
    s.ret = q > 0.0 ? std::log(q / entry) : 0.0;
    return s;
}

// An unusable entry gets label 0, ret 0.0, barrier "vb" and a touch index equal to its own index,
// without scanning.
BarrierLabel bad_entry(uint64_t i) { return BarrierLabel{i, 0, 0.0, "vb", i}; }

}  // namespace

// ret is printed with six decimals through `fmt_fixed`; barrier is quoted.
std::string BarrierLabel::repr() const {
    return "BarrierLabel(event_idx=" + std::to_string(event_idx) + ", label=" + std::to_string(label) +
           ", ret=" + fmt_fixed(ret, 6) + ", barrier=\"" + barrier + "\", touch_idx=" + std::to_string(touch_idx) +
           ")";
}

// Example: prices [100, 0, 110] give returns [0.0, 0.0], because each return touching the zero
// price is zeroed.
std::vector<double> log_returns(const std::vector<double>& p) {
    std::vector<double> r;
    if (p.size() < 2) return r;
    r.resize(p.size() - 1);
    for (size_t i = 0; i + 1 < p.size(); ++i) r[i] = (p[i] > 0.0 && p[i + 1] > 0.0) ? std::log(p[i + 1] / p[i]) : 0.0;
    return r;
}

namespace {

// Replaces the m returns at r by their volatilities. The expanding window
// (j < span) and the exponential recursion (started at j = 1, read from
// j = span on) advance in one loop, each reading return j before slot j
// takes its volatility; each keeps its own order of operations.
void ewm_volatility_in_place(double* r, size_t m, uint64_t span) {
    // An empty range has no seed value r[0], so nothing is done.
    if (m == 0) return;
    // Example: span 20 gives alpha = 2/21 ≈ 0.0952.
    const double alpha = 2.0 / (static_cast<double>(span) + 1.0);
    // The exponential recursion is needed only when some slot j >= span exists, that is, when m >
    // span.
    const bool exponential = m > span;
    // `a` and `q` are the running sum and sum of squares of the expanding window; `mu` and `var`
    // are the exponentially weighted mean and variance. All are seeded from return 0.
    double a = r[0], q = r[0] * r[0];
    double mu = r[0], var = 0.0;
    // The first volatility is always 0, since one return has no spread.
    r[0] = 0.0;
    for (size_t j = 1; j < m; ++j) {
        const double x = r[j];
        double v = 0.0;
        // The sample standard deviation of returns 0..j (g = j + 1 values, divisor g - 1).
        // Example: returns 0.01 and 0.03 give w = (0.001 - 0.0008)/1 = 0.0002 and v ≈ 0.0141.
        if (j < span) {
            a += x;
            q += x * x;
            const double g = static_cast<double>(j + 1);
            const double mean = a / g;
            const double w = (q - (mean * g) * mean) / (g - 1.0);
            // Rounding can drive w slightly negative for near-constant returns; that becomes 0
            // instead of a NaN square root.
            v = w > 0.0 ? std::sqrt(w) : 0.0;
        }
        if (exponential) {
            const double delta = x - mu;
            // The variance is updated with the old mean before `mu` moves; swapping these two
            // lines would change every value.
            var = (var + delta * (alpha * delta)) * (1.0 - alpha);
            mu = mu + alpha * delta;
            // Before j reaches span, the recursion still runs but its value is discarded; the
            // expanding window supplies slots 1..span-1.
            if (j >= span) v = var > 0.0 ? std::sqrt(var) : 0.0;
        }
        // The overwrite is possible because x was read first and later iterations only read slots
        // above j.
        r[j] = v;
    }
}

}  // namespace

// Works on a copy, so the caller's returns are left unchanged.
std::vector<double> ewm_volatility(const std::vector<double>& r, uint64_t span) {
    std::vector<double> v(r);
    ewm_volatility_in_place(v.data(), v.size(), span);
    return v;
}

CallResult<std::vector<double>> get_daily_vol(std::span<const double> prices, uint64_t span) {
    if (prices.size() < 2) return PlainError::value("prices must have at least 2 elements");
    if (span == 0) return PlainError::value("span must be > 0");
    // One table: slot 0 stays 0, the returns go into slots 1.. and are
    // replaced there by their volatilities.
    const size_t n = prices.size();
    std::vector<double> out(n);
    // Price 0 has no return; slot 1 holds the volatility of the first return, which is also 0. So
    // the first two outputs are always 0.0.
    out[0] = 0.0;
    for (size_t i = 0; i + 1 < n; ++i)
        out[i + 1] = (prices[i] > 0.0 && prices[i + 1] > 0.0) ? std::log(prices[i + 1] / prices[i]) : 0.0;
    // The volatilities go over the n - 1 returns held in slots 1..n-1.
    ewm_volatility_in_place(out.data() + 1, n - 1, span);
    return out;
}

CallResult<std::vector<uint64_t>> cusum_filter(const std::vector<double>& p, double threshold) {
    std::vector<uint64_t> events;
    // Fewer than two prices return an empty list before the threshold is checked, so a bad
    // threshold passes unnoticed there.
    if (p.size() < 2) return events;
    if (!positive_finite(threshold)) return PlainError::value("threshold must be a positive finite number");
    double s_pos = 0.0, s_neg = 0.0;
    for (size_t i = 1; i < p.size(); ++i) {
        const double d = p[i] - p[i - 1];
        // A NaN or infinite change leaves both sums as they were.
        if (!std::isfinite(d)) continue;
        // Example: threshold 1.0 and changes +0.6, +0.5 give s_pos 0.6, then 1.1, so an event is
        // recorded at i = 2 and both sums reset.
        s_neg = std::max(0.0, s_neg - d);
        s_pos = std::max(0.0, s_pos + d);
        if (s_neg >= threshold || s_pos >= threshold) {
            events.push_back(i);
            s_pos = s_neg = 0.0;
        }
    }
    return events;
}

CallResult<std::vector<BarrierLabel>> triple_barrier_labels(const std::vector<double>& prices,
                                                            const std::vector<double>& timestamps,
                                                            const std::vector<uint64_t>& events, PtSl pt_sl,
                                                            double min_ret, uint64_t max_holding,
                                                            uint64_t vol_span) {
    // All inputs are validated before any scan, so a single bad event index fails the whole call
    // with no partial result.
    if (auto e = check_inputs(prices, timestamps, vol_span)) return *e;
    const uint64_t n = prices.size();
    for (uint64_t i : events)
        if (i >= n)
            return PlainError::value("event index " + std::to_string(i) + " is out of bounds (prices length " +
                                     std::to_string(n) + ")");
    // `value()` cannot meet an error here: `check_inputs` already required at least two prices and
    // a nonzero span, which are `get_daily_vol`'s only checks.
    const std::vector<double> sigma = get_daily_vol(prices, vol_span).value();
    std::vector<BarrierLabel> out;
    out.reserve(events.size());
    InterruptPoller poll;
    for (uint64_t i : events) {
        if (!positive_finite(prices[i])) {
            out.push_back(bad_entry(i));
            continue;
        }
        const Scan s = barrier_scan(prices, i, sigma[i], pt_sl.first, pt_sl.second, max_holding, poll);
        // |ret| >= min_ret, also when either is NaN.
        const bool big = !(std::fabs(s.ret) < min_ret);
        int32_t label = 0;
        const char* barrier = "vb";
        switch (s.touch) {
            case Touch::Upper:
                barrier = "pt";
                // A profit-taking touch whose |ret| is below min_ret keeps barrier "pt" but gets
                // label 0.
                label = big ? 1 : 0;
                break;
            case Touch::Lower:
                barrier = "sl";
                label = big ? -1 : 0;
                break;
            case Touch::Vertical:
                // A vertical-barrier event without any move is neither a
                // gain nor a loss.
                if (big && s.ret != 0.0) label = s.ret > 0.0 ? 1 : -1;
                break;
        }
        out.push_back(BarrierLabel{i, label, s.ret, barrier, s.index});
    }
    return out;
}

CallResult<std::vector<BarrierLabel>> meta_labels(const std::vector<double>& prices,
                                                  const std::vector<double>& timestamps,
                                                  const std::vector<std::pair<uint64_t, int32_t>>& primary_signals,
                                                  PtSl pt_sl, uint64_t max_holding, uint64_t vol_span) {
    // `min_ret` plays no part here; only the sign of side × ret decides the label.
    if (auto e = check_inputs(prices, timestamps, vol_span)) return *e;
    const uint64_t n = prices.size();
    for (const auto& [i, side] : primary_signals) {
        if (i >= n)
            return PlainError::value("signal index " + std::to_string(i) + " is out of bounds (prices length " +
                                     std::to_string(n) + ")");
        if (side != 1 && side != -1)
            return PlainError::value("signal side must be +1 or -1, got " + std::to_string(side));
    }
    const std::vector<double> sigma = get_daily_vol(prices, vol_span).value();
    std::vector<BarrierLabel> out;
    out.reserve(primary_signals.size());
    InterruptPoller poll;
    for (const auto& [i, side] : primary_signals) {
        if (!positive_finite(prices[i])) {
            out.push_back(bad_entry(i));
            continue;
        }
        const bool is_long = side == 1;
        // For a short signal the multipliers swap, since its profit lies below entry. Example:
        // pt_sl (2, 1) and side -1 give up = 1 and down = 2.
        const double up = is_long ? pt_sl.first : pt_sl.second;
        const double down = is_long ? pt_sl.second : pt_sl.first;
        const Scan s = barrier_scan(prices, i, sigma[i], up, down, max_holding, poll);
        const char* barrier = "vb";
        // The barrier names follow the trade's side, not the price direction: a short's lower
        // touch is "pt".
        if (s.touch == Touch::Upper) barrier = is_long ? "pt" : "sl";
        if (s.touch == Touch::Lower) barrier = is_long ? "sl" : "pt";
        // A zero return, including a bad touch price, gives label 0.
        const int32_t label = static_cast<double>(side) * s.ret > 0.0 ? 1 : 0;
        out.push_back(BarrierLabel{i, label, s.ret, barrier, s.index});
    }
    return out;
}

CallResult<std::vector<BarrierLabel>> drop_labels(const std::vector<BarrierLabel>& labels, double min_pct) {
    // The negated range test also rejects NaN.
    if (!(min_pct >= 0.0 && min_pct <= 1.0)) return PlainError::value("min_pct must be in [0.0, 1.0]");
    std::vector<BarrierLabel> out;
    if (labels.empty()) return out;
    std::map<int32_t, uint64_t> counts;
    for (const auto& l : labels) ++counts[l.label];
    // Example: 10 labels with min_pct 0.25 give k = ceil(2.5) = 3, so a class with 2 members is
    // dropped. min_pct 0 keeps everything.
    const double k = std::ceil(min_pct * static_cast<double>(labels.size()));
    for (const auto& l : labels)
        if (static_cast<double>(counts[l.label]) >= k) out.push_back(l);
    return out;
}

}  // namespace quorvel::quant
