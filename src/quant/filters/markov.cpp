// The Markov regime model of markov.hpp. Forward, backward and the
// expectation step keep T x N tables in flat row-major vectors; the
// emission densities of one pass are computed once per observation and
// state and reused by every product that needs them (the same values the
// formulas name, computed once instead of three times).
#include "quant/filters/markov.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "core/polled_sort.hpp"
#include "quant/numerics/arg_rules.hpp"
#include "quant/numerics/nan_order.hpp"

namespace quorvel::quant {

namespace {

// ln(2 pi), the constant term of the Gaussian log density.
constexpr double kLn2Pi = 1.8378770664093453;
// Starting value for the running log-likelihood in fit and for each Viterbi maximum.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr size_t kPollMask = 0x3FFF;  // poll for interrupts every 16384 rows

// A NaN fails every `>` test here, so NaN floors to 1e-12 or 1e-300 just like a too-small value.
// ln_floored(0) is ln 1e-300, about -690.8, which stays finite in sums.
double floor_variance(double v) { return v > 1e-12 ? v : 1e-12; }
double floor_prob(double p) { return p > 1e-300 ? p : 1e-300; }
double ln_floored(double p) { return std::log(p > 1e-300 ? p : 1e-300); }

// The index of the largest entry; a later entry wins unless the running
// maximum is strictly greater.
size_t last_argmax(const double* v, size_t n) {
    // Example: {0.2, 0.4, 0.4} gives 2, and {0.4, 0.2} gives 0.
    size_t best = 0;
    for (size_t i = 1; i < n; ++i)
        if (!(v[best] > v[i])) best = i;
    return best;
}

// Per state: the floored variance and ln v + ln 2 pi, the parts of the
// Gaussian log density that do not depend on the observation.
struct EmissionConsts {
    // Sized for eight states because create allows at most 8. Only the first n_states entries are
    // filled, and the rest stay zero from `k{}`.
    double v[8];
    double log_norm[8];
};

EmissionConsts emission_consts(const MarkovState& s) {
    EmissionConsts k{};
    for (size_t j = 0; j < s.n_states; ++j) {
        k.v[j] = floor_variance(s.variances[j]);
        k.log_norm[j] = std::log(k.v[j]) + kLn2Pi;
    }
    return k;
}

// Emission densities E[t * N + j] of every observation under every state
// (the values emission_pdf gives).
std::vector<double> emission_table(const MarkovState& s, const std::vector<double>& x) {
    // Builds one T x N table, each entry the normal density of x[t] under state j. It polls for
    // interrupts every 16384 observations.
    const size_t n = s.n_states;
    const EmissionConsts k = emission_consts(s);
    std::vector<double> e(x.size() * n);
    for (size_t t = 0; t < x.size(); ++t) {
        poll_interrupt_every(t, kPollMask);
        for (size_t j = 0; j < n; ++j) {
            const double d = x[t] - s.means[j];
            e[t * n + j] = std::exp(-0.5 * (k.log_norm[j] + (d * d) / k.v[j]));
        }
    }
    return e;
}

// Each alpha row is divided by its own sum, so it sums to 1 unless it was all zero. scales[t]
// holds the reciprocal of that sum.
struct Forward {
    std::vector<double> alpha;   // T x N, scaled
    std::vector<double> scales;  // T
    double log_likelihood = 0.0;
};

// Row 0 is the initial probabilities times the emissions. Each later row is the previous row
// pushed through the transitions, then multiplied by the emissions. A row summing to zero keeps
// scale 1 and stays zero. The log-likelihood is the sum of the logs of the row sums. Example: sums
// of 0.5 and 0.25 give scales 2 and 4, so the log-likelihood is -(ln 2 + ln 4) = ln 0.125.
Forward forward_pass(const MarkovState& s, const std::vector<double>& e, size_t T) {
    const size_t n = s.n_states;
    Forward f;
    f.alpha.assign(T * n, 0.0);
    f.scales.assign(T, 0.0);
    for (size_t t = 0; t < T; ++t) {
        poll_interrupt_every(t, kPollMask);
        double* a = &f.alpha[t * n];
        const double* et = &e[t * n];
        if (t == 0) {
            for (size_t i = 0; i < n; ++i) a[i] = s.initial_probs[i] * et[i];
        } else {
            const double* prev = &f.alpha[(t - 1) * n];
            for (size_t j = 0; j < n; ++j) {
                double sum = 0.0;
                for (size_t i = 0; i < n; ++i) sum = sum + prev[i] * s.transitions[i][j];
                a[j] = sum * et[j];
            }
        }
        double c = 0.0;
        for (size_t i = 0; i < n; ++i) c = c + a[i];
        const double scale = c > 0.0 ? 1.0 / c : 1.0;
        f.scales[t] = scale;
        for (size_t i = 0; i < n; ++i) a[i] = a[i] * scale;
    }
    double sum_ln = 0.0;
    for (size_t t = 0; t < T; ++t) sum_ln = sum_ln + std::log(f.scales[t]);
    f.log_likelihood = -sum_ln;
    return f;
}

std::vector<double> backward_pass(const MarkovState& s, const std::vector<double>& e,
                                  const std::vector<double>& scales, size_t T) {
    const size_t n = s.n_states;
    std::vector<double> beta(T * n, 0.0);
    // The last row starts at scales[T-1] rather than 1, and each earlier row is multiplied by
    // scales[t]. Beta therefore carries the same per-step factors as alpha, and the posteriors
    // only need each row renormalised. T must be at least 1.
    for (size_t i = 0; i < n; ++i) beta[(T - 1) * n + i] = scales[T - 1];
    // `t-- > 0` visits t = T-2 down to 0 without an unsigned wrap. With T = 1 the loop body never
    // runs.
    for (size_t t = T - 1; t-- > 0;) {
        poll_interrupt_every(t, kPollMask);
        const double* next = &beta[(t + 1) * n];
        const double* en = &e[(t + 1) * n];
        double* b = &beta[t * n];
        for (size_t i = 0; i < n; ++i) {
            double sum = 0.0;
            for (size_t j = 0; j < n; ++j) sum = sum + s.transitions[i][j] * en[j] * next[j];
            b[i] = sum * scales[t];
        }
    }
    return beta;
}

// gamma = alpha * beta, each row divided by its sum when that is positive.
std::vector<double> posteriors(const std::vector<double>& alpha, const std::vector<double>& beta, size_t n) {
    // A row whose product sums to zero is left as zeros instead of being divided.
    std::vector<double> g(alpha.size());
    for (size_t r = 0; r < alpha.size(); r += n) {
        double sum = 0.0;
        for (size_t i = 0; i < n; ++i) {
            g[r + i] = alpha[r + i] * beta[r + i];
            sum = sum + g[r + i];
        }
        if (sum > 0.0)
            for (size_t i = 0; i < n; ++i) g[r + i] = g[r + i] / sum;
    }
    return g;
}

// Emission parameters from sorted chunks, then the states ordered by
// variance (stable; NaN, which the floor never lets through, would sort
// last).
void initialise_emissions(MarkovState& s, const std::vector<double>& x) {
    // The chunk size is ceil(T / n). For T = 10 and n = 4 that is 3, giving chunks of 3, 3, 3 and
    // 1. For T = 5 and n = 4 it is 2, giving only three chunks, so the fourth state keeps the mean
    // and variance it had in the copy.
    const size_t T = x.size(), n = s.n_states;
    std::vector<double> sorted = x;
    polled_sort(sorted.begin(), sorted.end(), std::less<>());
    const size_t chunk = (T + n - 1) / n;
    for (size_t j = 0; j < n; ++j) {
        const size_t start = j * chunk;
        if (start >= T) break;
        const size_t end = std::min((j + 1) * chunk, T);
        const double len = static_cast<double>(end - start);
        double sum = 0.0;
        for (size_t t = start; t < end; ++t) sum = sum + sorted[t];
        const double mean = sum / len;
        double ss = 0.0;
        for (size_t t = start; t < end; ++t) ss = ss + (sorted[t] - mean) * (sorted[t] - mean);
        s.means[j] = mean;
        s.variances[j] = floor_variance(ss / len);
    }
    // After sorting, state 0 has the smallest variance. Transitions and initial_probs are not
    // permuted; they carry over from create or an earlier fit.
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return ascending_nan_last(s.variances[a], s.variances[b]); });
    std::vector<double> means(n), variances(n);
    for (size_t k = 0; k < n; ++k) {
        means[k] = s.means[order[k]];
        variances[k] = s.variances[order[k]];
    }
    s.means = std::move(means);
    s.variances = std::move(variances);
}

