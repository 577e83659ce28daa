// Binary option prices by Fourier inversion of closed-form characteristic
// functions (see char_pricing.hpp for the method and its accuracy).
#include "quant/pricing/char_pricing.hpp"

#include <algorithm>
#include <boost/math/quadrature/gauss_kronrod.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <cerrno>
#include <cmath>
#include <complex>
#include <exception>
#include <vector>

#include "core/format.hpp"
#include "quant/numerics/finite.hpp"
#include "core/interrupt.hpp"
#include "quant/numerics/numerics.hpp"

namespace quorvel::quant {

namespace {

using cplx = std::complex<double>;
constexpr double kPi = 3.141592653589793;

// Complex helpers on the principal branch, arg z = atan2(Im z, Re z).
double carg(cplx z) { return std::atan2(z.imag(), z.real()); }
cplx csqrt(cplx z) {
    const double m = std::sqrt(std::abs(z)), a = 0.5 * carg(z);
    return {m * std::cos(a), m * std::sin(a)};
}
cplx clog(cplx z) { return {std::log(std::abs(z)), carg(z)}; }
cplx cpow(cplx z, double p) {
    const double m = std::pow(std::abs(z), p), a = p * carg(z);
    return {m * std::cos(a), m * std::sin(a)};
}
cplx cexp(cplx z) {
    const double m = std::exp(z.real());
    return {m * std::cos(z.imag()), m * std::sin(z.imag())};
}

// The limit of the partial sums s by Wynn's epsilon algorithm over their
// last (odd) few entries; the last even-column entry reached.
double wynn_limit(const std::vector<double>& s) {
    size_t m = std::min<size_t>(s.size(), 31);
    if (m % 2 == 0) --m;
    std::vector<double> prev(m + 1, 0.0), cur(s.end() - static_cast<std::ptrdiff_t>(m), s.end()), next;
    double best = cur.back();
    for (size_t k = 1; k < m; ++k) {
        next.assign(m - k, 0.0);
        for (size_t j = 0; j + 1 < cur.size(); ++j) {
            const double d = cur[j + 1] - cur[j];
            if (d == 0.0 || !std::isfinite(d)) return best;
            next[j] = prev[j + 1] + 1.0 / d;
        }
        prev.swap(cur);
        cur.swap(next);
        if (k % 2 == 0) best = cur.back();
    }
    return best;
}

// Adaptive Gauss-Kronrod (10/21 points) with a work budget. A piece is
// accepted when its error estimate is below its share of an absolute
// tolerance or below 1e-12 of the integral of |f| over it (so pieces where
// the integrand is only rounding noise cost one rule); at most 12 halvings
// deep, and once the budget of rule applications is spent every piece is
// accepted as it stands.
template <class F>
class Quadrature {
public:
    explicit Quadrature(const F& f) : f_(f) {}

    double panel(double lo, double hi) {
        if (!(hi > lo)) return 0.0;
        return piece(lo, hi, 1e-14, 12);
    }

private:
    double piece(double lo, double hi, double tol, int depth) {
        double err = 0.0, l1 = 0.0;
        const double v =
            boost::math::quadrature::gauss_kronrod<double, 21>::integrate(f_, lo, hi, 0, 0.0, &err, &l1);
        err *= 0.5 * (hi - lo);  // the rule reports its error on the interval mapped to [-1, 1]
        --budget_;
        if (depth == 0 || budget_ <= 0 || !(err > tol) || !(err > 1e-12 * l1)) return v;
        const double mid = 0.5 * (lo + hi);
        return piece(lo, mid, 0.5 * tol, depth - 1) + piece(mid, hi, 0.5 * tol, depth - 1);
    }

