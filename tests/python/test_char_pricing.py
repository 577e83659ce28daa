"""Binary prices under characteristic-function models: the inversion checked
against the closed-form lognormal digital and against scipy's quadrature of
the same Gil-Pelaez integrals; parameters, reprs, errors and implied vols."""

import decimal
import math

import numpy as np
import pytest
from scipy import integrate
from scipy.optimize import brentq
from scipy.stats import norm

from _quorvel import (BinaryPrice, HestonParams, MertonParams, PricingModel, VGParams, binary_price_heston,
                      binary_price_merton, binary_price_vg, implied_vol_from_binary)

NAN = float("nan")


def digital(w, K, T, r=0.0, s0=1.0):
    d2 = (math.log(s0 / K) + (r - 0.5 * w * w) * T) / (w * math.sqrt(T))
    return math.exp(-r * T) * norm.cdf(d2)


def gil_pelaez(phi, k, c, r, T, U=50.0):
    """e^{-rT}(1/2 + 1/pi int_0^inf Im(e^{-iuk} phi(u))/u du): plain quad on
    [0, U], the oscillating tail by QUADPACK's Fourier-integral routine."""
    head = integrate.quad(lambda u: (np.exp(-1j * u * k) * phi(u)).imag / u, 0, U, limit=2000,
                          epsabs=1e-13, epsrel=1e-13)[0]
    psi = lambda u: phi(u) * np.exp(-1j * u * c)  # noqa: E731 - slowly varying part
    a = c - k
    if a == 0:
        tail = integrate.quad(lambda u: psi(u).imag / u, U, np.inf, limit=2000)[0]
    else:
        tail = (np.sign(a) * integrate.quad(lambda u: psi(u).real / u, U, np.inf, weight="sin", wvar=abs(a),
                                            limlst=200)[0]
                + integrate.quad(lambda u: psi(u).imag / u, U, np.inf, weight="cos", wvar=abs(a), limlst=200)[0])
    return math.exp(-r * T) * (0.5 + (head + tail) / math.pi)


def ref_vg(K, T, sigma, theta, nu, r=0.0, s0=1.0):
    a = 1 - theta * nu - 0.5 * sigma ** 2 * nu
    c = (r + (math.log(a) / nu if a > 0 else 0.0)) * T
    phi = lambda u: np.exp(1j * u * c) * (1 - 1j * theta * nu * u + 0.5 * sigma ** 2 * nu * u * u) ** (-T / nu)  # noqa
    return gil_pelaez(phi, math.log(K / s0), c, r, T)


def ref_heston(K, T, v0, kappa, theta, sv, rho, r=0.0, s0=1.0):
    def phi(u):
        b = kappa - 1j * rho * sv * u
        d = np.sqrt((1j * rho * sv * u - kappa) ** 2 + sv ** 2 * (1j * u + u * u))
        g = (b - d) / (b + d)
        e = np.exp(-d * T)
        c = 1j * u * r * T + kappa * theta / sv ** 2 * ((b - d) * T - 2 * np.log((1 - g * e) / (1 - g)))
        return np.exp(c + (b - d) / sv ** 2 * (1 - e) / (1 - g * e) * v0)
    return gil_pelaez(phi, math.log(K / s0), r * T - rho * (v0 + kappa * theta * T) / sv, r, T)


def ref_merton(K, T, vol, lam, mj, dj, r=0.0, s0=1.0):
    w = r - 0.5 * vol ** 2 - lam * (math.exp(mj + 0.5 * dj ** 2) - 1)
    phi = lambda u: np.exp(1j * u * w * T - 0.5 * vol ** 2 * u * u * T  # noqa: E731
                           + lam * T * (np.exp(1j * u * mj - 0.5 * dj ** 2 * u * u) - 1))
    return gil_pelaez(phi, math.log(K / s0), w * T, r, T)


