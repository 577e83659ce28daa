"""Copulas, vine copulas, hedging and index construction of _quorvel against
numpy / scipy / pandas counterparts.

Each row times one call of ours and one call of the counterpart on the same
data, on a small input (where the cost of the call itself dominates) and a
large one, and prints the ratio (reference time / our time: above 1 means
ours is faster). Scalar functions take a batch of points as their large
input: ours in a Python loop, the reference vectorised. Inputs are prepared
before timing: on the large inputs both sides take the same float64 ndarrays,
on the small ones ours takes Python lists. The references start from the
same input as ours (the fits from the pseudo-observations u, v), compute
every parameter-free term once per fit as a numpy user would, and each row
first checks that both sides agree. The vine sampler has no counterpart; its
throughput is printed in samples per second.

Timing: bench/_timing.py.

Run: PYTHONPATH=build/python python3 bench/quant_dependence.py
"""

import math
import os
import warnings

for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from scipy import optimize, special, stats  # noqa: E402

import _quorvel as q  # noqa: E402
from _timing import Table, close, floor_note, ours_input  # noqa: E402
from _timing import per_call as timeit  # noqa: E402

warnings.filterwarnings("ignore")
RNG = np.random.default_rng(1)
F = q.CopulaFamily


# ---- reference copula likelihoods (numpy / scipy) ---------------------------------------
# Each fit computes what does not depend on the parameter once (quantiles,
# logarithms, sums), then minimises the negative log-likelihood with Brent's
# bounded method. The Gaussian likelihood depends on the data only through
# two sums, so its objective is a scalar formula.

LOG_T4 = math.lgamma(3) - math.lgamma(2) - math.log(4 * math.pi)  # bivariate t (df 4) normaliser
LOG_T1 = math.lgamma(2.5) - math.lgamma(2) - 0.5 * math.log(4 * math.pi)  # univariate t (df 4)


def ref_fit(nll, bounds):
    return optimize.minimize_scalar(nll, bounds=bounds, method="bounded", options={"xatol": 1e-8})


def fit_gauss(u, v):
    x, y = special.ndtri(u), special.ndtri(v)
    n, sq, xy = len(u), float(x @ x + y @ y), float(x @ y)

    def nll(rho):
        r2 = rho * rho
        return -(-0.5 * n * math.log(1 - r2) - (r2 * sq - 2 * rho * xy) / (2 * (1 - r2)))
    return ref_fit(nll, (-0.999, 0.999))


def fit_t(u, v):
    x, y = special.stdtrit(4, u), special.stdtrit(4, v)
    n, sq, xy = len(u), x * x + y * y, x * y
    marg = float(np.sum(np.log1p(x * x / 4) + np.log1p(y * y / 4))) * 2.5 - 2 * n * LOG_T1

    def nll(rho):
        r2 = 1 - rho * rho
        q2 = (sq - 2 * rho * xy) / r2
        return -(n * (LOG_T4 - 0.5 * math.log(r2)) - 3 * float(np.sum(np.log1p(q2 / 4))) + marg)
    return ref_fit(nll, (-0.999, 0.999))


def fit_clayton(u, v):
    lu, lv = np.log(u), np.log(v)
    n, s = len(u), float(np.sum(lu + lv))

    def nll(t):
        return -(n * math.log1p(t) - (1 + t) * s
                 - (2 + 1 / t) * float(np.sum(np.log(np.exp(-t * lu) + np.exp(-t * lv) - 1))))
    return ref_fit(nll, (0.01, 20))


def fit_gumbel(u, v):
    a, b = -np.log(u), -np.log(v)
    la, lb = np.log(a), np.log(b)
    n, slog, sab = len(u), float(np.sum(a + b)), float(np.sum(la + lb))

    def nll(t):
        s = np.exp(t * la) + np.exp(t * lb)
        ls = np.log(s)
        m = np.exp(ls / t)
        return -(float(np.sum(np.log(m + t - 1) - m + (1 / t - 2) * ls)) + slog + (t - 1) * sab)
    return ref_fit(nll, (1.01, 20))


def fit_frank(u, v):
    w = u + v
    n, sw = len(u), float(np.sum(w))

    def nll(t):
        g = math.exp(-t) - np.exp(-t * u) - np.exp(-t * v) + np.exp(-t * w)
        return -(n * math.log(abs(t * -math.expm1(-t))) - t * sw - 2 * float(np.sum(np.log(np.abs(g)))))
    return ref_fit(nll, (-20, 20))


FITS = {F.Gaussian: fit_gauss, F.StudentT: fit_t, F.Clayton: fit_clayton, F.Gumbel: fit_gumbel, F.Frank: fit_frank}


