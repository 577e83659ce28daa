// The metamorphic executor; see metamorphic.hpp.
#include "hive/metamorphic.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/format.hpp"

namespace quorvel::hive {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// NaN passes through unchanged because std::clamp would give an unspecified result for it; every
// other value ends in [0, 1].
double clamp_unit(double x) { return std::isnan(x) ? x : std::clamp(x, 0.0, 1.0); }
double at_least(double x, double lo) { return x >= lo ? x : lo; }  // NaN gives lo

// Box-Muller: turns two uniform draws into one standard normal value. u1 is floored at 1e-15 so
// log(u1) stays finite when the generator returns 0.
double normal(LcgRng& g) {
    double u1 = std::max(g.next_f64(), 1e-15);
    double u2 = g.next_f64();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
}

// Marsaglia-Tsang gamma variate of shape k.
double gamma_draw(LcgRng& g, double k) {
    // A shape this close to zero yields 0 without drawing.
    if (k < 1e-15) return 0.0;
    // Shapes below 1 draw with shape k+1 and scale by u^(1/k). For example, k = 0.5 draws at 1.5
    // and multiplies by u squared.
    if (k < 1.0) {
        double x = gamma_draw(g, k + 1.0);
        double u = g.next_f64();
        return x * std::pow(std::max(u, 1e-15), 1.0 / k);
    }
    // From here on, k >= 1, so d >= 2/3 and c is finite. Each pass either returns d*v or rejects
    // and draws again.
    double d = k - 1.0 / 3.0, c = 1.0 / std::sqrt(9.0 * d);
    for (;;) {
        double z = normal(g);
        double v = 1.0 + c * z;
        // A non-positive v cannot be cubed into a valid candidate, so the pass is retried.
        if (v <= 0.0) continue;
        v = v * v * v;
        double u = std::max(g.next_f64(), 1e-15);
        // This is a cheap squeeze test. Only when it fails is the exact log test on the next line
        // evaluated.
        if (u < 1.0 - 0.0331 * z * z * z * z) return d * v;
        if (std::log(u) < 0.5 * z * z + d * (1.0 - v + std::log(v))) return d * v;
    }
}

// Forms a beta(a, b) sample as g1/(g1+g2). With the State defaults 2 and 5, the mean is 2/7.
double aggression(LcgRng& g, double a, double b) {
    double g1 = gamma_draw(g, a), g2 = gamma_draw(g, b);
    // If both gammas are effectively zero, the ratio would be 0/0, so the midpoint 0.5 is returned
    // instead.
    if (g1 + g2 < 1e-15) return 0.5;
    return clamp_unit(g1 / (g1 + g2));
}

// A positive n_slices is used as given, capped at 100. Otherwise there is one slice per 100 units
// of size, rounded up and kept within 2..20. For example, 450 gives 5, 50 gives 2, 5000 gives 20,
// and NaN gives 2.
uint64_t slice_count(double total_size, uint64_t n_slices) {
    if (n_slices > 0) return std::min<uint64_t>(n_slices, 100);
    double c = std::ceil(total_size / 100.0);
    uint64_t n;
    // This catches NaN, zero and negative sizes, all of which end up as 2 after the clamp.
    if (!(c > 0.0)) n = 0;
    else if (c >= 18446744073709551616.0) n = std::numeric_limits<uint64_t>::max();
    else n = static_cast<uint64_t>(c);
    // The result is never below 1, so the division by n in create_plan is always defined.
    return std::clamp<uint64_t>(n, 2, 20);
}

}  // namespace

