// The change-point detector of bocpd.hpp. One step is O(run lengths): a
// Student-t log density per run (its log-gamma part cached per run length),
// growth and change terms in log space against their common maximum, then
// normalisation, the cap and trimming.
#include "quant/filters/bocpd.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "core/format.hpp"
#include "quant/numerics/arg_rules.hpp"
#include "core/interrupt.hpp"
#include "quant/numerics/numerics.hpp"

namespace quorvel::quant {

namespace {

constexpr double kPi = 3.141592653589793;

// max(v, 1e-300), with NaN giving 1e-300.
double floor_tiny(double v) { return v > 1e-300 ? v : 1e-300; }

// Resets to a single run length 0 holding all the mass, with the prior as its posterior. The cache
// is left alone because it depends only on the prior shape, which never changes.
void initial_state(BocpdState& s) {
    s.dist.assign(1, 1.0);
    s.stats.assign(1, s.prior);
    s.n_observations = 0;
}

// Ties go to the later index (>=), so equal mass favours the longer run.
size_t last_argmax(const std::vector<double>& v) {
    size_t best = 0;
    for (size_t i = 1; i < v.size(); ++i)
        if (v[i] >= v[best]) best = i;
    return best;
}

// Reads stats[r].alpha, so stats must hold at least n records, which holds because stats and dist
// always have equal length. Example: alpha0 = 1 gives, for r = 0, nu 2, u 1.5 and ln_gamma(1.5) -
// ln_gamma(1).
void extend_cache(BocpdState& s, size_t n) {
    while (s.lg_diff.size() < n) {
        const double alpha = s.stats[s.lg_diff.size()].alpha;
        const double nu = 2.0 * alpha;
        const double u = (nu + 1.0) * 0.5;
        s.half_nu1.push_back(u);
        s.lg_diff.push_back(ln_gamma(u) - ln_gamma(nu * 0.5));
    }
}

BocpdResult step(BocpdState& s, double x) {
    const size_t n = s.dist.size();
    extend_cache(s, n);
    // h is the per-step change probability. hazard_rate 250 gives h 0.004, growth log(0.996) and
    // change log(0.004). A hazard_rate of 1 or less makes 1 - h non-positive, which floor_tiny
    // turns into a growth weight of about 1e-300.
    const double h = 1.0 / s.hazard_rate;
    const double g = std::log(floor_tiny(1.0 - h));
    const double c = std::log(floor_tiny(h));

    std::vector<double> a(n), b(n);
    double m = -std::numeric_limits<double>::infinity();
    for (size_t r = 0; r < n; ++r) {
        const NigStats& st = s.stats[r];
        // This is the squared scale of the run's Student-t predictive. A non-positive or
        // non-finite value falls back to a fixed log density of -50.
        const double sigma2 = ((st.kappa + 1.0) * st.beta) / (st.kappa * st.alpha);
        const double nu = 2.0 * st.alpha;
        double pred;
        if (sigma2 <= 0.0 || nu <= 0.0 || !std::isfinite(sigma2)) {
            pred = -50.0;
        } else {
            const double u = s.half_nu1[r];
            const double d = x - st.mu;
            pred = s.lg_diff[r] - 0.5 * std::log(nu * kPi * sigma2) - u * std::log((d * d) / (nu * sigma2) + 1.0);
        }
        // Flooring keeps log from returning -infinity for runs whose mass has underflowed.
        const double lp = std::log(floor_tiny(s.dist[r])) + pred;
        a[r] = lp + g;
        b[r] = lp + c;
        // m is the maximum over both the growth and change terms. Subtracting it before exp keeps
        // the largest term at 1, so the sums do not underflow.
        if (a[r] > m) m = a[r];  // NaN never wins
        if (b[r] > m) m = b[r];
    }

    // q[0] collects the change mass from every run, since each one restarts at length 0. q[r + 1]
    // is run r grown by one.
    std::vector<double> q(n + 1);
    double q0 = 0.0;
    for (size_t r = 0; r < n; ++r) q0 = q0 + std::exp(b[r] - m);
    q[0] = q0;
    for (size_t r = 0; r < n; ++r) q[r + 1] = std::exp(a[r] - m);
    double total = 0.0;
    for (double v : q) total = total + v;
    // If every term underflowed to zero, the mass is spread evenly instead of dividing by zero.
    if (total > 0.0) {
        for (double& v : q) v = v / total;
    } else {
        for (double& v : q) v = 1.0 / static_cast<double>(n + 1);
    }

    // The new run starts from the prior. Each grown run gets the conjugate update of its mean,
    // count, shape (plus 0.5) and rate from x.
    std::vector<NigStats> next(n + 1);
    next[0] = s.prior;
    for (size_t r = 0; r < n; ++r) {
        const NigStats& st = s.stats[r];
        const double d = x - st.mu;
        next[r + 1] = {(st.kappa * st.mu + x) / (st.kappa + 1.0), st.kappa + 1.0, st.alpha + 0.5,
                       st.beta + (d * d) * (st.kappa * 0.5) / (st.kappa + 1.0)};
    }

    constexpr size_t cap = BocpdDetector::kMaxRunLengths;
    // Before the step, dist has at most 2000 entries, so q has at most 2001 and at most one entry
    // lies beyond the cap. The kept entries are renormalised after the resize.
    if (q.size() > cap) {
        double beyond = 0.0;
        for (size_t r = cap; r < q.size(); ++r) beyond = beyond + q[r];
        q[cap - 1] = q[cap - 1] + beyond;  // the longest kept run absorbs the tail
        q.resize(cap);
        next.resize(cap);
        double kept = 0.0;
        for (double v : q) kept = kept + v;
        if (kept > 0.0)
            for (double& v : q) v = v / kept;
    }
    // Trimming keeps at least one entry and pops stats in step, so dist and stats stay the same
    // length and dist[0] always exists.
    while (q.size() >= 2 && q.back() < 1e-30) {
        q.pop_back();
        next.pop_back();
    }

    s.dist = std::move(q);
    s.stats = std::move(next);
    if (s.n_observations < UINT64_MAX) ++s.n_observations;

    BocpdResult out;
    out.change_prob = s.dist[0];
    out.most_likely_run_length = last_argmax(s.dist);
    // Example: change_prob 0.35 with a most likely run length of 1 counts as a change point, while
    // the same 0.35 with run length 5 does not.
    out.is_changepoint =
        out.change_prob > 0.5 || (out.change_prob > 0.3 && out.most_likely_run_length < 2);
    return out;
}

}  // namespace

std::string BocpdResult::repr() const {
    std::string s = "BocpdResult(change_prob=";
    append_fixed(s, change_prob, 6);
    s += ", run_length=";
    s += std::to_string(most_likely_run_length);
    s += ", is_changepoint=";
    s += fmt_bool(is_changepoint);
    s += ')';
    return s;
}

CallResult<BocpdDetector> BocpdDetector::create(double hazard_rate, double mu0, double kappa0, double alpha0,
                                                double beta0) {
    // Only positivity and finiteness are checked, so a hazard_rate of 1 or less is accepted and
    // gets the near-zero growth weight in step.
    if (!is_positive_finite(hazard_rate)) return PlainError::value("hazard_rate must be > 0 and finite");
    if (!is_positive_finite(kappa0)) return PlainError::value("kappa0 must be > 0 and finite");
    if (!is_positive_finite(alpha0)) return PlainError::value("alpha0 must be > 0 and finite");
    if (!is_positive_finite(beta0)) return PlainError::value("beta0 must be > 0 and finite");
    if (!std::isfinite(mu0)) return PlainError::value("mu0 must be finite");
    BocpdState s;
    s.hazard_rate = hazard_rate;
    s.prior = {mu0, kappa0, alpha0, beta0};
    initial_state(s);
    return BocpdDetector(std::move(s));
}

CallResult<BocpdResult> BocpdDetector::update(double observation) const {
    // The observation is checked before g_ is entered, so a refused value leaves the state and the
    // counter untouched.
    if (!std::isfinite(observation)) return PlainError::value("observation must be finite");
    return g_.with([&](BocpdState& s) -> CallResult<BocpdResult> { return step(s, observation); });
}

CallResult<std::vector<BocpdResult>> BocpdDetector::run_batch(std::vector<double> obs) const {
    // Every value is checked before the state is touched, so one bad entry anywhere refuses the
    // whole batch.
    for (size_t i = 0; i < obs.size(); ++i)
        if (!std::isfinite(obs[i]))
            return PlainError::value("observation[" + std::to_string(i) + "] is not finite: " + fmt_plain(obs[i]));
    // An empty batch returns no results and does not touch the state or the counter.
    if (obs.empty()) return std::vector<BocpdResult>{};
    return g_.with([&](BocpdState& stored) -> CallResult<std::vector<BocpdResult>> {
        BocpdState s = stored;  // stored back only when the whole batch is done
        std::vector<BocpdResult> out;
        out.reserve(obs.size());
        for (size_t i = 0; i < obs.size(); ++i) {
            poll_interrupt_every(i, 0xFF);
            out.push_back(step(s, obs[i]));
        }
        stored = std::move(s);
        return out;
    });
}

// Returns a copy of dist, which always holds at least one entry.
std::vector<double> BocpdDetector::run_length_distribution() const {
    return g_.with([](BocpdState& s) { return s.dist; });
}

uint64_t BocpdDetector::most_likely_run_length() const {
    return g_.with([](BocpdState& s) -> uint64_t { return last_argmax(s.dist); });
}

double BocpdDetector::change_probability() const {
    return g_.with([](BocpdState& s) { return s.dist[0]; });
}

// hazard_rate, the prior and the cache are kept, and only the distribution, the posteriors and the
// counter restart.
void BocpdDetector::reset() const {
    g_.with([](BocpdState& s) { initial_state(s); });
}

uint64_t BocpdDetector::n_observations() const {
    return g_.with([](BocpdState& s) { return s.n_observations; });
}

// This is the mean run length under dist. Example: [0.2, 0.8] gives 0 * 0.2 + 1 * 0.8 = 0.8.
double BocpdDetector::expected_run_length() const {
    return g_.with([](BocpdState& s) {
        double e = 0.0;
        for (size_t r = 0; r < s.dist.size(); ++r) e = e + static_cast<double>(r) * s.dist[r];
        return e;
    });
}

std::string BocpdDetector::repr() const {
    return g_.with([](BocpdState& s) {
        std::string out = "BocpdDetector(hazard_rate=";
        // hazard_rate prints with no decimals, so a fractional rate shows rounded.
        append_fixed(out, s.hazard_rate, 0);
        out += ", n_obs=";
        out += std::to_string(s.n_observations);
        out += ", run_lengths=";
        out += std::to_string(s.dist.size());
        out += ", change_prob=";
        append_fixed(out, s.dist[0], 4);
        out += ')';
        return out;
    });
}

}  // namespace quorvel::quant
