// Resampling estimates of bootstrap.hpp.
//
// The resamples are never materialised where the statistic allows it: the
// mean of a resample is the sum of its drawn values in draw order, which is
// the sum of the resample in index order, so the draws are summed as they
// are made. The Sharpe statistic, the quantile and the correlation need the
// whole resample and reuse one buffer.
#include "quant/resampling/bootstrap.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "core/polled_sort.hpp"
#include "quant/numerics/arg_rules.hpp"
#include "quant/numerics/finite.hpp"
#include "quant/numerics/nan_order.hpp"
#include "quant/numerics/stat_helpers.hpp"

namespace quorvel::quant {

namespace {

// The work count given to every interrupt poller in this file; each `tick` then reports the
// estimated element operations of one step, so polling follows work done, not resamples.
constexpr unsigned long kPollWork = 1ul << 16;

// Left-to-right sum divided by n. It needs n >= 1, and every caller here checks the size first.
double mean_of(const double* v, size_t n) {
    double s = 0.0;
    for (size_t i = 0; i < n; ++i) s += v[i];
    return s / static_cast<double>(n);
}

// Mean over sqrt(sample variance); 0 below a spread of 1e-15 or when not
// finite. n >= 2.
double sharpe_of(const double* v, size_t n) {
    const double m = mean_of(v, n);
    double ss = 0.0;
    for (size_t i = 0; i < n; ++i) ss += (v[i] - m) * (v[i] - m);
    // Uses the sample variance with divisor n - 1. For {1, 3} the mean is 2, ss is 2, s = sqrt(2)
    // and the ratio is about 1.414.
    const double s = std::sqrt(ss / static_cast<double>(n - 1));
    if (s < 1e-15) return 0.0;
    return keep_finite(m / s);
}

// Pearson correlation of n >= 2 pairs; 0 for a spread product below 1e-15
// or a non-finite quotient.
double correlation_of(const double* x, const double* y, size_t n) {
    const double mx = mean_of(x, n), my = mean_of(y, n);
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double dx = x[i] - mx, dy = y[i] - my;
        sxy += dx * dy;
        sxx += dx * dx;
        syy += dy * dy;
    }
    // The product of the two spreads. For x = {1, 2, 3} and y = {2, 4, 6}: sxy = 4, sxx = 2, syy =
    // 8, d = 4, which gives 1.
    const double d = std::sqrt(sxx * syy);
    if (d < 1e-15) return 0.0;
    return keep_finite(sxy / d);
}

// The value at index k of v once sorted ascending (v is reordered).
double kth_smallest(std::vector<double>& v, size_t k) {
    // nth_element only partly orders v. NaNs sort last, so a NaN reaches index k only when fewer
    // than k + 1 values are numbers. Callers pass scratch buffers because v is reordered.
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end(), ascending_nan_last);
    return v[k];
}

// Room for one statistic per resample, refused before allocating when it
// cannot be held.
std::vector<double> stats_buffer(uint64_t n_resamples) {
    if (!allocation_fits(n_resamples, sizeof(double))) throw std::bad_alloc();
    std::vector<double> t;
    // Reserving the full count means the push_back calls in run_bootstrap never reallocate during
    // a run.
    t.reserve(static_cast<size_t>(n_resamples));
    return t;
}

// Used when the input is too short to resample: every field is zero except the count, and no
// random number is drawn.
BootstrapResult degenerate(uint64_t n_resamples) {
    BootstrapResult r;
    r.n_resamples = n_resamples;
    return r;
}

// Runs R resamples, each giving its statistic through `stat()`, each
// costing about `work` operations, and summarises them.
template <class Stat>
BootstrapResult run_bootstrap(double theta, uint64_t n_resamples, double confidence, size_t work, Stat&& stat) {
    // The stat lambdas capture their generator and buffers by reference. Each call advances the
    // same generator, so resample j always uses the draws that follow those of resample j - 1.
    std::vector<double> t = stats_buffer(n_resamples);
    InterruptPoller poll(kPollWork);
    for (uint64_t j = 0; j < n_resamples; ++j) {
        t.push_back(stat());
        // Charges one resample's estimated cost, so a large n polls more often per resample than a
        // small one.
        poll.tick(work);
    }
    return bootstrap_summary(theta, t, confidence, n_resamples);
}

