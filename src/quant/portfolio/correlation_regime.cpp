// Correlation regimes and contagion. Every sum runs in index order; each
// pair correlation reads the common prefix three times (two means, then the
// deviation sums), and ranking uses a stable sort on a NaN-free key.
#include "quant/portfolio/correlation_regime.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "quant/numerics/arg_rules.hpp"
#include "quant/numerics/finite.hpp"

namespace quorvel::quant {

namespace {

// NaN becomes 0.0 instead of spreading into results. Anything else is clamped to [-1, 1], so a
// rounding overshoot such as 1.0000000000000002 comes back as exactly 1.0 and an infinite ratio
// comes back as ±1.
inline double clamp_corr(double r) {
    if (std::isnan(r)) return 0.0;
    return std::min(1.0, std::max(-1.0, r));
}


// Pair correlations of many series. Where both series of a pair have the
// same length L (the usual case), the means and deviations over the common
// prefix are those of the whole series, so each series is centred once and
// a pair costs one pass; four pairs of one row advance together in
// independent sums, each still adding its terms in index order, so every
// value equals `prefix_correlation` of the pair to the last bit. Pairs of
// unequal length take `prefix_correlation` itself.
class PairCorrelations {
public:
    // Only the first m rows are centred, so m must not exceed rows.size(). The rows are held by
    // reference and must outlive this object. Each mean is a serial index-order sum divided by L,
    // the same steps prefix_correlation takes, which is why the stored deviations and sxx_ match
    // its values bit for bit.
    explicit PairCorrelations(const Rows& rows, size_t m) : rows_(rows), centred_(m), sxx_(m, 0.0) {
        for (size_t r = 0; r < m; ++r) {
            const auto& x = rows[r];
            const size_t L = x.size();
            // Rows of length 0 or 1 keep an empty centred_ entry and an sxx_ of 0.0. row_block
            // never reads them because both fast paths need L > 1, and prefix_correlation gives
            // 0.0 for such rows.
            if (L <= 1) continue;
            double s = 0.0;
            for (double v : x) s += v;
            const double mean = s / static_cast<double>(L);
            centred_[r].resize(L);
            double ss = 0.0;
            for (size_t i = 0; i < L; ++i) {
                const double d = x[i] - mean;
                centred_[r][i] = d;
                ss += d * d;
            }
            sxx_[r] = ss;
        }
    }

    // corr(row a, row b) for b in [b0, b1), into out[b - b0].
    void row_block(size_t a, size_t b0, size_t b1, double* out) const {
        const size_t L = rows_[a].size();
        size_t b = b0;
        while (b < b1) {
            // The four-wide path needs four pairs left in the block, all four rows having row a's
            // length L; otherwise one pair is done. Example: with b0 = 1, b1 = 7 and equal
            // lengths, b = 1..4 go together, then 5 and 6 go singly.
            if (L > 1 && b + 4 <= b1 && same_length(a, b, 4)) {
                double s[4];
                dot4(centred_[a].data(), b, L, s);
                for (int k = 0; k < 4; ++k) out[b + k - b0] = finish(s[k], sxx_[a], sxx_[b + k]);
                b += 4;
            } else {
                // A pair of unequal lengths has its own means over the shorter prefix, so the
                // whole-series deviations do not apply and the pair is recomputed from the raw
                // rows.
                out[b - b0] = L > 1 && rows_[b].size() == L ? finish(dot1(a, b, L), sxx_[a], sxx_[b])
                                                            : prefix_correlation(rows_[a], rows_[b]);
                ++b;
            }
        }
    }

private:
    // The caller only asks when b + k <= b1, so every row read here exists.
    bool same_length(size_t a, size_t b, size_t k) const {
        for (size_t j = 0; j < k; ++j)
            if (rows_[b + j].size() != rows_[a].size()) return false;
        return true;
    }
    double dot1(size_t a, size_t b, size_t L) const {
        const double* x = centred_[a].data();
        const double* y = centred_[b].data();
        double s = 0.0;
        for (size_t i = 0; i < L; ++i) s += x[i] * y[i];
        return s;
    }
    // One load of x[i] feeds four independent sums, and each sum still adds its terms in index
    // order. So s[k] equals what dot1 gives for the pair (a, b + k).
    void dot4(const double* x, size_t b, size_t L, double* s) const {
        const double *y0 = centred_[b].data(), *y1 = centred_[b + 1].data(), *y2 = centred_[b + 2].data(),
                     *y3 = centred_[b + 3].data();
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (size_t i = 0; i < L; ++i) {
            const double xi = x[i];
            s0 += xi * y0[i];
            s1 += xi * y1[i];
            s2 += xi * y2[i];
            s3 += xi * y3[i];
        }
        s[0] = s0, s[1] = s1, s[2] = s2, s[3] = s3;
    }
    // This uses the same 1e-20 floor on the sums of squares and the same sqrt(syy) * sqrt(sxx)
    // order as prefix_correlation, so both routes give identical results. A constant series gives
    // 0.0.
    static double finish(double sxy, double sxx, double syy) {
        if (sxx < 1e-20 || syy < 1e-20) return 0.0;
        return clamp_corr(sxy / (std::sqrt(syy) * std::sqrt(sxx)));
    }