// One re-estimation from the tables of an expectation step.
void reestimate(MarkovState& s, const std::vector<double>& x, const std::vector<double>& e, const Forward& f,
                const std::vector<double>& beta) {
    // The posteriors come from the forward and backward tables of the parameters currently in s.
    const size_t T = x.size(), n = s.n_states;
    const std::vector<double> gamma = posteriors(f.alpha, beta, n);

    Rows xi_sum(n, std::vector<double>(n, 0.0));
    double xi[8][8];
    // xi is formed for each step t < T-1 from the old transitions, normalised by its own total,
    // and skipped when that total is zero. Every xi is added before any transition row is
    // rewritten below.
    for (size_t t = 0; t + 1 < T; ++t) {
        poll_interrupt_every(t, kPollMask);
        const double* a = &f.alpha[t * n];
        const double* en = &e[(t + 1) * n];
        const double* b = &beta[(t + 1) * n];
        double total = 0.0;
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j) {
                xi[i][j] = a[i] * s.transitions[i][j] * en[j] * b[j];
                total = total + xi[i][j];
            }
        if (total > 0.0)
            for (size_t i = 0; i < n; ++i)
                for (size_t j = 0; j < n; ++j) xi_sum[i][j] = xi_sum[i][j] + xi[i][j] / total;
    }

    double init_sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        // Row 0 of gamma is floored at 1e-300 and renormalised, so no initial probability becomes
        // exactly zero.
        s.initial_probs[i] = floor_prob(gamma[i]);
        init_sum = init_sum + s.initial_probs[i];
    }
    for (size_t i = 0; i < n; ++i) s.initial_probs[i] = s.initial_probs[i] / init_sum;

    // The denominator sums gamma over the same steps as xi, t < T-1. If it is zero the old row is
    // kept, though it is still renormalised. Each new entry is floored at 1e-300 before the row is
    // scaled to sum to 1.
    for (size_t i = 0; i < n; ++i) {
        double d = 0.0;
        for (size_t t = 0; t + 1 < T; ++t) d = d + gamma[t * n + i];
        std::vector<double>& row = s.transitions[i];
        if (d > 0.0)
            for (size_t j = 0; j < n; ++j) row[j] = floor_prob(xi_sum[i][j] / d);
        double row_sum = 0.0;
        for (size_t j = 0; j < n; ++j) row_sum = row_sum + row[j];
        if (row_sum > 0.0)
            for (size_t j = 0; j < n; ++j) row[j] = row[j] / row_sum;
    }

    // Each mean and variance is weighted by that state's posteriors. A state with no posterior
    // weight keeps its previous mean and variance.
    for (size_t k = 0; k < n; ++k) {
        double g = 0.0, gx = 0.0;
        for (size_t t = 0; t < T; ++t) {
            g = g + gamma[t * n + k];
            gx = gx + gamma[t * n + k] * x[t];
        }
        if (!(g > 0.0)) continue;
        const double mean = gx / g;
        double gd = 0.0;
        for (size_t t = 0; t < T; ++t) {
            const double d = x[t] - mean;
            gd = gd + gamma[t * n + k] * (d * d);
        }
        s.means[k] = mean;
        s.variances[k] = floor_variance(gd / g);
    }
}

