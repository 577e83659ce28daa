// The shared numerical routines of the quant library (see numerics.hpp).
// Each follows its published approximation term by term, in the order the
// terms are written, so that results agree to the last bit wherever a
// model's output is compared against its worked examples.
#include "quant/numerics/numerics.hpp"

#include "core/interrupt.hpp"
#include "core/polled_sort.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace quorvel::quant {

double erf_as(double x) {
    const double a = std::fabs(x);
    const double t = 1.0 / (1.0 + 0.3275911 * a);
    const double y =
        1.0 - t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429)))) *
                  std::exp(-a * a);
    return x < 0.0 ? -y : y;
}

double normal_cdf(double x) { return 0.5 * (1.0 + erf_as(x / 1.4142135623730951)); }

double normal_pdf(double x) { return 0.3989422804014327 * std::exp(-x * x / 2.0); }

double normal_quantile(double p) {
    if (std::isnan(p)) return p;
    static constexpr double a1 = -39.69683028665376, a2 = 220.9460984245205, a3 = -275.9285104469687,
                            a4 = 138.357751867269, a5 = -30.66479806614716, a6 = 2.506628277459239;
    static constexpr double b1 = -54.47609879822406, b2 = 161.5858368580409, b3 = -155.6989798598866,
                            b4 = 66.80131188771972, b5 = -13.28068155288572;
    static constexpr double c1 = -0.007784894002430293, c2 = -0.3223964580411365, c3 = -2.400758277161838,
                            c4 = -2.549732539343734, c5 = 4.374664141464968, c6 = 2.938163982698783;
    static constexpr double d1 = 0.007784695709041462, d2 = 0.3224671290700398, d3 = 2.445134137142996,
                            d4 = 3.754408661907416;
    p = std::max(p, 1e-15);
    p = std::min(p, 0.999999999999999);
    if (p < 0.02425) {
        const double q = std::sqrt(-2.0 * std::log(p));
        return (((((c1 * q + c2) * q + c3) * q + c4) * q + c5) * q + c6) /
               ((((d1 * q + d2) * q + d3) * q + d4) * q + 1.0);
    }
    if (p <= 0.97575) {
        const double q = p - 0.5;
        const double r = q * q;
        return (((((a1 * r + a2) * r + a3) * r + a4) * r + a5) * r + a6) * q /
               (((((b1 * r + b2) * r + b3) * r + b4) * r + b5) * r + 1.0);
    }
    const double q = std::sqrt(-2.0 * std::log(1.0 - p));
    return -(((((c1 * q + c2) * q + c3) * q + c4) * q + c5) * q + c6) /
           ((((d1 * q + d2) * q + d3) * q + d4) * q + 1.0);
}

namespace {

// Ranks from values already in ascending order, with the index each came
// from: each run of values within 1e-15 of its first takes the mean of its
// 1-based positions. Equal finite values fall in the same run, but equal
// infinities do not (inf - inf is NaN, never below 1e-15): each is a run of
// its own, so their ranks follow the order they were sorted in, which must
// be the input order (a stable sort). Polls for interrupts (the writes land
// all over a large `ranks`, a cache miss each).
template <class ValueAt, class IndexAt>
void ranks_of_sorted(size_t n, ValueAt value_at, IndexAt index_at, std::vector<double>& ranks) {
    InterruptPoller poll(1 << 16);
    size_t start = 0;
    while (start < n) {
        size_t end = start + 1;
        while (end < n && std::fabs(value_at(end) - value_at(start)) < 1e-15) ++end;
        const double rank = (static_cast<double>(start) + 1.0 + static_cast<double>(end)) * 0.5;
        for (size_t k = start; k < end; ++k) ranks[index_at(k)] = rank;
        poll.tick(end - start);
        start = end;
    }
}

}  // namespace

