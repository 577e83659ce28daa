// HJB market-making solver (see hjb_mm.hpp).
#include "quant/execution/hjb_mm.hpp"

#include <cmath>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "quant/numerics/arg_rules.hpp"
#include "quant/numerics/finite.hpp"

namespace quorvel::quant {

// Both integer limits must be at least 1 and each real parameter greater than zero; the first
// failing group decides the message.
CallResult<HJBConfig> HJBConfig::create(int32_t max_inventory, uint64_t n_time_steps, double gamma, double sigma,
                                        double kappa, double alpha, double terminal_time) {
    if (max_inventory < 1) return PlainError::value("max_inventory must be positive");
    if (n_time_steps == 0) return PlainError::value("n_time_steps must be positive");
    // A NaN is not <= 0 and passes; the solver replaces non-finite values.
    if (gamma <= 0.0 || sigma <= 0.0 || kappa <= 0.0 || alpha <= 0.0 || terminal_time <= 0.0)
        return PlainError::value("gamma, sigma, kappa, alpha, terminal_time must be positive");
    return HJBConfig{max_inventory, n_time_steps, gamma, sigma, kappa, alpha, terminal_time};
}

// Shows only the inventory limit, steps, gamma and sigma, with the reals at two decimals.
std::string HJBConfig::repr() const {
    return "HJBConfig(max_inv=" + std::to_string(max_inventory) + ", steps=" + std::to_string(n_time_steps) +
           ", gamma=" + fmt_fixed(gamma, 2) + ", sigma=" + fmt_fixed(sigma, 2) + ")";
}

// The time_steps shown is the row count of bid_deltas, which is N + 1 after solving.
std::string HJBSolution::repr() const {
    const std::string q = std::to_string(config.max_inventory);
    return "HJBSolution(time_steps=" + std::to_string(bid_deltas.size()) + ", inventory_range=[-" + q + ", " + q +
           "])";
}

std::string HJBQuote::repr() const {
    return "HJBQuote(bid_delta=" + fmt_fixed(bid_delta, 4) + ", ask_delta=" + fmt_fixed(ask_delta, 4) +
           ", spread=" + fmt_fixed(spread, 4) + ")";
}

namespace {
// With Q below 2^30, m = 2Q + 1 stays below 2^31.
constexpr int64_t kMaxSolvableInventory = int64_t{1} << 30;

// Keeps a quote distance at least 1e-4: NaN and anything smaller, negative infinity included,
// become 1e-4, while positive infinity becomes 0.0. A base of 1.85 with a skew of -2 gives -0.15,
// which is raised to 1e-4.
double floor_distance(double d) {
    if (std::isnan(d) || d < 1e-4) return 1e-4;
    if (d == INFINITY) return 0.0;
    return d;
}
}  // namespace

CallResult<HJBSolution> solve_hjb(const HJBConfig& c) {
    const int64_t Q = c.max_inventory;
    if (Q >= kMaxSolvableInventory) return PlainError::value("max_inventory must be below 1073741824 to be solved");
    const uint64_t N = c.n_time_steps;
    // Inventory q runs from -Q to Q and sits at index i = q + Q, giving m columns per row.
    const uint64_t m = static_cast<uint64_t>(2 * Q + 1);
    uint64_t rows = N + 1, cells = 0, floats = 0;
    // rows is 0 only when N + 1 wraps, and checked_mul catches overflow in rows * m * 3. With N =
    // 100 and Q = 10 this is 101 rows by 21 columns, 2121 cells and 6363 doubles across the three
    // tables.
    if (rows == 0 || !checked_mul(rows, m, cells) || !checked_mul(cells, 3, floats) ||
        !allocation_fits(floats, sizeof(double)) || !allocation_fits(rows, 3 * sizeof(std::vector<double>)))
        return PlainError::value("HJB grid of " + std::to_string(N) + " time steps by " + std::to_string(m) +
                                 " inventories does not fit in memory");

    const double gamma = c.gamma, sigma = c.sigma, kappa = c.kappa, alpha = c.alpha;
    const double dt = c.terminal_time / static_cast<double>(N);
    HJBSolution s;
    s.config = c;
    s.value_function.assign(rows, std::vector<double>(m, 0.0));
    s.bid_deltas.assign(rows, std::vector<double>(m, 0.0));
    s.ask_deltas.assign(rows, std::vector<double>(m, 0.0));
    auto& V = s.value_function;
    // Terminal row: ending with q costs alpha * q^2, so q = -10 with alpha 0.01 gives -1.0.
    for (uint64_t i = 0; i < m; ++i) {
        const double q = static_cast<double>(static_cast<int64_t>(i) - Q);
        V[N][i] = -alpha * (q * q);
    }
    // Base distance shared by both sides; the defaults kappa 1.5 and gamma 0.1 give ln(16) / 1.5 ≈
    // 1.848.
    const double base = (1.0 / kappa) * std::log(1.0 + kappa / gamma);
    // The argument is 65536 / m, or 1 once m exceeds 65536; with m = 21 it is 3120. tick runs once
    // per finished row.
    InterruptPoller poll(static_cast<uint32_t>(m > 65536 ? 1 : 65536 / m));
    // Rows are filled from N - 1 down to 0 because each one reads the row after it; n-- > 0 stops
    // at 0 without wrapping the unsigned counter. tau is the time left from row n to the end.
    for (uint64_t n = N; n-- > 0;) {
        const double tau = static_cast<double>(N - n) * dt;
        const std::vector<double>& next = V[n + 1];
        std::vector<double>& row = V[n];
        std::vector<double>& B = s.bid_deltas[n];
        std::vector<double>& A = s.ask_deltas[n];
        for (uint64_t i = 0; i < m; ++i) {
            const double q = static_cast<double>(static_cast<int64_t>(i) - Q);
            // Long inventory widens the bid and narrows the ask by the same skew. The defaults
            // with tau = 1 and q = 10 give 0.1 * 0.09 * 10 / 3 = 0.03, so bid ≈ 1.878 and ask ≈
            // 1.818.
            const double skew = gamma * sigma * sigma * tau * q / (2.0 * kappa);
            const double bid = floor_distance(base + skew);
            const double ask = floor_distance(base - skew);
            B[i] = bid;
            A[i] = ask;
            double v = next[i];
            // A bid fill moves q to q + 1 and earns the bid distance plus the value change,
            // weighted by intensity alpha * exp(-kappa * bid) over dt. It is left out at q = Q,
            // where no higher column exists.
            if (i + 1 < m) v = v + (bid + next[i + 1] - next[i]) * std::exp(-kappa * bid) * alpha * dt;
            // The ask fill is the mirror case, moving q to q - 1, and is left out at q = -Q.
            if (i > 0) v = v + (ask + next[i - 1] - next[i]) * std::exp(-kappa * ask) * alpha * dt;
            // Running inventory risk of 0.5 * gamma * sigma^2 * q^2 per unit time, charged on
            // every step.
            v = v - 0.5 * gamma * sigma * sigma * (q * q) * dt;
            row[i] = std::isfinite(v) ? v : 0.0;
        }
        poll.tick();
    }
    return s;
}

// Inventory is clamped into [-Q, Q] and time_fraction into [0, 1]; a NaN fraction passes both
// clamps and is sent to row 0 below.
HJBQuote hjb_quote(const HJBSolution& s, int32_t inventory, double time_fraction) {
    const int64_t Q = s.config.max_inventory;
    const uint64_t N = s.config.n_time_steps;
    int64_t inv = inventory;
    if (inv < -Q) inv = -Q;
    if (inv > Q) inv = Q;
    const size_t i = static_cast<size_t>(inv + Q);
    double f = time_fraction;
    if (f < 0.0) f = 0.0;
    if (f > 1.0) f = 1.0;
    const double x = std::floor(f * static_cast<double>(N));
    uint64_t r;
    // 2^64 is the first double past the uint64 range, so larger values are pinned to UINT64_MAX
    // rather than converted.
    if (!(x > 0.0))
        r = 0;  // negative or NaN
    else if (x >= 18446744073709551616.0)
        r = UINT64_MAX;
    else
        r = static_cast<uint64_t>(x);
    // Row N holds only terminal values and zero quotes, so the row is capped at N - 1. With N =
    // 100, a fraction of 0.5 gives row 50 and 1.0 gives row 99.
    const size_t row = static_cast<size_t>(r < N - 1 ? r : N - 1);
    double bid = s.bid_deltas[row][i], ask = s.ask_deltas[row][i], value = s.value_function[row][i];
    double spread = bid + ask;
    return HJBQuote{keep_finite(bid), keep_finite(ask), keep_finite(spread), keep_finite(value)};
}

// Gives 0.0 for non-finite input, kappa or alpha not above zero, or an overflowing result from a
// very negative delta. For example, delta 1, kappa 1.5 and alpha 0.01 give ≈ 0.00223.
double hjb_arrival_rate(double delta, double kappa, double alpha) {
    if (!std::isfinite(delta) || !std::isfinite(kappa) || !std::isfinite(alpha) || !(kappa > 0.0) || !(alpha > 0.0))
        return 0.0;
    const double l = alpha * std::exp(-kappa * delta);
    return std::isfinite(l) ? l : 0.0;
}

}  // namespace quorvel::quant