// The log form of the emission density. Viterbi adds these values, so a far outlier gives a large
// negative number instead of an exp that underflows to zero.
double emission_log_pdf(const MarkovState& s, const EmissionConsts& k, double x, size_t j) {
    const double d = x - s.means[j];
    return -0.5 * ((d * d) / k.v[j] + k.log_norm[j]);
}

// The T x N tables of one pass (emissions, forward, backward, posteriors
// and results) must fit in memory before any is allocated.
bool tables_fit(size_t T, size_t n) {
    // T * n is checked for overflow first. Then the five tables of T x N doubles (emissions,
    // alpha, beta, posteriors, results) must fit.
    uint64_t cells = 0;
    return checked_mul(T, n, cells) && allocation_fits(cells, 5 * sizeof(double));
}

// too_long is reported as a value error, while untrained below is a runtime error.
PlainError too_long(size_t T, size_t n) {
    return PlainError::value("a series of " + std::to_string(T) + " observations with " + std::to_string(n) +
                             " states does not fit in memory");
}

PlainError untrained(const char* what) {
    return PlainError::runtime(std::string("model must be trained before ") + what + " (call fit() first)");
}

}  // namespace

// Uses the same variance floor and the same order of terms as emission_table.
double emission_pdf(double x, double mean, double variance) {
    const double v = floor_variance(variance);
    const double d = x - mean;
    return std::exp(-0.5 * (std::log(v) + kLn2Pi + (d * d) / v));
}

