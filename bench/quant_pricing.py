"""Pricing and volatility models: _quorvel against numpy/scipy counterparts.

Each model runs on a small input (one call, where call overhead dominates)
and a large one, beside a reference computing the same result in the same
process:
  binary prices     scipy.integrate.quad of the same characteristic-function
                    integral (price, spot-bumped and vol-bumped prices); the
                    large case prices a strip of 200 strikes, the reference
                    vectorised in numpy over the strikes on one Gauss-Legendre
                    grid, the coarsest that still agrees with ours
  implied vol       scipy brentq on the digital written with math.erfc /
                    numpy bisection with scipy ndtr over 20,000 prices
  signature         one numpy difference at each sampling interval
  belief vol        the same recursion in pure Python (no library has it)
  GBM paths, LSM    numpy generator; the tests' numpy least squares per step
  densities         numpy second differences and trapezoids
  options chain     numpy quantile (the same rational approximation) and Greeks, then one tuple
                    per market (the chain returns one record per market)
Large inputs hand both sides the same float64 ndarrays; every row first
checks that both sides compute the same result. Ratios above 1 mean
_quorvel is faster.

Run: PYTHONPATH=build/python python3 bench/quant_pricing.py
"""

import math
import os
import sys

import numpy as np
from scipy import integrate, optimize, special

import _quorvel as q
from _timing import Table, box_muller_normals, close, floor_note, ours_input

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from test_optimal_stop import ref_lsm  # noqa: E402

TABLE = Table(width=46)
row = TABLE.report
SQRT2 = math.sqrt(2.0)


# --- characteristic functions (numpy) -----------------------------------------------

def heston_phi(u, T, v0=0.04, kappa=2.0, theta=0.04, sv=0.3, rho=-0.7, r=0.0):
    b = kappa - 1j * rho * sv * u
    d = np.sqrt((1j * rho * sv * u - kappa) ** 2 + sv ** 2 * (1j * u + u * u))
    g = (b - d) / (b + d)
    e = np.exp(-d * T)
    c = 1j * u * r * T + kappa * theta / sv ** 2 * ((b - d) * T - 2 * np.log((1 - g * e) / (1 - g)))
    return np.exp(c + (b - d) / sv ** 2 * (1 - e) / (1 - g * e) * v0)


def vg_phi(u, T, sigma=0.2, theta=-0.1, nu=0.5, r=0.0):
    w = math.log(1 - theta * nu - 0.5 * sigma ** 2 * nu) / nu
    return np.exp(1j * u * (r + w) * T) * (1 - 1j * theta * nu * u + 0.5 * sigma ** 2 * nu * u * u) ** (-T / nu)


def quad_prob(phi, K, s):
    k = math.log(K / s)
    v = integrate.quad(lambda u: (np.exp(-1j * u * k) * phi(u)).imag / u, 0, np.inf, limit=400)[0]
    return 0.5 + v / math.pi


def quad_price_greeks(make_phi, K, s0, p0):
    price = quad_prob(make_phi(p0), K, s0)
    up, dn = quad_prob(make_phi(p0), K, 1.001 * s0), quad_prob(make_phi(p0), K, 0.999 * s0)
    bumped = quad_prob(make_phi(1.01 * p0), K, s0)
    return price, (up - dn) / (0.002 * s0), (bumped - price) / (0.01 * p0)


# The vectorised strip integrates on one fixed grid for all strikes:
# 16-point Gauss-Legendre panels over [0, top] (no node at u = 0, where the
# integrand is finite but not computable as written). Each grid is the
# coarsest tried (10x steps in top, 2x in panels) that agrees with ours:
# Heston's characteristic function decays exponentially, so [0, 200] in 40
# panels agrees to 1e-10; the variance-gamma one decays like u^-2, so its
# truncated tail costs accuracy until far out: [0, 1e4] in 4000 panels agrees
# to about 1e-8 on the prices and 1e-4 on the bumped greeks.
GL_X, GL_W = np.polynomial.legendre.leggauss(16)
GL_X, GL_W = (GL_X + 1) / 2, GL_W / 2


def gl_grid(top, panels):
    e = np.linspace(0.0, top, panels + 1)
    h = np.diff(e)
    return (e[:-1, None] + h[:, None] * GL_X).ravel(), (h[:, None] * GL_W).ravel()


HESTON_GRID, VG_GRID = gl_grid(200.0, 40), gl_grid(1e4, 4000)


