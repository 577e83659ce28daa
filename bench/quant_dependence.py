"""Copulas, vine copulas, hedging and index construction of _quorvel against
numpy / scipy / pandas counterparts.

Each row times one call of ours and one call of the counterpart on the same
data, on a small input (where the cost of the call itself dominates) and a
large one, and prints the ratio (reference time / our time: above 1 means
ours is faster). Scalar functions take a batch of points as their large
input: ours in a Python loop, the reference vectorised. Inputs are prepared
before timing: Python lists for ours, numpy arrays for the references. The
vine sampler has no counterpart; its throughput is printed in samples per
second.

Timing comes from bench/quant_stats.py (best of three rounds under a budget).

Run: PYTHONPATH=build/python python3 bench/quant_dependence.py
"""

import os
import warnings

for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from scipy import optimize, stats  # noqa: E402

import _quorvel as q  # noqa: E402
from _timing import per_call as timeit  # noqa: E402

warnings.filterwarnings("ignore")
RNG = np.random.default_rng(1)
F = q.CopulaFamily


# ---- reference copula likelihoods (numpy / scipy) ---------------------------------------

def gauss_ll(rho, x, y):
    r2 = rho * rho
    return np.sum(-0.5 * np.log(1 - r2) - (r2 * (x * x + y * y) - 2 * rho * x * y) / (2 * (1 - r2)))


def t_ll(rho, x, y):
    return np.sum(stats.multivariate_t([0, 0], [[1, rho], [rho, 1]], df=4).logpdf(np.c_[x, y])
                  - stats.t.logpdf(x, 4) - stats.t.logpdf(y, 4))


def clayton_ll(t, u, v):
    return np.sum(np.log1p(t) - (1 + t) * np.log(u * v) - (2 + 1 / t) * np.log(u ** -t + v ** -t - 1))


def gumbel_ll(t, u, v):
    a, b = -np.log(u), -np.log(v)
    s = a ** t + b ** t
    m = s ** (1 / t)
    return np.sum(-m - np.log(u * v) + (t - 1) * np.log(a * b) + (1 / t - 2) * np.log(s) + np.log(m + t - 1))


def frank_ll(t, u, v):
    g = np.exp(-t) - np.exp(-t * u) - np.exp(-t * v) + np.exp(-t * (u + v))
    return np.sum(np.log(np.abs(t * (1 - np.exp(-t)) * np.exp(-t * (u + v)))) - 2 * np.log(np.abs(g)))


def ref_fit(ll, bounds, *args):
    return optimize.minimize_scalar(lambda t: -ll(t, *args), bounds=bounds, method="bounded",
                                    options={"xatol": 1e-8})


def ref_best(u, v):
    x, y = stats.norm.ppf(u), stats.norm.ppf(v)
    tx, ty = stats.t.ppf(u, 4), stats.t.ppf(v, 4)
    fits = [ref_fit(gauss_ll, (-0.999, 0.999), x, y), ref_fit(t_ll, (-0.999, 0.999), tx, ty),
            ref_fit(clayton_ll, (0.01, 20), u, v), ref_fit(gumbel_ll, (1.01, 20), u, v),
            ref_fit(frank_ll, (-20, 20), u, v)]
    return min(fits, key=lambda f: f.fun)


def pseudo(n, rho=0.5):
    z = RNG.multivariate_normal([0, 0], [[1, rho], [rho, 1]], n)
    u = (stats.rankdata(z[:, 0]) - 0.5) / (n + 1)
    v = (stats.rankdata(z[:, 1]) - 0.5) / (n + 1)
    return u, v


