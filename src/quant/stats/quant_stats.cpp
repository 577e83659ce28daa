// The statistics of the `quant` module. Sums run in list order from zero and
// each formula keeps the grouping it is documented with, so results are the
// same on every machine (no FMA contraction, no reassociation). Long loops
// (histograms over long series, the rescaled-range windows) poll for Ctrl-C.
#include "quant/stats/quant_stats.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "quant/numerics/numerics.hpp"
#include "quant/numerics/stat_helpers.hpp"

namespace quorvel::quant {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

inline double finite_or(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

PlainError length_error(const char* text) { return PlainError::value(text); }

// Interrupt polls every this many inner steps.
constexpr size_t kPollEvery = size_t{1} << 20;

// ---- equal-width binning --------------------------------------------------

// The count tables of one histogram call may use at most this many bytes;
// larger bin counts are refused before anything is allocated.
constexpr uint64_t kMaxTableBytes = uint64_t{1} << 30;

struct Binning {
    double lo = kInf;
    double width = 1e-15;
    size_t bins = 2;

    Binning(const double* v, size_t n, size_t b) : bins(b) {
        double hi = -kInf;
        for (size_t i = 0; i < n; ++i) {
            double x = v[i];
            if (std::isnan(x)) continue;
            if (x < lo) lo = x;
            if (x > hi) hi = x;
        }
        double w = hi - lo;
        width = w > 1e-15 ? w : 1e-15;  // also 1e-15 when the span is NaN
    }

    size_t bin(double v) const {
        // floor(), then a saturating conversion to an unsigned count. For a
        // non-negative finite value truncation is that floor (and cheaper
        // than a library call on the baseline instruction set).
        double f = (v - lo) / width * static_cast<double>(bins);
        uint64_t k;
        if (!(f >= 1.0))  // below one (floor 0), negative or NaN
            k = 0;
        else if (f >= 18446744073709551616.0)
            k = std::numeric_limits<uint64_t>::max();
        else
            k = static_cast<uint64_t>(f);
        return k < bins - 1 ? static_cast<size_t>(k) : bins - 1;
    }
};

// B = max(n_bins, 2); refuses a B whose count tables (one of B^power cells
// plus the smaller pair and single tables) exceed the byte budget.
CallResult<size_t> bin_count(uint64_t n_bins, int power) {
    uint64_t b = std::max<uint64_t>(n_bins, 2);
    // Total cells of the tables: B^power + 2 B^2 + B at most.
    long double cells = 1.0L;
    for (int i = 0; i < power; ++i) cells *= static_cast<long double>(b);
    cells += 2.0L * static_cast<long double>(b) * static_cast<long double>(b) + static_cast<long double>(b);
    if (cells * sizeof(uint32_t) > static_cast<long double>(kMaxTableBytes))
        return PlainError::value("n_bins is too large: the histogram count tables cannot be allocated");
    return static_cast<size_t>(b);
}

}  // namespace

// ---- information measures ----------------------------------------------------

double shannon_entropy(double p) {
    if (p > 0.0 && p < 1.0) return -(p * std::log2(p) + (1.0 - p) * std::log2(1.0 - p));
    return 0.0;
}

double joint_entropy(std::span<const double> probs) {
    double h = 0.0;
    for (double p : probs)
        if (p > 0.0 && p < kInf) h -= p * std::log2(p);
    return finite_or(h, 0.0);
}

CallResult<double> kl_divergence(std::span<const double> p, std::span<const double> q) {
    if (p.size() != q.size()) return length_error("p and q must have the same length");
    double s = 0.0;
    for (size_t i = 0; i < p.size(); ++i) {
        double pi = p[i];
        if (!(pi > 0.0 && pi < kInf)) continue;
        double qi = q[i] > 1e-15 ? q[i] : 1e-15;  // NaN counts as the floor
        s += pi * std::log(pi / qi);
    }
    return finite_or(s, 0.0);
}

CallResult<double> mutual_information(std::span<const double> x, std::span<const double> y, uint64_t n_bins) {
    if (x.size() != y.size()) return length_error("x and y must have the same length");
    const size_t n = x.size();
    if (n < 2) return 0.0;
    auto nb = bin_count(n_bins, 2);
    if (!nb.ok()) return std::move(nb).error();
    const size_t B = nb.value();
    Binning bx(x.data(), n, B), by(y.data(), n, B);
    // Only the joint table is counted per pair; the marginal counts are its
    // row and column sums (a few bins counted per pair would make each
    // increment wait for the previous one to the same bin).
    std::vector<uint32_t> c(B * B, 0), cx(B, 0), cy(B, 0);
    for (size_t i = 0; i < n; ++i) {
        if ((i + 1) % kPollEvery == 0) poll_interrupt();
        ++c[bx.bin(x[i]) * B + by.bin(y[i])];
    }
    for (size_t a = 0; a < B; ++a)
        for (size_t b = 0; b < B; ++b) {
            cx[a] += c[a * B + b];
            cy[b] += c[a * B + b];
        }
    const double nf = static_cast<double>(n);
    double mi = 0.0;
    for (size_t a = 0; a < B; ++a) {
        if (cx[a] == 0) continue;  // a whole row of empty cells
        const double px = static_cast<double>(cx[a]) / nf;
        for (size_t b = 0; b < B; ++b) {
            uint32_t k = c[a * B + b];
            if (k == 0) continue;
            double pxy = static_cast<double>(k) / nf;
            double py = static_cast<double>(cy[b]) / nf;
            mi += pxy * std::log(pxy / (px * py));
        }
    }
    return std::isfinite(mi) && mi > 0.0 ? mi : 0.0;
}

CallResult<double> transfer_entropy(std::span<const double> source, std::span<const double> target,
                                    uint64_t lag, uint64_t n_bins) {
    if (source.size() != target.size()) return length_error("source and target must have the same length");
    const uint64_t L = std::max<uint64_t>(lag, 1);
    const size_t n = target.size();
    if (static_cast<uint64_t>(n) <= L || static_cast<uint64_t>(n) - L <= 1) return 0.0;  // n <= L + 1
    auto nb = bin_count(n_bins, 3);
    if (!nb.ok()) return std::move(nb).error();
    const size_t B = nb.value();
    const size_t T = n - static_cast<size_t>(L);
    const double* yf = target.data() + L;
    const double* yp = target.data();
    const double* xp = source.data();
    Binning bf(yf, T, B), bp(yp, T, B), bs(xp, T, B);
    std::vector<uint32_t> c3(B * B * B, 0), cfp(B * B, 0), cpx(B * B, 0), cp(B, 0);
    for (size_t i = 0; i < T; ++i) {
        if ((i + 1) % kPollEvery == 0) poll_interrupt();
        size_t f = bf.bin(yf[i]), p = bp.bin(yp[i]), s = bs.bin(xp[i]);
        ++c3[(f * B + p) * B + s];
        ++cfp[f * B + p];
        ++cpx[p * B + s];
        ++cp[p];
    }
    const double tf = static_cast<double>(T);
    double te = 0.0;
    for (size_t f = 0; f < B; ++f) {
        for (size_t p = 0; p < B; ++p) {
            if (cfp[f * B + p] == 0) continue;  // every c3 cell of this row is empty too
            for (size_t s = 0; s < B; ++s) {
                uint32_t k = c3[(f * B + p) * B + s];
                if (k == 0) continue;
                double p3 = static_cast<double>(k) / tf;
                double pfp = static_cast<double>(cfp[f * B + p]) / tf;
                if (!(pfp > 0.0)) continue;
                double pp = static_cast<double>(cp[p]) / tf;
                double ppx = static_cast<double>(cpx[p * B + s]) / tf;
                if (!(ppx > 0.0 && pp > 0.0)) continue;
                double ratio = (pp * p3) / (ppx * pfp);
                if (!(ratio > 0.0)) continue;
                te += p3 * std::log(ratio);
            }
        }
    }
    return std::isfinite(te) && te > 0.0 ? te : 0.0;
}

// ---- market quality ------------------------------------------------------------

double roll_spread(std::span<const double> r) {
    const size_t n = r.size();
    if (n < 2) return 0.0;
    // Both sums over four accumulators (their order is free).
    const double m = lane_sum(0, n, [&](size_t t) { return r[t]; }) / static_cast<double>(n);
    const double s = lane_sum(1, n, [&](size_t t) { return (r[t] - m) * (r[t - 1] - m); });
    double cov = s / static_cast<double>(n - 1);
    if (cov < 0.0) return finite_or(2.0 * std::sqrt(-cov), 0.0);
    return 0.0;
}

CallResult<double> amihud_ratio(std::span<const double> returns, std::span<const double> volumes) {
    if (returns.size() != volumes.size()) return length_error("returns and volumes must have the same length");
    double sum = 0.0;
    size_t count = 0;
    for (size_t i = 0; i < returns.size(); ++i) {
        double v = volumes[i], r = returns[i];
        if (!(v > 0.0 && v < kInf) || !std::isfinite(r)) continue;
        sum += std::fabs(r) / v;
        ++count;
    }
    if (count == 0) return 0.0;
    return finite_or(sum / static_cast<double>(count), 0.0);
}

CallResult<double> kyles_lambda(std::span<const double> dp, std::span<const double> sv) {
    if (dp.size() != sv.size())
        return length_error("price_changes and signed_volumes must have the same length");
    const size_t n = dp.size();
    if (n < 2) return 0.0;
    double mdp = 0.0, msv = 0.0;
    for (size_t i = 0; i < n; ++i) {
        mdp += dp[i];
        msv += sv[i];
    }
    mdp /= static_cast<double>(n);
    msv /= static_cast<double>(n);
    double sxy = 0.0, sxx = 0.0;
    for (size_t i = 0; i < n; ++i) {
        double d = sv[i] - msv;
        sxy += (dp[i] - mdp) * d;
        sxx += d * d;
    }
    if (sxx < 1e-15) return 0.0;
    return finite_or(sxy / sxx, 0.0);
}

double effective_spread(double fill_price, double mid, bool is_buy) {
    return (fill_price - mid) * (is_buy ? 2.0 : -2.0);
}

double realized_spread(double fill_price, double mid_after, bool is_buy) {
    return (fill_price - mid_after) * (is_buy ? 2.0 : -2.0);
}

double lob_imbalance(const std::vector<Level>& bids, const std::vector<Level>& asks, uint64_t levels) {
    const uint64_t L = std::max<uint64_t>(levels, 1);
    double b = 0.0, a = 0.0;
    for (size_t i = 0; i < bids.size() && i < L; ++i) b += bids[i].second;
    for (size_t i = 0; i < asks.size() && i < L; ++i) a += asks[i].second;
    if (b + a < 1e-15) return 0.0;
    return finite_or((b - a) / (b + a), 0.0);
}

double weighted_mid(const std::vector<Level>& bids, const std::vector<Level>& asks) {
    if (bids.empty() || asks.empty()) return 0.0;
    auto [pb, qb] = bids.front();
    auto [pa, qa] = asks.front();
    if (qb + qa < 1e-15) return (pb + pa) * 0.5;
    return finite_or((qb * pa + pb * qa) / (qb + qa), 0.0);
}

// ---- risk, multiple testing, shrinkage -------------------------------------------

namespace {

struct CornishFisher {
    double sigma = 0.0;
    double level = 0.0;
};

// Moments by population formulas, then the Cornish-Fisher expansion of the
// (1 - confidence) quantile.
CornishFisher cornish_fisher_level(std::span<const double> r, double confidence) {
    const double n = static_cast<double>(r.size());
    double mu = 0.0;
    for (double v : r) mu += v;
    mu /= n;
    double ss = 0.0;
    for (double v : r) ss += (v - mu) * (v - mu);
    CornishFisher out;
    out.sigma = std::sqrt(ss / n);
    if (out.sigma < 1e-15) return out;
    double s3 = 0.0, s4 = 0.0;
    for (double v : r) {
        double z = (v - mu) / out.sigma;
        double z2 = z * z;
        s3 += z2 * z;
        s4 += z2 * z2;
    }
    const double S = s3 / n, K = s4 / n;
    const double z = normal_quantile(1.0 - confidence);
    const double z2 = z * z, z3 = z2 * z;
    const double zcf = z + (z2 - 1.0) * S / 6.0 + (z3 - 3.0 * z) * (K - 3.0) / 24.0 -
                       (2.0 * z3 - 5.0 * z) * (S * S) / 36.0;
    out.level = mu + out.sigma * zcf;
    return out;
}

}  // namespace

double cornish_fisher_var(std::span<const double> returns, double confidence) {
    if (returns.size() < 3) return 0.0;
    CornishFisher cf = cornish_fisher_level(returns, confidence);
    if (cf.sigma < 1e-15 || !std::isfinite(cf.level)) return 0.0;
    return -cf.level;
}

double cornish_fisher_cvar(std::span<const double> returns, double confidence) {
    if (returns.size() < 3) return 0.0;
    CornishFisher cf = cornish_fisher_level(returns, confidence);
    const double var = (cf.sigma < 1e-15 || !std::isfinite(cf.level)) ? 0.0 : -cf.level;
    double sum = 0.0;
    size_t count = 0;
    for (double r : returns) {
        if (r <= -var) {
            sum += r;
            ++count;
        }
    }
    if (count == 0) return var;
    return finite_or(-sum / static_cast<double>(count), 0.0);
}

double deflated_sharpe(double sharpe, uint64_t n_obs, uint64_t n_trials, double skew, double kurt) {
    if (n_trials == 0 || n_obs < 2) return 1.0;
    // The expected maximum Sharpe ratio of N independent trials; a single
    // trial has no selection to correct for, so its benchmark is 0 (the
    // approximation would put it near -3.3, rewarding any Sharpe ratio).
    double sr0 = 0.0;
    if (n_trials > 1) {
        const double N = static_cast<double>(n_trials);
        sr0 = 0.4227843351 * normal_quantile(1.0 - 1.0 / N) +
              0.5772156649 * normal_quantile(1.0 - 1.0 / (N * 2.718281828459045));
    }
    const double sr = sharpe;
    const double var = (1.0 - skew * sr + (kurt - 1.0) * 0.25 * (sr * sr)) / static_cast<double>(n_obs - 1);
    const double z = (sr - sr0) / std::sqrt(var > 1e-15 || std::isnan(var) ? var : 1e-15);
    const double e = erf_as(z / 1.4142135623730951);
    const double p = (e + 1.0) * -0.5 + 1.0;
    if (!std::isfinite(p)) return 1.0;
    return std::clamp(p, 0.0, 1.0);
}

double bonferroni_threshold(double alpha, uint64_t n_trials) {
    if (n_trials == 0) return alpha;
    return finite_or(alpha / static_cast<double>(n_trials), 0.0);
}

namespace {

// A key whose unsigned order is the order of the doubles (-0 as +0; no NaN).
inline uint64_t ordered_bits(double d) {
    const uint64_t b = std::bit_cast<uint64_t>(d + 0.0);
    return (b >> 63) != 0 ? ~b : b | (uint64_t{1} << 63);
}

inline double from_ordered_bits(uint64_t u) {
    return std::bit_cast<double>((u >> 63) != 0 ? u & ~(uint64_t{1} << 63) : ~u);
}

struct KeyedIndex {
    uint64_t key;
    size_t index;
};

// benjamini_hochberg's loops over caller-sized input poll every 2^16 items.
constexpr size_t kBhPollMask = (size_t{1} << 16) - 1;

// Least-significant-digit radix sort by key, 11 bits a pass, passes whose
// digit is the same everywhere skipped. Stable: equal keys keep their
// order, so entries built in index order come out as a sort of
// (key, index) pairs would put them. Every pass polls for interrupts.
void radix_sort(std::vector<KeyedIndex>& v) {
    constexpr unsigned kBits = 11, kPasses = 6;
    constexpr size_t kBuckets = size_t{1} << kBits;
    std::vector<size_t> count(kPasses * kBuckets, 0);
    for (size_t i = 0; i < v.size(); ++i) {
        poll_interrupt_every(i, kBhPollMask);
        for (unsigned p = 0; p < kPasses; ++p) ++count[p * kBuckets + ((v[i].key >> (p * kBits)) & (kBuckets - 1))];
    }
    std::vector<KeyedIndex> tmp(v.size());
    for (unsigned p = 0; p < kPasses; ++p) {
        size_t* c = &count[p * kBuckets];
        if (c[(v[0].key >> (p * kBits)) & (kBuckets - 1)] == v.size()) continue;
        size_t at = 0;
        for (size_t b = 0; b < kBuckets; ++b) {
            const size_t k = c[b];
            c[b] = at;
            at += k;
        }
        for (size_t i = 0; i < v.size(); ++i) {
            poll_interrupt_every(i, kBhPollMask);
            tmp[c[(v[i].key >> (p * kBits)) & (kBuckets - 1)]++] = v[i];
        }
        v.swap(tmp);
    }
}

}  // namespace

std::vector<bool> benjamini_hochberg(const std::vector<double>& p_values, double alpha) {
    const size_t m = p_values.size();
    std::vector<bool> out(m, false);
    if (m == 0) return out;
    const double md = static_cast<double>(m);
    // A NaN p-value sorts as 1.0 (a strict weak order) and is never rejected;
    // the other verdicts are those of the plain procedure over the stable
    // sort by key, i.e. the sort of (key, index) pairs.
    //
    // The threshold (j / m) * alpha is monotone in j, so no rank's threshold
    // exceeds `reach`, the larger of the first and the last. A key above
    // `reach` therefore never qualifies, and such keys sort after every key
    // at or below it: the ranks of the others are the same whether or not
    // they are sorted with them. Only the candidates are sorted (about alpha
    // times m of uniform p-values).
    const double reach = std::fmax((1.0 / md) * alpha, (md / md) * alpha);
    std::vector<KeyedIndex> order;
    for (size_t i = 0; i < m; ++i) {
        poll_interrupt_every(i, kBhPollMask);
        const double key = std::isnan(p_values[i]) ? 1.0 : p_values[i];
        if (key <= reach) order.push_back({ordered_bits(key), i});
    }
    if (order.size() > 1024)
        radix_sort(order);
    else
        std::sort(order.begin(), order.end(), [](const KeyedIndex& a, const KeyedIndex& b) {
            return a.key < b.key || (a.key == b.key && a.index < b.index);
        });
    size_t k = 0;
    for (size_t j = 1; j <= order.size(); ++j) {
        poll_interrupt_every(j, kBhPollMask);
        // The key is the p-value itself, except the 1.0 of a NaN.
        const double key = from_ordered_bits(order[j - 1].key);
        if (key <= (static_cast<double>(j) / md) * alpha && (key != 1.0 || !std::isnan(p_values[order[j - 1].index])))
            k = j;
    }
    for (size_t j = 0; j < k; ++j)
        if (order[j].key != ordered_bits(1.0) || !std::isnan(p_values[order[j].index])) out[order[j].index] = true;
    return out;
}

namespace {

// The two passes of ledoit_wolf_shrinkage over the observations. The loops
// over k run over independent entries, so vector width changes no result;
// the wider clone is chosen where the CPU has it. Both fill buffers their
// caller allocated and return false when stopped by an interrupt (see
// QUORVEL_CPU_CLONES).

// The upper triangle of C (N x N, row-major, zeros) += the products of the
// deviations from the means u, row by row; d has room for N values.
QUORVEL_CPU_CLONES bool covariance_sums(const RowBlock& returns, const double* u, double* C, double* d) noexcept {
    const size_t T = returns.rows, N = returns.cols;
    QuietInterruptPoller poll(kPollEvery);
    for (size_t t = 0; t < T; ++t) {
        const double* row = returns.row(t);
        for (size_t j = 0; j < N; ++j) d[j] = row[j] - u[j];
        for (size_t j = 0; j < N; ++j) {
            const double dj = d[j];
            double* cj = C + j * N;
            for (size_t k = j; k < N; ++k) cj[k] += d[k] * dj;
        }
        if (poll.tick(N * N)) return false;
    }
    return true;
}

// b2 sums T N^2 squares. The term for (j, k) equals the one for (k, j)
// (both the product and C are symmetric), so the diagonal and the upper
// triangle are summed, the latter counted twice; one running sum per
// column k (diag, upper: N zeros) keeps the additions independent instead
// of one serial chain. Each column takes its terms by observation, then by
// row j ascending. Within an observation the columns go kB at a time, their
// running sums held in registers over the rows (in memory each addition
// would wait on the store of the one before): Cp is C with rows of Np
// (N rounded up to kB) entries, zeros past N, and d and upper have room for
// Np values (the sums past N are not read).
constexpr size_t kB = 16;

// Four doubles, loadable from any address (GCC vector extension: the
// operations are entry-wise IEEE, exactly as the scalar code), and four
// lane masks.
typedef double V4 __attribute__((vector_size(32), aligned(8), may_alias));
typedef int64_t I4 __attribute__((vector_size(32)));
#define LW_AT(p) (*reinterpret_cast<const V4*>(p))
#define LW_TO(p) (*reinterpret_cast<V4*>(p))

QUORVEL_CPU_CLONES bool b2_sums(const RowBlock& returns, const double* u, const double* Cp, size_t Np, double* d,
                                double* diag, double* upper) noexcept {
    const size_t T = returns.rows, N = returns.cols;
    QuietInterruptPoller poll(kPollEvery);
    for (size_t j = N; j < Np; ++j) d[j] = 0.0;
    for (size_t t = 0; t < T; ++t) {
        const double* row = returns.row(t);
        for (size_t j = 0; j < N; ++j) d[j] = row[j] - u[j];
        for (size_t j = 0; j < N; ++j) {
            const double ed = d[j] * d[j] - Cp[j * Np + j];
            diag[j] += ed * ed;
        }
        for (size_t k0 = 0; k0 < N; k0 += kB) {
            V4 a0 = LW_AT(upper + k0), a1 = LW_AT(upper + k0 + 4), a2 = LW_AT(upper + k0 + 8),
               a3 = LW_AT(upper + k0 + 12);
            const V4 d0 = LW_AT(d + k0), d1 = LW_AT(d + k0 + 4), d2 = LW_AT(d + k0 + 8), d3 = LW_AT(d + k0 + 12);
            // Rows above the block: a term for every column.
            for (size_t j = 0; j < k0; ++j) {
                const double dj = d[j];
                const double* cj = Cp + j * Np + k0;
                const V4 e0 = d0 * dj - LW_AT(cj), e1 = d1 * dj - LW_AT(cj + 4), e2 = d2 * dj - LW_AT(cj + 8),
                         e3 = d3 * dj - LW_AT(cj + 12);
                a0 += e0 * e0;
                a1 += e1 * e1;
                a2 += e2 * e2;
                a3 += e3 * e3;
            }
            // Rows within it: only the columns right of the diagonal (lane
            // q of vector m is column k0 + 4m + q) take theirs. A square is
            // >= +0.0 or NaN, never -0.0, so the +0.0 the others add leaves
            // their sums' bits as they are.
            const size_t end = std::min(k0 + kB, N);
            for (size_t j = k0; j < end; ++j) {
                const double dj = d[j];
                const double* cj = Cp + j * Np + k0;
                const I4 r = I4{} + static_cast<int64_t>(j - k0), lane = {0, 1, 2, 3};
                const V4 e0 = d0 * dj - LW_AT(cj), e1 = d1 * dj - LW_AT(cj + 4), e2 = d2 * dj - LW_AT(cj + 8),
                         e3 = d3 * dj - LW_AT(cj + 12);
                a0 += (V4)((I4)(e0 * e0) & (lane > r));
                a1 += (V4)((I4)(e1 * e1) & (lane + 4 > r));
                a2 += (V4)((I4)(e2 * e2) & (lane + 8 > r));
                a3 += (V4)((I4)(e3 * e3) & (lane + 12 > r));
            }
            LW_TO(upper + k0) = a0;
            LW_TO(upper + k0 + 4) = a1;
            LW_TO(upper + k0 + 8) = a2;
            LW_TO(upper + k0 + 12) = a3;
        }
        if (poll.tick(N * N)) return false;
    }
    return true;
}

#undef LW_AT
#undef LW_TO

}  // namespace

CallResult<std::pair<Rows, double>> ledoit_wolf_shrinkage(const RowBlock& returns) {
    const size_t T = returns.rows;
    if (T < 2) return PlainError::value("Need at least 2 observations");
    const size_t N = returns.cols;
    if (N == 0) return PlainError::value("Empty returns");
    if (returns.ragged) return PlainError::value("All rows must have the same length");

    const double tf = static_cast<double>(T);
    std::vector<double> u(N, 0.0);
    for (size_t t = 0; t < T; ++t) {
        const double* row = returns.row(t);
        for (size_t j = 0; j < N; ++j) u[j] += row[j];
    }
    for (double& v : u) v /= tf;

    // Upper triangle of the sample covariance, row-major N x N; each entry
    // takes its terms in row order. Room for rows of Np entries, which
    // b2_sums reads.
    const size_t Np = (N + kB - 1) / kB * kB;
    std::vector<double> C(N * Np, 0.0);
    std::vector<double> d(N);
    if (!covariance_sums(returns, u.data(), C.data(), d.data())) raise_interrupt();
    for (size_t j = 0; j < N; ++j)
        for (size_t k = j; k < N; ++k) {
            C[j * N + k] /= (tf - 1.0);
            C[k * N + j] = C[j * N + k];
        }

    double trace = 0.0;
    for (size_t j = 0; j < N; ++j) trace += C[j * N + j];
    const double mu = trace / static_cast<double>(N);

    double d2 = 0.0;
    for (size_t j = 0; j < N; ++j)
        for (size_t k = 0; k < N; ++k) {
            double e = C[j * N + k] - (j == k ? mu : 0.0);
            d2 += e * e;
        }

    // C's rows spread to Np entries each, zeros past N, from the last row
    // (no row is overwritten before it has moved).
    for (size_t j = N; j-- > 0;) {
        std::copy_backward(&C[j * N], &C[j * N] + N, &C[j * Np] + N);
        std::fill(&C[j * Np] + N, &C[j * Np] + Np, 0.0);
    }
    std::vector<double> diag(N, 0.0), upper(Np, 0.0);
    d.resize(Np);
    if (!b2_sums(returns, u.data(), C.data(), Np, d.data(), diag.data(), upper.data())) raise_interrupt();
    double b2_diag = 0.0, b2_upper = 0.0;
    for (size_t j = 0; j < N; ++j) {
        b2_diag += diag[j];
        b2_upper += upper[j];
    }
    const double b2 = b2_diag + 2.0 * b2_upper;

    double delta;
    if (d2 > 1e-15) {
        delta = (b2 / (tf * tf)) / d2;
        delta = delta > 0.0 ? delta : 0.0;
        delta = delta < 1.0 ? delta : 1.0;
    } else {
        delta = 1.0;
    }

    Rows S(N, std::vector<double>(N));
    for (size_t j = 0; j < N; ++j)
        for (size_t k = 0; k < N; ++k) S[j][k] = C[j * Np + k] * (1.0 - delta) + (j == k ? mu * delta : 0.0);
    return std::pair<Rows, double>{std::move(S), delta};
}

// ---- prediction greeks ------------------------------------------------------------------

std::string PredictionGreeks::repr() const {
    std::string s = "PredictionGreeks(delta=";
    append_fixed(s, delta, 4);
    s += ", gamma=";
    append_fixed(s, gamma, 4);
    s += ", theta=";
    append_fixed(s, theta, 4);
    s += ", vega=";
    append_fixed(s, vega, 4);
    s += ')';
    return s;
}

PredictionGreeks prediction_greeks(double price, double size, bool is_yes, double t_hours, double vol) {
    double p = price;
    if (p < 0.01) p = 0.01;
    if (p > 0.99) p = 0.99;  // a NaN price stays NaN
    const double tq = t_hours / 24.0;
    const double T = tq > 1e-6 ? tq : 1e-6;  // a NaN time takes the floor
    const double z = normal_quantile(p);
    const double phi = 0.3989422804014327 * std::exp(-0.5 * z * z);
    const double sqrt_t = std::sqrt(T);
    PredictionGreeks g;
    g.delta = is_yes ? phi * size : phi * -size;
    g.gamma = vol > 1e-10 ? (size * phi) / (vol * sqrt_t) : 0.0;
    g.theta = (vol * (-size * phi)) / (2.0 * sqrt_t) / 24.0;
    g.vega = size * phi * sqrt_t;
    g.delta = finite_or(g.delta, 0.0);
    g.gamma = finite_or(g.gamma, 0.0);
    g.theta = finite_or(g.theta, 0.0);
    g.vega = finite_or(g.vega, 0.0);
    return g;
}

// ---- persistence and predictive power ----------------------------------------------------

CallResult<double> information_coefficient(std::span<const double> predictions,
                                           std::span<const double> outcomes) {
    if (predictions.size() != outcomes.size())
        return length_error("predictions and outcomes must have the same length");
    const size_t n = predictions.size();
    if (n < 2) return 0.0;
    std::vector<double> rp = average_ranks(predictions), ro = average_ranks(outcomes);
    double mp = 0.0, mo = 0.0;
    for (size_t i = 0; i < n; ++i) {
        mp += rp[i];
        mo += ro[i];
    }
    mp /= static_cast<double>(n);
    mo /= static_cast<double>(n);
    double spp = 0.0, soo = 0.0, spo = 0.0;
    for (size_t i = 0; i < n; ++i) {
        double a = rp[i] - mp, b = ro[i] - mo;
        spp += a * a;
        soo += b * b;
        spo += a * b;
    }
    const double d = std::sqrt(spp * soo);
    if (d < 1e-15) return 0.0;
    return finite_or(spo / d, 0.0);
}

double signal_half_life(std::span<const double> v) {
    const size_t n = v.size();
    if (n < 3) return 0.0;
    const double m = static_cast<double>(n - 1);
    double mx = 0.0, my = 0.0;
    for (size_t t = 0; t + 1 < n; ++t) mx += v[t];
    for (size_t t = 1; t < n; ++t) my += v[t];
    mx /= m;
    my /= m;
    double sxy = 0.0, sxx = 0.0;
    for (size_t t = 1; t < n; ++t) {
        double dx = v[t - 1] - mx;
        sxy += (v[t] - my) * dx;
        sxx += dx * dx;
    }
    if (sxx < 1e-15) return 0.0;
    const double phi = sxy / sxx;
    if (!(phi > 0.0 && phi < 1.0)) return 0.0;
    const double h = -0.6931471805599453 / std::log(phi);
    return h > 0.0 && h < kInf ? h : 0.0;
}

double hurst_exponent(std::span<const double> series) {
    const size_t n = series.size();
    if (n < 20) return 0.5;
    std::vector<double> xs, ys;
    size_t steps = 0;
    for (size_t w = 8; w <= n / 2; w *= 2) {
        const size_t chunks = n / w;
        const double wf = static_cast<double>(w);
        double sum = 0.0;
        size_t count = 0;
        for (size_t c = 0; c < chunks; ++c) {
            const double* x = series.data() + c * w;
            double m = 0.0;
            for (size_t i = 0; i < w; ++i) m += x[i];
            m /= wf;
            double ss = 0.0;
            for (size_t i = 0; i < w; ++i) ss += (x[i] - m) * (x[i] - m);
            const double s = std::sqrt(ss / wf);
            if (s < 1e-15) continue;
            double y = 0.0, hi = -kInf, lo = kInf;
            for (size_t i = 0; i < w; ++i) {
                y += x[i] - m;
                if (y > hi) hi = y;
                if (y < lo) lo = y;
            }
            sum += (hi - lo) / s;
            ++count;
            steps += w;
            if (steps >= kPollEvery) {
                steps = 0;
                poll_interrupt();
            }
        }
        if (count > 0) {
            double avg = sum / static_cast<double>(count);
            if (avg > 0.0) {
                xs.push_back(std::log(wf));
                ys.push_back(std::log(avg));
            }
        }
        if (w > n / 4) break;  // the next size would exceed n / 2 (and w * 2 cannot overflow)
    }
    const size_t k = xs.size();
    if (k < 2) return 0.5;
    double mx = 0.0, my = 0.0;
    for (size_t i = 0; i < k; ++i) {
        mx += xs[i];
        my += ys[i];
    }
    mx /= static_cast<double>(k);
    my /= static_cast<double>(k);
    double sxx = 0.0, sxy = 0.0;
    for (size_t i = 0; i < k; ++i) {
        sxx += (xs[i] - mx) * (xs[i] - mx);
        sxy += (xs[i] - mx) * (ys[i] - my);
    }
    if (sxx < 1e-15) return 0.5;
    const double h = sxy / sxx;
    if (!std::isfinite(h)) return 0.5;
    return std::clamp(h, 0.0, 1.0);
}

double variance_ratio(std::span<const double> r, uint64_t period) {
    const uint64_t q = std::max<uint64_t>(period, 2);
    const size_t n = r.size();
    if (static_cast<uint64_t>(n) < q + 1 || q == std::numeric_limits<uint64_t>::max()) return 1.0;
    double m = 0.0;
    for (double v : r) m += v;
    m /= static_cast<double>(n);
    double ss = 0.0;
    for (double v : r) ss += (v - m) * (v - m);
    const double sigma2 = ss / static_cast<double>(n - 1);
    if (sigma2 < 1e-15) return 1.0;
    // The overlapping q-period sums S_i = r_i + ... + r_{i+q-1}, each summed
    // in order (not by a running difference, which would round differently).
    const size_t qs = static_cast<size_t>(q);
    const size_t W = n - qs + 1;
    std::vector<double> S(W);
    size_t steps = 0;
    for (size_t i = 0; i < W; ++i) {
        double s = 0.0;
        for (size_t k = 0; k < qs; ++k) s += r[i + k];
        S[i] = s;
        steps += qs;
        if (steps >= kPollEvery) {
            steps = 0;
            poll_interrupt();
        }
    }
    double ms = 0.0;
    for (double s : S) ms += s;
    ms /= static_cast<double>(W);
    double sq = 0.0;
    for (double s : S) sq += (s - ms) * (s - ms);
    const double sigma2q = sq / static_cast<double>(W - 1);
    return finite_or(sigma2q / (static_cast<double>(q) * sigma2), 1.0);
}

}  // namespace quorvel::quant
