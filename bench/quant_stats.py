"""The quant statistics, detectors, elastic net and bars of _quorvel against
their numpy / scipy / statsmodels / scikit-learn / pandas counterparts.

Each row times one call of ours and one call of the counterpart on the same
data, on a small input (where the cost of the call itself dominates) and a
large one, and prints the ratio (reference time / our time: above 1 means
ours is faster). Inputs are prepared before timing: on the large inputs
both sides take the same float64 ndarrays (what a numpy user passes), on the
small ones ours takes Python lists. The references are what a user fluent in
numpy would write (vectorised numpy, `math` for scalar formulas), and each
row first checks that both sides compute the same result. Each time is the
best over a few rounds of repeated calls (bench/_timing.py).

Run: PYTHONPATH=build/python python3 bench/quant_stats.py
"""

import math
import os
import statistics
import sys
import warnings

# One thread for the references' linear algebra, as ours runs on one thread;
# a pool of BLAS threads on a busy machine makes small calls very slow.
for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import numpy as np  # noqa: E402
from scipy import special, stats  # noqa: E402
from sklearn.linear_model import ElasticNet  # noqa: E402

import _quorvel as q  # noqa: E402
import _quorvel_testkit as testkit  # noqa: E402
from _timing import Table, close, ours_input, same_bits_note  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from test_quant_stats import hurst_reference, lw_reference  # noqa: E402

warnings.filterwarnings("ignore")
RNG = np.random.default_rng(1)
NORMAL = statistics.NormalDist()


def bins(v, b):
    lo, hi = v.min(), v.max()
    k = np.floor((v - lo) / max(hi - lo, 1e-15) * b)
    return np.minimum(k, b - 1).astype(np.int64)


def ref_mi(x, y, b=10):
    c = np.bincount(bins(x, b) * b + bins(y, b), minlength=b * b).reshape(b, b) / len(x)
    outer = np.outer(c.sum(1), c.sum(0))
    nz = c > 0
    return float(np.sum(c[nz] * np.log(c[nz] / outer[nz])))


def ref_te(src, tgt):
    b, T = 10, len(tgt) - 1
    f, p, s = bins(tgt[1:], b), bins(tgt[:T], b), bins(src[:T], b)
    c3 = np.bincount((f * b + p) * b + s, minlength=b ** 3).reshape(b, b, b) / T
    cfp, cps, cp = c3.sum(2), c3.sum(0), c3.sum((0, 2))
    nz = c3 > 0
    ratio = cp[None, :, None] * c3 / (cps[None, :, :] * cfp[:, :, None])
    return max(float(np.sum(c3[nz] * np.log(ratio[nz]))), 0.0)


def ref_roll(r):
    d = r - r.mean()
    cov = float(d[1:] @ d[:-1]) / (len(r) - 1)
    return 2 * math.sqrt(-cov) if cov < 0 else 0.0


def ref_slope(x, y):
    """Least-squares slope of y on x."""
    xc = x - x.mean()
    return float(xc @ (y - y.mean())) / float(xc @ xc)


def ref_cf_var(r, conf=0.95):
    n, mu = len(r), float(r.mean())
    d = r - mu
    d2 = d * d
    m2, m3, m4 = float(d2.sum()) / n, float(d2 @ d) / n, float(d2 @ d2) / n
    S, K = m3 / m2 ** 1.5, m4 / (m2 * m2)
    z = NORMAL.inv_cdf(1 - conf)
    zcf = z + (z * z - 1) * S / 6 + (z ** 3 - 3 * z) * (K - 3) / 24 - (2 * z ** 3 - 5 * z) * S * S / 36
    return -(mu + math.sqrt(m2) * zcf)


def ref_dsr(sr=0.1, n_obs=252, n_trials=10, skew=0.0, kurt=3.0):
    g = 0.5772156649
    sr0 = (1 - g) * NORMAL.inv_cdf(1 - 1 / n_trials) + g * NORMAL.inv_cdf(1 - 1 / (n_trials * math.e))
    var = (1 - skew * sr + (kurt - 1) / 4 * sr * sr) / (n_obs - 1)
    return NORMAL.cdf(-(sr - sr0) / math.sqrt(var))


def ref_entropy(p):
    return -(p * math.log2(p) + (1 - p) * math.log2(1 - p))


def ref_half_life(v):
    phi = ref_slope(v[:-1], v[1:])
    return -math.log(2) / math.log(phi) if 0 < phi < 1 else 0.0


def ref_vr(r, k=4):
    c = np.cumsum(r)
    s = c[k - 1:] - np.concatenate([[0.0], c[:-k]])
    return float(s.var(ddof=1)) / (k * float(r.var(ddof=1)))


def ref_bh(p, alpha=0.05):
    n = len(p)
    order = np.argsort(p)
    below = np.flatnonzero(p[order] <= alpha * np.arange(1, n + 1) / n)
    out = np.zeros(n, bool)
    if below.size:
        out[order[:below[-1] + 1]] = True
    return out