def copula_rows():
    out = []
    for label, n in (("small", 1), ("large", 500)):
        pts = RNG.uniform(0.01, 0.99, (n, 2))
        pl = pts.tolist()
        z = stats.norm.ppf(pts)
        mvn = stats.multivariate_normal([0, 0], [[1, 0.5], [0.5, 1]])
        out.append(("copula_cdf Gaussian", label, lambda pl=pl: [q.copula_cdf(F.Gaussian, 0.5, a, b) for a, b in pl],
                    lambda z=z: mvn.cdf(z), "scipy multivariate_normal.cdf"))
    for label, n in (("small", 1), ("large", 20)):
        pts = RNG.uniform(0.01, 0.99, (n, 2))
        pl = pts.tolist()
        z = stats.t.ppf(pts, 4)
        mvt = stats.multivariate_t([0, 0], [[1, 0.5], [0.5, 1]], df=4)
        out.append(("copula_cdf StudentT", label, lambda pl=pl: [q.copula_cdf(F.StudentT, 0.5, a, b) for a, b in pl],
                    lambda z=z: [mvt.cdf(p) for p in z], "scipy multivariate_t.cdf"))
    for label, n in (("small", 30), ("large", 5000)):
        u, v = pseudo(n)
        ul, vl = u.tolist(), v.tolist()
        x, y = stats.norm.ppf(u), stats.norm.ppf(v)
        out.append(("fit_copula Gaussian", label, lambda ul=ul, vl=vl: q.fit_copula(ul, vl, F.Gaussian),
                    lambda x=x, y=y: ref_fit(gauss_ll, (-0.999, 0.999), x, y), "scipy minimize_scalar"))
        out.append(("fit_copula Clayton", label, lambda ul=ul, vl=vl: q.fit_copula(ul, vl, F.Clayton),
                    lambda u=u, v=v: ref_fit(clayton_ll, (0.01, 20), u, v), "scipy minimize_scalar"))
    for label, n in (("small", 30), ("large", 2000)):
        u, v = pseudo(n)
        ul, vl = u.tolist(), v.tolist()
        out.append(("best_copula", label, lambda ul=ul, vl=vl: q.best_copula(ul, vl),
                    lambda u=u, v=v: ref_best(u, v), "scipy, five families"))
    for label, n in (("small", 10), ("large", 100_000)):
        cov = np.array([[1, 0.5], [0.5, 1]])
        out.append(("copula_sample Gaussian", label, lambda n=n: q.copula_sample(F.Gaussian, 0.5, n, 1),
                    lambda n=n: stats.norm.cdf(np.random.default_rng(1).multivariate_normal([0, 0], cov, n)),
                    "numpy normals + scipy norm.cdf"))
        out.append(("copula_sample StudentT", label, lambda n=n: q.copula_sample(F.StudentT, 0.5, n, 1),
                    lambda n=n: stats.t.cdf(stats.multivariate_t([0, 0], cov, df=4).rvs(n, random_state=1), 4),
                    "scipy multivariate_t.rvs + t.cdf"))
    for label, n in (("small", 20), ("large", 100_000)):
        x = RNG.normal(size=n).round(2)
        xl = x.tolist()
        out.append(("rank_transform", label, lambda xl=xl: q.rank_transform(xl),
                    lambda x=x: (stats.rankdata(x) - 0.5) / (len(x) + 1), "scipy rankdata"))
    return out


def hedge_rows():
    out = []
    for label, n in (("small", 30), ("large", 100_000)):
        h = 50 * np.exp(np.cumsum(RNG.normal(0, 0.01, n)))
        s = 100 * np.exp(np.cumsum(RNG.normal(0, 0.01, n)))
        sl, hl = s.tolist(), h.tolist()

        def ratio_ref(s=s, h=h, w=60):
            rs, rh = np.diff(np.log(s))[-w:], np.diff(np.log(h))[-w:]
            return np.polyfit(rh, rs, 1)[0]
        out.append(("hedge_ratio_ols", label, lambda sl=sl, hl=hl: q.hedge_ratio_ols(sl, hl, 60), ratio_ref,
                    "numpy log returns + polyfit"))
        w = 10 if n < 100 else 60
        out.append(("rolling_correlation", label, lambda sl=sl, hl=hl, w=w: q.rolling_correlation(sl, hl, w),
                    lambda s=s, h=h, w=w: pd.Series(s).rolling(w).corr(pd.Series(h)).to_numpy(),
                    "pandas rolling corr"))
        rs, rh = np.diff(np.log(s)), np.diff(np.log(h))
        rsl, rhl = rs.tolist(), rh.tolist()
        out.append(("basis_risk", label, lambda rsl=rsl, rhl=rhl: q.basis_risk(rsl, rhl, 0.9),
                    lambda rs=rs, rh=rh: np.var(rs - 0.9 * rh, ddof=1), "numpy var"))
        out.append(("hedge_effectiveness", label, lambda rsl=rsl, rhl=rhl: q.hedge_effectiveness(rsl, rhl, 0.9),
                    lambda rs=rs, rh=rh: 1 - np.var(rs - 0.9 * rh, ddof=1) / np.var(rs, ddof=1), "numpy var"))
    for label, (k, n) in (("small", (3, 30)), ("large", (20, 50_000))):
        X = RNG.normal(0, 0.01, (k, n))
        s = X.T @ RNG.normal(size=k) + RNG.normal(0, 0.003, n)
        sl, Xl, names = s.tolist(), X.tolist(), [f"h{i}" for i in range(k)]

        def lstsq_ref(s=s, X=X):
            Xc = (X - X.mean(axis=1, keepdims=True)).T
            w = np.linalg.lstsq(Xc, s - s.mean(), rcond=None)[0]
            r = s - w @ X
            return w, np.var(r, ddof=1)
        out.append(("multi_ticker_hedge", label, lambda sl=sl, Xl=Xl, names=names: q.multi_ticker_hedge(sl, Xl, names),
                    lstsq_ref, "numpy lstsq"))
    return out