    const Rows& rows_;
    std::vector<std::vector<double>> centred_;
    std::vector<double> sxx_;
};

}  // namespace

CorrelationEntry CorrelationEntry::create(std::string market_a, std::string market_b, double correlation,
                                          uint64_t num_observations) {
    return {std::move(market_a), std::move(market_b), correlation, num_observations};
}

std::string CorrelationEntry::repr() const {
    std::string s = "CorrelationEntry(" + market_a + "<->" + market_b + ", corr=";
    append_fixed(s, correlation, 4);
    return s + ", n=" + std::to_string(num_observations) + ")";
}

std::string RegimeShiftResult::repr() const {
    std::string s = "RegimeShiftResult(shifted=" + std::string(fmt_bool(shifted)) + ", change=";
    // The "+" is written only for non-NaN values whose sign bit is clear, +0.0 included. Negative
    // values get their sign from append_fixed.
    if (!std::signbit(change_magnitude) && !std::isnan(change_magnitude)) s += "+";
    append_fixed(s, change_magnitude, 4);
    s += ", conf=";
    append_fixed(s, confidence, 4);
    return s + ")";
}

std::string ContagionAlert::repr() const {
    std::string s = "ContagionAlert(source='" + source_market + "', score=";
    append_fixed(s, contagion_score, 4);
    return s + ", affected=" + std::to_string(affected_markets.size()) + ")";
}

std::string DecorrelationResult::repr() const {
    std::string s = "DecorrelationResult(market='" + market_id + "', avg_corr=";
    append_fixed(s, avg_correlation, 4);
    s += ", div_score=";
    append_fixed(s, diversification_score, 4);
    return s + ")";
}

// Only the first min(x.size(), y.size()) values are used: an x of 5 values against a y of 3
// correlates x[0..2] with y[0..2]. The two means come from separate passes before the deviation
// pass.
double prefix_correlation(const std::vector<double>& x, const std::vector<double>& y) {
    const size_t L = std::min(x.size(), y.size());
    if (L <= 1) return 0.0;
    double sx = 0.0, sy = 0.0;
    for (size_t i = 0; i < L; ++i) sx += x[i];
    for (size_t i = 0; i < L; ++i) sy += y[i];
    const double mx = sx / static_cast<double>(L), my = sy / static_cast<double>(L);
    double sxy = 0.0, sxx = 0.0, syy = 0.0;
    for (size_t i = 0; i < L; ++i) {
        const double dx = x[i] - mx, dy = y[i] - my;
        sxy += dx * dy;
        sxx += dx * dx;
        syy += dy * dy;
    }
    if (sxx < 1e-20 || syy < 1e-20) return 0.0;
    return clamp_corr(sxy / (std::sqrt(syy) * std::sqrt(sxx)));
}

// Extra ids or rows past the shorter list are ignored. Pairs come out row by row with a < b: m = 4
// gives 6 entries, (0,1),(0,2),(0,3),(1,2),(1,3),(2,3).
std::vector<CorrelationEntry> live_correlation_matrix(const std::vector<std::string>& ids, const Rows& rows) {
    const size_t m = std::min(ids.size(), rows.size());
    std::vector<CorrelationEntry> out;
    if (m < 2) return out;
    const uint64_t pairs = static_cast<uint64_t>(m) * (m - 1) / 2;
    // The pair count is checked against the allocation limit before reserving, so an oversized
    // input fails with bad_alloc up front rather than partway through the loop.
    if (!allocation_fits(pairs, sizeof(CorrelationEntry))) throw std::bad_alloc();
    out.reserve(pairs);
    const PairCorrelations pc(rows, m);
    std::vector<double> corr(m);
    InterruptPoller poller(1u << 20);
    for (size_t a = 0; a < m; ++a) {
        // corr is reused for each row, and pair (a, b) lands at corr[b - a - 1]; for example a =
        // 2, b = 5 lands at corr[2].
        pc.row_block(a, a + 1, m, corr.data());
        for (size_t b = a + 1; b < m; ++b)
            out.push_back({ids[a], ids[b], corr[b - a - 1], std::min(rows[a].size(), rows[b].size())});
        // The tick weight approximates this row's work: m - a pairs of about its length each. The
        // plus one makes empty rows still advance the poller.
        poller.tick((m - a) * (rows[a].size() + 1));
    }
    return out;
}

RegimeShiftResult detect_regime_shift(const std::vector<double>& hist, const std::vector<double>& recent,
                                      double threshold) {
    const size_t d = hist.size(), e = recent.size();
    // An empty list on either side returns the default result: not shifted, with every number 0.0.
    if (d == 0 || e == 0) return {};
    double sh = 0.0, sr = 0.0;
    for (double h : hist) sh += h;
    for (double r : recent) sr += r;
    const double old_mean = sh / static_cast<double>(d), new_mean = sr / static_cast<double>(e);
    const double change = new_mean - old_mean;
    // This is the confidence used when no spread is available, that is, one historical value or a
    // sample deviation at or below 1e-10. It is 10 for any change above 1e-10, else 0; hist {0.5}
    // with recent {0.7} gives 10.
    const double step = std::fabs(change) > 1e-10 ? 10.0 : 0.0;
    double confidence = step;
    if (d >= 2) {
        double ss = 0.0;
        for (double h : hist) ss += (h - old_mean) * (h - old_mean);
        // The sample standard deviation uses divisor d - 1. Example: hist {0.2, 0.4} has mean 0.3
        // and s ≈ 0.1414, so a recent mean of 0.6 gives z ≈ 2.12, above a threshold of 2.0. A NaN
        // z scores the cap of 10.
        const double s = std::sqrt(ss / static_cast<double>(d - 1));
        if (s > 1e-10) {
            const double z = std::fabs(change) / s;
            confidence = std::isnan(z) ? 10.0 : std::min(z, 10.0);
        }
    }
    RegimeShiftResult r;
    // The test is strictly greater, so a confidence equal to the threshold is no shift. Confidence
    // always lies in [0, 10] here, so a threshold of 10 or more never reports a shift.
    r.shifted = confidence > threshold;
    r.old_mean_corr = finite_or_zero(old_mean);
    r.new_mean_corr = finite_or_zero(new_mean);
    r.change_magnitude = finite_or_zero(change);
    r.confidence = confidence;
    return r;
}

ContagionAlert contagion_score(const std::string& source, const std::vector<std::string>& ids,
                               const std::vector<double>& corrs, const std::vector<double>& changes,
                               double threshold) {
    ContagionAlert out;
    out.source_market = source;
    // The scan covers only indices present in all three lists and skips every entry whose id
    // equals source. An absolute correlation at or above threshold counts; NaN never does.
    const size_t c = std::min({ids.size(), corrs.size(), changes.size()});
    double sum = 0.0;
    for (size_t j = 0; j < c; ++j) {
        if (ids[j] == source) continue;
        const double a = std::fabs(corrs[j]);
        if (a >= threshold) {
            out.affected_markets.push_back(ids[j]);
            sum += a;
        }
    }
    const size_t k = out.affected_markets.size();
    const double avg = k >= 1 ? finite_or_zero(sum / static_cast<double>(k)) : 0.0;
    double move = 0.0;
    // The source's move is the absolute change at its first id match among indices present in both
    // ids and changes, which can be a wider range than the scan above. With no match the move is
    // 0, so the score is 0. Example: affected markets at 0.8 and 0.6 (avg 0.7) with a move of 0.05
    // give 0.05 * 0.7 * 2 = 0.07.
    const size_t q_end = std::min(ids.size(), changes.size());
    for (size_t q = 0; q < q_end; ++q) {
        if (ids[q] == source) {
            move = std::fabs(changes[q]);
            break;
        }
    }
    out.contagion_score = finite_or_zero((move * avg) * static_cast<double>(k));
    out.avg_correlation = avg;
    return out;
}

// Each market's row is computed in full, so every pair is evaluated twice, once from each side,
// and the self entry is skipped. A single market gets avg 0, max 0 and score 1.
std::vector<DecorrelationResult> find_decorrelated(const std::vector<std::string>& ids, const Rows& rows,
                                                   uint64_t top_n) {
    const size_t m = std::min(ids.size(), rows.size());
    std::vector<DecorrelationResult> all;
    all.reserve(m);
    InterruptPoller poller(1u << 20);
    const PairCorrelations pc(rows, m);
    std::vector<double> corr(m), a;
    for (size_t p = 0; p < m; ++p) {
        pc.row_block(p, 0, m, corr.data());
        a.clear();
        for (size_t q = 0; q < m; ++q)
            if (q != p) a.push_back(std::fabs(corr[q]));
        poller.tick(m * (rows[p].size() + 1));
        double avg = 0.0, mx = 0.0;
        if (!a.empty()) {
            double s = 0.0;
            for (double v : a) s += v;
            avg = s / static_cast<double>(a.size());
            // Entries are absolute values of clamped correlations, so they lie in [0, 1] and are
            // never NaN. The maximum can therefore start from the first entry.
            mx = a[0];
            for (double v : a)
                if (v > mx) mx = v;
        }
        all.push_back({ids[p], finite_or_zero(avg), finite_or_zero(mx), finite_or_zero(1.0 - avg)});
    }
    // Scores are finite (non-finite ones were stored as 0.0), so this
    // comparison is a strict weak order.
    std::stable_sort(all.begin(), all.end(), [](const DecorrelationResult& x, const DecorrelationResult& y) {
        return x.diversification_score > y.diversification_score;
    });
    // A top_n of 0 returns an empty list. Ties keep their input order because the sort is stable.
    if (top_n < all.size()) all.resize(top_n);
    return all;
}

// Adds one point to the raw sums. Example: the sums for the single point (1, 2) with n = 1, plus
// the new point (2, 4), give Sx 3, Sy 6, Sxy 10, Sxx 5, Syy 20. Then vx = 2·5 − 9 = 1, vy = 2·20 −
// 36 = 4 and r = (20 − 18)/(2·1) = 1.
std::tuple<uint64_t, double, double, double, double, double, double> incremental_correlation_update(
    uint64_t n, double sum_x, double sum_y, double sum_xy, double sum_x2, double sum_y2, double new_x, double new_y) {
    const double Sx = sum_x + new_x, Sy = sum_y + new_y;
    const double Sxy = sum_xy + new_x * new_y;
    const double Sxx = sum_x2 + new_x * new_x, Syy = sum_y2 + new_y * new_y;
    // The count stops at UINT64_MAX instead of wrapping to 0.
    const uint64_t count = n == UINT64_MAX ? n : n + 1;
    const double N = static_cast<double>(count);
    double vx = N * Sxx - Sx * Sx, vy = N * Syy - Sy * Sy;
    // Cancellation in N*S - S^2 can leave a tiny negative term. It is floored at 0, and NaN
    // becomes 0, so the square roots below stay real.
    vx = std::isnan(vx) ? 0.0 : std::max(vx, 0.0);
    vy = std::isnan(vy) ? 0.0 : std::max(vy, 0.0);
    double r = 0.0;
    // Either spread at or below 1e-10 leaves r at 0.0.
    if (std::sqrt(vx) > 1e-10 && std::sqrt(vy) > 1e-10) r = clamp_corr((N * Sxy - Sx * Sy) / (std::sqrt(vy) * std::sqrt(vx)));
    return {count, Sx, Sy, Sxy, Sxx, Syy, r};
}

}  // namespace quorvel::quant
