// The streaming detectors of the `quant` module (see detectors.hpp).
//
// VPIN buckets carry overflow: the part of a trade above what closes the
// open bucket fills the following buckets with the trade's side, so no
// volume is lost and one trade may close several buckets. Full buckets of
// one trade are kept as one run with a count, which keeps a huge trade O(1)
// and bounds memory by n_buckets whatever the trade size.
#include "quant/stats/detectors.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/format.hpp"
#include "quant/numerics/arg_rules.hpp"
#include "quant/numerics/finite.hpp"

namespace quorvel::quant {

// ---- OfiTracker --------------------------------------------------------------

namespace {
constexpr double kOfiQuantityLimit = 1e300;
}  // namespace

CallResult<double> OfiTracker::update(double b, double a) const {
    ArgRules r;
    r.finite("best_bid_qty", b).finite("best_ask_qty", a);
    if (r.failed()) return r.error();
    // The running sum telescopes to (bid - ask) now minus (bid - ask) at the
    // first update, so with every quantity within kOfiQuantityLimit it stays
    // finite for any count a 64-bit counter reaches, rounding included. A
    // larger quantity is refused wherever it comes, the first one included:
    // kept as the first pair, it would make the imbalance of every ordinary
    // pair after it overflow.
    if (!(std::fabs(b) <= kOfiQuantityLimit && std::fabs(a) <= kOfiQuantityLimit))
        return PlainError::value("best_bid_qty and best_ask_qty are too large: the order flow imbalance overflows "
                                 "(quantities must be at most 1e300 in magnitude)");
    return s_.with([&](OfiState& s) -> double {
        if (!s.has_prev) {
            s.prev_bid = b;
            s.prev_ask = a;
            s.has_prev = true;
            return 0.0;
        }
        const double delta = (b - s.prev_bid) - (a - s.prev_ask);
        s.prev_bid = b;
        s.prev_ask = a;
        s.cumulative += delta;
        return delta;
    });
}

double OfiTracker::cumulative() const {
    return s_.with([](OfiState& s) { return s.cumulative; });
}

void OfiTracker::reset() const {
    s_.with([](OfiState& s) { s = OfiState{}; });
}

std::string OfiTracker::repr() const {
    double c = cumulative();
    std::string out = "OfiTracker(cumulative=";
    append_fixed(out, c, 4);
    out += ')';
    return out;
}

// ---- VpinDetector --------------------------------------------------------------

VpinDetector VpinDetector::create(double bucket_volume, uint64_t n_buckets) {
    VpinState s;
    s.bucket_volume = bucket_volume > 0.0 ? bucket_volume : 1000.0;  // NaN too
    s.n_buckets = n_buckets == 0 ? 1 : n_buckets;
    return VpinDetector(std::move(s));
}

namespace {

// Appends `count` closed buckets (buy, sell), drops the oldest beyond
// n_buckets, and recomputes VPIN over what is held.
void close_buckets(VpinState& s, double buy, double sell, uint64_t count) {
    if (count == 0) return;
    count = std::min(count, s.n_buckets);
    s.runs.push_back(VpinBucketRun{buy, sell, count});
    s.held += count;
    while (s.held > s.n_buckets) {
        VpinBucketRun& oldest = s.runs.front();
        const uint64_t drop = std::min(oldest.count, s.held - s.n_buckets);
        oldest.count -= drop;
        s.held -= drop;
        if (oldest.count == 0) s.runs.pop_front();
    }
    double imbalance = 0.0, volume = 0.0;
    s.runs.for_each([&](const VpinBucketRun& r) {
        if (r.count == 1) {
            imbalance += std::fabs(r.buy - r.sell);
            volume += r.buy + r.sell;
        } else {
            const double k = static_cast<double>(r.count);
            imbalance += k * std::fabs(r.buy - r.sell);
            volume += k * (r.buy + r.sell);
        }
    });
    s.vpin = volume > 0.0 ? imbalance / volume : 0.0;
}

}  // namespace

CallResult<double> VpinDetector::update(double /*price*/, double volume, bool is_buy) const {
    if (ArgRules r; r.finite("volume", volume).failed()) return r.error();
    return s_.with([&](VpinState& s) {
        const double v = std::fabs(volume);
        const double bv = s.bucket_volume;
        double& side = is_buy ? s.open_buy : s.open_sell;
        if (s.open_volume + v < bv) {
            side += v;
            s.open_volume += v;
            return s.vpin;
        }
        // The trade completes the open bucket ...
        const double room = bv - s.open_volume;
        side += room;
        close_buckets(s, s.open_buy, s.open_sell, 1);
        s.open_buy = s.open_sell = s.open_volume = 0.0;
        // ... and its remainder fills whole buckets, then opens the next one.
        double rest = v - room;
        if (rest >= bv) {
            double whole;
            if (std::isinf(rest)) {
                whole = static_cast<double>(s.n_buckets);
                rest = 0.0;
            } else {
                whole = std::floor(rest / bv);
                rest -= whole * bv;
                if (rest < 0.0) {  // rounding of the quotient
                    whole -= 1.0;
                    rest += bv;
                } else if (rest >= bv) {
                    whole += 1.0;
                    rest -= bv;
                }
            }
            const uint64_t count = whole >= static_cast<double>(s.n_buckets)
                                       ? s.n_buckets
                                       : static_cast<uint64_t>(std::max(whole, 0.0));
            close_buckets(s, is_buy ? bv : 0.0, is_buy ? 0.0 : bv, count);
        }
        if (rest > 0.0) {
            side = rest;
            s.open_volume = rest;
        }
        return s.vpin;
    });
}

double VpinDetector::current_vpin() const {
    return s_.with([](VpinState& s) { return s.vpin; });
}

void VpinDetector::reset() const {
    s_.with([](VpinState& s) {
        s.runs.clear();
        s.held = 0;
        s.open_buy = s.open_sell = s.open_volume = 0.0;
        s.vpin = 0.0;
    });
}

std::string VpinDetector::repr() const {
    auto [held, n, vpin] = s_.with([](VpinState& s) { return std::tuple(s.held, s.n_buckets, s.vpin); });
    std::string out = "VpinDetector(buckets=";
    out += std::to_string(held);
    out += '/';
    out += std::to_string(n);
    out += ", vpin=";
    append_fixed(out, vpin, 4);
    out += ')';
    return out;
}

// ---- CusumDetector ------------------------------------------------------------------

CusumDetector CusumDetector::create(double threshold, double drift) {
    CusumState s;
    s.threshold = threshold > 0.01 ? threshold : 0.01;  // NaN too
    s.drift = drift;
    return CusumDetector(s);
}

CallResult<bool> CusumDetector::update(double x) const {
    if (ArgRules r; r.finite("value", x).failed()) return r.error();
    // A value whose deviations would overflow the running variance is
    // refused wherever it comes: kept, it would leave an infinite spread
    // behind, or make every ordinary value after it overflow.
    if (!fits_running_variance(x))
        return PlainError::value("value " + fmt_plain(x) +
                                 " is too large: the running variance overflows (values must be at most 1e144 in magnitude)");
    return s_.with([&](CusumState& s) -> CallResult<bool> {
        const uint64_t n_old = s.count;
        const uint64_t n = n_old + 1;
        const double d = x - s.mean;
        s.count = n;
        s.mean += d / static_cast<double>(n);
        s.m2 += d * (x - s.mean);
        double z;
        if (n < 2) {
            z = x - s.mean;
        } else {
            // A spread within rounding of the values' own size is none,
            // whatever their units.
            const double sd = std::sqrt(s.m2 / static_cast<double>(n_old));
            z = sd > 1e-15 * std::fabs(s.mean) ? (x - s.mean) / sd : 0.0;
        }
        const double up = s.upper + z - s.drift;
        const double lo = s.lower - z - s.drift;
        s.upper = up > 0.0 ? up : 0.0;  // a NaN sum restarts at zero
        s.lower = lo > 0.0 ? lo : 0.0;
        if (s.threshold < s.upper || s.threshold < s.lower) {
            s.upper = 0.0;
            s.lower = 0.0;
            return true;
        }
        return false;
    });
}

double CusumDetector::upper() const {
    return s_.with([](CusumState& s) { return s.upper; });
}

double CusumDetector::lower() const {
    return s_.with([](CusumState& s) { return s.lower; });
}

void CusumDetector::reset() const {
    s_.with([](CusumState& s) {
        s.count = 0;
        s.mean = s.m2 = s.upper = s.lower = 0.0;
    });
}

std::string CusumDetector::repr() const {
    auto [up, lo, th] = s_.with([](CusumState& s) { return std::tuple(s.upper, s.lower, s.threshold); });
    std::string out = "CusumDetector(upper=";
    append_fixed(out, up, 4);
    out += ", lower=";
    append_fixed(out, lo, 4);
    out += ", threshold=";
    append_fixed(out, th, 1);
    out += ')';
    return out;
}

// ---- HawkesProcess -------------------------------------------------------------------

HawkesProcess HawkesProcess::create(double mu, double alpha, double beta, uint64_t max_events) {
    HawkesState s;
    s.mu = mu > 0.0 ? mu : 0.0;  // NaN becomes 0.0
    s.alpha = alpha > 0.0 ? alpha : 0.0;
    s.beta = beta > 1e-10 ? beta : 1e-10;
    s.max_events = std::max<uint64_t>(max_events, 10);
    return HawkesProcess(std::move(s));
}

CallResult<void> HawkesProcess::add_event(double timestamp) const {
    if (ArgRules r; r.finite("timestamp", timestamp).failed()) return r.error();
    s_.with([&](HawkesState& s) {
        s.events.push_back(timestamp);
        while (s.events.size() > s.max_events) s.events.pop_front();
    });
    return {};
}

namespace {
double intensity_at(const HawkesState& s, double t) {
    double lambda = s.mu;
    s.events.for_each([&](double ti) {
        const double d = t - ti;
        if (d > 0.0) lambda += std::exp(-s.beta * d) * s.alpha;
    });
    return std::isfinite(lambda) ? lambda : 0.0;
}
}  // namespace

double HawkesProcess::intensity(double t) const {
    return s_.with([&](HawkesState& s) { return intensity_at(s, t); });
}

double HawkesProcess::intensity_now() const {
    using namespace std::chrono;
    const auto since = system_clock::now().time_since_epoch();
    double t = 0.0;
    if (since.count() > 0) {
        const auto secs = duration_cast<seconds>(since);
        const auto nanos = duration_cast<nanoseconds>(since - secs);
        t = static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
    }
    return intensity(t);
}

double HawkesProcess::expected_events(double t, double h) const {
    return s_.with([&](HawkesState& s) {
        double e = s.mu * h;
        const double ratio = s.alpha / s.beta;
        s.events.for_each([&](double ti) {
            const double d = t - ti;
            if (d >= 0.0) e += (std::exp(-s.beta * d) - std::exp(-s.beta * (d + h))) * ratio;
        });
        e = e > 0.0 ? e : 0.0;  // NaN becomes 0.0
        return std::isfinite(e) ? e : 0.0;
    });
}

double HawkesProcess::branching_ratio() const {
    return s_.with([](HawkesState& s) { return s.beta > 1e-15 ? s.alpha / s.beta : 0.0; });
}

uint64_t HawkesProcess::event_count() const {
    return s_.with([](HawkesState& s) { return static_cast<uint64_t>(s.events.size()); });
}

void HawkesProcess::reset() const {
    s_.with([](HawkesState& s) { s.events.clear(); });
}

std::string HawkesProcess::repr() const {
    auto [mu, alpha, beta, n] = s_.with(
        [](HawkesState& s) { return std::tuple(s.mu, s.alpha, s.beta, static_cast<uint64_t>(s.events.size())); });
    std::string out = "HawkesProcess(mu=";
    append_fixed(out, mu, 4);
    out += ", alpha=";
    append_fixed(out, alpha, 4);
    out += ", beta=";
    append_fixed(out, beta, 4);
    out += ", events=";
    out += std::to_string(n);
    out += ')';
    return out;
}

}  // namespace quorvel::quant