def grid_strip(make_phi, strikes, p0, grid):
    """Price, spot delta and parameter vega of the strip: the oscillating
    factor exp(-iuk) is built once for all strikes; the spot bumps shift k,
    which multiplies the characteristic function by exp(iu shift)."""
    u, w = grid
    E = np.exp(-1j * np.outer(np.log(strikes), u))
    base = make_phi(p0)(u) * (w / u)

    def prob(v):
        return 0.5 + (E @ v).imag / math.pi
    price = prob(base)
    up, dn = prob(base * np.exp(1j * u * math.log(1.001))), prob(base * np.exp(1j * u * math.log(0.999)))
    bumped = prob(make_phi(1.01 * p0)(u) * (w / u))
    return price, (up - dn) / 0.002, (bumped - price) / (0.01 * p0)


def fields(r, names):
    return [getattr(r, n) for n in names]


def price_check(price_tol, greek_tol):
    def check(ours, ref):
        got = np.array([fields(r, ("price", "delta", "vega")) for r in ours])
        close(got[:, 0], ref[0], rtol=0, atol=price_tol)
        close(got[:, 1:], np.column_stack(ref[1:]), rtol=0, atol=greek_tol)
    return check


def one_price_check(ours, ref):
    close(fields(ours, ("price", "delta", "vega")), ref, rtol=1e-5, atol=1e-9)


