// Index construction (see index.hpp).
#include "quant/dependence/index.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "core/clock.hpp"
#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "quant/numerics/arg_rules.hpp"

namespace quorvel::quant {

namespace {

double finite_or_zero(double x) { return std::isfinite(x) ? x : 0.0; }

// The weighted sum of the first n prices and the sum of the first n weights,
// each over eight accumulators: accumulator j takes the terms i with
// i % 8 == j up to the last multiple of 8, the remaining terms go to
// accumulator 0 in order, and the eight are combined as
// ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7)). Independent chains keep
// the adder busy instead of waiting on one addition at a time. The
// accumulators are held as two vectors of four (GCC vector extensions, lane
// by lane IEEE arithmetic, no contraction), so the order is the same in
// both builds of the function and on every machine. Allocates nothing and
// cannot throw (see QUORVEL_CPU_CLONES).
QUORVEL_CPU_CLONES void weighted_sums(const double* prices, const double* weights, size_t n, double& pw,
                                      double& w) noexcept {
    typedef double quad __attribute__((vector_size(32)));  // accumulators 4k .. 4k + 3 in quad k
    quad p[2] = {}, s[2] = {};
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        for (size_t k = 0; k < 2; ++k) {
            quad x, y;
            __builtin_memcpy(&x, prices + i + 4 * k, sizeof x);
            __builtin_memcpy(&y, weights + i + 4 * k, sizeof y);
            p[k] += x * y;
            s[k] += y;
        }
    for (; i < n; ++i) {
        p[0][0] += prices[i] * weights[i];
        s[0][0] += weights[i];
    }
    pw = ((p[0][0] + p[0][1]) + (p[0][2] + p[0][3])) + ((p[1][0] + p[1][1]) + (p[1][2] + p[1][3]));
    w = ((s[0][0] + s[0][1]) + (s[0][2] + s[0][3])) + ((s[1][0] + s[1][1]) + (s[1][2] + s[1][3]));
}

// Divides the raw weights by their total in place: the result takes the
// raw vector's storage instead of a second table as long as the input.
std::vector<double> normalised(std::vector<double> raw, double total) {
    if (total <= 0.0) {
        std::fill(raw.begin(), raw.end(), 1.0 / static_cast<double>(raw.size()));
        return raw;
    }
    for (double& x : raw) x = finite_or_zero(x / total);
    return raw;
}

}  // namespace

std::string IndexWeight::repr() const {
    return "IndexWeight(market='" + market_id + "', weight=" + fmt_fixed(weight, 4) + ")";
}

std::string IndexLevel::repr() const {
    return "IndexLevel(level=" + fmt_fixed(level, 4) + ", components=" + std::to_string(num_components) +
           ", total_weight=" + fmt_fixed(total_weight, 4) + ")";
}

std::string IndexRebalanceAction::repr() const {
    return "IndexRebalanceAction(market='" + market_id + "', delta=" + fmt_fixed_signed(delta, 4) + ")";
}

std::string IndexArbSignal::repr() const {
    return "IndexArbSignal(index=" + fmt_fixed(index_level, 4) + ", fair=" + fmt_fixed(fair_level, 4) +
           ", dev=" + fmt_fixed_signed(deviation, 4) + ", strength=" + fmt_fixed(signal_strength, 4) + ")";
}

IndexLevel compute_index_level(std::span<const double> prices, std::span<const double> weights,
                               double base_level) {
    const size_t n = std::min(prices.size(), weights.size());
    double pw, w;
    weighted_sums(prices.data(), weights.data(), n, pw, w);
    IndexLevel out;
    out.num_components = n;
    if (n > 0 && !(w <= 0.0)) {
        out.level = finite_or_zero(base_level * pw / w);
        out.total_weight = finite_or_zero(w);
    } else {
        out.level = base_level;
        out.total_weight = 0.0;
    }
    out.timestamp = now_secs();
    return out;
}

std::vector<double> compute_weights_equal(uint64_t n) {
    // Each weight also becomes a Python float in a list.
    if (!allocation_fits(n, 40)) throw std::bad_alloc();
    return std::vector<double>(static_cast<size_t>(n), 1.0 / static_cast<double>(n));
}

std::vector<double> compute_weights_liquidity(std::span<const double> volumes) {
    if (volumes.empty()) return {};
    std::vector<double> raw(volumes.size(), 0.0);
    double total = 0.0;
    for (size_t i = 0; i < volumes.size(); ++i)
        if (std::isfinite(volumes[i]) && volumes[i] > 0.0) {
            raw[i] = volumes[i];
            total += volumes[i];
        }
    return normalised(std::move(raw), total);
}

std::vector<double> compute_weights_inverse_vol(std::span<const double> volatilities) {
    if (volatilities.empty()) return {};
    std::vector<double> inv(volatilities.size(), 0.0);
    double total = 0.0;
    for (size_t i = 0; i < volatilities.size(); ++i) {
        if (std::isfinite(volatilities[i]) && volatilities[i] > 0.0) inv[i] = 1.0 / volatilities[i];
        total += inv[i];
    }
    return normalised(std::move(inv), total);
}

std::vector<IndexRebalanceAction> rebalance_weights(const std::vector<std::string>& market_ids,
                                                    std::span<const double> current_weights,
                                                    std::span<const double> target_weights) {
    const size_t n = std::min({market_ids.size(), current_weights.size(), target_weights.size()});
    std::vector<IndexRebalanceAction> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i)
        out.push_back({market_ids[i], current_weights[i], target_weights[i],
                       finite_or_zero(target_weights[i] - current_weights[i])});
    return out;
}

double index_tracking_error(std::span<const double> portfolio_returns, std::span<const double> index_returns) {
    const size_t n = std::min(portfolio_returns.size(), index_returns.size());
    if (n < 2) return 0.0;
    // The differences are formed again in the second pass instead of being
    // stored: the same values, without a table as long as the input.
    double m = 0.0;
    for (size_t i = 0; i < n; ++i) m += portfolio_returns[i] - index_returns[i];
    m /= static_cast<double>(n);
    double ss = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double x = portfolio_returns[i] - index_returns[i];
        ss += (x - m) * (x - m);
    }
    return finite_or_zero(std::sqrt(ss / (static_cast<double>(n) - 1.0)));
}

IndexArbSignal index_arb_signal(double index_level, std::span<const double> prices,
                                std::span<const double> weights, double threshold) {
    IndexArbSignal out;
    out.index_level = index_level;
    const size_t n = std::min(prices.size(), weights.size());
    if (n == 0) {
        out.fair_level = index_level;
        return out;
    }
    double pw, w;
    weighted_sums(prices.data(), weights.data(), n, pw, w);
    out.fair_level = w > 0.0 ? finite_or_zero(pw / w) : index_level;
    out.deviation = finite_or_zero(index_level - out.fair_level);
    if (std::fabs(out.fair_level) > 1e-10) {
        const double r = std::fabs(out.deviation / out.fair_level);
        if (r > threshold) {
            const double s = r / threshold;
            if (std::isfinite(s)) out.signal_strength = std::min(s, 10.0);
        }
    }
    return out;
}

}  // namespace quorvel::quant
