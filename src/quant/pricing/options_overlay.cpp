// Synthetic options on prediction markets (see options_overlay.hpp).
#include "quant/pricing/options_overlay.hpp"

#include <algorithm>
#include <cmath>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "core/polled_sort.hpp"
#include "quant/numerics/nan_order.hpp"
#include "quant/numerics/numerics.hpp"

namespace quorvel::quant {

namespace {

// Per-market result of implied(): t is the floored expiry in years, price the input clamped to
// [0.001, 0.999], z its normal quantile and sigma the capped vol derived from z and t.
struct Implied {
    double t;      // years
    double price;  // clamped
    double z;
    double sigma;
};

// Expiry in days floored at 0.01 (NaN counts as 0.01).
double floor_expiry(double days) { return days > 0.01 ? days : 0.01; }

// Inverse standard normal by Abramowitz-Stegun 26.2.23 (|error| < 4.5e-4).
double normal_quantile_hastings(double p) {
    // Working on the smaller tail keeps q in (0, 0.5], so the log is finite for any p strictly
    // between 0 and 1; implied() clamps p to ensure that.
    const double q = p < 0.5 ? p : 1.0 - p;
    const double t = std::sqrt(-2.0 * std::log(q));
    const double x =
        t - (2.515517 + 0.802853 * t + 0.010328 * t * t) / (1.0 + 1.432788 * t + 0.189269 * t * t + 0.001308 * t * t * t);
    return p < 0.5 ? -x : x;
}

Implied implied(double price, double expiry_days) {
    Implied out;
    out.t = floor_expiry(expiry_days) / 365.0;
    double p = price;
    // A NaN price passes both clamps unchanged, which makes z NaN; the test s < 5.0 then fails and
    // sigma comes out as 5.
    if (p < 0.001) p = 0.001;
    if (p > 0.999) p = 0.999;
    out.price = p;
    out.z = normal_quantile_hastings(p);
    // Solves z = -sigma sqrt(t) / 2 for sigma, with the sign dropped. Price 0.6 over 365 days
    // gives z about 0.253, t = 1 and sigma about 0.507, while 0.8 over 30 days gives about 5.87,
    // which is capped to 5.
    const double s = std::fabs(-2.0 * out.z / std::sqrt(out.t));
    out.sigma = s < 5.0 ? s : 5.0;
    return out;
}

// Non-finite values become 0, and adding 0.0 turns a clamped -0.0 into +0.0.
double finite_clamped(double x, double lo, double hi) { return std::isfinite(x) ? std::clamp(x, lo, hi) + 0.0 : 0.0; }

}  // namespace

double binary_implied_vol(double price, double expiry_days) { return implied(price, expiry_days).sigma; }

std::string SyntheticOption::repr() const {
    return "SyntheticOption(strike=" + fmt_fixed(strike, 2) + ", iv=" + fmt_fixed(implied_vol, 4) +
           ", delta=" + fmt_fixed(delta, 4) + ", price=" + fmt_fixed(price, 4) + ")";
}

VolSurfacePoint VolSurfacePoint::create(double strike, double expiry_days, double implied_vol) {
    return VolSurfacePoint{strike, expiry_days, implied_vol};
}

std::string VolSurfacePoint::repr() const {
    return "VolSurfacePoint(K=" + fmt_fixed(strike, 2) + ", T=" + fmt_plain(expiry_days) + "d, iv=" +
           fmt_fixed(implied_vol, 4) + ")";
}

TermStructurePoint TermStructurePoint::create(double expiry_days, double implied_vol, double price) {
    return TermStructurePoint{expiry_days, implied_vol, price};
}

std::string TermStructurePoint::repr() const {
    return "TermStructurePoint(T=" + fmt_plain(expiry_days) + "d, iv=" + fmt_fixed(implied_vol, 4) +
           ", price=" + fmt_fixed(price, 4) + ")";
}

std::vector<SyntheticOption> build_options_chain(const std::vector<std::string>& market_ids,
                                                 const std::vector<double>& prices,
                                                 const std::vector<double>& expiry_days) {
    // Inputs of unequal length are cut to the shortest, and trailing entries are ignored.
    const size_t n = std::min({market_ids.size(), prices.size(), expiry_days.size()});
    std::vector<SyntheticOption> out;
    out.reserve(n);
    InterruptPoller poll(1 << 16);
    for (size_t i = 0; i < n; ++i) {
        poll.tick();
        const Implied v = implied(prices[i], expiry_days[i]);
        const double phi = normal_pdf(v.z);
        const double st = v.sigma * std::sqrt(v.t);
        SyntheticOption o;
        o.market_id = market_ids[i];
        // Unlike vol_surface and term_structure, the chain stores the floored expiry and the
        // clamped price.
        o.expiry_days = floor_expiry(expiry_days[i]);
        o.implied_vol = v.sigma;
        // Near a price of 0.5, z and therefore st are close to 0: delta then hits the cap of 100,
        // or is 0 once st is 1e-10 or less.
        o.delta = finite_clamped(st > 1e-10 ? phi / st : 0.0, 0.0, 100.0);
        // Below the cap, sigma^2 t equals 4 z^2, so gamma is -phi / (4 z); it reaches ±100 as the
        // price nears 0.5, with the sign opposite to z.
        o.gamma = finite_clamped(v.sigma > 1e-10 ? -v.z * phi / (v.sigma * v.sigma * v.t) : 0.0, -100.0, 100.0);
        o.theta = finite_clamped(v.z * phi / (2.0 * v.t), -100.0, 100.0);
        // Theta and vega both scale with z, so both are near 0 at a price of 0.5 and change sign
        // across it.
        o.vega = finite_clamped(-v.z * phi * std::sqrt(v.t), -100.0, 100.0);
        o.price = v.price;
        out.push_back(std::move(o));
    }
    return out;
}

std::vector<VolSurfacePoint> vol_surface(const std::vector<double>& strikes, const std::vector<double>& expiry_days,
                                         const std::vector<double>& prices) {
    const size_t n = std::min({strikes.size(), expiry_days.size(), prices.size()});
    std::vector<VolSurfacePoint> out;
    out.reserve(n);
    InterruptPoller poll(1 << 16);
    for (size_t i = 0; i < n; ++i) {
        // Expiry is stored as given, not floored, although the vol uses the floored value.
        out.push_back({strikes[i], expiry_days[i], binary_implied_vol(prices[i], expiry_days[i])});
        poll.tick();
    }
    return out;
}

std::vector<TermStructurePoint> term_structure(const std::vector<double>& expiry_days,
                                               const std::vector<double>& prices) {
    const size_t n = std::min(expiry_days.size(), prices.size());
    std::vector<TermStructurePoint> out;
    out.reserve(n);
    InterruptPoller poll(1 << 16);
    for (size_t i = 0; i < n; ++i) {
        // The raw price is stored unclamped, next to a vol computed from the clamped one.
        out.push_back({expiry_days[i], binary_implied_vol(prices[i], expiry_days[i]), prices[i]});
        poll.tick();
    }
    // Ascending expiry, stable; NaN expiries after all others (a strict weak
    // order even with NaN present).
    polled_stable_sort(out.begin(), out.end(), [](const TermStructurePoint& a, const TermStructurePoint& b) {
        return ascending_nan_last(a.expiry_days, b.expiry_days);
    });
    return out;
}

std::vector<SpreadLeg> synthetic_butterfly(const std::string& lower_market, const std::string& center_market,
                                           const std::string& upper_market, double size) {
    // Size is not checked, and the centre leg is always twice the wings.
    return {{lower_market, "buy", size}, {center_market, "sell", 2.0 * size}, {upper_market, "buy", size}};
}

std::vector<SpreadLeg> synthetic_straddle(const std::string& market_id, double size) {
    // Both legs are on the same market, one per side, at equal size.
    return {{market_id, "buy_yes", size}, {market_id, "buy_no", size}};
}

std::vector<SpreadLeg> calendar_spread_legs(const std::string& near_market, const std::string& far_market,
                                            double size) {
    // Sells the near expiry and buys the far one at equal size.
    return {{near_market, "sell", size}, {far_market, "buy", size}};
}

}  // namespace quorvel::quant