@pytest.mark.parametrize("K,T,vol,r,s0", [
    (1.0, 1.0, 0.2, 0.0, 1.0), (1.1, 0.5, 0.3, 0.05, 1.0), (0.7, 0.01, 0.2, 0.0, 1.0),
    (105.0, 0.02, 0.1, 0.01, 100.0), (1.0, 10.0, 0.5, 0.1, 1.0), (0.9, 0.25, 0.05, -0.02, 1.0),
])
def test_merton_without_jumps_is_the_lognormal_digital(K, T, vol, r, s0):
    b = binary_price_merton(K, T, vol, MertonParams(jump_intensity=0.0, jump_vol=0.0), r=r, s0=s0)
    price = lambda v=vol, s=s0: min(1.0, digital(v, K, T, r, s))  # noqa: E731 - prices are clamped at 1
    assert b.price == pytest.approx(price(), abs=1e-9)
    # Greeks are differences of accurate prices: the same differences of the
    # closed form.
    assert b.delta == pytest.approx((price(s=1.001 * s0) - price(s=0.999 * s0)) / (0.002 * s0), abs=1e-6)
    assert b.vega == pytest.approx((price(v=1.01 * vol) - price()) / (vol * 0.01), abs=1e-6)
    assert b.model == PricingModel.MertonJump


@pytest.mark.parametrize("K,T,sigma,theta,nu", [
    (1.0, 1.0, 0.2, -0.1, 0.5), (1.1, 0.1, 0.2, -0.1, 0.5), (0.9, 0.1, 0.2, -0.1, 0.5),
    (1.0, 0.05, 0.3, 0.1, 1.0), (1.3, 0.5, 0.25, -0.2, 0.2), (0.95, 2.0, 0.15, 0.0, 0.3),
])
def test_vg_matches_scipy_quadrature(K, T, sigma, theta, nu):
    # T/nu down to 0.05: the integrand's tail decays only like u^-1.1.
    b = binary_price_vg(K, T, VGParams(sigma, theta, nu))
    assert b.price == pytest.approx(ref_vg(K, T, sigma, theta, nu), abs=1e-9)
    assert b.model == PricingModel.VarianceGamma


@pytest.mark.parametrize("K,T,v0,kappa,theta,sv,rho,r,s0", [
    (1.0, 1.0, 0.04, 2.0, 0.04, 0.3, -0.7, 0.0, 1.0), (1.2, 0.25, 0.09, 1.0, 0.05, 0.8, -0.3, 0.03, 1.0),
    (80.0, 0.05, 0.02, 3.0, 0.03, 0.5, 0.5, 0.0, 100.0), (1.0, 1.0, 0.04, 2.0, 0.04, 0.3, -1.0, 0.0, 1.0),
    (1.0, 1.0, 0.04, 2.0, 0.04, 0.3, 1.0, 0.0, 1.0),
])
def test_heston_matches_scipy_quadrature(K, T, v0, kappa, theta, sv, rho, r, s0):
    b = binary_price_heston(K, T, HestonParams(v0, kappa, theta, sv, rho), r=r, s0=s0)
    assert b.price == pytest.approx(ref_heston(K, T, v0, kappa, theta, sv, rho, r, s0), abs=1e-9)
    assert int(b.model) == 0


@pytest.mark.parametrize("K,T,vol,lam,mj,dj", [
    (1.0, 1.0, 0.2, 0.1, -0.1, 0.2), (1.2, 0.25, 0.3, 2.0, 0.05, 0.1), (0.9, 0.05, 0.15, 5.0, -0.2, 0.3),
])
def test_merton_matches_scipy_quadrature(K, T, vol, lam, mj, dj):
    b = binary_price_merton(K, T, vol, MertonParams(lam, mj, dj))
    assert b.price == pytest.approx(ref_merton(K, T, vol, lam, mj, dj), abs=1e-9)


def merton_series(K, T, vol, lam, mj, dj, r=0.0, s0=1.0):
    """The exact Poisson mixture sum_n Pois(n; lam T) N(d_n), with the drift
    the pricing uses, in plain floats: every n within 15 standard deviations
    of lam T (the rest weighs below 1e-40)."""
    w = r - 0.5 * vol * vol - lam * math.expm1(mj + 0.5 * dj * dj)
    k, m = math.log(K / s0), lam * T
    total = 0.0
    for n in range(max(0, int(m - 15 * math.sqrt(m))), int(m + 15 * math.sqrt(m)) + 60):
        p = math.exp(n * math.log(m) - m - math.lgamma(n + 1)) if m > 0 else float(n == 0)
        d = (w * T + n * mj - k) / math.sqrt(vol * vol * T + n * dj * dj)
        total += p * 0.5 * math.erfc(-d / math.sqrt(2.0))
    return min(1.0, math.exp(-r * T) * total)