    const F& f_;
    long budget_ = 5'000;
};

// Integral over (0, inf) of Im(e^(-iuk) phi(u)) / u. `c` is the slope of the
// characteristic function's phase for large u, so the integrand oscillates
// like sin((c - k) u) in its tail.
template <class Phi>
double gil_pelaez_integral(const Phi& phi, double k, double c) {
    const auto f = [&](double u) {
        const cplx v = phi(u);
        return (v.imag() * std::cos(u * k) - v.real() * std::sin(u * k)) / u;
    };
    const double freq = std::fabs(c - k);
    if (!std::isfinite(freq)) return std::nan("");
    const double half = freq > 0.0 ? kPi / freq : HUGE_VAL;
    constexpr double kRel = 1e-12;
    constexpr double kNegligible = 1e-17;  // |phi| below this adds nothing
    Quadrature<decltype(f)> quad(f);

    // Geometric panels while the integrand makes less than half a swing each.
    double x = std::min(1.0, half);
    double total = quad.panel(0.0, x);
    if (!std::isfinite(total)) return total;
    double last = std::fabs(total);
    int shrinking = 0;
    for (int i = 0; i < 2000 && x < half; ++i) {
        poll_interrupt();
        const double nx = std::min(2.0 * x, half);
        const double p = quad.panel(x, nx);
        total += p;
        x = nx;
        if (!std::isfinite(p)) return p;
        if (std::abs(phi(x)) < kNegligible) return total;
        // A non-oscillating tail that shrinks geometrically has converged.
        const double ap = std::fabs(p);
        shrinking = (ap <= 0.8 * last && ap < kRel * std::max(1.0, std::fabs(total))) ? shrinking + 1 : 0;
        last = ap;
        if (shrinking >= 3) return total;
    }
    if (!(x < HUGE_VAL)) return total;

    // Panels of an odd number of half periods, so that their partial sums
    // alternate and Wynn's algorithm can extrapolate them. When the
    // characteristic function dies out quickly within reach, the panels are
    // widened so that about a thousand of them cover the rest.
    double width = half;
    double end = x;
    int doublings = 0;
    while (doublings < 60 && !(std::abs(phi(end)) < kNegligible)) {
        end *= 2.0;
        ++doublings;
    }
    // Only a fast decay (by more than 1e4 over the last doubling) is trusted:
    // a power-law tail keeps half periods.
    if (doublings > 0 && doublings < 60 && std::abs(phi(end / 2.0)) > 1e4 * std::abs(phi(end))) {
        const double count = (end - x) / half;
        if (count > 1000.0) {
            double m = std::ceil(count / 1000.0);
            if (std::fmod(m, 2.0) == 0.0) m += 1.0;
            width = m * half;
        }
    }
    std::vector<double> sums;
    sums.reserve(4096);
    sums.push_back(total);
    double est = total, prev_est = HUGE_VAL;
    int agree = 0;
    for (int i = 0; i < 4000; ++i) {
        poll_interrupt();
        const double nx = x + width;
        if (!(nx > x)) break;
        const double p = quad.panel(x, nx);
        total += p;
        x = nx;
        if (!std::isfinite(p)) return p;
        if (std::abs(phi(x)) < kNegligible) return total;
        sums.push_back(total);
        if (sums.size() < 5) continue;
        est = wynn_limit(sums);
        agree = std::fabs(est - prev_est) < kRel * std::max(1.0, std::fabs(est)) ? agree + 1 : 0;
        prev_est = est;
        if (agree >= 2) return est;
    }
    return sums.size() >= 5 ? est : total;
}

// P(S_T > K) discounted: e^(-rT) (1/2 + I / pi), clamped into [0, 1], NaN
// becoming 0.
template <class Phi>
double inversion_probability(const Phi& phi, double c, double strike, double spot, double r, double t) {
    double value;
    try {
        const double k = std::log(strike / spot);
        value = std::exp(-r * t) * (0.5 + gil_pelaez_integral(phi, k, c) / kPi);
    } catch (const std::exception&) {
        value = std::nan("");
    }
    if (std::isnan(value)) return 0.0;
    return std::clamp(value, 0.0, 1.0);
}

// Price, delta by a central difference of the spot (±0.1%), vega by a
// forward difference of one model parameter (+1%).
template <class P>
BinaryPrice price_with_sensitivities(const P& prob, double s0, double base_param, PricingModel model) {
    BinaryPrice out;
    out.price = prob(s0, false);
    out.delta = finite_or_zero((prob(1.001 * s0, false) - prob(0.999 * s0, false)) / (s0 * 2.0 * 0.001));
    out.vega = finite_or_zero((prob(s0, true) - out.price) / (base_param * 0.01));
    out.model = model;
    return out;
}

struct HestonPhi {
    HestonParams p;
    double r, t;
    cplx operator()(double u) const {
        const cplx i(0.0, 1.0);
        const double sv = p.sigma_v, sv2 = sv * sv;
        const cplx b = p.kappa - i * (p.rho * sv * u);
        const cplx q = i * (p.rho * sv * u) - p.kappa;
        const cplx d = csqrt(q * q + sv2 * cplx(u * u, u));
        cplx g = 0.0;
        if (std::norm(b + d) >= 1e-30) g = (b - d) / (b + d);
        const cplx e = cexp(-d * t);
        cplx gg = 0.0;
        if (std::norm(1.0 - g) >= 1e-30) gg = (1.0 - g * e) / (1.0 - g);
        cplx a = 0.0;
        if (sv2 * sv2 >= 1e-30) a = (b - d) / sv2;
        cplx bb = 0.0;
        if (std::norm(1.0 - g * e) >= 1e-30) bb = (1.0 - e) / (1.0 - g * e);
        const cplx cc = i * (u * r * t) + (p.kappa * p.theta / sv2) * ((b - d) * t - 2.0 * clog(gg));
        return cexp(cc + a * bb * p.v0);
    }
};

struct MertonPhi {
    double sigma, lambda, mu_j, delta, r, t;
    // The compensator lambda (e^(mu + delta^2/2) - 1) by expm1: exp(x) - 1
    // would lose about 1e-16 in absolute terms, which lambda T of 1e9 and
    // more turns into an error of the price.
    double omega() const { return r - 0.5 * sigma * sigma - lambda * std::expm1(mu_j + 0.5 * delta * delta); }
    cplx operator()(double u) const {
        const double w = omega();
        const cplx diffusion(-0.5 * sigma * sigma * u * u * t, u * w * t);
        const cplx jump = lambda * t * (cexp(cplx(-0.5 * delta * delta * u * u, u * mu_j)) - 1.0);
        return cexp(diffusion + jump);
    }
};

// P(X > k) under the Merton model by its exact Poisson mixture: given N
// jumps the log return is normal, so with m = lambda T,
//   P = sum_n Pois(n; m) Phi(a(n)),  a(n) = (A + n mu) / sqrt(B + n D),
// A = omega T - k, B = sigma^2 T, D = delta^2. Unlike the inversion this
// needs no decay of the characteristic function, which barely decays when
// the jumps have (nearly) a fixed size and the diffusion is small.
//
// Only n in [lo, hi] are summed, where the Poisson tails outside hold at
// most 1e-17 each (Bennett's bound above the mean, the Chernoff bound below
// it). Since 0 <= Phi <= 1 the dropped terms weigh no more than that. a(n)
// changes direction at most once (its derivative has the sign of
// mu B - A D / 2 + n mu D / 2, linear in n), so on each side of that point
// a stretch of n whose two ends both have |a| >= 9 lies wholly in Phi's
// saturated tails (within 1.2e-19 of 0 or 1): such a stretch adds its
// Poisson mass (or nothing) from the incomplete gamma function, and only
// the rest is summed term by term, from Pois(n; m) by the recurrence
// p(n + 1) = p(n) m / (n + 1) within stretches of at most 64 terms. NaN
// when the series does not apply (a non-finite input, more terms than
// kSeriesTerms to sum, a special function that failed): the caller inverts
// the characteristic function instead.
class MertonSeries {
public:
    MertonSeries(double a, double b, double mu, double d, double m) : A_(a), B_(b), mu_(mu), D_(d), m_(m) {}