// n_states must be 2 to 8. Transitions, initial and filtered probabilities start uniform and the
// means start at 0. The variances are 0.001 (2j + 1), that is 0.001, 0.003, 0.005 and so on.
CallResult<MarkovRegimeModel> MarkovRegimeModel::create(uint64_t n_states) {
    if (n_states < 2 || n_states > 8)
        return PlainError::value("n_states must be between 2 and 8, got " + std::to_string(n_states));
    const size_t n = n_states;
    const double u = 1.0 / static_cast<double>(n);
    MarkovState s;
    s.transitions.assign(n, std::vector<double>(n, u));
    s.initial_probs.assign(n, u);
    s.means.assign(n, 0.0);
    s.variances.resize(n);
    for (size_t j = 0; j < n; ++j) s.variances[j] = 0.001 * static_cast<double>(2 * j + 1);
    s.filtered.assign(n, u);
    s.n_states = n;
    return MarkovRegimeModel(std::move(s));
}

// Length and finiteness are checked before the lock is taken. The iteration count is capped at
// 500.
CallResult<double> MarkovRegimeModel::fit(std::vector<double> x, uint64_t max_iters, double tol) const {
    const size_t T = x.size();
    if (T < 2) return PlainError::value("need at least 2 observations to train");
    for (size_t t = 0; t < T; ++t)
        if (!std::isfinite(x[t]))
            return PlainError::value("observation[" + std::to_string(t) + "] is not finite: " + fmt_plain(x[t]));
    const uint64_t iterations = std::min<uint64_t>(max_iters, 500);
    return g_.with([&](MarkovState& stored) -> CallResult<double> {
        // The memory check needs n_states, so it runs under the lock, before the working copy is
        // made.
        if (!tables_fit(T, stored.n_states)) return too_long(T, stored.n_states);
        MarkovState s = stored;  // stored back only when the fit completes
        initialise_emissions(s, x);
        double prev = -kInf;
        for (uint64_t it = 0; it < iterations; ++it) {
            poll_interrupt();
            const std::vector<double> e = emission_table(s, x);
            const Forward f = forward_pass(s, e, T);
            const std::vector<double> beta = backward_pass(s, e, f.scales, T);
            const double ll = f.log_likelihood;
            // On the first pass prev is -infinity, so the difference is infinite and the loop
            // cannot stop there. On convergence the returned value is the log-likelihood of the
            // parameters just evaluated, with no further re-estimation. If the loop runs out, the
            // return value belongs to the parameters before the last re-estimation. With max_iters
            // 0 the loop does not run: the result is -infinity and the model is marked trained
            // with only its initialised emissions.
            if (tol > std::fabs(ll - prev)) {
                prev = ll;
                break;
            }
            reestimate(s, x, e, f, beta);
            prev = ll;
        }
        s.trained = true;
        // After fitting, the online filter restarts from the fitted initial probabilities.
        s.filtered = s.initial_probs;
        stored = std::move(s);
        return prev;
    });
}