// ceil(n / b) blocks, or one when b >= n. For n = 10 and b = 3 that is 4 blocks, and the last is
// cut to one value by the `have < n` guard.
uint64_t blocks_per_resample(size_t n, uint64_t b) { return b >= n ? 1 : (n + b - 1) / b; }

}  // namespace

std::string BootstrapResult::repr() const {
    return "BootstrapResult(est=" + fmt_fixed(point_estimate, 6) + ", ci=[" + fmt_fixed(ci_lower, 6) + ", " +
           fmt_fixed(ci_upper, 6) + "], se=" + fmt_fixed(std_error, 6) + ", n=" + std::to_string(n_resamples) +
           ", bias=" + fmt_fixed(bias, 6) + ")";
}

std::string BootstrapHypothesisResult::repr() const {
    return "BootstrapHypothesisResult(stat=" + fmt_fixed(test_statistic, 6) + ", p=" + fmt_fixed(p_value, 6) +
           ", reject=" + std::string(fmt_bool(reject)) + ")";
}

std::string JackknifeResult::repr() const {
    return "JackknifeResult(est=" + fmt_fixed(estimate, 6) + ", bias=" + fmt_fixed(bias, 6) +
           ", se=" + fmt_fixed(std_error, 6) + ", n=" + std::to_string(pseudovalues.size()) + ")";
}

std::pair<double, double> percentile_ci(std::vector<double>& values, double confidence) {
    const size_t r = values.size();
    if (r == 0) return {0.0, 0.0};
    // Both tails are needed, so the whole vector is sorted. NaN statistics go to the top, so they
    // can only reach the upper bound.
    polled_sort(values.begin(), values.end(), ascending_nan_last);
    const double a = (1.0 - confidence) * 0.5;
    const double rd = static_cast<double>(r);
    // For r = 100 and confidence 0.95: a = 0.025, lo = floor(2.5) = 2 and hi = ceil(97.5) = 98. At
    // confidence 1, hi = ceil(r) = r is clamped to r - 1.
    const uint64_t lo = std::min<uint64_t>(floor_index(a * rd), r - 1);
    const uint64_t hi = std::min<uint64_t>(saturating_index(std::ceil((1.0 - a) * rd)), r - 1);
    return {values[lo], values[hi]};
}

BootstrapResult bootstrap_summary(double point_estimate, std::vector<double>& stats, double confidence,
                                  uint64_t n_resamples) {
    const size_t r = stats.size();
    double mean = 0.0, se = 0.0;
    // The mean and standard error are taken before percentile_ci sorts `stats`, so these sums run
    // in resample order. One resample gives its own value as the mean with se 0. Zero resamples
    // leave mean 0, so bias is -point_estimate.
    if (r >= 2) {
        mean = mean_of(stats.data(), r);
        double ss = 0.0;
        for (double v : stats) ss += (v - mean) * (v - mean);
        se = std::sqrt(ss / static_cast<double>(r - 1));
    } else if (r == 1) {
        mean = stats[0];
    }
    const auto [lo, hi] = percentile_ci(stats, confidence);
    BootstrapResult out;
    out.point_estimate = point_estimate;
    out.ci_lower = lo;
    out.ci_upper = hi;
    out.std_error = se;
    out.n_resamples = n_resamples;
    out.bias = keep_finite(mean - point_estimate);
    return out;
}

BootstrapResult bootstrap_mean(const Series& data, uint64_t n_resamples, double confidence, uint64_t seed) {
    const size_t n = data.size();
    if (n == 0) return degenerate(n_resamples);
    SeededRng rng(seed);
    const double nd = static_cast<double>(n);
    // Each resample draws n indices and adds their values as they come. That is n generator draws
    // per resample and a work of n.
    return run_bootstrap(mean_of(data.data(), n), n_resamples, confidence, n, [&] {
        double s = 0.0;
        for (size_t i = 0; i < n; ++i) s += data[index_draw(rng, n)];
        return s / nd;
    });
}

BootstrapResult bootstrap_sharpe(const Series& returns, uint64_t n_resamples, double confidence, uint64_t seed) {
    const size_t n = returns.size();
    // The sample variance inside sharpe_of divides by n - 1, so at least two returns are needed.
    if (n < 2) return degenerate(n_resamples);
    SeededRng rng(seed);
    // Allocated once and overwritten by every resample.
    std::vector<double> buf(n);
    return run_bootstrap(sharpe_of(returns.data(), n), n_resamples, confidence, n, [&] {
        for (size_t i = 0; i < n; ++i) buf[i] = returns[index_draw(rng, n)];
        return sharpe_of(buf.data(), n);
    });
}