def ref_bars(t, p, v, k):
    s = np.arange(0, len(p), k)
    e = np.minimum(s + k, len(p)) - 1
    vol = np.add.reduceat(v, s)
    return np.column_stack([t[s], p[s], np.maximum.reduceat(p, s), np.minimum.reduceat(p, s), p[e], vol,
                            np.add.reduceat(p * v, s) / vol, e - s + 1])


def bar_fields(bars):
    return [(b.timestamp, b.open, b.high, b.low, b.close, b.volume, b.vwap, b.n_ticks) for b in bars]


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


def scalar_check(rtol=1e-9):
    return lambda ours, ref: close(ours, ref, rtol=rtol)


def rows():
    """(name, input, ours, reference, reference name, note, check)."""
    out = []
    for label, n in (("small", 100), ("large", 200_000)):
        out += series_rows(label, n)
    out += [
        ("shannon_entropy", "small", lambda: q.shannon_entropy(0.3), lambda: ref_entropy(0.3), "math", "",
         scalar_check()),
        ("deflated_sharpe", "small", lambda: q.deflated_sharpe(0.1, 252, 10, 0.0, 3.0), ref_dsr,
         "statistics.NormalDist", "", scalar_check(1e-7)),
    ]
    for label, (T, N) in (("small", (30, 4)), ("large", (2000, 50))):
        out.append(ledoit_row(label, T, N))
    for label, (n, p) in (("small", (50, 5)), ("large", (20000, 20))):
        out.append(elastic_row(label, n, p))
    for label, k in (("small", 100), ("large", 10_000)):
        out.append(hawkes_row(label, k))
    out += sort_rows()
    c, pc = q.CusumDetector(), PyCusum()
    out.append(("CusumDetector.update", "small", lambda: c.update(0.3), lambda: pc.update(0.3), "pure Python", "",
                None))
    return out


def series_rows(label, n):
    # Our side takes lists on the small inputs, the reference's arrays on the large ones.
    arg = ours_input if label == "large" else (lambda a: np.asarray(a).tolist())
    out = []
    x = RNG.normal(size=n)
    y = 0.5 * x + RNG.normal(size=n)
    xl, yl = arg(x), arg(y)
    p = RNG.dirichlet(np.ones(min(n, 1000)))
    r = RNG.dirichlet(np.ones(min(n, 1000)))
    pl, rl = arg(p), arg(r)
    pv = RNG.uniform(size=n)
    pvl = arg(pv)
    ar = [0.0]
    for e in RNG.normal(size=n - 1):
        ar.append(0.8 * ar[-1] + e)
    ara = np.array(ar)
    arl = arg(ara)
    sc = scalar_check()
    out += [
        (f"kl_divergence ({len(p)})", label, lambda: q.kl_divergence(pl, rl),
         lambda: float(special.rel_entr(p, r).sum()), "scipy rel_entr", "", sc),
        (f"mutual_information ({n})", label, lambda: q.mutual_information(xl, yl),
         lambda: ref_mi(x, y), "numpy bincount", "", sc),
        (f"transfer_entropy ({n})", label, lambda: q.transfer_entropy(xl, yl),
         lambda: ref_te(x, y), "numpy bincount", "", sc),
        (f"roll_spread ({n})", label, lambda: q.roll_spread(xl), lambda: ref_roll(x), "numpy", "", sc),
        (f"kyles_lambda ({n})", label, lambda: q.kyles_lambda(yl, xl),
         lambda: ref_slope(x, y), "numpy dot", "", sc),
        (f"cornish_fisher_var ({n})", label, lambda: q.cornish_fisher_var(xl),
         lambda: ref_cf_var(x), "numpy moments + math", "", scalar_check(1e-7)),
        (f"benjamini_hochberg ({n})", label, lambda: q.benjamini_hochberg(pvl),
         lambda: ref_bh(pv), "numpy argsort", "", lambda a, b: close(a, b, 0, 0)),
        (f"information_coefficient ({n})", label, lambda: q.information_coefficient(xl, yl),
         lambda: stats.spearmanr(x, y)[0], "scipy spearmanr", "", sc),
        (f"signal_half_life ({n})", label, lambda: q.signal_half_life(arl),
         lambda: ref_half_life(ara), "numpy dot", "", sc),
        (f"hurst_exponent ({n})", label, lambda: q.hurst_exponent(xl), lambda: hurst_reference(x), "numpy", "", sc),
        (f"variance_ratio ({n})", label, lambda: q.variance_ratio(xl, 4), lambda: ref_vr(x), "numpy cumsum", "",
         scalar_check(1e-8)),
    ]
    t = np.arange(n, dtype=float)
    va = np.abs(y) + 1
    tl, vl = arg(t), arg(va)
    out.append((f"tick_bars ({n}, 10 per bar)", label, lambda: q.tick_bars(tl, xl, vl, 10),
                lambda: ref_bars(t, x, va, 10), "numpy reduceat", "",
                lambda a, b: close(bar_fields(a), b)))
    return out