@pytest.mark.parametrize("K,T,vol,lam,mj,dj,r,s0", [
    (1.1, 5.0, 0.02, 2.0, -0.2, 0.0, 0.0, 1.0),       # fixed-size jumps, little diffusion
    (1.0, 1.0, 1e-6, 0.5, 0.1, 0.0, 0.0, 1.0),        # all but no diffusion: a staircase law
    (1.0, 1.0, 0.001, 3.0, 0.05, 0.0, 0.0, 1.0),
    (0.95, 0.5, 0.005, 10.0, -0.03, 1e-4, 0.02, 1.0),  # nearly fixed-size jumps
    (105.0, 2.0, 0.01, 1.5, 0.04, 0.0, 0.03, 100.0),
    (1.2, 10.0, 0.05, 50.0, 0.01, 0.001, 0.0, 1.0),    # five hundred jumps on average
    (0.9, 1.0, 0.01, 2e4, 0.002, 0.0, 0.0, 1.0),       # most of the mixture in the normal's tails
    (1.0, 1.0, 0.2, 0.1, -0.1, 0.2, 0.0, 1.0),         # ordinary parameters
])
def test_merton_is_the_poisson_mixture(K, T, vol, lam, mj, dj, r, s0):
    b = binary_price_merton(K, T, vol, MertonParams(lam, mj, dj), r=r, s0=s0)
    price = lambda v=vol, s=s0: merton_series(K, T, v, lam, mj, dj, r, s)  # noqa: E731
    assert b.price == pytest.approx(price(), abs=1e-10)
    assert b.delta == pytest.approx((price(s=1.001 * s0) - price(s=0.999 * s0)) / (0.002 * s0), abs=1e-7)
    assert b.vega == pytest.approx((price(v=1.01 * vol) - price()) / (vol * 0.01), abs=1e-7)


def large_mixture(K, T, vol, lam, mj, dj, r, s0):
    """The Poisson mixture for lam T of 1e9 and more, to about 1e-13. The
    drift term A + m mj, where m jumps' worth of mj cancels most of the
    compensator m (e^(mj + dj^2/2) - 1), in 40-digit decimals. The sum over n
    by the trapezoidal rule with step h: the summand (the Poisson weight
    continued by the gamma function, times Phi) varies over thousands of n,
    and the sum over every n and h times the sum over every h-th n both equal
    its integral within exp(-2 pi^2 (scale / h)^2), far below 1e-300 here.
    The weights from Stirling's series relative to n = m, over their sum."""
    ctx = decimal.Context(prec=40)
    D = decimal.Decimal
    m = lam * T
    drift = D(r) - D(vol) ** 2 / 2 - D(lam) * (ctx.exp(D(mj) + D(dj) * D(dj) / 2) - 1)
    c0 = float(ctx.multiply(drift, D(T)) - ctx.ln(D(K) / D(s0)) + ctx.multiply(D(m), D(mj)))
    B, dd = vol * vol * T, dj * dj
    h = max(1.0, math.floor(min(math.sqrt(m), math.sqrt(B + m * dd) / abs(mj)) / 25))
    weights, terms = [], []
    for j in range(-int(10 * math.sqrt(m) / h) - 1, int(10 * math.sqrt(m) / h) + 2):
        t = j * h / m  # (n - m) / m; m g(t) = n ln(n / m) - n + m, g by its series
        g = math.fsum((-1) ** i * t ** i / (i * (i - 1)) for i in range(2, 10))
        w = math.exp(-m * g - 0.5 * math.log1p(t) - 1 / (12 * (m + j * h)) + 1 / (12 * m))
        a = (c0 + j * h * mj) / math.sqrt(B + (m + j * h) * dd)
        weights.append(w)
        terms.append(w * 0.5 * math.erfc(-a / math.sqrt(2.0)))
    return math.exp(-r * T) * math.fsum(terms) / math.fsum(weights)