def ref_best(u, v):
    return min((f(u, v) for f in FITS.values()), key=lambda f: f.fun)


def fit_check(ours, ref):
    """The same maximum of the log-likelihood: the golden-section and Brent
    searches stop at different points within their tolerance."""
    close(ours.log_likelihood, -ref.fun, rtol=1e-7, atol=1e-9)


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
        mvn = stats.multivariate_normal([0, 0], [[1, 0.5], [0.5, 1]])
        out.append(("copula_cdf Gaussian", label, lambda pl=pl: [q.copula_cdf(F.Gaussian, 0.5, a, b) for a, b in pl],
                    lambda pts=pts: mvn.cdf(special.ndtri(pts)), "scipy multivariate_normal.cdf", "",
                    lambda a, b: close(a, b, rtol=1e-5, atol=1e-7)))
    for label, n in (("small", 1), ("large", 20)):
        pts = RNG.uniform(0.01, 0.99, (n, 2))
        pl = pts.tolist()
        mvt = stats.multivariate_t([0, 0], [[1, 0.5], [0.5, 1]], df=4)
        out.append(("copula_cdf StudentT", label, lambda pl=pl: [q.copula_cdf(F.StudentT, 0.5, a, b) for a, b in pl],
                    lambda pts=pts: [mvt.cdf(p) for p in special.stdtrit(4, pts)], "scipy multivariate_t.cdf", "",
                    lambda a, b: close(a, b, rtol=1e-3, atol=1e-4)))
    note = "prescribed: golden-section search vs Brent"
    for label, n in (("small", 30), ("large", 5000)):
        u, v = pseudo(n)
        ul, vl = (ours_input(u), ours_input(v)) if label == "large" else (u.tolist(), v.tolist())
        for fam in (F.Gaussian, F.Clayton):
            out.append((f"fit_copula {repr(fam).split('.')[1]}", label,
                        lambda ul=ul, vl=vl, fam=fam: q.fit_copula(ul, vl, fam),
                        lambda u=u, v=v, fam=fam: FITS[fam](u, v), "scipy minimize_scalar", note, fit_check))
    for label, n in (("small", 30), ("large", 2000)):
        u, v = pseudo(n)
        ul, vl = (ours_input(u), ours_input(v)) if label == "large" else (u.tolist(), v.tolist())
        out.append(("best_copula", label, lambda ul=ul, vl=vl: q.best_copula(ul, vl),
                    lambda u=u, v=v: ref_best(u, v), "scipy, five families", note, fit_check))
    for label, n in (("small", 10), ("large", 100_000)):
        chol = np.linalg.cholesky(np.array([[1, 0.5], [0.5, 1]]))

        def gauss_sample(n=n):
            return special.ndtr(np.random.default_rng(1).standard_normal((n, 2)) @ chol.T)

        def t_sample(n=n):
            g = np.random.default_rng(1)
            z = g.standard_normal((n, 2)) @ chol.T
            return special.stdtr(4, z / np.sqrt(g.chisquare(4, (n, 1)) / 4))
        # The draws differ: only the shape of the result is compared.
        shape = lambda a, b: close(np.shape(a), np.shape(b))  # noqa: E731
        # The sample is a list of (u, v) tuples of floats: on the large
        # input building it costs about as much as numpy's whole sampling.
        note = floor_note("list of (u, v) tuples result vs ndarray", "the tuples alone",
                          lambda s=gauss_sample(): list(zip(s[:, 0].tolist(), s[:, 1].tolist()))
                          ) if label == "large" else ""
        out.append(("copula_sample Gaussian", label, lambda n=n: q.copula_sample(F.Gaussian, 0.5, n, 1),
                    gauss_sample, "numpy normals + scipy ndtr", note, shape))
        out.append(("copula_sample StudentT", label, lambda n=n: q.copula_sample(F.StudentT, 0.5, n, 1),
                    t_sample, "numpy normals, chi-square + scipy stdtr", note, shape))
    for label, n in (("small", 20), ("large", 100_000)):
        x = RNG.normal(size=n).round(2)
        xl = ours_input(x) if label == "large" else x.tolist()
        out.append(("rank_transform", label, lambda xl=xl: q.rank_transform(xl),
                    lambda x=x: (stats.rankdata(x) - 0.5) / (len(x) + 1), "scipy rankdata", "", close))
    return out