CallResult<std::vector<uint64_t>> MarkovRegimeModel::decode(std::vector<double> x) const {
    return g_.with([&](MarkovState& s) -> CallResult<std::vector<uint64_t>> {
        // Runs Viterbi in log space under the lock. An empty series returns an empty path before
        // the memory check.
        if (!s.trained) return untrained("decoding");
        const size_t T = x.size(), n = s.n_states;
        if (T == 0) return std::vector<uint64_t>{};
        if (!tables_fit(T, n)) return too_long(T, n);
        // Fixed-size arrays are enough because n is at most 8. Floored logs keep every entry
        // finite.
        double log_init[8], log_trans[8][8];
        for (size_t i = 0; i < n; ++i) {
            log_init[i] = ln_floored(s.initial_probs[i]);
            for (size_t j = 0; j < n; ++j) log_trans[i][j] = ln_floored(s.transitions[i][j]);
        }
        const EmissionConsts k = emission_consts(s);
        std::vector<double> delta(T * n);
        // A back pointer always holds a state below 8, so one byte per cell is enough.
        std::vector<uint8_t> back(T * n, 0);
        for (size_t i = 0; i < n; ++i) delta[i] = log_init[i] + emission_log_pdf(s, k, x[0], i);
        for (size_t t = 1; t < T; ++t) {
            poll_interrupt_every(t, kPollMask);
            const double* prev = &delta[(t - 1) * n];
            for (size_t j = 0; j < n; ++j) {
                double best = -kInf;
                uint8_t arg = 0;
                for (size_t i = 0; i < n; ++i) {
                    const double cand = prev[i] + log_trans[i][j];
                    // The strict comparison makes ties go to the lower predecessor index.
                    if (cand > best) {
                        best = cand;
                        arg = static_cast<uint8_t>(i);
                    }
                }
                delta[t * n + j] = best + emission_log_pdf(s, k, x[t], j);
                back[t * n + j] = arg;
            }
        }
        std::vector<uint64_t> path(T);
        // The final state is the last argmax, so ties go to the higher index. The path is then
        // followed back through the stored pointers from T-1 down to 1.
        path[T - 1] = last_argmax(&delta[(T - 1) * n], n);
        for (size_t t = T - 1; t > 0; --t) path[t - 1] = back[t * n + path[t]];
        return path;
    });
}

CallResult<Rows> MarkovRegimeModel::smooth(std::vector<double> x) const {
    return g_.with([&](MarkovState& s) -> CallResult<Rows> {
        if (!s.trained) return untrained("smoothing");
        const size_t T = x.size(), n = s.n_states;
        if (T == 0) return Rows{};
        if (!tables_fit(T, n)) return too_long(T, n);
        const std::vector<double> e = emission_table(s, x);
        const Forward f = forward_pass(s, e, T);
        // Returns one row of n posterior probabilities per observation. An empty series returns no
        // rows.
        const std::vector<double> gamma = posteriors(f.alpha, backward_pass(s, e, f.scales, T), n);
        Rows out(T);
        for (size_t t = 0; t < T; ++t) out[t].assign(gamma.begin() + t * n, gamma.begin() + (t + 1) * n);
        return out;
    });
}