std::vector<double> average_ranks(std::span<const double> values) {
    const size_t n = values.size();
    std::vector<double> ranks(n, 0.0);
    if (std::none_of(values.begin(), values.end(), [](double v) { return std::isnan(v); })) {
        // Without NaN `<` is a strict weak order: the (value, index) pairs
        // are sorted in place, without going back to the values through
        // the indices.
        struct Entry {
            double value;
            size_t index;
        };
        std::vector<Entry> e(n);
        for (size_t i = 0; i < n; ++i) e[i] = {values[i], i};
        poll_interrupt();
        polled_sort(e.begin(), e.end(), [](const Entry& a, const Entry& b) { return a.value < b.value; });
        // The sort leaves equal values in no particular order. Equal finite
        // values share one rank whatever their order, but equal infinities
        // rank one by one in the order they stand, which must be the input
        // order (the stable sort's). They stand at the two ends: their
        // indices are written there again in input order.
        if (n > 0 && (e.front().value == -INFINITY || e.back().value == INFINITY)) {
            InterruptPoller poll(1 << 16);
            size_t low = 0, high = n;
            for (size_t i = 0; i < n; ++i, poll.tick()) high -= values[i] == INFINITY;
            for (size_t i = 0; i < n; ++i, poll.tick()) {
                if (values[i] == -INFINITY) e[low++].index = i;
                else if (values[i] == INFINITY) e[high++].index = i;
            }
        }
        ranks_of_sorted(
            n, [&](size_t k) { return e[k].value; }, [&](size_t k) { return e[k].index; }, ranks);
        return ranks;
    }
    std::vector<size_t> idx(n);
    std::iota(idx.begin(), idx.end(), size_t{0});
    // `<` on doubles is a strict weak order only without NaN, and the
    // library's sorts may misbehave on anything else. A NaN is "equal" to
    // everything here, so the indices are sorted by a bottom-up merge sort of
    // our own: it takes from the right run only when its value is strictly
    // below the left one, which is stable and well defined for any
    // comparison, and is O(n log n) whatever the values.
    std::vector<size_t> buf(n);
    InterruptPoller poll(1 << 16);
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            const size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) buf[k++] = values[idx[j]] < values[idx[i]] ? idx[j++] : idx[i++];
            while (i < mid) buf[k++] = idx[i++];
            while (j < hi) buf[k++] = idx[j++];
            poll.tick(hi - lo);
        }
        idx.swap(buf);
    }
    ranks_of_sorted(
        n, [&](size_t k) { return values[idx[k]]; }, [&](size_t k) { return idx[k]; }, ranks);
    return ranks;
}

double ln_gamma(double x) {
    if (x <= 0.0) return INFINITY;
    if (x < 0.5) {
        const double s = std::fabs(std::sin(3.141592653589793 * x));
        if (s < 1e-300) return INFINITY;
        return 1.1447298858494002 - std::log(s) - ln_gamma(1.0 - x);
    }
    static constexpr double c[9] = {0.9999999999998099,     676.5203681218851,     -1259.1392167224028,
                                    771.3234287776531,      -176.6150291621406,    12.507343278686905,
                                    -0.13857109526572012,   9.984369578019572e-6,  1.5056327351493116e-7};
    const double y = x - 1.0;
    const double t = y + 7.0 + 0.5;
    double a = c[0];
    for (int i = 1; i < 9; ++i) a += c[i] / (y + static_cast<double>(i));
    return (std::log(t) * (y + 0.5) + 0.9189385332046727 - t) + std::log(a);
}

void box_muller_normals(SeededRng& rng, double floor, std::span<double> out, std::span<double> scratch) {
    const size_t n = out.size();
    for (size_t i = 0; i < n; ++i) {
        double u1 = rng.next_f64();
        double u2 = rng.next_f64();
        while (u1 <= floor) {
            u1 = rng.next_f64();
            u2 = rng.next_f64();
        }
        out[i] = u1;
        scratch[i] = u2;
    }
    for (size_t i = 0; i < n; ++i) out[i] = std::log(out[i]);
    for (size_t i = 0; i < n; ++i) scratch[i] = std::cos(2.0 * 3.141592653589793 * scratch[i]);
    for (size_t i = 0; i < n; ++i) out[i] = std::sqrt(-2.0 * out[i]) * scratch[i];
}

}  // namespace quorvel::quant