def hedge_rows():
    out = []
    for label, n in (("small", 30), ("large", 100_000)):
        h = 50 * np.exp(np.cumsum(RNG.normal(0, 0.01, n)))
        s = 100 * np.exp(np.cumsum(RNG.normal(0, 0.01, n)))
        sl, hl = (ours_input(s), ours_input(h)) if label == "large" else (s.tolist(), h.tolist())

        def ratio_ref(s=s, h=h, w=60):
            rs, rh = np.diff(np.log(s[-w - 1:])), np.diff(np.log(h[-w - 1:]))
            rh = rh - rh.mean()
            return float(rh @ rs) / float(rh @ rh)
        out.append(("hedge_ratio_ols", label, lambda sl=sl, hl=hl: q.hedge_ratio_ols(sl, hl, 60), ratio_ref,
                    "numpy log returns of the window + slope", "", close))
        w = 10 if n < 100 else 60
        out.append(("rolling_correlation", label, lambda sl=sl, hl=hl, w=w: q.rolling_correlation(sl, hl, w),
                    lambda s=s, h=h, w=w: pd.Series(s).rolling(w).corr(pd.Series(h)).to_numpy()[w - 1:],
                    "pandas rolling corr", "prescribed: two passes per window vs running sums",
                    lambda a, b: close(a, b, rtol=0, atol=1e-7)))  # running sums drift by ~5e-8
        rs, rh = np.diff(np.log(s)), np.diff(np.log(h))
        rsl, rhl = (ours_input(rs), ours_input(rh)) if label == "large" else (rs.tolist(), rh.tolist())
        out.append(("basis_risk", label, lambda rsl=rsl, rhl=rhl: q.basis_risk(rsl, rhl, 0.9),
                    lambda rs=rs, rh=rh: float(np.var(rs - 0.9 * rh, ddof=1)), "numpy var", "", close))
        out.append(("hedge_effectiveness", label, lambda rsl=rsl, rhl=rhl: q.hedge_effectiveness(rsl, rhl, 0.9),
                    lambda rs=rs, rh=rh: 1 - float(np.var(rs - 0.9 * rh, ddof=1)) / float(np.var(rs, ddof=1)),
                    "numpy var", "", close))
    for label, (k, n) in (("small", (3, 30)), ("large", (20, 50_000))):
        X = RNG.normal(0, 0.01, (k, n))
        s = X.T @ RNG.normal(size=k) + RNG.normal(0, 0.003, n)
        sl, Xl = (ours_input(s), ours_input(X)) if label == "large" else (s.tolist(), X.tolist())
        names = [f"h{i}" for i in range(k)]

        def lstsq_ref(s=s, X=X):
            Xc = (X - X.mean(axis=1, keepdims=True)).T
            w = np.linalg.lstsq(Xc, s - s.mean(), rcond=None)[0]
            r = s - w @ X
            return w, np.var(r, ddof=1)
        out.append(("multi_ticker_hedge", label, lambda sl=sl, Xl=Xl, names=names: q.multi_ticker_hedge(sl, Xl, names),
                    lstsq_ref, "numpy lstsq", "", lambda a, b: close(a.weights, b[0], rtol=1e-7, atol=1e-9)))
    return out


def index_rows():
    out = []
    for label, n in (("small", 10), ("large", 100_000)):
        p, w = RNG.uniform(0.1, 1, n), RNG.uniform(0, 1, n)
        pl, wl = (ours_input(p), ours_input(w)) if label == "large" else (p.tolist(), w.tolist())
        out.append(("compute_index_level", label, lambda pl=pl, wl=wl: q.compute_index_level(pl, wl),
                    lambda p=p, w=w: 100 * float(p @ w) / float(w.sum()), "numpy dot", "",
                    lambda a, b: close(a.level, b)))
        # The weights are returned as a list of floats: on the large input
        # building that list costs more than numpy's whole computation.
        note = floor_note("list of float result vs ndarray", "the list alone",
                          lambda w=(1 / p) / (1 / p).sum(): w.tolist()) if label == "large" else ""
        out.append(("compute_weights_inverse_vol", label, lambda pl=pl: q.compute_weights_inverse_vol(pl),
                    lambda p=p: (1 / p) / (1 / p).sum(), "numpy", note, close))
        out.append(("index_tracking_error", label, lambda pl=pl, wl=wl: q.index_tracking_error(pl, wl),
                    lambda p=p, w=w: float(np.std(p - w, ddof=1)), "numpy std", "", close))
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
    table = Table(width=30)
    for name, label, ours, ref, ref_name, note, check in copula_rows() + hedge_rows() + index_rows():
        table.report(name, label, ours, ref, ref_name, note, check)
    table.summary_by_input()
    for line in vine_throughput():
        print(line)


if __name__ == "__main__":
    main()