    double probability() {
        if (!(std::isfinite(A_) && std::isfinite(B_) && B_ > 0.0 && std::isfinite(mu_) && std::isfinite(D_) &&
              D_ >= 0.0 && m_ >= 0.0 && m_ <= 1e15))
            return std::nan("");
        if (m_ == 0.0) return phi(arg(0.0));
        constexpr double kLog = 39.14394658089878;  // ln 1e17
        const double lo = std::floor(std::max(0.0, m_ - std::sqrt(2.0 * kLog * m_)));
        const double hi = std::ceil(m_ + kLog / 3.0 + std::sqrt(kLog * kLog / 9.0 + 2.0 * kLog * m_));
        // a(n) turns at n* = A / mu - 2 B / D. The few n around it (more
        // than the rounding of n* could move it) are summed term by term,
        // and a(n) is monotone on either side of them.
        const double turn = mu_ != 0.0 && D_ > 0.0 ? A_ / mu_ - 2.0 * B_ / D_ : -1.0;
        const double guard = 2.0 + std::ceil(1e-13 * std::fabs(turn));
        const double t0 = std::max(lo, std::floor(turn) - guard), t1 = std::min(hi, std::floor(turn) + guard);
        if (std::isfinite(turn) && t0 <= t1) {
            if (lo < t0) split(lo, t0 - 1.0);
            pieces_.push_back({t0, t1, true});
            terms_ += t1 - t0 + 1.0;
            if (t1 < hi) split(t1 + 1.0, hi);
        } else {
            split(lo, hi);
        }
        if (terms_ > kSeriesTerms) return std::nan("");
        InterruptPoller poll(1 << 14);
        double sum = 0.0;
        for (const Piece& p : pieces_) {
            if (p.direct) {
                add_weighted(p.lo, p.hi, sum, [this](double n) { return phi(arg(n)); });
                poll.tick(static_cast<unsigned long>(p.hi - p.lo) + 1);
            } else {
                double v = mass(p.lo, p.hi);
                if (std::isnan(v)) {
                    summed_ += p.hi - p.lo + 1.0;
                    if (summed_ > kSummedTerms) return std::nan("");
                    v = summed_mass(p.lo, p.hi, poll);
                }
                sum += v;
            }
        }
        return sum;
    }

private:
    struct Piece {
        double lo, hi;
        bool direct;
    };
    // Terms summed one by one at most: about 20 ms.
    static constexpr double kSeriesTerms = 1 << 20;
    // Poisson weights of saturated stretches added one by one at most (see
    // mass): about 20 ms too, and the recurrence's restart period.
    static constexpr double kSummedTerms = 1 << 24;
    static constexpr double kRestart = 1024.0;
    static constexpr double kLeaf = 64.0;
    static constexpr double kSaturated = 9.0;
    using Policy = boost::math::policies::policy<
        boost::math::policies::domain_error<boost::math::policies::errno_on_error>,
        boost::math::policies::overflow_error<boost::math::policies::errno_on_error>,
        boost::math::policies::evaluation_error<boost::math::policies::errno_on_error>,
        boost::math::policies::pole_error<boost::math::policies::errno_on_error>>;

