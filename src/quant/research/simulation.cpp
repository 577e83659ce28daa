/*
 * Simulates profit and loss for binary-outcome positions. Each position resolves YES when a
 * standard normal draw falls where its CDF is below the position's current price, so YES happens
 * with probability equal to that price. An optional correlation matrix is checked,
 * Cholesky-factored (falling back to identity when it is not positive definite), and used to
 * correlate the draws. Each scenario sums (payoff − entry) × size over all positions. The sorted
 * scenario totals then give the mean, spread, VaR, CVaR, extremes, win rate and percentiles.
 */
#include "quant/research/simulation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "core/log.hpp"
#include "core/polled_sort.hpp"
#include "core/rng.hpp"
#include "quant/numerics/finite.hpp"
#include "quant/numerics/nan_order.hpp"
#include "quant/numerics/numerics.hpp"

namespace quorvel::quant {

namespace {

constexpr const char* kTarget = "_quorvel::simulation";

// floor(position) capped at the last index of `s` sorted values.
size_t capped_index(uint64_t s, double position) {
    // Requires s ≥ 1. For s = 10, position 0.5 gives 0 and position 9.5 gives 9; any position at
    // or beyond s is capped to 9.
    return static_cast<size_t>(std::min(std::floor(position), static_cast<double>(s - 1)));
}

}  // namespace

// The CDF is increasing, so this holds exactly for draws below the price's normal quantile.
bool YesThreshold::exact(double z) const { return normal_cdf(z) < price_; }

YesThreshold::YesThreshold(double price) : price_(price) {
    double lo = -40.0, hi = 40.0;  // exact(lo) holds and exact(hi) fails for prices in [0.001, 0.999]
    // A NaN price fails both comparisons and takes this path as well.
    if (!(price >= 0.001 && price <= 0.999) || !exact(lo) || exact(hi)) {
        // Outside the range the margin was argued for: always evaluate.
        lo_ = -std::numeric_limits<double>::infinity();
        hi_ = std::numeric_limits<double>::infinity();
        return;
    }
    // The bisection keeps exact(lo) true and exact(hi) false. Starting 80 wide, 47 halvings bring
    // the width to about 5.7e-13, below 1e-12, long before the 200-step cap.
    for (int i = 0; i < 200 && hi - lo > 1e-12; ++i) {
        const double mid = 0.5 * (lo + hi);
        (exact(mid) ? lo : hi) = mid;
    }
    // The bracket around the crossing is widened by kThresholdMargin on each side.
    lo_ = lo - kThresholdMargin;
    hi_ = hi + kThresholdMargin;
}

CallResult<SimPosition> SimPosition::create(std::string market_id, std::string side, double size,
                                            double entry_price, double current_price) {
    // Only entry_price and size are kept as given; current_price is clamped below.
    if (!std::isfinite(size)) return PlainError::value("size must be finite");
    if (!std::isfinite(entry_price)) return PlainError::value("entry_price must be finite");
    if (!std::isfinite(current_price)) return PlainError::value("current_price must be finite");
    SimPosition p;
    p.market_id = std::move(market_id);
    p.side = std::move(side);
    p.size = size;
    p.entry_price = entry_price;
    // Clamping keeps every price inside [0.001, 0.999], the range where YesThreshold bisects; for
    // example, 1.0 becomes 0.999.
    p.current_price = std::clamp(current_price, 0.001, 0.999);
    return p;
}

std::string SimPosition::repr() const {
    std::string s = "SimPosition('" + market_id + "', '" + side + "', size=";
    append_fixed(s, size, 1);
    s += ", entry=";
    append_fixed(s, entry_price, 4);
    s += ", current=";
    append_fixed(s, current_price, 4);
    s += ")";
    return s;
}

std::string SimulationResult::repr() const {
    std::string s = "SimulationResult(mean=";
    append_fixed(s, mean_pnl, 2);
    s += ", var95=";
    append_fixed(s, var_95, 2);
    s += ", win%=";
    append_fixed(s, win_probability * 100.0, 1);
    s += "%, scenarios=" + std::to_string(scenario_pnl.size()) + ")";
    return s;
}

// Builds a lower-triangular L with L·Lᵀ = a, reading only the diagonal and lower triangle of a.
// For [[1,0.5],[0.5,1]] the result is l00 = 1, l10 = 0.5 and l11 = √0.75 ≈ 0.866. A pivot at or
// below zero means a is not positive definite and returns nullopt.
std::optional<RowMatrix> cholesky_rows(const RowMatrix& a) {
    const size_t n = a.size();
    RowMatrix l(n, std::vector<double>(n, 0.0));
    // A matrix of thousands of rows takes seconds: ticks once per product
    // term.
    InterruptPoller poller(1 << 20);
    for (size_t j = 0; j < n; ++j) {
        for (size_t k = 0; k <= j; ++k) {
            poller.tick(k + 1);
            double s = 0.0;
            for (size_t m = 0; m < k; ++m) s += l[j][m] * l[k][m];
            if (k == j) {
                double rad = a[j][j] - s;
                if (rad <= 0.0) return std::nullopt;
                l[j][j] = std::sqrt(rad);
            } else {
                l[j][k] = (a[j][k] - s) / l[k][k];
            }
        }
    }
    return l;
}

CallResult<SimulationResult> monte_carlo(const std::vector<SimPosition>& positions, uint64_t scenarios,
                                         const std::optional<RowMatrix>& correlation_matrix,
                                         std::optional<uint64_t> seed) {
    SimulationResult out;
    const size_t n = positions.size();
    // No positions gives the default result: zero statistics and no scenarios.
    if (n == 0) return out;
    // A request for 0 scenarios becomes 1, so the divisions by sd and the indexing of pnl below
    // always have at least one value.
    const uint64_t s_count = std::clamp<uint64_t>(scenarios, 1, kMaxScenarios);

    std::optional<RowMatrix> factor;
    if (correlation_matrix) {
        const RowMatrix& a = *correlation_matrix;
        bool square = a.size() == n && std::all_of(a.begin(), a.end(), [&](const auto& r) { return r.size() == n; });
        if (!square)
            return PlainError::value("correlation matrix must be " + std::to_string(n) + "x" + std::to_string(n) +
                                     ", got " + std::to_string(a.size()) + "x" +
                                     std::to_string(a.empty() ? 0 : a[0].size()));
        // A NaN or infinite entry would silently turn every draw it touches
        // into NaN (and every such market into a NO): refused outright.
        InterruptPoller check_poller(1 << 20);
        for (const auto& row : a) {
            check_poller.tick(n);
            for (double x : row)
                if (!std::isfinite(x)) return PlainError::value("correlation matrix entries must be finite");
        }
        factor = cholesky_rows(a);
        if (!factor) {
            QV_WARN(kTarget,
                    "cholesky: correlation matrix not positive definite \xe2\x80\x94 simulation treating positions "
                    "as UNCORRELATED (risk may be underestimated)", );
            // The identity fallback still runs the product step, which then reproduces the
            // uncorrelated draws.
            factor = RowMatrix(n, std::vector<double>(n, 0.0));
            for (size_t i = 0; i < n; ++i) (*factor)[i][i] = 1.0;
        }
    }

    std::vector<YesThreshold> yes_below;
    yes_below.reserve(n);
    InterruptPoller threshold_poller(1 << 12);  // each threshold is a bisection
    for (const SimPosition& p : positions) {
        threshold_poller.tick();
        // Each threshold is built once per position and reused in every scenario.
        yes_below.emplace_back(p.current_price);
    }

    SeededRng rng(seed.value_or(kDefaultSimulationSeed));
    std::vector<double> z(n), zc(n);
    std::vector<double> pnl;
    pnl.reserve(static_cast<size_t>(s_count));
    // Ticks once per draw and per product term of the correlated draws.
    const size_t scenario_work = factor ? n + n * (n + 1) / 2 : n;
    InterruptPoller poller(1 << 16);
    for (uint64_t sc = 0; sc < s_count; ++sc) {
        // Box–Muller turns two uniforms into two independent normals. With an odd n the sine of
        // the last pair is discarded.
        for (size_t k = 0; k < n; k += 2) {
            double u1 = rng.next_f64();
            while (u1 <= 1e-15) u1 = rng.next_f64();
            double u2 = rng.next_f64();
            double r = std::sqrt(-2.0 * std::log(u1));
            double theta = 6.283185307179586 * u2;
            z[k] = r * std::cos(theta);
            if (k + 1 < n) z[k + 1] = r * std::sin(theta);
        }
        const std::vector<double>* draws = &z;
        if (factor) {
            const RowMatrix& l = *factor;
            for (size_t j = 0; j < n; ++j) {
                double acc = 0.0;
                // Multiplying by the lower-triangular factor gives draws whose correlation follows
                // the matrix.
                for (size_t k = 0; k <= j; ++k) acc += l[j][k] * z[k];
                zc[j] = acc;
            }
            draws = &zc;
        }
        double total = 0.0;
        for (size_t j = 0; j < n; ++j) {
            const SimPosition& p = positions[j];
            double outcome = yes_below[j].yes((*draws)[j]) ? 1.0 : 0.0;
            double payoff = p.side == "yes" ? outcome : 1.0 - outcome;
            // For a YES side with entry 0.4 and size 10, a YES outcome adds 6 and a NO outcome
            // adds −4.
            total += (payoff - p.entry_price) * p.size;
        }
        pnl.push_back(total);
        poller.tick(scenario_work);
    }

    // Ascending order puts the worst loss first; any NaN total sorts last.
    polled_stable_sort(pnl.begin(), pnl.end(), ascending_nan_last);
    const double sd = static_cast<double>(s_count);
    double sum = 0.0;
    for (double x : pnl) sum += x;
    const double mean = sum / sd;
    double ss = 0.0;
    for (double x : pnl) ss += (x - mean) * (x - mean);
    out.mean_pnl = mean;
    out.std_dev = std::sqrt(ss / sd);
    // For an even count this is the upper of the two middle values: 4 scenarios give index 2.
    out.median_pnl = pnl[static_cast<size_t>(s_count / 2)];
    out.var_95 = pnl[capped_index(s_count, sd * 0.05)];
    out.var_99 = pnl[capped_index(s_count, sd * 0.01)];
    // CVaR averages the tail+1 worst totals: 1000 scenarios average indices 0–50, and a single
    // scenario averages itself.
    const size_t tail = static_cast<size_t>(std::floor(sd * 0.05));
    double tail_sum = 0.0;
    for (size_t i = 0; i <= tail; ++i) tail_sum += pnl[i];
    out.cvar_95 = tail_sum / static_cast<double>(tail + 1);
    out.max_loss = pnl.front();
    out.max_gain = pnl.back();
    size_t wins = 0;
    // Only strictly positive totals count as wins; a break-even scenario does not.
    for (double x : pnl) wins += x > 0.0;
    out.win_probability = static_cast<double>(wins) / sd;
    // Each entry pairs the percent with its value; at 1000 scenarios the 50th percentile is index
    // 500, the same as the median.
    for (double k : {5.0, 10.0, 25.0, 50.0, 75.0, 90.0, 95.0})
        out.percentiles.emplace_back(k, pnl[capped_index(s_count, sd * k / 100.0)]);
    out.scenario_pnl = std::move(pnl);
    return out;
}

}  // namespace quorvel::quant
