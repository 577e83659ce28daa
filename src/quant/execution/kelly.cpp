// Kelly sizing (see kelly.hpp). Every function that needs a YES fraction
// goes through `kelly`, so its domain tests are applied the same way
// everywhere. `fraction` is clamped into [0, 1] with NaN kept, so a NaN
// fraction makes the scaled fractions NaN and the sizes 0.0.
#include "quant/execution/kelly.hpp"

#include <cmath>

namespace quorvel::quant {

namespace {
double clamp_fraction(double f) {
    if (f < 0.0) return 0.0;
    if (f > 1.0) return 1.0;
    return f;
}

bool any_nan(std::initializer_list<double> xs) {
    for (double x : xs)
        if (std::isnan(x)) return true;
    return false;
}

// min(raw, cap) raised to 0.0 when negative; neither argument is NaN.
double cap_size(double raw, double cap) {
    double r = raw < cap ? raw : cap;
    return r < 0.0 ? 0.0 : r;
}
}  // namespace

double edge(double prob, double market_price) { return prob - market_price; }

namespace {
// The YES fraction; every comparison fails on NaN, and the bounds on p and
// P exclude the infinities, so no separate tests are needed. The quotient
// is formed either way and then selected, so a loop over many outcomes
// has no branch to mispredict.
inline double kelly_yes(double p, double P) {
    const bool ok = p >= 0.0 && p <= 1.0 && P > 0.0 && P < p && P < 1.0;
    const double f = (p - P) / (1.0 - P);
    return ok ? f : 0.0;
}
}  // namespace

double kelly(double p, double P) { return kelly_yes(p, P); }

double kelly_no(double p, double P) {
    if (std::isinf(p) || std::isnan(p) || std::isnan(P) || p >= P || P >= 1.0 || P <= 0.0 || p > 1.0 || p < 0.0 ||
        std::isinf(P))
        return 0.0;
    return (P - p) / P;
}

double fractional_kelly(double prob, double market_price, double fraction) {
    return clamp_fraction(fraction) * kelly(prob, market_price);
}

double kelly_size(double prob, double market_price, double bankroll, double fraction, double max_size) {
    if (any_nan({prob, market_price, bankroll, fraction, max_size})) return 0.0;
    if (market_price <= 0.0 || bankroll <= 0.0) return 0.0;
    const double raw = bankroll * (clamp_fraction(fraction) * kelly(prob, market_price)) / market_price;
    if (std::isnan(raw)) return 0.0;
    return cap_size(raw, max_size);
}

std::vector<double> multi_kelly(std::span<const double> probs, std::span<const double> prices, double max_total) {
    const size_t n = probs.size() < prices.size() ? probs.size() : prices.size();
    std::vector<double> f(n);
    for (size_t i = 0; i < n; ++i) f[i] = kelly_yes(probs[i], prices[i]);
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) sum += f[i];
    if (sum > max_total && sum > 0.0) {
        const double scale = max_total / sum;
        for (double& x : f) x *= scale;
    }
    return f;
}

double liquidity_adjusted_kelly(double prob, double market_price, double bankroll, double fraction,
                                double available_liquidity, double max_size) {
    if (any_nan({prob, market_price, bankroll, fraction, available_liquidity, max_size})) return 0.0;
    if (market_price <= 0.0 || bankroll <= 0.0 || available_liquidity <= 0.0) return 0.0;
    const double raw = bankroll * (clamp_fraction(fraction) * kelly(prob, market_price)) / market_price;
    if (std::isnan(raw)) return 0.0;
    const double target = cap_size(raw, max_size);
    if (target <= 0.0) return 0.0;
    return target < available_liquidity ? target : available_liquidity;
}

double yield_adjusted_kelly(double prob, double price, double rfr, double duration_days, double fraction) {
    if (std::isinf(rfr) || std::isinf(price) || std::isinf(prob) || std::isnan(prob) || std::isnan(price) ||
        std::isnan(rfr) || std::isnan(duration_days) || duration_days < 0.0 || price >= 1.0 || price <= 0.0 ||
        prob > 1.0 || prob < 0.0 || std::isinf(duration_days))
        return 0.0;
    const double k = price < prob ? (prob - price) / (1.0 - price) : 0.0;
    double adjusted = k - (rfr * duration_days) / 365.0;
    if (adjusted < 0.0) adjusted = 0.0;
    return clamp_fraction(fraction) * adjusted;
}

double opportunity_cost(double notional, double rfr, double duration_days) {
    if (std::isinf(notional) || std::isinf(rfr) || any_nan({notional, rfr, duration_days}) || notional < 0.0 ||
        duration_days < 0.0 || std::isinf(duration_days))
        return 0.0;
    const double r = notional * rfr * duration_days / 365.0;
    return std::isfinite(r) ? r : 0.0;
}

double breakeven_edge(double rfr, double duration_days) {
    if (std::isinf(rfr) || any_nan({rfr, duration_days}) || duration_days < 0.0 || std::isinf(duration_days))
        return 0.0;
    const double r = rfr * duration_days / 365.0;
    return std::isfinite(r) ? r : 0.0;
}

double yield_adjusted_kelly_size(double prob, double price, double rfr, double duration_days, double bankroll,
                                 double fraction, double max_size) {
    if (any_nan({prob, price, rfr, duration_days, bankroll, fraction, max_size})) return 0.0;
    if (price <= 0.0 || bankroll <= 0.0) return 0.0;
    const double y = yield_adjusted_kelly(prob, price, rfr, duration_days, fraction);
    const double raw = bankroll * y / price;
    if (std::isnan(raw)) return 0.0;
    return cap_size(raw, max_size);
}

}  // namespace quorvel::quant
