"""Pricing and volatility models: _quorvel against numpy/scipy counterparts.

Each model runs on a small input (one call, where call overhead dominates)
and a large one, beside a reference computing the same result in the same
process:
  binary prices     scipy.integrate.quad of the same characteristic-function
                    integral (price, spot-bumped and vol-bumped prices); the
                    large case prices a strip of 200 strikes, the reference
                    vectorised in numpy over the strikes on a fixed fine grid
  implied vol       scipy brentq on the scipy digital / numpy vectorised
                    bisection over 20,000 prices
  signature         numpy log-return sums over every interval and offset
  belief vol        the same recursion in pure Python (no library has it)
  GBM paths, LSM    numpy generator and numpy least squares per step
  densities         numpy second differences and trapezoids
  options chain     scipy norm.ppf / numpy vectorised Greeks, then one tuple
                    per market (the chain returns one record per market)
Ratios above 1 mean _quorvel is faster.

Run: PYTHONPATH=build/python python3 bench/quant_pricing.py
"""

import math

import numpy as np
from scipy import integrate, optimize
from scipy.stats import norm

import _quorvel as q
from _timing import per_call



ROWS = []


def row(name, ours, ref):
    a, b = per_call(ours), per_call(ref)
    ROWS.append((name, a, b))
    print(f"{name:<44} {a * 1e6:>12.1f} us {b * 1e6:>12.1f} us {b / a:>8.1f}x", flush=True)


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


U = np.linspace(1e-6, 200.0, 40001)  # fine trapezoid grid for the vectorised strip


def grid_prob(phi_u, ks):
    vals = (np.exp(-1j * np.outer(ks, U)) * phi_u).imag / U
    return 0.5 + np.trapezoid(vals, U, axis=1) / math.pi


def grid_strip(make_phi, strikes, p0):
    ks = np.log(strikes)
    base = make_phi(p0)(U)
    price = grid_prob(base, ks)
    up, dn = grid_prob(base, ks - math.log(1.001)), grid_prob(base, ks - math.log(0.999))
    bumped = grid_prob(make_phi(1.01 * p0)(U), ks)
    return price, (up - dn) / 0.002, (bumped - price) / (0.01 * p0)