def sort_rows():
    """The sort under the rank functions (information_coefficient,
    rank_transform) and the stable one under minimum_spanning_tree and
    term_structure, which poll for Ctrl-C between runs and merges, against
    the library's std::sort and std::stable_sort on the same 10^7 items of
    (value, index), in C++ through the test module (each call sorts a fresh
    copy). Checked: the stable sorts give the same order, the others the
    same values in order."""
    n = 10_000_000
    out = []
    for distinct, what in ((2 ** 53, "distinct"), (1000, "1000 values")):
        for stable, ref_name in ((False, "std::sort"), (True, "std::stable_sort")):
            out.append((f"{'stable ' if stable else ''}sort polling for Ctrl-C ({what})", "large",
                        lambda d=distinct, s=stable: testkit.sort_items(n, d, True, s),
                        lambda d=distinct, s=stable: testkit.sort_items(n, d, False, s), ref_name, "",
                        lambda a, b: a == b or sys.exit("the sorts disagree")))
    return out


def ledoit_row(label, T, N):
    m = RNG.normal(size=(T, N))
    ml = ours_input(m) if label == "large" else m.tolist()
    note = ""
    if label == "large":
        # The covariance takes T N(N+1)/2 multiply-adds and b2 twice as many,
        # every entry's sum unfused in the order of the rows; the floor is
        # d'd alone (T N^2 of them) through the module's unfused
        # ascending-order product.
        d = m - m.mean(0)
        note = same_bits_note("the covariance and b2 sums unfused, in row order, vs BLAS",
                              "the product d'd alone",
                              lambda dt=np.ascontiguousarray(d.T), d=d: testkit.unfused_product(dt, d, N, T, N))
    return (f"ledoit_wolf_shrinkage ({T}x{N})", label, lambda: q.ledoit_wolf_shrinkage(ml),
            lambda: lw_np(m), "numpy", note,
            lambda a, b: (close(a[0], b[0]), close(a[1], b[1])))


def lw_np(x):
    """Shrinkage towards the scaled identity with the unbiased sample
    covariance; the b2 sum of squared deviations of the per-row outer
    products expanded into matrix products (no T x N x N array)."""
    T, N = x.shape
    d = x - x.mean(0)
    C = d.T @ d / (T - 1)
    mu = np.trace(C) / N
    d2 = float(np.sum((C - mu * np.eye(N)) ** 2))
    sq = d * d
    r2 = sq.sum(1)
    # sum_t |d_t d_t' - C|^2 = sum_t |d_t|^4 - 2 sum_t d_t' C d_t + T |C|^2
    b2 = float(r2 @ r2) - 2 * float(np.sum((d @ C) * d)) + T * float(np.sum(C * C))
    delta = 1.0 if d2 <= 1e-15 else min(max(b2 / T ** 2 / d2, 0.0), 1.0)
    return C * (1 - delta) + mu * delta * np.eye(N), delta


def elastic_row(label, n, p):
    X = RNG.normal(size=(n, p))
    Y = X @ RNG.normal(size=p) + RNG.normal(size=n)
    Xl, Yl = (ours_input(X), ours_input(Y)) if label == "large" else (X.tolist(), Y.tolist())
    return (f"elastic_net_fit ({n}x{p})", label, lambda: q.elastic_net_fit(Xl, Yl, 0.1, 0.5),
            lambda: ElasticNet(alpha=0.1, l1_ratio=0.5, tol=1e-6).fit(X, Y), "sklearn ElasticNet", "",
            lambda a, b: close(a.coefficients, b.coef_, rtol=1e-4, atol=1e-6))


def hawkes_row(label, k):
    times = np.sort(RNG.uniform(0, 100, k))
    h = q.HawkesProcess(max_events=k)
    for e in times:
        h.add_event(float(e))
    # One scalar libm exp per event, where numpy's vectorised exp (whose
    # bits depend on the CPU) takes the reference's.
    note = same_bits_note("a scalar libm exp per event vs numpy's vectorised exp", "the libm exps alone",
                          lambda x=-(100.0 - times[times < 100.0]): testkit.libm_exps(x)) if label == "large" else ""
    return (f"HawkesProcess.intensity ({k} events)", label, lambda: h.intensity(100.0),
            lambda: ref_hawkes(times, 100.0), "numpy", note, scalar_check())


def main():
    table = Table(width=44)
    for name, label, ours, ref, ref_name, note, check in rows():
        table.report(name, label, ours, ref, ref_name, note, check)
    table.summary_by_input()


if __name__ == "__main__":
    main()
