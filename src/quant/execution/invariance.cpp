// Microstructure invariance (see invariance.hpp). "Valid" means finite and
// greater than zero; the four plain functions answer 0.0 or False for
// anything else, only the analysis raises.
#include "quant/execution/invariance.hpp"

#include <cmath>

#include "core/format.hpp"
#include "quant/numerics/finite.hpp"

namespace quorvel::quant {

namespace {
// Every power below uses this value.
constexpr double kTwoThirds = 2.0 / 3.0;
// False for NaN, both infinities, zero and negatives.
bool valid(double x) { return std::isfinite(x) && x > 0.0; }
}  // namespace

std::string InvarianceResult::repr() const {
    return "InvarianceResult(trading_activity=" + fmt_fixed(trading_activity, 4) + ", bet_size=" +
           fmt_fixed(bet_size, 4) + ", efficiency=" + fmt_fixed(market_efficiency_score, 4) + ")";
}

// V = 1e6 and sigma = 0.008 give sigma^(2/3) = 0.04 and W = 40000.
double trading_activity(double V, double sigma) {
    if (!valid(V) || !valid(sigma)) return 0.0;
    return keep_finite(V * std::pow(sigma, kTwoThirds));
}

// With W = 40000 and N = 100 this gives 400^(2/3) ≈ 54.3; N = 0 returns 0.0 rather than dividing
// by zero.
double invariant_bet_size(double V, double sigma, uint64_t N) {
    if (!valid(V) || !valid(sigma) || N == 0) return 0.0;
    return keep_finite(std::pow(std::pow(sigma, kTwoThirds) * V / static_cast<double>(N), kTwoThirds));
}

// Equals sigma * sqrt(trade_size / W); a trade of 400 against W = 40000 with sigma 0.008 gives
// 0.0008.
double kyle_obizhaeva_impact(double trade_size, double V, double sigma) {
    if (!valid(trade_size) || !valid(V) || !valid(sigma)) return 0.0;
    return keep_finite(std::sqrt(trade_size / (V * std::pow(sigma, kTwoThirds))) * sigma);
}

bool is_informed_trade(double trade_size, double V, double sigma, double threshold) {
    if (!valid(trade_size) || !valid(V) || !valid(sigma)) return false;
    // For W = 40000 the normal size is ≈ 1170, so with threshold 2 a trade must exceed about 2340.
    // A NaN threshold never passes the comparison.
    const double normal = std::pow(std::pow(sigma, kTwoThirds) * V, kTwoThirds);
    if (!valid(normal)) return false;
    return trade_size > normal * threshold;
}

CallResult<InvarianceResult> invariance_analysis(double V, double sigma, uint64_t N, double avg) {
    // NaN passes the sign test and is caught by the finite test that follows, as is positive
    // infinity.
    if (V <= 0.0 || sigma <= 0.0 || N == 0 || avg <= 0.0)
        return PlainError::value("all inputs must be positive and n_trades > 0");
    if (!std::isfinite(V) || !std::isfinite(sigma) || !std::isfinite(avg))
        return PlainError::value("inputs must be finite");
    const double W = V * std::pow(sigma, kTwoThirds);
    const double bet = std::pow(W / static_cast<double>(N), kTwoThirds);
    const double normal = std::pow(W, kTwoThirds);
    // The score is 1 / (|ln(avg / bet)| + 1): 1 when the average trade equals the bet size, and
    // 0.5 when it is e times larger or smaller.
    const double ratio = bet > 0.0 ? avg / bet : 0.0;
    double score = ratio > 0.0 ? 1.0 / (std::fabs(std::log(ratio)) + 1.0) : 0.0;
    score = keep_finite(score);
    // Uses the average trade size in place of a single trade, the same form as
    // kyle_obizhaeva_impact.
    const double impact = sigma * std::sqrt(avg / W);
    return InvarianceResult{keep_finite(W), keep_finite(bet), keep_finite(normal), keep_finite(impact), score};
}

}  // namespace quorvel::quant