BootstrapResult bootstrap_var(const Series& returns, double var_level, uint64_t n_resamples, double confidence,
                              uint64_t seed) {
    const size_t n = returns.size();
    if (n == 0) return degenerate(n_resamples);
    // k is floor(var_level * n) clamped to n - 1. For n = 200 and var_level 0.05, k = 10, the 11th
    // smallest value.
    const size_t k = static_cast<size_t>(std::min<uint64_t>(floor_index(var_level * n), n - 1));
    // A copy, so finding theta does not reorder `returns`. It is then reused as the resample
    // buffer.
    std::vector<double> buf(returns);
    const double theta = kth_smallest(buf, k);
    SeededRng rng(seed);
    // Work of 2n: n draws plus the roughly linear selection pass.
    return run_bootstrap(theta, n_resamples, confidence, 2 * n, [&] {
        for (size_t i = 0; i < n; ++i) buf[i] = returns[index_draw(rng, n)];
        return kth_smallest(buf, k);
    });
}

BootstrapResult bootstrap_edge(const Series& predictions, const Series& outcomes, uint64_t n_resamples,
                               double confidence, uint64_t seed) {
    // Pairs are formed up to the shorter length, and the longer series' tail is ignored. The
    // result is exactly bootstrap_mean of the errors with the same seed.
    const size_t n = std::min(predictions.size(), outcomes.size());
    if (n == 0) return degenerate(n_resamples);
    std::vector<double> e(n);
    for (size_t i = 0; i < n; ++i) e[i] = outcomes[i] - predictions[i];
    return bootstrap_mean(e, n_resamples, confidence, seed);
}

BootstrapResult bootstrap_correlation(const Series& x, const Series& y, uint64_t n_resamples, double confidence,
                                      uint64_t seed) {
    const size_t n = std::min(x.size(), y.size());
    if (n < 2) return degenerate(n_resamples);
    SeededRng rng(seed);
    std::vector<double> bx(n), by(n);
    return run_bootstrap(correlation_of(x.data(), y.data(), n), n_resamples, confidence, 2 * n, [&] {
        for (size_t i = 0; i < n; ++i) {
            // One index per pair keeps x and y aligned, so each resample keeps the pairing whose
            // correlation is measured.
            const uint64_t idx = index_draw(rng, n);
            bx[i] = x[idx];
            by[i] = y[idx];
        }
        return correlation_of(bx.data(), by.data(), n);
    });
}

BootstrapResult bootstrap_prediction_interval(const Series& residuals, double point_forecast, uint64_t n_resamples,
                                              double confidence, uint64_t seed) {
    const size_t n = residuals.size();
    if (n == 0) {
        BootstrapResult r = degenerate(n_resamples);
        // With no residuals the interval collapses onto the forecast.
        r.point_estimate = r.ci_lower = r.ci_upper = point_forecast;
        return r;
    }
    SeededRng rng(seed);
    // Each resample is one residual plus the forecast. The interval is therefore the forecast
    // shifted by residual percentiles, and bias becomes the mean of the drawn residuals.
    return run_bootstrap(point_forecast, n_resamples, confidence, 1,
                         [&] { return residuals[index_draw(rng, n)] + point_forecast; });
}

// ---- block bootstraps --------------------------------------------------------------------

BootstrapResult block_bootstrap(const Series& data, uint64_t block_size, uint64_t n_resamples, double confidence,
                                uint64_t seed) {
    const size_t n = data.size();
    if (block_size == 0 || n == 0) return degenerate(n_resamples);
    const uint64_t b = block_size;
    const uint64_t blocks = blocks_per_resample(n, b);
    // The number of start positions that keep a whole block inside the series. When b >= n, the
    // single block starts at 0 and covers the whole series, so every resample equals the data mean
    // and se is 0.
    const uint64_t starts = b < n ? n - b + 1 : 1;
    const double nd = static_cast<double>(n);
    SeededRng rng(seed);
    return run_bootstrap(mean_of(data.data(), n), n_resamples, confidence, n, [&] {
        double s = 0.0;
        size_t have = 0;
        for (uint64_t blk = 0; blk < blocks; ++blk) {
            const uint64_t start = b < n ? index_draw(rng, starts) : 0;
            // `have` counts values across blocks and stops at n. With n = 10 and b = 3, the blocks
            // add 3 + 3 + 3 + 1 values.
            for (uint64_t k = 0; k < b && have < n; ++k, ++have) s += data[std::min<uint64_t>(start + k, n - 1)];
        }
        return s / nd;
    });
}

