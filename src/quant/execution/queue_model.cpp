// Queue position and fill probability (see queue_model.hpp). Every float
// argument must be finite and not below zero; a refused update leaves the
// model as it was.
#include "quant/execution/queue_model.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "core/format.hpp"
#include "quant/numerics/arg_rules.hpp"
#include "quant/numerics/finite.hpp"

namespace quorvel::quant {

// Rounds probability to 4 decimals, expected time to 2 and position to 1 for display only, while
// the fields keep full precision.
std::string FillProbResult::repr() const {
    return "FillProbResult(prob=" + fmt_fixed(probability, 4) + ", expected_time=" + fmt_fixed(expected_time, 2) +
           ", position=" + fmt_fixed(queue_position, 1) + ")";
}

// D is the cancel rate plus an estimated fill rate ahead, 0.3 mu plus 1e-6, which keeps D above
// zero when mu is 0. D is then scaled by D / (lambda + D). Example: lambda 10 and mu 25 give f
// 7.500001, D 32.500001, share about 0.7647 and a drain of about 24.85.
double queue_drain_rate(double lambda, double mu) {
    const double f = 0.3 * mu + 0.000001;
    const double D = f + mu;
    const double S = lambda + D;
    // S is zero or negative only when lambda is negative enough to cancel D. The share then falls
    // back to 1, so the drain is D itself.
    const double share = S > 0.0 ? D / S : 1.0;
    const double d = D * share;
    // A negative or NaN drain becomes 0, which both callers below treat as no drain.
    return (d < 0.0 || std::isnan(d)) ? 0.0 : d;
}

// The order of checks matters: nothing ahead (P <= 0) is a certain fill even with a zero horizon
// or an empty queue. Example: position 200, horizon 60 and drain 24.85 give 1 - exp(-7.455), about
// 0.9994.
double compute_fill_probability(double Q, double P, double lambda, double mu, double T) {
    if (P <= 0.0) return 1.0;
    if (T <= 0.0) return 0.0;
    if (Q <= 0.0) return 0.0;
    const double d = queue_drain_rate(lambda, mu);
    // A drain of at most 1e-15 counts as none, so the result is exactly 0 rather than a tiny value
    // from exp.
    if (!std::isfinite(d) || d <= 1e-15) return 0.0;
    double p = 1.0 - std::exp(-T * d / P);
    if (std::isnan(p)) return 0.0;
    p = std::clamp(p, 0.0, 1.0);
    return keep_finite(p);
}

double compute_expected_fill_time(double Q, double P, double lambda, double mu) {
    // These checks mirror the probability: nothing ahead is an immediate fill (0), and an empty
    // queue or no drain gives DBL_MAX. Example: 200 ahead at 24.85 per update gives about 8.05.
    if (P <= 0.0) return 0.0;
    if (Q <= 0.0) return DBL_MAX;
    const double d = queue_drain_rate(lambda, mu);
    if (!std::isfinite(d) || d <= 1e-15) return DBL_MAX;
    return keep_finite(P / d);
}

CallResult<double> queue_fill_prob(double queue_size, double position, double arrival_rate, double cancel_rate,
                                   double time_horizon) {
    // A failed check returns the rules' error and no probability. Unlike QueueModel::create, this
    // does not cap position at queue_size.
    ArgRules r;
    r.non_negative("queue_size", queue_size)
        .non_negative("position", position)
        .non_negative("arrival_rate", arrival_rate)
        .non_negative("cancel_rate", cancel_rate)
        .non_negative("time_horizon", time_horizon);
    if (r.failed()) return r.error();
    return keep_finite(compute_fill_probability(queue_size, position, arrival_rate, cancel_rate, time_horizon));
}

CallResult<QueueModel> QueueModel::create(double initial_queue, double orders_ahead) {
    ArgRules r;
    r.non_negative("initial_queue", initial_queue).non_negative("orders_ahead", orders_ahead);
    if (r.failed()) return r.error();
    State s;
    s.queue_size = initial_queue;
    // The order cannot have more size ahead than the level holds: initial_queue 500 with
    // orders_ahead 800 starts at position 500.
    s.position = std::min(initial_queue, orders_ahead);
    return QueueModel(s);
}

// The method is const because the state lives in g_. All changes happen inside one g_.with call,
// and only after every argument has passed its check.
CallResult<void> QueueModel::update_book(double queue_size, double arrived, double cancelled, double filled) const {
    ArgRules r;
    r.non_negative("queue_size", queue_size)
        .non_negative("arrived", arrived)
        .non_negative("cancelled", cancelled)
        .non_negative("filled", filled);
    if (r.failed()) return r.error();
    g_.with([&](State& s) {
        // The counter stops at UINT64_MAX so it never wraps to 0. It is at least 1 after this
        // line, so the rate divisor below is never zero.
        if (s.updates != UINT64_MAX) ++s.updates;
        s.total_arrived += arrived;
        s.total_cancelled += cancelled;
        // The new size is stored first because both the cancel fraction and the final cap use it.
        s.queue_size = queue_size;
        double x = s.position - filled;
        // Fills come off the front of the queue first. Cancellations are then assumed to be spread
        // evenly, so the share cancelled / (queue_size + cancelled) of what remains ahead is
        // removed. Example: position 200, filled 5, cancelled 25 and new size 480 give x = 195 -
        // 195 * 25 / 505, about 185.35.
        if (s.queue_size + cancelled > 0.0) x = x - (cancelled / (s.queue_size + cancelled)) * x;
        x = std::isnan(x) ? 0.0 : std::max(x, 0.0);
        x = std::min(s.queue_size, x);
        s.position = keep_finite(x);
        // Each rate is a cumulative total divided by the update count, so every update weighs the
        // same.
        const double n = static_cast<double>(s.updates);
        s.arrival_rate = keep_finite(s.total_arrived / n);
        s.cancel_rate = keep_finite(s.total_cancelled / n);
    });
    return {};
}

CallResult<double> QueueModel::fill_probability(double time_horizon) const {
    ArgRules r;
    r.non_negative("time_horizon", time_horizon);
    if (r.failed()) return r.error();
    return g_.with([&](const State& s) {
        return compute_fill_probability(s.queue_size, s.position, s.arrival_rate, s.cancel_rate, time_horizon);
    });
}

// All three fields are read in one g_.with call and so come from the same state. expected_time is
// DBL_MAX when nothing drains.
CallResult<FillProbResult> QueueModel::fill_prob_result(double time_horizon) const {
    ArgRules r;
    r.non_negative("time_horizon", time_horizon);
    if (r.failed()) return r.error();
    return g_.with([&](const State& s) {
        FillProbResult out;
        out.probability =
            compute_fill_probability(s.queue_size, s.position, s.arrival_rate, s.cancel_rate, time_horizon);
        out.expected_time =
            keep_finite(compute_expected_fill_time(s.queue_size, s.position, s.arrival_rate, s.cancel_rate));
        out.queue_position = keep_finite(s.position);
        return out;
    });
}

// There is no horizon to validate. The result is 0 with nothing ahead and DBL_MAX with an empty
// queue or no drain.
double QueueModel::expected_fill_time() const {
    return g_.with([](const State& s) {
        return compute_expected_fill_time(s.queue_size, s.position, s.arrival_rate, s.cancel_rate);
    });
}

double QueueModel::queue_position() const {
    return g_.with([](const State& s) { return keep_finite(s.position); });
}

double QueueModel::arrival_rate() const {
    return g_.with([](const State& s) { return keep_finite(s.arrival_rate); });
}

double QueueModel::cancel_rate() const {
    return g_.with([](const State& s) { return keep_finite(s.cancel_rate); });
}

std::string QueueModel::repr() const {
    return g_.with([](const State& s) {
        // The queue size and position print with no decimals, so fractional sizes show rounded.
        return "QueueModel(queue=" + fmt_fixed(s.queue_size, 0) + ", ahead=" + fmt_fixed(s.position, 0) +
               ", arrival=" + fmt_fixed(s.arrival_rate, 2) + "/t, cancel=" + fmt_fixed(s.cancel_rate, 2) +
               "/t, updates=" + std::to_string(s.updates) + ")";
    });
}

}  // namespace quorvel::quant