    double arg(double n) const { return (A_ + n * mu_) / std::sqrt(B_ + n * D_); }
    static double phi(double a) { return 0.5 * std::erfc(-a * 0.7071067811865476); }
    // Pois(n; m).
    double pmf(double n) const {
        return n == 0.0 ? std::exp(-m_) : boost::math::gamma_p_derivative(n + 1.0, m_, Policy());
    }
    // P(lo <= N <= hi), from the nearer tail; NaN when the incomplete gamma
    // function reports a failure. Below the mean of a huge mixture (m of
    // 1e10 and more, a just under m) Boost's gamma_q flags its answer so
    // (errno) and is off by up to 3e-7: such a stretch is summed instead.
    double mass(double lo, double hi) const {
        errno = 0;
        double v;
        if (lo > m_)
            v = boost::math::gamma_p(lo, m_, Policy()) - boost::math::gamma_p(hi + 1.0, m_, Policy());
        else
            v = boost::math::gamma_q(hi + 1.0, m_, Policy()) - (lo == 0.0 ? 0.0 : boost::math::gamma_q(lo, m_, Policy()));
        if (errno != 0) return std::nan("");
        return v > 0.0 ? v : (std::isnan(v) ? v : 0.0);
    }
    // Adds Pois(n; m) f(n) for n in [lo, hi] to `acc`, the weights by the
    // recurrence from Pois(lo; m).
    template <class F>
    void add_weighted(double lo, double hi, double& acc, F f) const {
        double w = pmf(lo);
        for (double n = lo;; n += 1.0) {
            acc += w * f(n);
            if (!(n < hi)) break;
            w *= m_ / (n + 1.0);
        }
    }
    // P(lo <= N <= hi) as the sum of its weights, by the recurrence
    // restarted from Pois(n; m) every kRestart terms.
    double summed_mass(double lo, double hi, InterruptPoller& poll) const {
        double total = 0.0;
        for (double start = lo; start <= hi; start += kRestart) {
            const double end = std::min(hi, start + kRestart - 1.0);
            add_weighted(start, end, total, [](double) { return 1.0; });
            poll.tick(static_cast<unsigned long>(end - start) + 1);
        }
        return total;
    }
    // Pieces of [lo, hi], over which a(n) is monotone.
    void split(double lo, double hi) {
        if (terms_ > kSeriesTerms) return;
        const double a = arg(lo), b = arg(hi);
        if (a >= kSaturated && b >= kSaturated) {
            pieces_.push_back({lo, hi, false});
        } else if (a <= -kSaturated && b <= -kSaturated) {
            // Phi is all but 0 here: nothing to add.
        } else if (hi - lo < kLeaf) {
            pieces_.push_back({lo, hi, true});
            terms_ += hi - lo + 1.0;
        } else {
            const double mid = std::floor(0.5 * (lo + hi));
            split(lo, mid);
            split(mid + 1.0, hi);
        }
    }