BootstrapResult circular_block_bootstrap(const Series& data, uint64_t block_size, uint64_t n_resamples,
                                         double confidence, uint64_t seed) {
    const size_t n = data.size();
    if (block_size == 0 || n == 0) return degenerate(n_resamples);
    const uint64_t b = block_size;
    const uint64_t blocks = blocks_per_resample(n, b);
    const double nd = static_cast<double>(n);
    SeededRng rng(seed);
    return run_bootstrap(mean_of(data.data(), n), n_resamples, confidence, n, [&] {
        double s = 0.0;
        size_t have = 0;
        for (uint64_t blk = 0; blk < blocks; ++blk) {
            // A start can be any index, and blocks wrap past the end to index 0. When b >= n, one
            // block is the whole series rotated, so each resample is the data mean up to rounding.
            uint64_t pos = index_draw(rng, n);
            for (uint64_t l = 0; l < b && have < n; ++l, ++have) {
                s += data[pos];
                if (++pos == n) pos = 0;
            }
        }
        return s / nd;
    });
}

BootstrapResult stationary_bootstrap(const Series& data, double expected_block_size, uint64_t n_resamples,
                                     double confidence, uint64_t seed) {
    const size_t n = data.size();
    if (expected_block_size <= 0.0 || n == 0) return degenerate(n_resamples);
    // Block lengths are geometric with mean 1/p. An expected size of 4 gives p = 0.25. Below 1, p
    // exceeds every uniform draw, so each value restarts at a random index, as in an independent
    // bootstrap.
    const double p = 1.0 / expected_block_size;
    const double nd = static_cast<double>(n);
    SeededRng rng(seed);
    return run_bootstrap(mean_of(data.data(), n), n_resamples, confidence, n, [&] {
        double s = 0.0;
        uint64_t pos = index_draw(rng, n);
        for (size_t have = 0; have < n; ++have) {
            s += data[pos];
            // One uniform per value decides whether to restart or move on with wraparound. The
            // generator draws per resample therefore vary with how many restarts occur.
            if (rng.next_f64() < p) {
                pos = index_draw(rng, n);
            } else if (++pos == n) {
                pos = 0;
            }
        }
        return s / nd;
    });
}

// ---- jackknife and two-sample test ---------------------------------------------------------