def main():
    print(f"{'case':<44} {'_quorvel':>15} {'reference':>15} {'ratio':>9}")
    T = 0.5
    hp = q.HestonParams()
    vp = q.VGParams()
    strikes = np.linspace(0.7, 1.4, 200)
    row("heston binary, 1 strike (vs scipy quad)", lambda: q.binary_price_heston(1.05, T, hp),
        lambda: quad_price_greeks(lambda v0: (lambda u: heston_phi(u, T, v0=v0)), 1.05, 1.0, 0.04))
    row("heston binary, 200 strikes (vs numpy grid)", lambda: [q.binary_price_heston(k, T, hp) for k in strikes],
        lambda: grid_strip(lambda v0: (lambda u: heston_phi(u, T, v0=v0)), strikes, 0.04))
    row("vg binary, 1 strike (vs scipy quad)", lambda: q.binary_price_vg(1.05, T, vp),
        lambda: quad_price_greeks(lambda s: (lambda u: vg_phi(u, T, sigma=s)), 1.05, 1.0, 0.2))
    row("vg binary, 200 strikes (vs numpy grid)", lambda: [q.binary_price_vg(k, T, vp) for k in strikes],
        lambda: grid_strip(lambda s: (lambda u: vg_phi(u, T, sigma=s)), strikes, 0.2))
    mp = q.MertonParams()
    row("merton binary, 1 strike (vs scipy quad)", lambda: q.binary_price_merton(1.05, T, 0.2, mp),
        lambda: quad_price_greeks(lambda s: (lambda u: np.exp(
            1j * u * (-0.5 * s * s - 0.1 * (math.exp(-0.1 + 0.02) - 1)) * T - 0.5 * s * s * u * u * T
            + 0.1 * T * (np.exp(-0.1j * u - 0.02 * u * u) - 1))), 1.05, 1.0, 0.2))

    def digital(w, K, Tt=1.0):
        return norm.cdf((np.log(1.0 / K) - 0.5 * w * w * Tt) / (w * math.sqrt(Tt)))
    row("implied vol, 1 price (vs scipy brentq)", lambda: q.implied_vol_from_binary(0.3, 1.05, 1.0),
        lambda: optimize.brentq(lambda w: digital(w, 1.05) - 0.3, 1e-3, 0.312))
    rng = np.random.default_rng(1)
    prices = rng.uniform(0.2, 0.45, 20000)
    plist = list(prices)

    def np_bisect():
        lo, hi = np.full(prices.size, 1e-3), np.full(prices.size, 5.0)
        for _ in range(60):
            mid = (lo + hi) / 2
            up = digital(mid, 0.95) > prices
            lo, hi = np.where(up, mid, lo), np.where(up, hi, mid)
        return (lo + hi) / 2
    row("implied vol, 20k prices (vs numpy bisection)",
        lambda: [q.implied_vol_from_binary(p, 0.95, 1.0) for p in plist], np_bisect)

    def np_signature(p, freqs):
        lp = np.log(p)
        return [math.sqrt(sum(np.sum(np.diff(lp[j::f]) ** 2) for j in range(f)) / f) for f in freqs]
    for n in (100, 200_000):
        p = 100 * np.exp(np.cumsum(rng.normal(0, 1e-3, n)))
        pl = list(p)
        freqs = q.volatility_signature(pl).frequencies
        row(f"volatility signature, n={n} (vs numpy sums)", lambda: q.volatility_signature(pl),
            lambda: np_signature(p, freqs))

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
    bp = list(1 / (1 + np.exp(-np.cumsum(rng.normal(0, 0.05, 100_000)))))
    s = q.BeliefVolSurface(0.99, 0)
    s.update(0.5, 0.0)
    row("belief vol, 1 update (vs Python)", lambda: s.update(0.5, 0.0), lambda: py_belief([0.5, 0.51], min_obs=0))
    row("belief vol, 100k updates (vs Python)", lambda: [s.update(x, 0.0) for x in bp], lambda: py_belief(bp))

    def np_gbm(n_paths, n_steps):
        g = np.random.default_rng(3)
        z = g.standard_normal((n_paths, n_steps - 1))
        steps = (0.05 - 0.02) / 252 + 0.2 * math.sqrt(1 / 252) * z
        return np.hstack([np.zeros((n_paths, 1)), np.cumsum(steps, axis=1)]).__rpow__(math.e).tolist()
    for n_paths, n_steps in ((4, 10), (10_000, 252)):
        row(f"gbm paths, {n_paths}x{n_steps} (vs numpy)",
            lambda: q.generate_gbm_paths(1.0, 0.05, 0.2, 1 / 252, n_steps, n_paths, 3),
            lambda: np_gbm(n_paths, n_steps))

    def np_lsm(p, strike, b=4):
        n, steps = p.shape
        w = max(p[:, 0].mean(), 1.0)
        cash = np.maximum(strike - p[:, -1], 0.0)
        for t in range(steps - 2, 0, -1):
            itm = np.nonzero(strike - p[:, t] > 0)[0]
            if len(itm) <= b:
                continue
            x = p[itm, t] / w
            f = np.exp(-x / 2)
            basis = np.column_stack([f, (1 - x) * f, (1 - 2 * x + x * x / 2) * f, f * x ** 3])
            beta = np.linalg.lstsq(basis, cash[itm], rcond=None)[0]
            ex = itm[strike - p[itm, t] > basis @ beta]
            cash[ex] = strike - p[ex, t]
        return cash.mean()
    for n_paths, n_steps in ((20, 10), (10_000, 100)):
        paths = q.generate_gbm_paths(1.0, 0.0, 0.3, 1 / 50, n_steps, n_paths, 5)
        arr = np.array(paths)
        row(f"longstaff-schwartz, {n_paths}x{n_steps} (vs numpy lstsq)", lambda: q.longstaff_schwartz(paths, 1.0),
            lambda: np_lsm(arr, 1.0))

    def np_density(k, c):
        h_l, h_r = np.diff(k)[:-1], np.diff(k)[1:]
        raw = np.zeros_like(k)
        raw[1:-1] = np.maximum(2 / (h_l + h_r) * (np.diff(c)[1:] / h_r - np.diff(c)[:-1] / h_l), 0)
        d = raw / np.trapezoid(raw, k)
        cdf = np.concatenate([[0.0], np.cumsum((d[1:] + d[:-1]) / 2 * np.diff(k))])
        mid = (k[1:] + k[:-1]) / 2
        dm = (d[1:] + d[:-1]) / 2 * np.diff(k)
        return d.tolist(), (cdf / cdf[-1]).tolist(), np.sum(dm * mid), np.sum(dm * mid * mid)
    for n in (50, 1_000_000):
        k = np.linspace(50, 150, n)
        d1 = (np.log(100 / k) + 0.02) / 0.2
        c = 100 * norm.cdf(d1) - k * norm.cdf(d1 - 0.2)
        kl, cl = list(k), list(c)
        row(f"risk-neutral density, {n} strikes (vs numpy)", lambda: q.risk_neutral_density(kl, cl),
            lambda: np_density(k, c))

    def np_chain(p, days):
        T = np.maximum(days, 0.01) / 365
        p = np.clip(p, 0.001, 0.999)
        z = norm.ppf(p)
        sig = np.minimum(np.abs(-2 * z / np.sqrt(T)), 5.0)
        phi = norm.pdf(z)
        cols = (sig, np.clip(phi / (sig * np.sqrt(T)), 0, 100), np.clip(-z * phi / (sig ** 2 * T), -100, 100),
                np.clip(z * phi / (2 * T), -100, 100), np.clip(-z * phi * np.sqrt(T), -100, 100), p)
        # one record per market, as the chain returns
        return list(zip(ids, *(c.tolist() for c in cols)))
    for n in (1, 100_000):
        ids = [f"m{i}" for i in range(n)]
        ps = rng.uniform(0.05, 0.95, n)
        ds = rng.uniform(1, 365, n)
        pl, dl = list(ps), list(ds)
        row(f"options chain, {n} markets (vs scipy/numpy)", lambda: q.build_options_chain(ids, pl, dl),
            lambda: np_chain(ps, ds))


if __name__ == "__main__":
    main()