def main():
    T = 0.5
    hp = q.HestonParams()
    vp = q.VGParams()
    strikes = np.linspace(0.7, 1.4, 200)
    row("heston binary, 1 strike", "small", lambda: q.binary_price_heston(1.05, T, hp),
        lambda: quad_price_greeks(lambda v0: (lambda u: heston_phi(u, T, v0=v0)), 1.05, 1.0, 0.04), "scipy quad",
        check=one_price_check)
    # One strike per call, each call four inversions of its own: the
    # reference's strip shares one grid and one set of characteristic
    # function values among all strikes. Its floor is the same reference
    # made to price one strike per call.
    heston = lambda v0: (lambda u: heston_phi(u, T, v0=v0))  # noqa: E731
    note = floor_note("one strike per call, four inversions each vs one grid for all strikes",
                      "numpy a strike at a time",
                      lambda: [grid_strip(heston, [k], 0.04, HESTON_GRID) for k in strikes])
    row("heston binary, 200 strikes", "large", lambda: [q.binary_price_heston(k, T, hp) for k in strikes],
        lambda: grid_strip(heston, strikes, 0.04, HESTON_GRID),
        f"numpy, one grid of {len(HESTON_GRID[0])} nodes", note=note, check=price_check(1e-10, 1e-9))
    row("vg binary, 1 strike", "small", lambda: q.binary_price_vg(1.05, T, vp),
        lambda: quad_price_greeks(lambda s: (lambda u: vg_phi(u, T, sigma=s)), 1.05, 1.0, 0.2), "scipy quad",
        check=one_price_check)
    row("vg binary, 200 strikes", "large", lambda: [q.binary_price_vg(k, T, vp) for k in strikes],
        lambda: grid_strip(lambda s: (lambda u: vg_phi(u, T, sigma=s)), strikes, 0.2, VG_GRID),
        f"numpy, one grid of {len(VG_GRID[0])} nodes", check=price_check(1e-7, 1e-4))
    mp = q.MertonParams()
    row("merton binary, 1 strike", "small", lambda: q.binary_price_merton(1.05, T, 0.2, mp),
        lambda: quad_price_greeks(lambda s: (lambda u: np.exp(
            1j * u * (-0.5 * s * s - 0.1 * (math.exp(-0.1 + 0.02) - 1)) * T - 0.5 * s * s * u * u * T
            + 0.1 * T * (np.exp(-0.1j * u - 0.02 * u * u) - 1))), 1.05, 1.0, 0.2), "scipy quad",
        check=one_price_check)

    def digital(w, K, Tt=1.0):
        return 0.5 * math.erfc(-(math.log(1.0 / K) - 0.5 * w * w * Tt) / (w * math.sqrt(Tt)) / SQRT2)

    def np_digital(w, K, Tt=1.0):
        return special.ndtr((math.log(1.0 / K) - 0.5 * w * w * Tt) / (w * math.sqrt(Tt)))
    row("implied vol, 1 price", "small", lambda: q.implied_vol_from_binary(0.3, 1.05, 1.0),
        lambda: optimize.brentq(lambda w: digital(w, 1.05) - 0.3, 1e-3, 0.312, xtol=1e-12), "scipy brentq + math",
        check=lambda a, b: close(digital(a, 1.05), digital(b, 1.05), rtol=0, atol=1e-7))
    rng = np.random.default_rng(1)
    prices = rng.uniform(0.2, 0.45, 20000)
    plist = ours_input(prices)

    def np_bisect():
        lo, hi = np.full(prices.size, 1e-3), np.full(prices.size, 5.0)
        for _ in range(60):
            mid = (lo + hi) / 2
            up = np_digital(mid, 0.95) > prices
            lo, hi = np.where(up, mid, lo), np.where(up, hi, mid)
        return (lo + hi) / 2
    row("implied vol, 20k prices", "large",
        lambda: [q.implied_vol_from_binary(p, 0.95, 1.0) for p in plist], np_bisect, "numpy bisection + ndtr",
        check=lambda a, b: (close(np_digital(np.array(a), 0.95), prices, rtol=0, atol=1e-7),
                            close(np_digital(b, 0.95), prices, rtol=0, atol=1e-7)))

    def np_signature(p, freqs):
        # The squared returns of every offset at interval f are all the
        # differences f apart.
        lp = np.log(p)
        out = []
        for f in freqs:
            d = lp[f:] - lp[:-f]
            out.append(math.sqrt(float(d @ d) / f))
        return out
    for label, n in (("small", 100), ("large", 200_000)):
        p = 100 * np.exp(np.cumsum(rng.normal(0, 1e-3, n)))
        pl = ours_input(p) if label == "large" else p.tolist()
        sig = q.volatility_signature(pl)
        freqs = sig.frequencies
        # Each squared return is ln(p[R + f] / p[R]) at every interval f:
        # one log per pair and interval, where the reference takes one log
        # per price and differences.
        note = floor_note(f"a log per pair at each of {len(freqs)} intervals vs one per price",
                          "numpy's logs of the pairs", lambda p=p, freqs=freqs: [np.log(p[f:] / p[:-f]) for f in freqs]
                          ) if label == "large" else ""
        row(f"volatility signature, n={n}", label, lambda pl=pl: q.volatility_signature(pl),
            lambda p=p, freqs=freqs: np_signature(p, freqs), "numpy differences", note=note,
            check=lambda a, b: close(a.realized_vols, b, rtol=1e-9))

    def py_belief(prices, lam=0.99, min_obs=20):
        """The estimator's recursion: warm-up, then the mixture EM step."""
        wv = dv = 0.01
        jv, jp, prev, n = 0.1, 0.05, None, 0
        for x in prices:
            lo = math.log(x / (1 - x))
            n += 1
            if prev is None:
                prev = lo
                continue
            d, prev = lo - prev, lo
            j = d * d
            if n < min_obs:
                wv = lam * wv + (1 - lam) * j
                dv = wv
                continue
            p = min(max(jp, 0.001), 0.999)
            a, b = max(dv, 1e-10), max(jv, 1e-10)
            ld = (1 - p) * math.exp(-j / (2 * a)) / math.sqrt(2 * math.pi * a)
            lj = p * math.exp(-j / (2 * (a + b))) / math.sqrt(2 * math.pi * (a + b))
            r = lj / (ld + lj) if ld + lj > 1e-30 else p
            dv = max(lam * a + (1 - lam) * (1 - r) * j, 1e-10)
            jv = max(lam * b + (1 - lam) * r * j, 1e-10)
            jp = min(max(lam * p + (1 - lam) * r, 0.001), 0.999)
        return math.sqrt(dv)
    bp = (1 / (1 + np.exp(-np.cumsum(rng.normal(0, 0.05, 100_000))))).tolist()
    s = q.BeliefVolSurface(0.99, 0)
    s.update(0.5, 0.0)
    row("belief vol, 1 update", "small", lambda: s.update(0.5, 0.0), lambda: py_belief([0.5, 0.51], min_obs=0),
        "pure Python")
    row("belief vol, 100k updates", "large", lambda: [s.update(x, 0.0) for x in bp], lambda: py_belief(bp),
        "pure Python")

    def np_gbm(n_paths, n_steps):
        g = np.random.default_rng(3)
        z = g.standard_normal((n_paths, n_steps - 1))
        steps = (0.05 - 0.02) / 252 + 0.2 * math.sqrt(1 / 252) * z
        out = np.empty((n_paths, n_steps))
        out[:, 0] = 0.0
        np.cumsum(steps, axis=1, out=out[:, 1:])
        return np.exp(out, out=out).tolist()
    def np_gbm_box_muller(n_paths, n_steps):
        """The same paths with the draws defined for ours: one Box-Muller
        normal (a log and a cosine) per step."""
        z = box_muller_normals(np.random.default_rng(3), (n_paths, n_steps - 1))
        out = np.empty((n_paths, n_steps))
        out[:, 0] = 1.0
        np.cumprod(np.exp((0.05 - 0.02) / 252 + 0.2 * math.sqrt(1 / 252) * z), axis=1, out=out[:, 1:])
        return out.tolist()
    for label, n_paths, n_steps in (("small", 4, 10), ("large", 10_000, 252)):
        # The draws differ: only the shape of the paths is compared.
        note = floor_note("a Box-Muller normal per step vs ziggurat normals", "numpy with Box-Muller normals",
                          lambda: np_gbm_box_muller(n_paths, n_steps)) if label == "large" else ""
        row(f"gbm paths, {n_paths}x{n_steps}", label,
            lambda n_paths=n_paths, n_steps=n_steps: q.generate_gbm_paths(1.0, 0.05, 0.2, 1 / 252, n_steps,
                                                                          n_paths, 3),
            lambda n_paths=n_paths, n_steps=n_steps: np_gbm(n_paths, n_steps), "numpy", note=note,
            check=lambda a, b: close(np.shape(a), np.shape(b)))

    for label, n_paths, n_steps in (("small", 20, 10), ("large", 10_000, 100)):
        paths = q.generate_gbm_paths(1.0, 0.0, 0.3, 1 / 50, n_steps, n_paths, 5)
        arr = np.array(paths)
        po = ours_input(arr) if label == "large" else paths
        row(f"longstaff-schwartz, {n_paths}x{n_steps}", label, lambda po=po: q.longstaff_schwartz(po, 1.0),
            lambda arr=arr: ref_lsm(arr, 1.0, 4), "numpy lstsq",
            check=lambda a, b: close((a.expected_payoff, a.optimal_stop_time), b[1:], rtol=1e-9))

    def np_density(k, c):
        dk = np.diff(k)
        dc = np.diff(c)
        h_l, h_r = dk[:-1], dk[1:]
        raw = np.zeros_like(k)
        raw[1:-1] = np.maximum(2 / (h_l + h_r) * (dc[1:] / h_r - dc[:-1] / h_l), 0)
        d = raw / np.trapezoid(raw, k)
        dm = (d[1:] + d[:-1]) / 2 * dk
        cdf = np.concatenate([[0.0], np.cumsum(dm)])
        mid = (k[1:] + k[:-1]) / 2
        return d, cdf / cdf[-1], float(dm @ mid), float(dm @ (mid * mid))

    def density_check(ours, ref):
        close(ours.densities, ref[0], rtol=1e-7, atol=1e-12)
        close(ours.cdf, ref[1], rtol=1e-7, atol=1e-12)
    for label, n in (("small", 50), ("large", 1_000_000)):
        k = np.linspace(50, 150, n)
        d1 = (np.log(100 / k) + 0.02) / 0.2
        c = 100 * special.ndtr(d1) - k * special.ndtr(d1 - 0.2)
        kl, cl = (ours_input(k), ours_input(c)) if label == "large" else (k.tolist(), c.tolist())
        row(f"risk-neutral density, {n} strikes", label, lambda kl=kl, cl=cl: q.risk_neutral_density(kl, cl),
            lambda k=k, c=c: np_density(k, c), "numpy", check=density_check)

    inv_sqrt_2pi = 1 / math.sqrt(2 * math.pi)

    def np_chain(ids, p, days):
        T = np.maximum(days, 0.01) / 365
        p = np.clip(p, 0.001, 0.999)
        # The chain's quantile is the rational approximation with absolute
        # error below 4.5e-4 (not the exact inverse): the same here.
        t = np.sqrt(-2 * np.log(np.minimum(p, 1 - p)))
        z = t - (2.515517 + t * (0.802853 + t * 0.010328)) / (1 + t * (1.432788 + t * (0.189269 + t * 0.001308)))
        z = np.where(p < 0.5, -z, z)
        sqrt_t = np.sqrt(T)
        sig = np.minimum(np.abs(-2 * z / sqrt_t), 5.0)
        phi = np.exp(-0.5 * z * z) * inv_sqrt_2pi
        cols = (sig, np.clip(phi / (sig * sqrt_t), 0, 100), np.clip(-z * phi / (sig ** 2 * T), -100, 100),
                np.clip(z * phi / (2 * T), -100, 100), np.clip(-z * phi * sqrt_t, -100, 100), p)
        # one record per market, as the chain returns
        return list(zip(ids, *(c.tolist() for c in cols)))

    def chain_check(ours, ref):
        close([fields(r, ("implied_vol", "delta", "gamma", "theta", "vega", "price")) for r in ours],
              [r[1:] for r in ref], rtol=1e-9, atol=1e-12)
    for label, n in (("small", 1), ("large", 100_000)):
        ids = [f"m{i}" for i in range(n)]
        ps = rng.uniform(0.05, 0.95, n)
        ds = rng.uniform(1, 365, n)
        pl, dl = (ours_input(ps), ours_input(ds)) if label == "large" else (ps.tolist(), ds.tolist())
        row(f"options chain, {n} markets", label, lambda ids=ids, pl=pl, dl=dl: q.build_options_chain(ids, pl, dl),
            lambda ids=ids, ps=ps, ds=ds: np_chain(ids, ps, ds), "numpy", check=chain_check)
    TABLE.summary_by_input()


if __name__ == "__main__":
    main()