CallResult<std::vector<double>> MarkovRegimeModel::filter_step(double obs) const {
    // The observation is checked before the lock. The step pushes the stored probabilities through
    // the transitions, weights them by each state's density, and normalises. If every density is
    // zero, the result falls back to uniform 1/n. The result replaces filtered.
    if (!std::isfinite(obs)) return PlainError::value("observation must be finite");
    return g_.with([&](MarkovState& s) -> CallResult<std::vector<double>> {
        if (!s.trained) return untrained("filtering");
        const size_t n = s.n_states;
        std::vector<double> next(n);
        double total = 0.0;
        for (size_t i = 0; i < n; ++i) {
            double sum = 0.0;
            for (size_t j = 0; j < n; ++j) sum = sum + s.filtered[j] * s.transitions[j][i];
            next[i] = sum * emission_pdf(obs, s.means[i], s.variances[i]);
            total = total + next[i];
        }
        for (size_t i = 0; i < n; ++i) next[i] = total > 0.0 ? next[i] / total : 1.0 / static_cast<double>(n);
        s.filtered = next;
        return next;
    });
}

CallResult<std::vector<double>> MarkovRegimeModel::predict() const {
    // Gives the one-step-ahead state distribution from the stored filtered probabilities. Nothing
    // is stored.
    return g_.with([&](MarkovState& s) -> CallResult<std::vector<double>> {
        if (!s.trained) return untrained("predicting");
        const size_t n = s.n_states;
        std::vector<double> p(n);
        for (size_t i = 0; i < n; ++i) {
            double sum = 0.0;
            for (size_t j = 0; j < n; ++j) sum = sum + s.filtered[j] * s.transitions[j][i];
            p[i] = sum;
        }
        return p;
    });
}

std::vector<double> MarkovRegimeModel::filtered_probs() const {
    return g_.with([](MarkovState& s) { return s.filtered; });
}

void MarkovRegimeModel::reset_filter() const {
    // Restores filtered to the initial probabilities: the fitted ones after fit, or uniform before
    // it.
    g_.with([](MarkovState& s) { s.filtered = s.initial_probs; });
}

uint64_t MarkovRegimeModel::n_states() const {
    return g_.with([](MarkovState& s) { return static_cast<uint64_t>(s.n_states); });
}

Rows MarkovRegimeModel::transition_matrix() const {
    return g_.with([](MarkovState& s) { return s.transitions; });
}

std::vector<std::pair<double, double>> MarkovRegimeModel::emission_params() const {
    return g_.with([](MarkovState& s) {
        std::vector<std::pair<double, double>> out(s.n_states);
        for (size_t k = 0; k < s.n_states; ++k) out[k] = {s.means[k], s.variances[k]};
        return out;
    });
}

uint64_t MarkovRegimeModel::current_regime() const {
    return g_.with([](MarkovState& s) -> uint64_t {
        // Ties between states go to the higher index, through last_argmax.
        if (s.filtered.size() < 2) return 0;
        return last_argmax(s.filtered.data(), s.filtered.size());
    });
}

bool MarkovRegimeModel::is_trained() const {
    return g_.with([](MarkovState& s) { return s.trained; });
}

std::string MarkovRegimeModel::repr() const {
    return g_.with([](MarkovState& s) {
        std::string out = "MarkovRegimeModel(n_states=" + std::to_string(s.n_states) +
                          ", trained=" + std::string(fmt_bool(s.trained)) + ", states=[";
        for (size_t k = 0; k < s.n_states; ++k) {
            if (k > 0) out += ", ";
            out += 's';
            out += std::to_string(k);
            out += "(mu=";
            append_fixed(out, s.means[k], 4);
            out += ", var=";
            append_fixed(out, s.variances[k], 6);
            out += ')';
        }
        out += "])";
        return out;
    });
}

// Returns the n-1 log returns ln(p[i+1] / p[i]). A non-positive p[i] gives 0 for that step.
// Example: [100, 110, 99] gives about [0.0953, -0.1054].
CallResult<std::vector<double>> prices_to_returns(std::vector<double> prices) {
    if (prices.size() < 2) return PlainError::value("need at least 2 prices");
    std::vector<double> r(prices.size() - 1);
    for (size_t i = 0; i + 1 < prices.size(); ++i)
        r[i] = prices[i] <= 0.0 ? 0.0 : std::log(prices[i + 1] / prices[i]);
    return r;
}

}  // namespace quorvel::quant