    double A_, B_, mu_, D_, m_;
    std::vector<Piece> pieces_;
    double terms_ = 0.0, summed_ = 0.0;
};

struct VGPhi {
    double sigma, theta, nu, r, t;
    double omega() const {
        const double a = 1.0 - theta * nu - 0.5 * sigma * sigma * nu;
        return a > 0.0 ? std::log(a) / nu : 0.0;
    }
    cplx operator()(double u) const {
        const double c = (r + omega()) * t;
        const cplx base(1.0 + 0.5 * sigma * sigma * nu * u * u, -theta * nu * u);
        return cexp(cplx(0.0, u * c)) * cpow(base, -t / nu);
    }
};

CallError positive_error(const char* text) { return PlainError::value(text); }

}  // namespace

CallResult<HestonParams> HestonParams::create(double v0, double kappa, double theta, double sigma_v, double rho) {
    if (kappa <= 0.0 || v0 <= 0.0 || theta <= 0.0 || sigma_v <= 0.0)
        return positive_error("v0, kappa, theta, sigma_v must be positive");
    if (rho < -1.0 || rho > 1.0) return positive_error("rho must be in [-1, 1]");
    return HestonParams{v0, kappa, theta, sigma_v, rho};
}

std::string HestonParams::repr() const {
    return "HestonParams(v0=" + fmt_fixed(v0, 4) + ", kappa=" + fmt_fixed(kappa, 2) + ", theta=" +
           fmt_fixed(theta, 4) + ", sigma_v=" + fmt_fixed(sigma_v, 2) + ", rho=" + fmt_fixed(rho, 2) + ")";
}

CallResult<MertonParams> MertonParams::create(double jump_intensity, double jump_mean, double jump_vol) {
    if (jump_intensity < 0.0 || jump_vol < 0.0)
        return positive_error("jump_intensity and jump_vol must be non-negative");
    return MertonParams{jump_intensity, jump_mean, jump_vol};
}

std::string MertonParams::repr() const {
    return "MertonParams(lambda=" + fmt_fixed(jump_intensity, 2) + ", mean=" + fmt_fixed(jump_mean, 2) +
           ", vol=" + fmt_fixed(jump_vol, 2) + ")";
}

CallResult<VGParams> VGParams::create(double sigma, double theta, double nu) {
    if (sigma <= 0.0 || nu <= 0.0) return positive_error("sigma and nu must be positive");
    return VGParams{sigma, theta, nu};
}

std::string VGParams::repr() const {
    return "VGParams(sigma=" + fmt_fixed(sigma, 2) + ", theta=" + fmt_fixed(theta, 2) + ", nu=" + fmt_fixed(nu, 2) +
           ")";
}

std::string BinaryPrice::repr() const {
    return "BinaryPrice(price=" + fmt_fixed(price, 6) + ", delta=" + fmt_fixed(delta, 6) + ", vega=" +
           fmt_fixed(vega, 6) + ", model=" + std::string(member_name(model)) + ")";
}

CallResult<BinaryPrice> binary_price_heston(double strike, double time_to_expiry, const HestonParams& params,
                                            double r, double s0) {
    if (strike <= 0.0 || time_to_expiry <= 0.0 || s0 <= 0.0)
        return positive_error("strike, time_to_expiry, and s0 must be positive");
    const double t = time_to_expiry;
    const auto prob = [&](double spot, bool bumped) {
        HestonParams p = params;
        if (bumped) p.v0 *= 1.01;
        const double c = r * t - p.rho * (p.v0 + p.kappa * p.theta * t) / p.sigma_v;
        return inversion_probability(HestonPhi{p, r, t}, c, strike, spot, r, t);
    };
    return price_with_sensitivities(prob, s0, params.v0, PricingModel::Heston);
}

CallResult<BinaryPrice> binary_price_merton(double strike, double time_to_expiry, double vol,
                                            const MertonParams& params, double r, double s0) {
    if (s0 <= 0.0 || strike <= 0.0 || time_to_expiry <= 0.0 || vol <= 0.0)
        return positive_error("strike, time_to_expiry, s0, and vol must be positive");
    const double t = time_to_expiry;
    const auto prob = [&](double spot, bool bumped) {
        const MertonPhi phi{bumped ? vol * 1.01 : vol, params.jump_intensity, params.jump_mean, params.jump_vol, r, t};
        const double k = std::log(strike / spot);
        const double p = MertonSeries(phi.omega() * t - k, phi.sigma * phi.sigma * t, phi.mu_j,
                                      phi.delta * phi.delta, phi.lambda * t)
                             .probability();
        if (std::isnan(p)) return inversion_probability(phi, phi.omega() * t, strike, spot, r, t);
        const double value = std::exp(-r * t) * p;
        if (std::isnan(value)) return 0.0;
        return std::clamp(value, 0.0, 1.0);
    };
    return price_with_sensitivities(prob, s0, vol, PricingModel::MertonJump);
}

CallResult<BinaryPrice> binary_price_vg(double strike, double time_to_expiry, const VGParams& params, double r,
                                        double s0) {
    if (strike <= 0.0 || time_to_expiry <= 0.0 || s0 <= 0.0)
        return positive_error("strike, time_to_expiry, and s0 must be positive");
    const double t = time_to_expiry;
    const auto prob = [&](double spot, bool bumped) {
        const VGPhi phi{bumped ? params.sigma * 1.01 : params.sigma, params.theta, params.nu, r, t};
        return inversion_probability(phi, (r + phi.omega()) * t, strike, spot, r, t);
    };
    return price_with_sensitivities(prob, s0, params.sigma, PricingModel::VarianceGamma);
}

CallResult<double> implied_vol_from_binary(double price, double strike, double time_to_expiry, double r,
                                           double s0) {
    if (price <= 0.0 || price >= 1.0 || strike <= 0.0 || time_to_expiry <= 0.0 || s0 <= 0.0)
        return positive_error("price must be in (0,1), strike/time/s0 must be positive");
    const double t = time_to_expiry;
    const double disc = std::exp(-r * t);
    const double x = std::log(s0 / strike);
    const double sqrt_t = std::sqrt(t);
    const auto model_at = [&](double w) { return disc * normal_cdf(((r - 0.5 * w * w) * t + x) / (sqrt_t * w)); };
    // The price falls with w when x + rT >= 0. Otherwise it rises up to the
    // peak w* = sqrt(-2 (x + rT) / T) and falls after it: the search keeps
    // to the rising branch when the price lies on it (the lower of the two
    // volatilities that explain it), else to the falling one.
    double lo = 0.001, hi = 5.0;
    bool rising = false;
    const double m = x + r * t;
    if (m < 0.0) {
        const double peak = std::sqrt(-2.0 * m / t);
        if (!(peak < hi)) {
            rising = true;
        } else if (peak > lo) {
            rising = price >= model_at(lo) && price <= model_at(peak);
            (rising ? hi : lo) = peak;
        }
    }
    // Whether the price lies above w, given the model price there. A
    // comparison with NaN brings the upper end down.
    const auto above = [&](double model) { return rising ? model < price : model > price; };
    // Two bisection steps per round: both midpoints the second step can take
    // are priced alongside the first one's, so the three evaluations overlap
    // instead of each waiting on the previous comparison. The points visited
    // and the result are those of one step at a time.
    for (int i = 0; i < 100; i += 2) {
        const double w = (lo + hi) / 2.0;
        const double w_low = (lo + w) / 2.0, w_high = (w + hi) / 2.0;
        const double model = model_at(w), model_low = model_at(w_low), model_high = model_at(w_high);
        if (std::fabs(model - price) < 1e-10) return w;
        const bool up = above(model);
        (up ? lo : hi) = w;
        const double w2 = up ? w_high : w_low, model2 = up ? model_high : model_low;
        if (std::fabs(model2 - price) < 1e-10) return w2;
        (above(model2) ? lo : hi) = w2;
    }
    const double w = (lo + hi) / 2.0;
    return std::isfinite(w) ? w : 0.0;
}

}  // namespace quorvel::quant