# Billions of small jumps: the compensator lam (e^(mj + dj^2/2) - 1) is
# multiplied by lam T, so an absolute error of 1e-16 in it (exp(x) - 1 in
# place of expm1) moved these prices by 4e-9 to 4e-7. The strike sits near
# the middle of the law, where the drift moves the price most. With
# negative jumps the Poisson weight of the stretch below the mean where Phi
# is 1 is needed too; the incomplete gamma function missed it by 1e-7.
@pytest.mark.parametrize("lam_t, mj, dj, vol, r, at", [
    (1e9, 5e-5, 1e-5, 0.2, 0.01, 0.0),
    (1e10, -2e-5, 0.0, 0.2, 0.0, -0.3),
    (4e10, 1e-5, 1e-6, 0.2, 0.02, 0.4),
    (4e10, -1e-5, 0.0, 0.1, 0.0, -0.3),  # most of the weight below the mean lies where Phi is 1
])
def test_merton_with_billions_of_jumps(lam_t, mj, dj, vol, r, at):
    s0 = 100.0
    centre = r - vol * vol / 2 - lam_t * (math.expm1(mj + dj * dj / 2) - mj)
    K = s0 * math.exp(centre + at * math.sqrt(lam_t * (mj * mj + dj * dj) + vol * vol))
    price = binary_price_merton(K, 1.0, vol, MertonParams(lam_t, mj, dj), r=r, s0=s0).price
    assert 0.3 < price < 0.7
    assert price == pytest.approx(large_mixture(K, 1.0, vol, lam_t, mj, dj, r, s0), abs=1e-10)


def test_sensitivities_are_the_described_differences():
    p = HestonParams()
    b = binary_price_heston(1.05, 0.5, p, r=0.01, s0=1.0)
    up = binary_price_heston(1.05, 0.5, p, r=0.01, s0=1.001).price
    dn = binary_price_heston(1.05, 0.5, p, r=0.01, s0=0.999).price
    assert b.delta == pytest.approx((up - dn) / 0.002, abs=1e-12)
    bumped = HestonParams(v0=0.04 * 1.01)
    assert b.vega == pytest.approx((binary_price_heston(1.05, 0.5, bumped, r=0.01).price - b.price) / 0.0004,
                                   abs=1e-9)


@pytest.mark.parametrize("call", [
    lambda: binary_price_heston(NAN, 1.0, HestonParams()),
    lambda: binary_price_heston(1.0, 1.0, HestonParams(rho=NAN)),
    lambda: binary_price_merton(1.0, 1.0, 0.2, MertonParams(), r=NAN),
    lambda: binary_price_vg(1.0, 1.0, VGParams(), s0=NAN),
    lambda: binary_price_vg(1.0, NAN, VGParams(nu=NAN)),
])
def test_nan_gives_zero_result(call):
    b = call()
    assert (b.price, b.delta, b.vega) == (0.0, 0.0, 0.0)


@pytest.mark.parametrize("call", [
    lambda: binary_price_heston(1e-9, 1.0, HestonParams(v0=4.0, sigma_v=5.0, rho=1.0)),
    lambda: binary_price_merton(1e9, 1e-6, 10.0, MertonParams(50.0, 3.0, 2.0), r=-5.0),
    lambda: binary_price_vg(2.0, 1e-4, VGParams(3.0, 5.0, 100.0), r=50.0),
    lambda: binary_price_vg(1.0, 100.0, VGParams(0.01, -3.0, 0.01)),
    # a wide law with a fast-spinning phase: rounding noise must not drive
    # the adaptive quadrature into endless subdivision
    lambda: binary_price_heston(0.4388, 53.4, HestonParams(0.0715, 47.4, 2.33, 0.069, 0.515), r=-0.0748),
])
def test_prices_stay_in_unit_interval(call):
    b = call()
    assert 0.0 <= b.price <= 1.0 and math.isfinite(b.delta) and math.isfinite(b.vega)


def test_params_records():
    assert repr(HestonParams()) == "HestonParams(v0=0.0400, kappa=2.00, theta=0.0400, sigma_v=0.30, rho=-0.70)"
    assert repr(MertonParams()) == "MertonParams(lambda=0.10, mean=-0.10, vol=0.20)"
    assert repr(VGParams()) == "VGParams(sigma=0.20, theta=-0.10, nu=0.50)"
    assert HestonParams.__text_signature__ == "(v0=0.04, kappa=2.0, theta=0.04, sigma_v=0.3, rho=...)"
    assert MertonParams.__text_signature__ == "(jump_intensity=0.1, jump_mean=..., jump_vol=0.2)"
    assert VGParams.__text_signature__ == "(sigma=0.2, theta=..., nu=0.5)"
    h = HestonParams(0.05, kappa=1.5, theta=0.06, sigma_v=0.4, rho=0.2)
    assert (h.v0, h.kappa, h.theta, h.sigma_v, h.rho) == (0.05, 1.5, 0.06, 0.4, 0.2)
    m = MertonParams(jump_intensity=0.0, jump_vol=0.0)
    assert (m.jump_intensity, m.jump_mean, m.jump_vol) == (0.0, -0.1, 0.0)
    v = VGParams(theta=5.0)
    assert (v.sigma, v.theta, v.nu) == (0.2, 5.0, 0.5)
    assert HestonParams(rho=1.0).rho == 1.0 and HestonParams(rho=-1.0).rho == -1.0
    assert math.isnan(HestonParams(v0=NAN).v0)
    with pytest.raises(AttributeError):
        h.v0 = 1.0
    with pytest.raises(TypeError, match="argument 'kappa': must be real number, not str"):
        HestonParams(kappa="x")