namespace {

enum class Stat { Mean, Sharpe, Var };

// Names must match exactly. Any other name, such as "Var", counts as the mean.
Stat stat_kind(std::string_view name) {
    if (name == "var") return Stat::Var;
    if (name == "sharpe") return Stat::Sharpe;
    return Stat::Mean;
}

// The 5% lower-tail rank of m values. m = 100 gives 5 and m = 19 gives floor(0.95) = 0. Needs m >=
// 1.
size_t var_index(size_t m) { return static_cast<size_t>(std::min<uint64_t>(floor_index(0.05 * m), m - 1)); }

// Mean or Sharpe statistic of `v` without its value at `skip` (the others
// in their order): the sums run over the kept values in index order.
double statistic_without(const Series& v, size_t skip, Stat kind) {
    // Needs n >= 2. For the Sharpe statistic with only one kept value (n = 2) it returns 0.
    const size_t n = v.size();
    const size_t m = n - 1;
    double s = 0.0;
    for (size_t i = 0; i < n; ++i)
        if (i != skip) s += v[i];
    const double mean = s / static_cast<double>(m);
    if (kind == Stat::Mean) return mean;
    if (m < 2) return 0.0;
    double ss = 0.0;
    for (size_t i = 0; i < n; ++i)
        if (i != skip) ss += (v[i] - mean) * (v[i] - mean);
    const double sd = std::sqrt(ss / static_cast<double>(m - 1));
    if (sd < 1e-15) return 0.0;
    return keep_finite(mean / sd);
}

// The leave-one-out statistics of `statistic_without` for every position,
// computed for kLanes neighbouring positions at once with one accumulator
// per position. Each accumulator adds the same terms in the same order as
// `statistic_without` (the sum over the values before the left-out one is
// the shared prefix sum), so the values are identical; the shared terms
// fill the vector registers. `prefix` has room for n + 1 sums and `loo` for
// n statistics; false when stopped by an interrupt (see QUORVEL_CPU_CLONES).
constexpr size_t kLanes = 8;

QUORVEL_CPU_CLONES bool leave_one_out(const Series& v, Stat kind, double* prefix, double* loo) noexcept {
    const size_t n = v.size(), m = n - 1;
    const double md = static_cast<double>(m);
    prefix[0] = 0.0;
    // prefix[k] is the sum of v[0..k-1] added in index order. It is the same running sum
    // statistic_without builds before reaching the skipped value.
    for (size_t k = 0; k < n; ++k) prefix[k + 1] = prefix[k] + v[k];
    QuietInterruptPoller poll(kPollWork);
    size_t i0 = 0;
    // The condition `m >= 2` sends series of up to two values to the scalar loop below, where
    // statistic_without handles a too-short Sharpe statistic.
    for (; i0 + kLanes <= n && m >= 2; i0 += kLanes) {
        double s[kLanes], mean[kLanes];
        for (size_t b = 0; b < kLanes; ++b) {
            // Lane b skips position i0 + b. It starts from the sum of all values before that
            // position, adds the rest of the block, then adds the tail below.
            s[b] = prefix[i0 + b];
            for (size_t j = i0 + b + 1; j < i0 + kLanes; ++j) s[b] += v[j];
        }
        for (size_t j = i0 + kLanes; j < n; ++j) {
            const double x = v[j];
            for (size_t b = 0; b < kLanes; ++b) s[b] += x;
        }
        for (size_t b = 0; b < kLanes; ++b) mean[b] = s[b] / md;
        // Interrupts are checked between phases. A true result means stop, and loo is then only
        // partly written.
        if (poll.tick(n * kLanes)) return false;
        if (kind == Stat::Mean) {
            for (size_t b = 0; b < kLanes; ++b) loo[i0 + b] = mean[b];
            continue;
        }
        // The squared deviations run over three index ranges in order and skip the left-out
        // position in the middle range. This matches statistic_without term for term.
        double ss[kLanes] = {};
        for (size_t j = 0; j < i0; ++j) {
            const double x = v[j];
            for (size_t b = 0; b < kLanes; ++b) ss[b] += (x - mean[b]) * (x - mean[b]);
        }
        for (size_t j = i0; j < i0 + kLanes; ++j)
            for (size_t b = 0; b < kLanes; ++b)
                if (j != i0 + b) ss[b] += (v[j] - mean[b]) * (v[j] - mean[b]);
        for (size_t j = i0 + kLanes; j < n; ++j) {
            const double x = v[j];
            for (size_t b = 0; b < kLanes; ++b) ss[b] += (x - mean[b]) * (x - mean[b]);
        }
        for (size_t b = 0; b < kLanes; ++b) {
            const double sd = std::sqrt(ss[b] / static_cast<double>(m - 1));
            loo[i0 + b] = sd < 1e-15 ? 0.0 : keep_finite(mean[b] / sd);
        }
        if (poll.tick(n * kLanes)) return false;
    }
    // Handles the last n mod 8 positions, and every position when n <= 2.
    for (; i0 < n; ++i0) {
        loo[i0] = statistic_without(v, i0, kind);
        if (poll.tick(n)) return false;
    }
    return true;
}

}  // namespace

double named_statistic(const Series& values, std::string_view name) {
    const size_t m = values.size();
    switch (stat_kind(name)) {
        case Stat::Var: {
            if (m == 0) return 0.0;
            // kth_smallest reorders its input, so the caller's values are copied first.
            std::vector<double> copy(values);
            return kth_smallest(copy, var_index(m));
        }
        case Stat::Sharpe: return m < 2 ? 0.0 : sharpe_of(values.data(), m);
        case Stat::Mean: break;
    }
    return m == 0 ? 0.0 : mean_of(values.data(), m);
}

