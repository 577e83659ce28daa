"""The quant statistics, detectors, elastic net and bars of _quorvel against
their numpy / scipy / statsmodels / scikit-learn / pandas counterparts.

Each row times one call of ours and one call of the counterpart on the same
data, on a small input (where the cost of the call itself dominates) and a
large one, and prints the ratio (reference time / our time: above 1 means
ours is faster). Inputs are prepared before timing: Python lists for ours
(what callers pass), numpy arrays for the references. Each time is the best
median over a few rounds of repeated calls.

Run: PYTHONPATH=build/python python3 bench/quant_stats.py
"""

import math
import os
import sys
import warnings

# One thread for the references' linear algebra, as ours runs on one thread;
# a pool of BLAS threads on a busy machine makes small calls very slow.
for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from scipy import special, stats  # noqa: E402
from sklearn.covariance import ledoit_wolf  # noqa: E402
from sklearn.linear_model import ElasticNet  # noqa: E402
from sklearn.metrics import mutual_info_score  # noqa: E402
from statsmodels.stats.multitest import multipletests  # noqa: E402

import _quorvel as q  # noqa: E402
from _timing import per_call  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from test_quant_stats import hurst_reference  # noqa: E402

warnings.filterwarnings("ignore")
RNG = np.random.default_rng(1)


def bins(v, b):
    lo, hi = v.min(), v.max()
    k = np.floor((v - lo) / max(hi - lo, 1e-15) * b)
    return np.minimum(k, b - 1).astype(np.int64)


def ref_mi(x, y):
    return mutual_info_score(bins(x, 10), bins(y, 10))


def ref_te(src, tgt):
    b, T = 10, len(tgt) - 1
    f, p, s = bins(tgt[1:], b), bins(tgt[:T], b), bins(src[:T], b)
    c3 = np.bincount((f * b + p) * b + s, minlength=b ** 3).reshape(b, b, b) / T
    cfp, cps, cp = c3.sum(2), c3.sum(0), c3.sum((0, 2))
    nz = c3 > 0
    ratio = cp[None, :, None] * c3 / (cps[None, :, :] * cfp[:, :, None])
    return max(float(np.sum(c3[nz] * np.log(ratio[nz]))), 0.0)


def ref_roll(r):
    m = r.mean()
    cov = np.dot(r[1:] - m, r[:-1] - m) / (len(r) - 1)
    return 2 * math.sqrt(-cov) if cov < 0 else 0.0


def ref_cf_var(r, conf=0.95):
    mu, sigma = r.mean(), r.std()
    S, K = stats.skew(r), stats.kurtosis(r, fisher=False)
    z = special.ndtri(1 - conf)
    zcf = z + (z * z - 1) * S / 6 + (z ** 3 - 3 * z) * (K - 3) / 24 - (2 * z ** 3 - 5 * z) * S * S / 36
    return -(mu + sigma * zcf)


def ref_dsr(sr=0.1, n_obs=252, n_trials=10, skew=0.0, kurt=3.0):
    g = 0.5772156649
    sr0 = (1 - g) * special.ndtri(1 - 1 / n_trials) + g * special.ndtri(1 - 1 / (n_trials * math.e))
    var = (1 - skew * sr + (kurt - 1) / 4 * sr * sr) / (n_obs - 1)
    return special.ndtr(-(sr - sr0) / math.sqrt(var))


def ref_half_life(v):
    phi = np.polyfit(v[:-1], v[1:], 1)[0]
    return -math.log(2) / math.log(phi) if 0 < phi < 1 else 0.0


def ref_vr(r, k=4):
    s = np.convolve(r, np.ones(k), "valid")
    return s.var(ddof=1) / (k * r.var(ddof=1))