@pytest.mark.parametrize("make,message", [
    (lambda: HestonParams(rho=1.5), "rho must be in [-1, 1]"),
    (lambda: HestonParams(kappa=0.0), "v0, kappa, theta, sigma_v must be positive"),
    (lambda: HestonParams(sigma_v=-1.0, rho=3.0), "v0, kappa, theta, sigma_v must be positive"),
    (lambda: MertonParams(jump_vol=-0.1), "jump_intensity and jump_vol must be non-negative"),
    (lambda: VGParams(nu=0.0), "sigma and nu must be positive"),
    (lambda: binary_price_heston(0.0, 1.0, HestonParams()), "strike, time_to_expiry, and s0 must be positive"),
    (lambda: binary_price_vg(1.0, 1.0, VGParams(), s0=-1.0), "strike, time_to_expiry, and s0 must be positive"),
    (lambda: binary_price_merton(1.0, 1.0, 0.0, MertonParams()),
     "strike, time_to_expiry, s0, and vol must be positive"),
    (lambda: implied_vol_from_binary(0.0, 1.0, 1.0), "price must be in (0,1), strike/time/s0 must be positive"),
    (lambda: implied_vol_from_binary(1.0, 1.0, 1.0), "price must be in (0,1), strike/time/s0 must be positive"),
    (lambda: implied_vol_from_binary(0.5, 1.0, 0.0), "price must be in (0,1), strike/time/s0 must be positive"),
])
def test_validation_messages(make, message):
    with pytest.raises(ValueError) as e:
        make()
    assert str(e.value) == message


def test_binary_price_record_and_enum():
    b = binary_price_heston(1.0, 1.0, HestonParams())
    assert repr(b) == (f"BinaryPrice(price={b.price:.6f}, delta={b.delta:.6f}, vega={b.vega:.6f}, model=Heston)")
    assert repr(binary_price_vg(1.0, 1.0, VGParams())).endswith(", model=VarianceGamma)")
    assert b.model is not b.model and b.model == PricingModel.Heston and b.model == 0
    assert [int(PricingModel.Heston), int(PricingModel.MertonJump), int(PricingModel.VarianceGamma)] == [0, 1, 2]
    assert repr(PricingModel.MertonJump) == "PricingModel.MertonJump"
    assert hash(PricingModel.MertonJump) == hash(PricingModel.MertonJump) and PricingModel.Heston != 2
    with pytest.raises(TypeError, match="No constructor defined for BinaryPrice"):
        BinaryPrice()
    with pytest.raises(TypeError, match="argument 'params'"):
        binary_price_vg(1.0, 1.0, HestonParams())
    with pytest.raises(AttributeError):
        b.price = 1.0
    assert binary_price_merton.__text_signature__ == "(strike, time_to_expiry, vol, params, r=0.0, s0=1.0)"
    assert binary_price_vg.__doc__ == "Price a binary option under the Variance Gamma model."
    assert implied_vol_from_binary.__doc__ == "Implied vol from a binary option price using bisection."


