// Bivariate copulas (see copula.hpp). Each routine follows its algorithm
// term by term; the only liberties taken are ones that cannot change a
// result: quantiles that do not depend on the parameter are computed once
// per fit, and the t quantile's bisection skips the continued fraction for
// midpoints whose comparison the closed-form t distribution already
// settles with a margin far above the fraction's error.
#include "quant/dependence/copula.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "core/format.hpp"
#include "core/interrupt.hpp"
#include "core/rng.hpp"
#include "quant/numerics/arg_rules.hpp"
#include "quant/numerics/numerics.hpp"

namespace quorvel::quant {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 2.0 * kPi;
constexpr double kLo = 1e-10;
constexpr double kHi = 0.9999999999;
constexpr double kDensityFloor = 1e-30;

// The 5-point Gauss-Legendre rule on [0, 1] (nodes as the algorithm gives
// them, weights summing to 1).
constexpr double kGlNode[5] = {0.046910077, 0.2307653449, 0.5, 0.7692346551, 0.953089923};
constexpr double kGlWeight[5] = {0.11846344252809454, 0.23931433524968324, 0.28444444444444444,
                                 0.23931433524968324, 0.11846344252809454};

double finite_or_zero(double x) { return std::isfinite(x) ? x : 0.0; }

// Phi as the copulas use it: a non-finite argument gives 1 when positive and
// 0 otherwise, a non-finite result 0.
double cphi(double x) {
    if (!std::isfinite(x)) return x > 0.0 ? 1.0 : 0.0;
    return finite_or_zero(normal_cdf(x));
}

// Phi^-1 as the copulas use it: -8 at p <= 0, 8 at p >= 1, 0 when not
// finite. Inside (0, 1) the shared Acklam approximation; its own clamp to
// [1e-15, 1 - 1e-15] never acts on the clamped copula inputs.
double cquantile(double p) {
    if (p <= 0.0) return -8.0;
    if (p >= 1.0) return 8.0;
    return finite_or_zero(normal_quantile(p));
}

// The modified-Lentz continued fraction of the incomplete beta function.
double incomplete_beta_fraction(double a, double b, double x) {
    constexpr double fpmin = 1e-30;
    const double qab = a + b, qap = a + 1.0, qam = a - 1.0;
    double c = 1.0;
    double d = 1.0 - qab * x / qap;
    if (std::fabs(d) < fpmin) d = fpmin;
    d = 1.0 / d;
    double h = d;
    for (int m = 1; m <= 200; ++m) {
        const double md = m, m2 = 2.0 * md;
        double aa = md * (b - md) * x / ((qam + m2) * (a + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < fpmin) d = fpmin;
        c = 1.0 + aa / c;
        if (std::fabs(c) < fpmin) c = fpmin;
        d = 1.0 / d;
        h *= d * c;
        aa = -(a + md) * (qab + md) * x / ((a + m2) * (qap + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < fpmin) d = fpmin;
        c = 1.0 + aa / c;
        if (std::fabs(c) < fpmin) c = fpmin;
        d = 1.0 / d;
        const double del = d * c;
        h *= del;
        if (std::fabs(del - 1.0) < 3e-12) break;
    }
    return h;
}

// I_x(2, 1/2).
double incomplete_beta_2_half(double x) {
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    constexpr double a = 2.0, b = 0.5;
    const double ln_beta = std::log(4.0 / 3.0);
    const double front = std::exp(a * std::log(x) + b * std::log(1.0 - x) - ln_beta);
    if (x < (a + 1.0) / (a + b + 2.0)) return front * incomplete_beta_fraction(a, b, x) / a;
    return 1.0 - front * incomplete_beta_fraction(b, a, 1.0 - x) / b;
}

// The t(4) distribution function in closed form, used only to settle
// bisection comparisons that are far from close.
double t4_cdf_closed(double t) {
    const double q = 1.0 + t * t / 4.0;
    return 0.5 + 0.375 * (t / std::sqrt(q)) * (1.0 - (t * t / q) / 12.0);
}

double gauss_copula_cdf(double x, double y, double rho) { return bivariate_normal_cdf(x, y, rho); }

// ---- densities and log-likelihoods ----------------------------------------
//
// A density is built from three kinds of terms: those of the pair alone
// (the quantiles x and y, u v, ...), computed once per fit; those of the
// parameter alone (ThetaTerms); and, for the Archimedean families, one
// power or exponential of each margin at the parameter (u^-theta for
// Clayton, (-ln u)^theta for Gumbel, e^(-theta u) for Frank). Every term is
// the very sub-expression of the density formula (same operands, same
// order), so a density built from them is bit for bit the formula's value.
//
// Pseudo-observations repeat their values (u and v are usually ranks of
// the same n positions), so a fit keys the distinct margin values once and
// computes each quantile, and at each parameter each margin term, once per
// distinct value instead of once per pair: same arguments, same results.

// The parts that depend on the parameter alone.
struct ThetaTerms {
    double r2 = 0.0, two_theta = 0.0, denom = 0.0, scale = 0.0;
    double m_theta = 0.0, e = 0.0, front = 0.0;
};

ThetaTerms theta_terms(CopulaFamily f, double theta) {
    ThetaTerms t;
    t.r2 = theta * theta;
    t.two_theta = 2.0 * theta;
    switch (f) {
        case CopulaFamily::Gaussian:
            t.denom = 2.0 * (1.0 - t.r2);
            t.scale = std::sqrt(1.0 - t.r2);
            break;
        case CopulaFamily::StudentT:
            t.denom = 4.0 * (1.0 - t.r2);
            t.scale = (32.0 / (9.0 * kPi)) * std::pow(1.0 - t.r2, -0.5);
            break;
        case CopulaFamily::Frank:
            t.m_theta = -theta;
            t.e = std::exp(-theta);
            t.front = theta * (1.0 - t.e);
            break;
        default:
            break;
    }
    return t;
}

// The margin a family's per-margin term starts from: -ln u for Gumbel, the
// clamped u itself for the others.
inline double margin_base(CopulaFamily f, double u) { return f == CopulaFamily::Gumbel ? -std::log(u) : u; }

// The per-margin term at the parameter (Archimedean families; 0 otherwise).
inline double margin_power(CopulaFamily f, double theta, const ThetaTerms& t, double base) {
    switch (f) {
        case CopulaFamily::Clayton:
            return std::pow(base, -theta);
        case CopulaFamily::Gumbel:
            return std::pow(base, theta);
        case CopulaFamily::Frank:
            return std::exp(t.m_theta * base);
        default:
            return 0.0;
    }
}

// The terms of one pair a density reads. x, y: quantiles (Gaussian,
// Student-t); sq = x*x + y*y; tail = ((1 + x*x/4)(1 + y*y/4))^(5/2)
// (Student-t); uv = u*v; luv = (-ln u)(-ln v) (Gumbel); upv = u + v
// (Frank); pu, pv: the per-margin terms of u and v at the parameter.
struct PairView {
    double x = 0.0, y = 0.0, sq = 0.0, tail = 0.0;
    double uv = 0.0, luv = 0.0, upv = 0.0;
    double pu = 0.0, pv = 0.0;
};

template <CopulaFamily F>
inline double density_of(double theta, const ThetaTerms& t, const PairView& p) {
    double d;
    if constexpr (F == CopulaFamily::Gaussian) {
        if (t.r2 >= 0.999999999999)
            d = 1e6;
        else
            d = std::exp(-(t.r2 * p.sq - t.two_theta * p.x * p.y) / t.denom) / t.scale;
    } else if constexpr (F == CopulaFamily::StudentT) {
        if (t.r2 >= 0.999999999999)
            d = 1e6;
        else
            d = t.scale * std::pow(1.0 + (p.sq - t.two_theta * p.x * p.y) / t.denom, -3.0) * p.tail;
    } else if constexpr (F == CopulaFamily::Clayton) {
        if (theta < 1e-10) return 1.0;
        const double s = p.pu + p.pv - 1.0;
        if (s <= 0.0)
            d = kDensityFloor;
        else
            d = (1.0 + theta) * std::pow(p.uv, -1.0 - theta) * std::pow(s, -2.0 - 1.0 / theta);
    } else if constexpr (F == CopulaFamily::Gumbel) {
        if (theta <= 1.0000000001) return 1.0;
        const double s = p.pu + p.pv;
        const double am = std::pow(s, 1.0 / theta);
        d = std::exp(-am) / p.uv * std::pow(p.luv, theta - 1.0) * std::pow(s, 1.0 / theta - 2.0) *
            (am + theta - 1.0);
    } else {
        if (std::fabs(theta) < 1e-10) return 1.0;
        const double e_uv = std::exp(t.m_theta * p.upv);
        const double g = t.e - p.pu - p.pv + e_uv;
        if (std::fabs(g) < 1e-30)
            d = kDensityFloor;
        else
            d = std::fabs(t.front * e_uv) / (g * g);
    }
    if (!std::isfinite(d) || d < kDensityFloor) return kDensityFloor;
    return d;
}

double density_dispatch(CopulaFamily f, double theta, const ThetaTerms& t, const PairView& p) {
    switch (f) {
        case CopulaFamily::Gaussian:
            return density_of<CopulaFamily::Gaussian>(theta, t, p);
        case CopulaFamily::StudentT:
            return density_of<CopulaFamily::StudentT>(theta, t, p);
        case CopulaFamily::Clayton:
            return density_of<CopulaFamily::Clayton>(theta, t, p);
        case CopulaFamily::Gumbel:
            return density_of<CopulaFamily::Gumbel>(theta, t, p);
        case CopulaFamily::Frank:
            return density_of<CopulaFamily::Frank>(theta, t, p);
    }
    return kDensityFloor;
}

// The pair terms of one pair from its two margins.
PairView pair_view(CopulaFamily f, double theta, const ThetaTerms& t, const CopulaMargin& a, const CopulaMargin& b) {
    PairView p;
    p.x = a.x, p.y = b.x;
    p.sq = p.x * p.x + p.y * p.y;
    if (f == CopulaFamily::StudentT) p.tail = std::pow((1.0 + p.x * p.x / 4.0) * (1.0 + p.y * p.y / 4.0), 2.5);
    p.uv = a.u * b.u;
    const double bu = margin_base(f, a.u), bv = margin_base(f, b.u);
    if (f == CopulaFamily::Gumbel) p.luv = bu * bv;
    p.upv = a.u + b.u;
    p.pu = margin_power(f, theta, t, bu);
    p.pv = margin_power(f, theta, t, bv);
    return p;
}

double density_prepared(CopulaFamily f, double theta, const CopulaMargin& a, const CopulaMargin& b) {
    const ThetaTerms t = theta_terms(f, theta);
    return density_dispatch(f, theta, t, pair_view(f, theta, t, a, b));
}

// The distinct clamped margin values of the pairs (equal to the bit) and,
// for every pair, the positions of its u and v among them.
struct MarginKeys {
    std::vector<double> values;
    std::vector<size_t> iu, iv;
};

MarginKeys key_margins(std::span<const double> u, std::span<const double> v, size_t n) {
    MarginKeys k;
    k.iu.resize(n);
    k.iv.resize(n);
    constexpr uint32_t kEmpty = 0xFFFFFFFFu;
    if (n >= (size_t{1} << 30)) {
        // Too many to key with 32-bit slots: every value stands alone.
        k.values.resize(2 * n);
        for (size_t i = 0; i < n; ++i) {
            k.values[i] = copula_clamp(u[i]);
            k.values[n + i] = copula_clamp(v[i]);
            k.iu[i] = i;
            k.iv[i] = n + i;
        }
        return k;
    }
    // Open addressing over the bit patterns, at most half full.
    unsigned bits = 4;
    while ((size_t{1} << bits) < 4 * n) ++bits;
    const size_t mask = (size_t{1} << bits) - 1;
    std::vector<uint32_t> slot(mask + 1, kEmpty);
    k.values.reserve(n);
    auto key = [&](double x) -> size_t {
        const uint64_t b = std::bit_cast<uint64_t>(x);
        size_t h = static_cast<size_t>((b * 0x9E3779B97F4A7C15ull) >> (64 - bits));
        while (true) {
            const uint32_t s = slot[h];
            if (s == kEmpty) {
                slot[h] = static_cast<uint32_t>(k.values.size());
                k.values.push_back(x);
                return k.values.size() - 1;
            }
            if (std::bit_cast<uint64_t>(k.values[s]) == b) return s;
            h = (h + 1) & mask;
        }
    };
    for (size_t i = 0; i < n; ++i) {
        poll_interrupt_every(i, 0xFFFF);
        k.iu[i] = key(copula_clamp(u[i]));
    }
    for (size_t i = 0; i < n; ++i) {
        poll_interrupt_every(i, 0xFFFF);
        k.iv[i] = key(copula_clamp(v[i]));
    }
    return k;
}

// The parameter-free data of one family's fit, per pair in structure of
// arrays (only the terms the family reads), and the distinct margins'
// bases with scratch room for their terms at a parameter.
struct FitTerms {
    CopulaFamily f = CopulaFamily::Gaussian;
    size_t n = 0;
    std::vector<double> x, y, sq, tail;  // Gaussian, Student-t
    std::vector<double> uv, luv, upv;    // Clayton and Gumbel, Gumbel, Frank
    const MarginKeys* keys = nullptr;    // Archimedean families
    std::vector<double> base, power;     // per distinct margin
};

FitTerms fit_terms(CopulaFamily f, size_t n, const MarginKeys& keys) {
    FitTerms ft;
    ft.f = f;
    ft.n = n;
    const size_t m = keys.values.size();
    if (f == CopulaFamily::Gaussian || f == CopulaFamily::StudentT) {
        std::vector<double> q(m);
        for (size_t j = 0; j < m; ++j) {
            poll_interrupt_every(j, 1023);
            q[j] = copula_margin(f, keys.values[j]).x;
        }
        ft.x.resize(n), ft.y.resize(n), ft.sq.resize(n);
        if (f == CopulaFamily::StudentT) ft.tail.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const double x = q[keys.iu[i]], y = q[keys.iv[i]];
            ft.x[i] = x, ft.y[i] = y;
            ft.sq[i] = x * x + y * y;
            if (f == CopulaFamily::StudentT) ft.tail[i] = std::pow((1.0 + x * x / 4.0) * (1.0 + y * y / 4.0), 2.5);
        }
        return ft;
    }
    ft.keys = &keys;
    ft.base.resize(m);
    ft.power.resize(m);
    for (size_t j = 0; j < m; ++j) ft.base[j] = margin_base(f, keys.values[j]);
    if (f == CopulaFamily::Frank) {
        ft.upv.resize(n);
        for (size_t i = 0; i < n; ++i) ft.upv[i] = keys.values[keys.iu[i]] + keys.values[keys.iv[i]];
    } else {
        ft.uv.resize(n);
        for (size_t i = 0; i < n; ++i) ft.uv[i] = keys.values[keys.iu[i]] * keys.values[keys.iv[i]];
        if (f == CopulaFamily::Gumbel) {
            ft.luv.resize(n);
            for (size_t i = 0; i < n; ++i) ft.luv[i] = ft.base[keys.iu[i]] * ft.base[keys.iv[i]];
        }
    }
    return ft;
}

template <CopulaFamily F>
double log_likelihood_of(double theta, FitTerms& ft) {
    const ThetaTerms t = theta_terms(F, theta);
    constexpr bool archimedean = F != CopulaFamily::Gaussian && F != CopulaFamily::StudentT;
    if constexpr (archimedean) {
        for (size_t j = 0; j < ft.base.size(); ++j) {
            poll_interrupt_every(j, 0xFFFF);
            ft.power[j] = margin_power(F, theta, t, ft.base[j]);
        }
    }
    double sum = 0.0;
    PairView p;
    for (size_t i = 0; i < ft.n; ++i) {
        poll_interrupt_every(i, 0xFFFF);
        if constexpr (archimedean) {
            p.pu = ft.power[ft.keys->iu[i]];
            p.pv = ft.power[ft.keys->iv[i]];
            if constexpr (F == CopulaFamily::Frank) {
                p.upv = ft.upv[i];
            } else {
                p.uv = ft.uv[i];
                if constexpr (F == CopulaFamily::Gumbel) p.luv = ft.luv[i];
            }
        } else {
            p.x = ft.x[i], p.y = ft.y[i], p.sq = ft.sq[i];
            if constexpr (F == CopulaFamily::StudentT) p.tail = ft.tail[i];
        }
        sum += std::log(density_of<F>(theta, t, p));
    }
    return std::isfinite(sum) ? sum : -1e18;
}

double log_likelihood_terms(double theta, FitTerms& ft) {
    switch (ft.f) {
        case CopulaFamily::Gaussian:
            return log_likelihood_of<CopulaFamily::Gaussian>(theta, ft);
        case CopulaFamily::StudentT:
            return log_likelihood_of<CopulaFamily::StudentT>(theta, ft);
        case CopulaFamily::Clayton:
            return log_likelihood_of<CopulaFamily::Clayton>(theta, ft);
        case CopulaFamily::Gumbel:
            return log_likelihood_of<CopulaFamily::Gumbel>(theta, ft);
        case CopulaFamily::Frank:
            return log_likelihood_of<CopulaFamily::Frank>(theta, ft);
    }
    return -1e18;
}

// D1(theta) = (1/theta) int_0^theta t / (e^t - 1) dt, composite Simpson with
// 200 intervals.
double debye1(double theta) {
    constexpr int n = 200;
    const double h = theta / n;
    double s = 1.0;
    for (int i = 1; i < n; ++i) {
        const double t = i * h;
        const double f = t / (std::exp(t) - 1.0);
        if (!std::isfinite(f)) continue;
        s += (i % 2 == 1 ? 4.0 : 2.0) * f;
    }
    s += theta / (std::exp(theta) - 1.0);
    return s * h / 3.0 / theta;
}

double frank_tau(double theta) {
    if (std::fabs(theta) < 1e-10) return 0.0;
    const double a = std::fabs(theta);
    const double d1 = debye1(a);
    const double one_minus = std::isfinite(d1) ? 1.0 - d1 : 1.0;
    const double tau = 1.0 - (4.0 / a) * one_minus;
    return theta > 0.0 ? tau : -tau;
}

double family_tau(CopulaFamily f, double theta) {
    switch (f) {
        case CopulaFamily::Gaussian:
        case CopulaFamily::StudentT:
            return (2.0 / kPi) * std::asin(theta);
        case CopulaFamily::Clayton:
            return theta / (theta + 2.0);
        case CopulaFamily::Gumbel:
            return 1.0 - 1.0 / theta;
        case CopulaFamily::Frank:
            return frank_tau(theta);
    }
    return 0.0;
}

void family_range(CopulaFamily f, double& lo, double& hi) {
    switch (f) {
        case CopulaFamily::Gaussian:
        case CopulaFamily::StudentT:
            lo = -0.999, hi = 0.999;
            return;
        case CopulaFamily::Clayton:
            lo = 0.01, hi = 20.0;
            return;
        case CopulaFamily::Gumbel:
            lo = 1.01, hi = 20.0;
            return;
        case CopulaFamily::Frank:
            lo = -20.0, hi = 20.0;
            return;
    }
}

// One standard normal pair: U1 redrawn until above 1e-30, then U2.
void normal_pair(SeededRng& rng, double& z1, double& z2) {
    double u1 = rng.next_f64();
    while (u1 <= 1e-30) u1 = rng.next_f64();
    const double u2 = rng.next_f64();
    const double r = std::sqrt(-2.0 * std::log(u1));
    z1 = r * std::cos(kTwoPi * u2);
    z2 = r * std::sin(kTwoPi * u2);
}

double clamped_uniform(SeededRng& rng) { return std::min(std::max(rng.next_f64(), kLo), kHi); }

}  // namespace

std::string CopulaFit::repr() const {
    return "CopulaFit(family=" + std::string(member_name(family)) + ", param=" + fmt_fixed(parameter, 4) +
           ", ll=" + fmt_fixed(log_likelihood, 4) + ", aic=" + fmt_fixed(aic, 4) +
           ", tau=" + fmt_fixed(kendall_tau, 4) + ")";
}

double copula_clamp(double x) {
    // NaN stays NaN: the callers decide what a NaN becomes.
    if (x < kLo) return kLo;
    if (x > kHi) return kHi;
    return x;
}

double t4_cdf(double t) {
    const double x = 4.0 / (t * t + 4.0);
    const double i = incomplete_beta_2_half(x);
    return t >= 0.0 ? 1.0 - i / 2.0 : i / 2.0;
}

double t4_quantile(double p) {
    if (p <= 0.0) return -30.0;
    if (p >= 1.0) return 30.0;
    double lo = -30.0, hi = 30.0;
    for (int i = 0; i < 100; ++i) {
        const double mid = (lo + hi) / 2.0;
        // The closed form is exact to rounding. The continued fraction is
        // within ~1e-11 of the true distribution function, except near
        // t = 0 where x = 4 / (t^2 + 4) rounds and its error grows like
        // 1e-16 / |t|. A gap well above both decides the comparison exactly
        // as the fraction would.
        const double approx = t4_cdf_closed(mid);
        const double margin = 1e-9 + 1e-13 / std::fabs(mid);
        const bool up = std::fabs(approx - p) > margin ? p > approx : p > t4_cdf(mid);
        const double nlo = up ? mid : lo, nhi = up ? hi : mid;
        // A step that changes nothing repeats for all remaining steps.
        if (nlo == lo && nhi == hi) break;
        lo = nlo;
        hi = nhi;
    }
    return (lo + hi) / 2.0;
}

double bivariate_normal_cdf(double a, double b, double rho) {
    if (std::isnan(rho)) return 0.0;
    double r;
    if (std::fabs(rho) < 1e-12) {
        r = cphi(a) * cphi(b);
    } else if (rho > 0.999999999999) {
        r = cphi(std::fmin(a, b));
    } else if (rho < -0.999999999999) {
        r = std::max(cphi(a) + cphi(b) - 1.0, 0.0);
    } else if (std::fabs(rho) < 0.925) {
        const double as = std::asin(rho);
        double sum = 0.0;
        for (int i = 0; i < 5; ++i) {
            const double s = std::sin(kGlNode[i] * as);
            sum += kGlWeight[i] * std::exp((a * b * s - (a * a + b * b) / 2.0) / (1.0 - s * s));
        }
        r = cphi(a) * cphi(b) + (as / kTwoPi) * sum;
    } else if (rho >= 0.925) {
        r = cphi(a) - bivariate_normal_cdf(a, -b, -rho);
    } else {
        const double h = -a, k = b, hk = -a * b;
        const double as = (1.0 - rho) * (1.0 + rho);
        double am = std::sqrt(as);
        const double bs = (h - k) * (h - k);
        const double c = (4.0 - hk) / 8.0, d = (12.0 - hk) / 16.0;
        const double e0 = -(bs / as + hk) / 2.0;
        double t = 0.0;
        if (e0 > -100.0)
            t = am * std::exp(e0) * (1.0 - c * (bs - as) * (1.0 - d * bs / 5.0) / 3.0 + c * d * as * as / 5.0);
        if (hk > -100.0) {
            const double bb = std::sqrt(bs);
            t -= std::exp(-hk / 2.0) * std::sqrt(kTwoPi) * cphi(-bb / am) * bb *
                 (1.0 - c * bs * (1.0 - d * bs / 5.0) / 3.0);
        }
        for (int i = 0; i < 5; ++i) {
            const double xs = (am * kGlNode[i]) * (am * kGlNode[i]);
            const double rs = std::sqrt(1.0 - xs);
            const double e = -(bs / xs + hk) / 2.0;
            if (e > -100.0)
                t += am * kGlWeight[i] * std::exp(e) *
                     (std::exp(-hk * (1.0 - rs) / (2.0 * (1.0 + rs))) / rs - (1.0 + c * xs * (1.0 + d * xs)));
        }
        r = t / kTwoPi + std::max(0.0, cphi(a) + cphi(b) - 1.0);
    }
    if (!std::isfinite(r)) return 0.0;
    return std::min(std::max(r, 0.0), 1.0);
}

double bivariate_t4_cdf(double a, double b, double rho) {
    if (std::isnan(rho)) return 0.0;
    double r;
    if (rho > 0.999999999999) {
        r = t4_cdf(std::fmin(a, b));
    } else if (rho < -0.999999999999) {
        r = std::max(t4_cdf(a) + t4_cdf(b) - 1.0, 0.0);
    } else {
        // Dunnett and Sobel's closed form for even degrees of freedom.
        constexpr double nu = 4.0;
        const double ors = 1.0 - rho * rho;
        const double hrk = a - rho * b, krh = b - rho * a;
        double xnhk = 0.0, xnkh = 0.0;
        if (std::fabs(hrk) + ors > 0.0) {
            xnhk = hrk * hrk / (hrk * hrk + ors * (nu + b * b));
            xnkh = krh * krh / (krh * krh + ors * (nu + a * a));
        }
        const double hs = hrk >= 0.0 ? 1.0 : -1.0, ks = krh >= 0.0 ? 1.0 : -1.0;
        double bvt = std::atan2(std::sqrt(ors), -rho) / kTwoPi;
        double gmph = a / std::sqrt(16.0 * (nu + a * a));
        double gmpk = b / std::sqrt(16.0 * (nu + b * b));
        double btnckh = 2.0 * std::atan2(std::sqrt(xnkh), std::sqrt(1.0 - xnkh)) / kPi;
        double btpdkh = 2.0 * std::sqrt(xnkh * (1.0 - xnkh)) / kPi;
        double btnchk = 2.0 * std::atan2(std::sqrt(xnhk), std::sqrt(1.0 - xnhk)) / kPi;
        double btpdhk = 2.0 * std::sqrt(xnhk * (1.0 - xnhk)) / kPi;
        for (int j = 1; j <= 2; ++j) {
            const double jd = j;
            bvt += gmph * (1.0 + ks * btnckh);
            bvt += gmpk * (1.0 + hs * btnchk);
            btnckh += btpdkh;
            btpdkh = 2.0 * jd * btpdkh * (1.0 - xnkh) / (2.0 * jd + 1.0);
            btnchk += btpdhk;
            btpdhk = 2.0 * jd * btpdhk * (1.0 - xnhk) / (2.0 * jd + 1.0);
            gmph = gmph * (2.0 * jd - 1.0) / (2.0 * jd * (1.0 + a * a / nu));
            gmpk = gmpk * (2.0 * jd - 1.0) / (2.0 * jd * (1.0 + b * b / nu));
        }
        r = bvt;
    }
    if (!std::isfinite(r)) return 0.0;
    return std::min(std::max(r, 0.0), 1.0);
}

CopulaMargin copula_margin(CopulaFamily family, double u) {
    CopulaMargin m;
    m.u = copula_clamp(u);
    if (family == CopulaFamily::Gaussian)
        m.x = cquantile(m.u);
    else if (family == CopulaFamily::StudentT)
        m.x = t4_quantile(m.u);
    return m;
}

double copula_cdf_prepared(CopulaFamily family, double theta, const CopulaMargin& a, const CopulaMargin& b) {
    const double u = a.u, v = b.u;
    double r;
    switch (family) {
        case CopulaFamily::Gaussian:
            r = gauss_copula_cdf(a.x, b.x, theta);
            break;
        case CopulaFamily::StudentT:
            r = bivariate_t4_cdf(a.x, b.x, theta);
            break;
        case CopulaFamily::Clayton: {
            if (theta < 1e-10) {
                r = u * v;
                break;
            }
            const double s = std::pow(u, -theta) + std::pow(v, -theta) - 1.0;
            if (s <= 0.0)
                r = 0.0;
            else
                r = std::min(std::max(std::pow(s, -1.0 / theta), 0.0), 1.0);
            break;
        }
        case CopulaFamily::Gumbel:
            if (theta <= 1.0000000001)
                r = u * v;
            else
                r = std::min(std::exp(-std::pow(std::pow(-std::log(u), theta) + std::pow(-std::log(v), theta),
                                                1.0 / theta)),
                             1.0);
            break;
        case CopulaFamily::Frank: {
            const double em = std::exp(-theta) - 1.0;
            if (std::fabs(theta) < 1e-10 || std::fabs(em) < 1e-30) {
                r = u * v;
                break;
            }
            r = -(1.0 / theta) * std::log(1.0 + (std::exp(-theta * u) - 1.0) * (std::exp(-theta * v) - 1.0) / em);
            r = std::min(std::max(r, 0.0), 1.0);
            break;
        }
        default:
            r = 0.0;
    }
    return finite_or_zero(r);
}

double bivariate_copula_cdf(CopulaFamily family, double theta, double u, double v) {
    return copula_cdf_prepared(family, theta, copula_margin(family, u), copula_margin(family, v));
}

double copula_density(CopulaFamily family, double theta, double u, double v) {
    return density_prepared(family, theta, copula_margin(family, u), copula_margin(family, v));
}

double copula_log_likelihood(CopulaFamily family, double theta, std::span<const double> u,
                             std::span<const double> v) {
    const size_t n = u.size();
    const MarginKeys keys = key_margins(u, v, n);
    FitTerms ft = fit_terms(family, n, keys);
    return log_likelihood_terms(theta, ft);
}

namespace {

CopulaFit fit_keyed(CopulaFamily family, size_t n, const MarginKeys& keys) {
    // The margins and every parameter-free part of the densities are
    // computed once per fit.
    FitTerms ft = fit_terms(family, n, keys);
    auto ll = [&](double theta) { return log_likelihood_terms(theta, ft); };
    constexpr double phi = 0.6180339887498949;
    double lo = 0.0, hi = 0.0;
    family_range(family, lo, hi);
    double x1 = hi - phi * (hi - lo), x2 = lo + phi * (hi - lo);
    double f1 = ll(x1), f2 = ll(x2);
    for (int it = 0; it < 200 && std::fabs(hi - lo) >= 1e-8; ++it) {
        poll_interrupt();
        if (f1 < f2) {
            lo = x1;
            x1 = x2;
            f1 = f2;
            x2 = lo + phi * (hi - lo);
            f2 = ll(x2);
        } else {
            hi = x2;
            x2 = x1;
            f2 = f1;
            x1 = hi - phi * (hi - lo);
            f1 = ll(x1);
        }
    }
    CopulaFit fit;
    fit.family = family;
    fit.parameter = (lo + hi) / 2.0;
    fit.log_likelihood = ll(fit.parameter);
    fit.aic = 2.0 - 2.0 * fit.log_likelihood;
    fit.kendall_tau = family_tau(family, fit.parameter);
    fit.parameter = finite_or_zero(fit.parameter);
    fit.log_likelihood = finite_or_zero(fit.log_likelihood);
    fit.aic = finite_or_zero(fit.aic);
    fit.kendall_tau = finite_or_zero(fit.kendall_tau);
    return fit;
}

}  // namespace

CopulaFit fit_copula_family(CopulaFamily family, std::span<const double> u, std::span<const double> v) {
    const size_t n = u.size();
    return fit_keyed(family, n, key_margins(u, v, n));
}

CopulaFit select_best_copula(std::span<const double> u, std::span<const double> v) {
    static constexpr CopulaFamily order[5] = {CopulaFamily::Gaussian, CopulaFamily::StudentT, CopulaFamily::Clayton,
                                              CopulaFamily::Gumbel, CopulaFamily::Frank};
    // The five fits share the keyed margins.
    const size_t n = u.size();
    const MarginKeys keys = key_margins(u, v, n);
    CopulaFit best = fit_keyed(order[0], n, keys);
    for (int i = 1; i < 5; ++i) {
        CopulaFit f = fit_keyed(order[i], n, keys);
        if (f.aic < best.aic) best = f;
    }
    return best;
}

std::vector<double> rank_transform(const std::vector<double>& data) {
    const double scale = static_cast<double>(data.size()) + 1.0;
    std::vector<double> out = average_ranks(data);
    // average_ranks gives the mean 1-based rank; the 0-based rank + 0.5 is
    // the same number minus one half, exactly.
    for (double& r : out) r = finite_or_zero(copula_clamp((r - 0.5) / scale));
    return out;
}

namespace {
CallResult<void> validate_copula_pairs(const std::vector<double>& u, const std::vector<double>& v) {
    if (u.size() != v.size()) return PlainError::value("u and v must have the same length");
    if (u.size() < 5) return PlainError::value("need at least 5 observations");
    for (size_t i = 0; i < u.size(); ++i) {
        if (!std::isfinite(u[i]) || !std::isfinite(v[i]))
            return PlainError::value("non-finite value at index " + std::to_string(i));
        if (!(u[i] > 0.0 && u[i] < 1.0 && v[i] > 0.0 && v[i] < 1.0))
            return PlainError::value("values must be in (0, 1) at index " + std::to_string(i) +
                                     " (got u=" + fmt_plain(u[i]) + ", v=" + fmt_plain(v[i]) + ")");
    }
    return {};
}
}  // namespace

CallResult<CopulaFit> fit_copula(const std::vector<double>& u, const std::vector<double>& v, CopulaFamily family) {
    if (auto r = validate_copula_pairs(u, v); !r.ok()) return r.error();
    return fit_copula_family(family, u, v);
}

CallResult<CopulaFit> best_copula(const std::vector<double>& u, const std::vector<double>& v) {
    if (auto r = validate_copula_pairs(u, v); !r.ok()) return r.error();
    return select_best_copula(u, v);
}

CallResult<std::vector<std::pair<double, double>>> copula_sample(CopulaFamily family, double parameter, uint64_t n,
                                                                 uint64_t seed) {
    std::vector<std::pair<double, double>> out;
    if (n == 0) return out;
    if (!std::isfinite(parameter)) return PlainError::value("parameter must be finite");
    // Each pair also becomes a Python tuple of two floats.
    if (!allocation_fits(n, 128)) return PlainError::value("n is too large");
    out.reserve(static_cast<size_t>(n));
    SeededRng rng(seed);
    const double rho = std::min(std::max(parameter, -0.999), 0.999);
    const double rho_c = std::sqrt(1.0 - rho * rho);
    for (uint64_t s = 0; s < n; ++s) {
        poll_interrupt_every(static_cast<size_t>(s), 1023);
        double u = 0.0, v = 0.0;
        switch (family) {
            case CopulaFamily::Gaussian: {
                double z1, z2;
                normal_pair(rng, z1, z2);
                u = cphi(z1);
                v = cphi(rho * z1 + rho_c * z2);
                break;
            }
            case CopulaFamily::StudentT: {
                double z1, z2;
                normal_pair(rng, z1, z2);
                double chi2 = 0.0;
                for (int k = 0; k < 4; ++k) {
                    double u1 = rng.next_f64();
                    while (u1 <= 1e-30) u1 = rng.next_f64();
                    const double u2 = rng.next_f64();
                    const double g = std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
                    chi2 += g * g;
                }
                const double sc = std::sqrt(4.0 / chi2);
                u = t4_cdf(z1 * sc);
                v = t4_cdf((rho * z1 + rho_c * z2) * sc);
                break;
            }
            case CopulaFamily::Clayton: {
                const double theta = std::max(parameter, 0.01);
                u = clamped_uniform(rng);
                const double w = clamped_uniform(rng);
                v = std::pow(std::pow(u, -theta) * (std::pow(w, -theta / (1.0 + theta)) - 1.0) + 1.0, -1.0 / theta);
                break;
            }
            case CopulaFamily::Gumbel: {
                const double theta = std::max(parameter, 1.01), alpha = 1.0 / theta;
                const double e1 = -std::log(clamped_uniform(rng));
                const double e2 = -std::log(clamped_uniform(rng));
                const double th = kPi * clamped_uniform(rng);
                const double w = std::max(-std::log(clamped_uniform(rng)), 1e-30);
                const double a = std::pow(std::pow(std::sin(alpha * th), alpha) *
                                              std::pow(std::sin((1.0 - alpha) * th), 1.0 - alpha) / std::sin(th),
                                          1.0 / (1.0 - alpha));
                const double vv = std::max(std::pow(a / w, (1.0 - alpha) / alpha), 1e-30);
                u = std::exp(-std::pow(e1 / vv, alpha));
                v = std::exp(-std::pow(e2 / vv, alpha));
                break;
            }
            case CopulaFamily::Frank: {
                const double theta = parameter;
                u = clamped_uniform(rng);
                const double w = clamped_uniform(rng);
                if (std::fabs(theta) < 1e-10)
                    v = w;
                else
                    v = -(1.0 / theta) *
                        std::log(1.0 + (std::exp(-theta) - 1.0) / ((1.0 / w - 1.0) * std::exp(-theta * u) + 1.0));
                break;
            }
        }
        // Raised to at least the lower bound first, so a NaN lands on it.
        out.emplace_back(std::fmin(std::fmax(u, kLo), kHi), std::fmin(std::fmax(v, kLo), kHi));
    }
    return out;
}

double copula_cdf(CopulaFamily family, double parameter, double u, double v) {
    return finite_or_zero(bivariate_copula_cdf(family, parameter, u, v));
}

}  // namespace quorvel::quant