// The parameters are sanitised before use. A NaN jitter stays NaN, and NaN or too-small alphas and
// betas become 0.01.
MetamorphicExecutor MetamorphicExecutor::create(double size_jitter, double aggression_alpha, double aggression_beta,
                                                bool enabled) {
    MetamorphicExecutor e;
    e.state_.with([&](State& s) {
        s.size_jitter = clamp_unit(size_jitter);
        s.aggression_alpha = at_least(aggression_alpha, 0.01);
        s.aggression_beta = at_least(aggression_beta, 0.01);
        s.enabled = enabled;
        // The clock seed replaces the State default seed of 1, so each executor draws a different
        // sequence.
        s.rng.state = clock_seed();
    });
    return e;
}

// Buckets the non-NaN range of the history into 10 bins and returns the Shannon entropy in bits,
// at most log2(10). For example, {0, 1} puts one value in bin 0 and one in bin 9, giving 1.0.
double MetamorphicExecutor::entropy_of(const std::deque<double>& history) {
    if (history.size() < 2) return 0.0;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (double x : history) {
        if (std::isnan(x)) continue;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    // A constant history, or one that is all NaN, has no spread and scores 0.
    if (!(hi - lo >= 1e-15)) return 0.0;
    std::size_t bins[10] = {};
    for (double x : history) {
        double b = std::round((x - lo) / (hi - lo) * 9.0);
        // A NaN entry is left out of lo and hi, but it is still counted here, in bin 0.
        std::size_t k = std::isnan(b) || b < 0.0 ? 0 : static_cast<std::size_t>(std::min(b, 9.0));
        ++bins[k];
    }
    double n = static_cast<double>(history.size()), h = 0.0;
    for (std::size_t c : bins)
        if (c) {
            double p = static_cast<double>(c) / n;
            h -= p * std::log2(p);
        }
    return h;
}

CallResult<ExecutionPlan> MetamorphicExecutor::create_plan(std::string market_id, std::string side, double total_size,
                                                           double urgency, uint64_t n_slices, bool add_decoys,
                                                           std::optional<std::vector<std::string>> venues) const {
    // This check runs before the state is touched, so a refused call draws no random numbers and
    // records no history.
    if (venues && venues->empty()) return PlainError::value("venues must name at least one venue");
    auto slices = state_.with([&](State& s) {
        // The plan_venues list is never empty: the State default has one entry, set_venues ignores
        // an empty list, and an explicit empty list is refused above. That keeps every k % v and
        // draw % v defined.
        std::vector<std::string> plan_venues = venues ? std::move(*venues) : s.venues;
        const std::size_t v = plan_venues.size();
        const uint64_t n = slice_count(total_size, n_slices);
        const double base = total_size / static_cast<double>(n);
        std::vector<ExecutionSlice> out;
        // Room is reserved for up to 3 decoys.
        out.reserve(n + 3);
        // When disabled, the plan is deterministic: equal sizes, no delay, 0.5 aggression, no
        // offset, and no decoys even if add_decoys is set.
        if (!s.enabled) {
            for (uint64_t k = 0; k < n; ++k)
                out.push_back(ExecutionSlice::create(base, 0.0, 0.5, plan_venues[k % v], 0.0, false));
        } else {
            const double j = s.size_jitter;
            std::vector<double> sizes(n);
            double sum = 0.0;
            for (auto& sz : sizes) {
                double u = s.rng.next_f64();
                // Each size is scaled by a uniform factor in [1-j, 1+j). For example, j = 0.15
                // gives 0.85 to 1.15 times base.
                sz = base * ((1.0 - j) + u * ((1.0 + j) - (1.0 - j)));
                sum += sz;
            }
            // Renormalising makes the real sizes sum to total_size again. If the sum is near zero,
            // such as when total_size is 0, the sizes are left as drawn.
            if (sum > 1e-15)
                for (auto& sz : sizes) sz = total_size * sz / sum;
            const double rate = at_least(urgency, 0.01);
            for (uint64_t k = 0; k < n; ++k) {
                // The delay is exponential with mean 1/rate. For example, urgency 2 gives a mean
                // delay of 0.5.
                double delay = -std::log(std::max(s.rng.next_f64(), 1e-15)) / rate;
                double aggr = aggression(s.rng, s.aggression_alpha, s.aggression_beta);
                double offset = 0.001 * normal(s.rng);
                out.push_back(ExecutionSlice::create(sizes[k], delay, aggr, plan_venues[k % v], offset, false));
            }
            if (add_decoys) {
                // The number of decoys is 1 to 3.
                uint64_t decoys = s.rng.next_u64() % 3 + 1;
                const double rate_d = std::max(0.5 * rate, 1e-15);
                for (uint64_t d = 0; d < decoys; ++d) {
                    // Each decoy is 1% to 5% of total_size. Decoys use half the rate, so their
                    // mean delay is twice as long.
                    double size = total_size * (0.01 + 0.04 * s.rng.next_f64());
                    double delay = -std::log(std::max(s.rng.next_f64(), 1e-15)) / rate_d;
                    double aggr = aggression(s.rng, s.aggression_alpha, s.aggression_beta);
                    const std::string& venue = plan_venues[s.rng.next_u64() % v];
                    double offset = 0.002 * normal(s.rng);
                    out.push_back(ExecutionSlice::create(size, delay, aggr, venue, offset, true));
                }
            }
        }
        double entropy = 0.0, total = 0.0;
        std::size_t real = 0;
        for (const auto& sl : out)
            if (!sl.is_decoy) {
                total += sl.size;
                ++real;
            }
        // Entropy covers only the real slices, and fewer than two of them score 0. For example,
        // four equal slices give 2 bits.
        if (real >= 2 && !(total < 1e-15)) {
            for (const auto& sl : out) {
                if (sl.is_decoy) continue;
                double p = sl.size / total;
                if (p > 1e-15) entropy -= p * std::log2(p);
            }
        }
        s.entropy_history.push_back(entropy);
        // Once the history passes kHistoryCap, the oldest entry is dropped.
        if (s.entropy_history.size() > kHistoryCap) s.entropy_history.pop_front();
        ++s.plans_created;
        return out;
    });
    return ExecutionPlan::create(std::move(market_id), std::move(side), total_size, urgency, std::move(slices));
}

void MetamorphicExecutor::set_venues(std::vector<std::string> venues) const {
    // An empty list is ignored silently, leaving the current venues in place.
    if (venues.empty()) return;
    state_.with([&](State& s) { s.venues = std::move(venues); });
}

CallResult<void> MetamorphicExecutor::increase_randomization(double factor) const {
    if (!std::isfinite(factor)) return PlainError::value("factor must be finite, got " + fmt_plain(factor));
    // The sign of factor is dropped and the product is clamped to [0, 1]. A jitter of 0 stays 0
    // for any factor.
    state_.with([&](State& s) { s.size_jitter = clamp_unit(std::fabs(factor) * s.size_jitter); });
    return {};
}

CallResult<void> MetamorphicExecutor::decrease_randomization(double factor) const {
    if (!std::isfinite(factor)) return PlainError::value("factor must be finite, got " + fmt_plain(factor));
    // A zero factor divides by 1e-15, which pushes any positive jitter to 1. For example, 0.15
    // with factor 0.5 gives 0.3.
    state_.with([&](State& s) { s.size_jitter = clamp_unit(s.size_jitter / std::max(std::fabs(factor), 1e-15)); });
    return {};
}

double MetamorphicExecutor::behavioral_entropy() const {
    return state_.with([](State& s) { return entropy_of(s.entropy_history); });
}

ExecutorStatus MetamorphicExecutor::status() const {
    // All fields are read in one state_.with call, so they describe the same moment.
    return state_.with([](State& s) {
        return ExecutorStatus{s.size_jitter,      s.aggression_alpha,         s.aggression_beta,
                              s.enabled,          s.venues.size(),            s.plans_created,
                              entropy_of(s.entropy_history), s.entropy_history.size()};
    });
}

}  // namespace quorvel::hive