@pytest.mark.parametrize("w,K,T,r,s0", [
    (0.2, 1.0, 1.0, 0.0, 1.0), (0.3, 1.2, 0.5, 0.0, 1.0), (0.5, 0.8, 1.0, 0.05, 1.0),
    (0.1, 1.5, 2.0, 0.0, 1.0), (1.5, 1.2, 1.0, 0.0, 1.0), (0.8, 110.0, 0.25, 0.02, 100.0),
    (3.0, 0.9, 1.0, 0.0, 1.0), (0.05, 1.01, 0.1, 0.0, 1.0),
])
def test_implied_vol_recovers_the_volatility(w, K, T, r, s0):
    # The lognormal digital is not monotone in the volatility out of the
    # money; the search returns the lower of the two roots. Prices use the
    # A&S normal cdf (error 1.5e-7), which bounds the volatility error.
    p = digital(w, K, T, r, s0)
    iv = implied_vol_from_binary(p, K, T, r=r, s0=s0)
    assert digital(iv, K, T, r, s0) == pytest.approx(p, abs=3e-7)
    m = math.log(s0 / K) + r * T
    peak = math.sqrt(-2 * m / T) if m < 0 else 0.0
    expected = w if w <= peak or m >= 0 else brentq(lambda v: digital(v, K, T, r, s0) - p, 1e-3, peak, xtol=1e-14)
    assert iv == pytest.approx(expected, rel=1e-3)


def test_implied_vol_edges():
    assert implied_vol_from_binary(NAN, 1.0, 1.0) == 0.001
    # Unattainable prices end at the bracket: a price above the at-the-money
    # ceiling drives the volatility to its floor.
    assert implied_vol_from_binary(0.9, 1.0, 1.0) == pytest.approx(0.001, abs=1e-9)
    # Past the peak of an out-of-the-money digital the peak itself is returned.
    peak = math.sqrt(2 * math.log(1.2))
    assert implied_vol_from_binary(0.45, 1.2, 1.0) == pytest.approx(peak, rel=1e-6)


def test_implied_vol_explains_every_attainable_price():
    rng = np.random.default_rng(5)
    for _ in range(300):
        K, T, r, w = rng.uniform(0.5, 2.0), rng.uniform(0.05, 5.0), rng.uniform(-0.05, 0.1), rng.uniform(0.01, 4.9)
        p = digital(w, K, T, r)
        if not 1e-6 < p < 1 - 1e-6:
            continue
        iv = implied_vol_from_binary(p, K, T, r=r)
        assert digital(iv, K, T, r) == pytest.approx(p, abs=3e-7), (K, T, r, w)


def one_step_bisection(price, K, T, r=0.0, s0=1.0):
    """The search one midpoint at a time, with the library's normal cdf
    (Abramowitz-Stegun erf), in plain Python floats."""
    def cdf(x):
        z = x / 1.4142135623730951
        a = abs(z)
        t = 1.0 / (1.0 + 0.3275911 * a)
        y = 1.0 - t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429)))) \
            * math.exp(-a * a)
        return 0.5 * (1.0 + (-y if z < 0.0 else y))
    disc, x, sq = math.exp(-r * T), math.log(s0 / K), math.sqrt(T)

    def model(w):
        return disc * cdf(((r - 0.5 * w * w) * T + x) / (sq * w))
    lo, hi, rising, m = 0.001, 5.0, False, x + r * T
    if m < 0.0:
        peak = math.sqrt(-2.0 * m / T)
        if not peak < hi:
            rising = True
        elif peak > lo:
            rising = model(lo) <= price <= model(peak)
            lo, hi = (lo, peak) if rising else (peak, hi)
    for _ in range(100):
        w = (lo + hi) / 2.0
        v = model(w)
        if abs(v - price) < 1e-10:
            return w
        if (v < price) if rising else (v > price):
            lo = w
        else:
            hi = w
    w = (lo + hi) / 2.0
    return w if math.isfinite(w) else 0.0


@pytest.mark.parametrize("seed, K_range, r_range", [
    (1, (0.5, 2.0), (-0.05, 0.1)),  # both branches, attainable or not
    (2, (2.0, 50.0), (0.0, 0.0)),  # far out of the money: the rising branch
    (3, (0.95, 1.05), (0.0, 0.02)),  # near the money
])
def test_implied_vol_visits_the_same_points(seed, K_range, r_range):
    rng = np.random.default_rng(seed)
    for _ in range(400):
        p, K, T, r = rng.uniform(1e-4, 1 - 1e-4), rng.uniform(*K_range), rng.uniform(0.05, 5.0), rng.uniform(*r_range)
        assert implied_vol_from_binary(p, K, T, r=r) == one_step_bisection(p, K, T, r), (p, K, T, r)
    assert implied_vol_from_binary(NAN, 1.0, 1.0) == one_step_bisection(NAN, 1.0, 1.0)