def ref_bars(t, p, v, threshold):
    df = pd.DataFrame({"t": t, "p": p, "v": v})
    g = df.groupby(np.arange(len(t)) // threshold)
    return g.agg(t=("t", "first"), o=("p", "first"), h=("p", "max"), l=("p", "min"), c=("p", "last"),
                 v=("v", "sum"))


def ref_hawkes(times, t, mu=0.1, alpha=0.5, beta=1.0):
    d = t - times
    return mu + alpha * np.exp(-beta * d[d > 0]).sum()


class PyCusum:
    def __init__(self, threshold=5.0):
        self.h, self.n, self.mean, self.m2, self.up, self.lo = threshold, 0, 0.0, 0.0, 0.0, 0.0

    def update(self, x):
        self.n += 1
        d = x - self.mean
        self.mean += d / self.n
        self.m2 += d * (x - self.mean)
        s = math.sqrt(self.m2 / (self.n - 1)) if self.n > 1 else 0.0
        z = (x - self.mean) / s if s > 1e-15 else 0.0
        self.up, self.lo = max(self.up + z, 0.0), max(self.lo - z, 0.0)
        if self.up > self.h or self.lo > self.h:
            self.up = self.lo = 0.0
            return True
        return False


def rows():
    out = []
    for label, n in (("small", 100), ("large", 200_000)):
        out += series_rows(label, n)
    out += [
        ("shannon_entropy", "small", lambda: q.shannon_entropy(0.3),
         lambda: stats.entropy([0.3, 0.7], base=2), "scipy entropy"),
        ("deflated_sharpe", "small", lambda: q.deflated_sharpe(0.1, 252, 10, 0.0, 3.0), ref_dsr,
         "scipy ndtri/ndtr"),
    ]
    for label, (T, N) in (("small", (30, 4)), ("large", (2000, 50))):
        out.append(ledoit_row(label, T, N))
    for label, (n, p) in (("small", (50, 5)), ("large", (20000, 20))):
        out.append(elastic_row(label, n, p))
    for label, k in (("small", 100), ("large", 10_000)):
        out.append(hawkes_row(label, k))
    c, pc = q.CusumDetector(), PyCusum()
    out.append(("CusumDetector.update", "small", lambda: c.update(0.3), lambda: pc.update(0.3), "pure Python"))
    return out


def series_rows(label, n):
    out = []
    x = RNG.normal(size=n)
    y = 0.5 * x + RNG.normal(size=n)
    xl, yl = x.tolist(), y.tolist()
    p = RNG.dirichlet(np.ones(min(n, 1000)))
    r = RNG.dirichlet(np.ones(min(n, 1000)))
    pl, rl = p.tolist(), r.tolist()
    pv = RNG.uniform(size=n)
    pvl = pv.tolist()
    ar = [0.0]
    for e in RNG.normal(size=n - 1):
        ar.append(0.8 * ar[-1] + e)
    ara = np.array(ar)
    out += [
        (f"kl_divergence ({len(p)})", label, lambda: q.kl_divergence(pl, rl),
         lambda: special.rel_entr(p, r).sum(), "scipy rel_entr"),
        (f"mutual_information ({n})", label, lambda: q.mutual_information(xl, yl),
         lambda: ref_mi(x, y), "sklearn mutual_info_score"),
        (f"transfer_entropy ({n})", label, lambda: q.transfer_entropy(xl, yl),
         lambda: ref_te(x, y), "numpy bincount"),
        (f"roll_spread ({n})", label, lambda: q.roll_spread(xl), lambda: ref_roll(x), "numpy"),
        (f"kyles_lambda ({n})", label, lambda: q.kyles_lambda(yl, xl),
         lambda: stats.linregress(x, y).slope, "scipy linregress"),
        (f"cornish_fisher_var ({n})", label, lambda: q.cornish_fisher_var(xl),
         lambda: ref_cf_var(x), "scipy skew/kurtosis"),
        (f"benjamini_hochberg ({n})", label, lambda: q.benjamini_hochberg(pvl),
         lambda: multipletests(pv, 0.05, "fdr_bh")[0], "statsmodels multipletests"),
        (f"information_coefficient ({n})", label, lambda: q.information_coefficient(xl, yl),
         lambda: stats.spearmanr(x, y)[0], "scipy spearmanr"),
        (f"signal_half_life ({n})", label, lambda: q.signal_half_life(ar),
         lambda: ref_half_life(ara), "numpy polyfit"),
        (f"hurst_exponent ({n})", label, lambda: q.hurst_exponent(xl), lambda: hurst_reference(x), "numpy"),
        (f"variance_ratio ({n})", label, lambda: q.variance_ratio(xl, 4), lambda: ref_vr(x), "numpy"),
    ]
    t = np.arange(n, dtype=float)
    tl, vl = t.tolist(), (np.abs(y) + 1).tolist()
    va = np.abs(y) + 1
    out.append((f"tick_bars ({n}, 10 per bar)", label, lambda: q.tick_bars(tl, xl, vl, 10),
                lambda: ref_bars(t, x, va, 10), "pandas groupby"))
    return out


def ledoit_row(label, T, N):
    m = RNG.normal(size=(T, N))
    ml = m.tolist()
    return (f"ledoit_wolf_shrinkage ({T}x{N})", label, lambda: q.ledoit_wolf_shrinkage(ml),
            lambda: ledoit_wolf(m), "sklearn ledoit_wolf")


def elastic_row(label, n, p):
    X = RNG.normal(size=(n, p))
    Y = X @ RNG.normal(size=p) + RNG.normal(size=n)
    Xl, Yl = X.tolist(), Y.tolist()
    return (f"elastic_net_fit ({n}x{p})", label, lambda: q.elastic_net_fit(Xl, Yl, 0.1, 0.5),
            lambda: ElasticNet(alpha=0.1, l1_ratio=0.5, tol=1e-6).fit(X, Y), "sklearn ElasticNet")


def hawkes_row(label, k):
    times = np.sort(RNG.uniform(0, 100, k))
    h = q.HawkesProcess(max_events=k)
    for e in times:
        h.add_event(float(e))
    return (f"HawkesProcess.intensity ({k} events)", label, lambda: h.intensity(100.0),
            lambda: ref_hawkes(times, 100.0), "numpy")


def main():
    print(f"{'function':44} {'input':6} {'ours':>11} {'reference':>11} {'ratio':>8}  reference")
    for name, label, ours, ref, ref_name in rows():
        a, b = per_call(ours), per_call(ref)
        print(f"{name:44} {label:6} {a * 1e6:9.2f}us {b * 1e6:9.2f}us {b / a:7.1f}x  {ref_name}")


if __name__ == "__main__":
    main()
