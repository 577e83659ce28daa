// Information-driven bars (see bars.hpp). One pass over the ticks per call:
// a bar accumulates ticks until its kind's closing rule holds after a tick,
// and the ticks left at the end form the last bar. The adaptive kinds share
// the tick rule (the sign of each price change, kept through unchanged
// prices and across bars) and an expected threshold smoothed, bar by bar,
// with the tick counts of the bars their rule closed.
#include "quant/stats/bars.hpp"

#include <cmath>

#include "core/format.hpp"
#include "core/interrupt.hpp"

namespace quorvel::quant {

std::string Bar::repr() const {
    std::string s = "Bar(ts=";
    append_fixed(s, timestamp, 3);
    s += ", o=";
    append_fixed(s, open, 6);
    s += ", h=";
    append_fixed(s, high, 6);
    s += ", l=";
    append_fixed(s, low, 6);
    s += ", c=";
    append_fixed(s, close, 6);
    s += ", vol=";
    append_fixed(s, volume, 2);
    s += ", vwap=";
    append_fixed(s, vwap, 6);
    s += ", ticks=";
    s += std::to_string(n_ticks);
    s += ')';
    return s;
}

namespace {

// The bar being built, with its value sum (price x volume) for the VWAP.
struct OpenBar {
    Bar bar;
    double value = 0.0;
    bool open = false;

    void add(double t, double p, double v) {
        if (!open) {
            bar = Bar{t, p, p, p, p, 0.0, 0.0, 0};
            value = 0.0;
            open = true;
        }
        if (p > bar.high) bar.high = p;
        if (p < bar.low) bar.low = p;
        bar.close = p;
        bar.volume += v;
        value += p * v;
        ++bar.n_ticks;
    }

    void emit(std::vector<Bar>& out) {
        bar.vwap = bar.volume > 0.0 ? value / bar.volume : bar.close;
        out.push_back(bar);
        open = false;
    }
};

CallResult<bool> check_lengths(const Series& t, const Series& p, const Series& v) {
    if (t.size() != p.size() || p.size() != v.size())
        return PlainError::value("timestamps, prices, and volumes must have the same length");
    return t.empty();
}

// Walks the ticks; `closes(bar)` is asked after each tick is added.
template <class Closes>
std::vector<Bar> sample(const Series& t, const Series& p, const Series& v, size_t reserve, Closes&& closes) {
    std::vector<Bar> out;
    out.reserve(reserve);
    OpenBar cur;
    InterruptPoller poll(1 << 16);
    for (size_t k = 0; k < t.size(); ++k) {
        poll.tick();
        cur.add(t[k], p[k], v[k]);
        if (closes(k, cur)) cur.emit(out);
    }
    if (cur.open) cur.emit(out);
    return out;
}

enum class Adaptive { TickImbalance, VolumeImbalance, TickRun, VolumeRun };

Bars adaptive_bars(const Series& t, const Series& p, const Series& v, double initial, Adaptive kind) {
    auto empty = check_lengths(t, p, v);
    if (!empty.ok()) return std::move(empty).error();
    if (empty.value() || initial <= 0.0) return std::vector<Bar>{};
    double expected = initial, span = initial;
    double sign = 1.0;
    double theta = 0.0, buys = 0.0, sells = 0.0;
    return sample(t, p, v, t.size() / 100 + 1, [&](size_t k, const OpenBar& cur) {
        if (k > 0) {
            const double d = p[k] - p[k - 1];
            if (d > 0.0)
                sign = 1.0;
            else if (d < 0.0)
                sign = -1.0;  // unchanged or NaN: the previous sign stays
        }
        if (cur.bar.n_ticks == 1) theta = buys = sells = 0.0;  // a new bar restarts its statistic
        double stat = 0.0;  // set by every kind; the switch cannot show that for an enum class
        switch (kind) {
            case Adaptive::TickImbalance:
                theta += sign;
                stat = std::fabs(theta);
                break;
            case Adaptive::VolumeImbalance:
                theta += sign * v[k];
                stat = std::fabs(theta);
                break;
            case Adaptive::TickRun:
            case Adaptive::VolumeRun: {
                const double w = kind == Adaptive::TickRun ? 1.0 : v[k];
                (sign > 0.0 ? buys : sells) += w;
                // The larger side; a NaN side yields to the other.
                stat = std::isnan(buys) ? sells : std::isnan(sells) ? buys : (buys > sells ? buys : sells);
                break;
            }
        }
        if (!(stat >= expected)) return false;
        const double len = static_cast<double>(cur.bar.n_ticks);
        const double a = 2.0 / (span + 1.0);
        expected = expected * (1.0 - a) + len * a;
        span = len;
        return true;
    });
}

}  // namespace

Bars tick_bars(const Series& t, const Series& p, const Series& v, uint64_t threshold) {
    auto empty = check_lengths(t, p, v);
    if (!empty.ok()) return std::move(empty).error();
    if (empty.value() || threshold == 0) return std::vector<Bar>{};
    return sample(t, p, v, static_cast<size_t>(t.size() / threshold) + 1,
                  [&](size_t, const OpenBar& cur) { return cur.bar.n_ticks == threshold; });
}

Bars volume_bars(const Series& t, const Series& p, const Series& v, double threshold) {
    auto empty = check_lengths(t, p, v);
    if (!empty.ok()) return std::move(empty).error();
    if (empty.value() || threshold <= 0.0) return std::vector<Bar>{};
    return sample(t, p, v, t.size() / 100 + 1,
                  [&](size_t, const OpenBar& cur) { return cur.bar.volume >= threshold; });
}

Bars dollar_bars(const Series& t, const Series& p, const Series& v, double threshold) {
    auto empty = check_lengths(t, p, v);
    if (!empty.ok()) return std::move(empty).error();
    if (empty.value() || threshold <= 0.0) return std::vector<Bar>{};
    return sample(t, p, v, t.size() / 100 + 1, [&](size_t, const OpenBar& cur) { return cur.value >= threshold; });
}

Bars tick_imbalance_bars(const Series& t, const Series& p, const Series& v, double e0) {
    return adaptive_bars(t, p, v, e0, Adaptive::TickImbalance);
}
Bars volume_imbalance_bars(const Series& t, const Series& p, const Series& v, double e0) {
    return adaptive_bars(t, p, v, e0, Adaptive::VolumeImbalance);
}
Bars tick_run_bars(const Series& t, const Series& p, const Series& v, double e0) {
    return adaptive_bars(t, p, v, e0, Adaptive::TickRun);
}
Bars volume_run_bars(const Series& t, const Series& p, const Series& v, double e0) {
    return adaptive_bars(t, p, v, e0, Adaptive::VolumeRun);
}

}  // namespace quorvel::quant