JackknifeResult jackknife_bias(const Series& data, std::string_view statistic) {
    const size_t n = data.size();
    JackknifeResult out;
    out.estimate = named_statistic(data, statistic);
    // With fewer than two values only the estimate is set: there are no pseudovalues, and bias and
    // se stay 0.
    if (n < 2) return out;
    const double theta = out.estimate;
    const Stat kind = stat_kind(statistic);
    std::vector<double> loo(n);
    if (kind == Stat::Var) {
        // Leaving out the value of sorted rank r shifts the ranks above r
        // down by one, so the k-th smallest of the rest is sorted[k] when
        // k < r and sorted[k + 1] otherwise: the same value a sort of the
        // shortened list gives.
        std::vector<size_t> order(n);
        for (size_t i = 0; i < n; ++i) order[i] = i;
        // The stable sort keeps tied values in index order, so ranks are distinct and repeatable.
        polled_stable_sort(order.begin(), order.end(),
                           [&](size_t a, size_t b) { return ascending_nan_last(data[a], data[b]); });
        std::vector<size_t> rank(n);
        for (size_t r = 0; r < n; ++r) rank[order[r]] = r;
        // k is the tail rank of the n - 1 remaining values. For n = 31, k = floor(1.5) = 1.
        // Leaving out rank 0 gives sorted[2], and leaving out rank 5 gives sorted[1].
        const size_t k = var_index(n - 1);
        for (size_t i = 0; i < n; ++i) loo[i] = data[order[k < rank[i] ? k : k + 1]];
    } else {
        std::vector<double> prefix(n + 1);
        if (!leave_one_out(data, kind, prefix.data(), loo.data())) raise_interrupt();
    }
    const double nd = static_cast<double>(n);
    out.pseudovalues.resize(n);
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        // n·θ − (n − 1)·θ₍ᵢ₎. For n = 4, θ = 2 and a leave-one-out value of 2.5, this is 8 − 7.5 =
        // 0.5.
        out.pseudovalues[i] = nd * theta - (nd - 1.0) * loo[i];
        sum += loo[i];
    }
    const double mean = sum / nd;
    double ss = 0.0;
    for (double v : loo) ss += (v - mean) * (v - mean);
    // Bias is (n − 1) times the gap between the mean leave-one-out value and θ. The standard error
    // is sqrt((n − 1)/n · Σ deviations²).
    out.bias = keep_finite((mean - theta) * (nd - 1.0));
    out.std_error = keep_finite(std::sqrt((nd - 1.0) * ss / nd));
    return out;
}

BootstrapHypothesisResult bootstrap_hypothesis_test(const Series& sample_a, const Series& sample_b,
                                                    uint64_t n_resamples, uint64_t seed) {
    const size_t a = sample_a.size(), b = sample_b.size();
    BootstrapHypothesisResult out;
    // An empty sample draws nothing and reports p = 1 without rejecting.
    if (a == 0 || b == 0) {
        out.p_value = 1.0;
        return out;
    }
    const double d = mean_of(sample_a.data(), a) - mean_of(sample_b.data(), b);
    const size_t total = a + b;
    std::vector<double> pooled(sample_a);
    pooled.insert(pooled.end(), sample_b.begin(), sample_b.end());
    std::vector<double> diffs = stats_buffer(n_resamples);
    std::vector<double> work(total);
    SeededRng rng(seed);
    InterruptPoller poll(kPollWork);
    uint64_t extreme = 0;
    const double abs_d = std::fabs(d);
    for (uint64_t j = 0; j < n_resamples; ++j) {
        // Resetting from `pooled` makes every shuffle start from the same order, so each resample
        // depends only on its own draws.
        std::copy(pooled.begin(), pooled.end(), work.begin());
        // A partial Fisher–Yates shuffle. Position i swaps with one chosen uniformly from i to
        // total − 1, so the first a entries are drawn from the pool without replacement and the
        // rest form the second group.
        for (size_t i = 0; i < a; ++i) {
            const uint64_t c = index_draw(rng, total - i);
            std::swap(work[i], work[i + c]);
        }
        const double dj = mean_of(work.data(), a) - mean_of(work.data() + a, b);
        // Comparing absolute values makes the test two-sided. For example, 230 extreme draws out
        // of 10000 gives p = 0.023, which is rejected at the fixed 0.05 level.
        if (std::fabs(dj) >= abs_d) ++extreme;
        diffs.push_back(dj);
        poll.tick(total);
    }
    out.test_statistic = d;
    out.p_value = static_cast<double>(extreme) / static_cast<double>(n_resamples);
    out.reject = out.p_value < 0.05;
    // The interval of permuted differences always uses 95%, because this test takes no confidence
    // argument.
    const auto [lo, hi] = percentile_ci(diffs, 0.95);
    out.ci_lower = lo;
    out.ci_upper = hi;
    return out;
}

}  // namespace quorvel::quant