def index_rows():
    out = []
    for label, n in (("small", 10), ("large", 100_000)):
        p, w = RNG.uniform(0.1, 1, n), RNG.uniform(0, 1, n)
        pl, wl = p.tolist(), w.tolist()
        out.append(("compute_index_level", label, lambda pl=pl, wl=wl: q.compute_index_level(pl, wl),
                    lambda p=p, w=w: 100 * np.dot(p, w) / w.sum(), "numpy dot"))
        out.append(("compute_weights_inverse_vol", label, lambda pl=pl: q.compute_weights_inverse_vol(pl),
                    lambda p=p: (1 / p) / (1 / p).sum(), "numpy"))
        out.append(("index_tracking_error", label, lambda pl=pl, wl=wl: q.index_tracking_error(pl, wl),
                    lambda p=p, w=w: np.std(p - w, ddof=1), "numpy std"))
    return out


def vine_throughput():
    cov = np.array([[1, .6, .3, .2], [.6, 1, .5, .3], [.3, .5, 1, .4], [.2, .3, .4, 1]])
    data = RNG.multivariate_normal(np.zeros(4), cov, 500).T.tolist()
    lines = []
    for vt in (q.VineType.CVine, q.VineType.DVine):
        vine = q.fit_vine(data, vt)
        fams = sorted({repr(p.family).split(".")[1] for p in vine.pair_copulas})
        t = timeit(lambda vine=vine: q.vine_sample(vine, 200, 1))
        lines.append(f"vine_sample {repr(vt).split('.')[1]} 4 variables ({', '.join(fams)}): "
                     f"{200 / t:,.0f} samples/s")
    # A vine of Student-t pair copulas: the costliest inversion.
    tdata = stats.multivariate_t(np.zeros(3), cov[:3, :3], df=4).rvs(1500, random_state=3).T.tolist()
    vine = q.fit_vine(tdata, q.VineType.CVine)
    fams = sorted({repr(p.family).split(".")[1] for p in vine.pair_copulas})
    t = timeit(lambda: q.vine_sample(vine, 50, 1))
    lines.append(f"vine_sample CVine 3 variables ({', '.join(fams)}): {50 / t:,.0f} samples/s")
    t = timeit(lambda: q.fit_vine(data, q.VineType.CVine))
    lines.append(f"fit_vine CVine 4 variables x 500 observations: {t * 1e3:.1f} ms")
    return lines


def main():
    print(f"{'function':30} {'input':6} {'ours':>12} {'reference':>12} {'ratio':>8}  reference")
    for name, label, ours, ref, ref_name in copula_rows() + hedge_rows() + index_rows():
        a, b = timeit(ours), timeit(ref)
        print(f"{name:30} {label:6} {a * 1e6:10.2f}us {b * 1e6:10.2f}us {b / a:7.1f}x  {ref_name}")
    for line in vine_throughput():
        print(line)


if __name__ == "__main__":
    main()
