"""Statistics, resampling and labelling functions of _quorvel against
numpy/scipy/pandas/statsmodels/scikit-learn counterparts computing the same
quantities, on a small input (where call overhead dominates) and a large
one, in the same run.

Each row prints the time per call of ours and of the reference and the ratio
reference/ours (above 1 means ours is faster). Resampling references draw
their indices with numpy's generator (the statistics, not the draws, are
compared); where a computation is a sequential scan numpy cannot vectorise
(CUSUM, barrier scans, stationary blocks), the reference is the same loop
in Python over numpy arrays. Large inputs hand both sides the same float64
ndarrays; deterministic rows first check that both sides agree. A note in
brackets marks a row where ours runs a costlier algorithm than the reference
because its results are defined by that algorithm.

Run: PYTHONPATH=build/python python3 bench/quant_resampling.py
"""

import math
import warnings

import numpy as np
import pandas as pd
from scipy import special
from sklearn.calibration import calibration_curve as sk_calibration
from sklearn.metrics import brier_score_loss
from sklearn.metrics import log_loss as sk_log_loss
from statsmodels.tsa.stattools import adfuller, grangercausalitytests

import _quorvel as q
import _quorvel_testkit as testkit
from _timing import Table, close, ours_input, same_bits_note

warnings.simplefilter("ignore")
rng = np.random.default_rng(1)
TABLE = Table()
row = TABLE.row


def arg(size, a):
    """Our side's input: the reference's ndarray on a large input, lists on a small one."""
    return ours_input(a) if size == "large" else np.asarray(a).tolist()


def ci(t, conf=0.95):
    return np.quantile(t, [(1 - conf) / 2, 1 - (1 - conf) / 2])


# ---- bootstraps ---------------------------------------------------------------------------------------------

def np_boot(x, r, stat):
    g = np.random.default_rng(42)
    s = stat(x[g.integers(0, len(x), (r, len(x)))])
    return s.std(ddof=1), ci(s)


def np_sharpe(m):
    return m.mean(axis=1) / m.std(axis=1, ddof=1)


def np_corr(x, y, r):
    g = np.random.default_rng(42)
    idx = g.integers(0, len(x), (r, len(x)))
    a, b = x[idx], y[idx]
    a = a - a.mean(axis=1, keepdims=True)
    b = b - b.mean(axis=1, keepdims=True)
    s = (a * b).sum(axis=1) / np.sqrt((a * a).sum(axis=1) * (b * b).sum(axis=1))
    return s.std(ddof=1), ci(s)


def np_block(x, b, r, circular):
    g = np.random.default_rng(42)
    n = len(x)
    nb = -(-n // b)
    starts = g.integers(0, n if circular else n - b + 1, (r, nb))
    idx = (starts[:, :, None] + np.arange(b)).reshape(r, -1)[:, :n]
    s = x[idx % n].mean(axis=1)
    return s.std(ddof=1), ci(s)


def np_stationary(x, e, r):
    g = np.random.default_rng(42)
    n = len(x)
    s = np.empty(r)
    for j in range(r):
        new = g.uniform(size=n) < 1 / e
        new[0] = True
        starts = g.integers(0, n, n)
        run_start = np.maximum.accumulate(np.where(new, np.arange(n), 0))
        idx = (starts[run_start] + np.arange(n) - run_start) % n
        s[j] = x[idx].mean()
    return s.std(ddof=1), ci(s)


def np_permutation(a, b, r):
    g = np.random.default_rng(42)
    pooled = np.concatenate([a, b])
    perm = g.permuted(np.tile(pooled, (r, 1)), axis=1)
    d = perm[:, :len(a)].mean(axis=1) - perm[:, len(a):].mean(axis=1)
    obs = a.mean() - b.mean()
    return np.mean(np.abs(d) >= abs(obs)), ci(d)


def np_jackknife(x):
    n = len(x)
    loo = (x.sum() - x) / (n - 1)
    return (loo.mean() - x.mean()) * (n - 1), math.sqrt((n - 1) * ((loo - loo.mean()) ** 2).sum() / n)


for size, n, r in (("small", 30, 100), ("large", 1000, 10000)):
    x = rng.normal(0.001, 0.02, n)
    y = x + rng.normal(0, 0.02, n)
    xl, yl = arg(size, x), arg(size, y)
    row("bootstrap_mean", size, lambda: q.bootstrap_mean(xl, r), lambda: np_boot(x, r, lambda m: m.mean(axis=1)))
    row("bootstrap_sharpe", size, lambda: q.bootstrap_sharpe(xl, r), lambda: np_boot(x, r, np_sharpe))
    row("bootstrap_var", size, lambda: q.bootstrap_var(xl, 0.05, r),
        lambda: np_boot(x, r, lambda m: np.partition(m, int(0.05 * n), axis=1)[:, int(0.05 * n)]))
    row("bootstrap_correlation", size, lambda: q.bootstrap_correlation(xl, yl, r), lambda: np_corr(x, y, r))
    row("block_bootstrap", size, lambda: q.block_bootstrap(xl, 5, r), lambda: np_block(x, 5, r, False))
    row("circular_block_bootstrap", size, lambda: q.circular_block_bootstrap(xl, 5, r),
        lambda: np_block(x, 5, r, True))
    rs = r // 10 if size == "large" else r
    row("stationary_bootstrap", size, lambda: q.stationary_bootstrap(xl, 5.0, rs), lambda: np_stationary(x, 5.0, rs))
    row("bootstrap_hypothesis_test", size, lambda: q.bootstrap_hypothesis_test(xl[: n // 2], yl[n // 2:], r),
        lambda: np_permutation(x[: n // 2], y[n // 2:], r))
    nj = n * 10
    xj = rng.normal(size=nj)
    xjl = arg(size, xj[:n])
    row("jackknife_bias(mean)", size, lambda: q.jackknife_bias(xjl), lambda: np_jackknife(xj[:n]),
        note="prescribed: leave-one-out sums vs closed form", check=lambda a, b: close((a.bias, a.std_error), b, rtol=1e-6, atol=1e-12))

# ---- fractional differentiation ----------------------------------------------------------------------------

def np_weights(d, thr, chunk=1024):
    """The weights up to the first of magnitude below the threshold: a
    cumulative product over chunks of the recurrence factors."""
    out, last, k0 = [np.array([1.0])], 1.0, 1
    while True:
        k = np.arange(k0, k0 + chunk)
        w = last * np.cumprod(-(d - k + 1) / k)
        small = np.flatnonzero(np.abs(w) < thr)
        if small.size:
            out.append(w[:small[0]])
            return np.concatenate(out)
        out.append(w)
        last, k0 = w[-1], k0 + chunk


def np_adf(x):
    d, ylag = np.diff(x), x[:-1]
    design = np.column_stack([np.ones(len(d)), ylag])
    beta, res, *_ = np.linalg.lstsq(design, d, rcond=None)
    s2 = res[0] / (len(d) - 2)
    cov = s2 * np.linalg.inv(design.T @ design)
    return beta[1] / math.sqrt(cov[1, 1])


for size, n in (("small", 60), ("large", 20000)):
    p = np.cumsum(rng.normal(size=n)) + 100
    pl = arg(size, p)
    thr = 1e-2 if size == "small" else 1e-4
    w = np.array(q.frac_diff_weights(0.4, thr))
    row("frac_diff_weights", size, lambda: q.frac_diff_weights(0.4, thr), lambda: np_weights(0.4, thr), check=close)
    row("frac_diff_ffd", size, lambda: q.frac_diff_ffd(pl, 0.4, thr), lambda: np.convolve(p, w, "valid").tolist(),
        check=lambda a, b: close(a, b, rtol=1e-9, atol=1e-9))
    ne = n if size == "small" else 4000
    pe = p[:ne]
    pel = arg(size, pe)
    full = np.cumprod(np.concatenate([[1.0], -(0.4 - np.arange(1, ne) + 1) / np.arange(1, ne)]))
    row("frac_diff_expanding", size, lambda: q.frac_diff_expanding(pel, 0.4),
        lambda: np.convolve(pe, full)[:ne].tolist(), check=lambda a, b: close(a, b, rtol=1e-9, atol=1e-9))
    row("adf_statistic vs statsmodels", size, lambda: q.adf_statistic(pl),
        lambda: adfuller(p, maxlag=0, regression="c", autolag=None)[0], check=lambda a, b: close(a, b, rtol=1e-8))
    row("adf_statistic vs numpy", size, lambda: q.adf_statistic(pl), lambda: np_adf(p),
        check=lambda a, b: close(a, b, rtol=1e-8))

    def ref_search(p=p):
        out = []
        for i in range(11):
            d = i * 0.1
            cand = p if d < 1e-15 else np.convolve(p, np.array(q.frac_diff_weights(d, 1e-2)), "valid")
            if len(cand) >= 3:
                out.append((d, np_adf(cand)))
        return out
    row("min_frac_diff", size, lambda: q.min_frac_diff(pl, 0.05, 1.0, 10, 1e-2), ref_search)

# ---- labelling -----------------------------------------------------------------------------------------------

def pd_vol(p, span):
    r = pd.Series(np.log(p[1:] / p[:-1]))
    v = np.where(np.arange(len(r)) < span, r.expanding().std().fillna(0.0), r.ewm(span=span, adjust=False).std(bias=True))
    return np.concatenate([[0.0], v])


def py_cusum(p, h):
    out, sp, sn = [], 0.0, 0.0
    for i, d in enumerate(np.diff(p).tolist(), 1):
        sn, sp = max(0.0, sn - d), max(0.0, sp + d)
        if sn >= h or sp >= h:
            out.append(i)
            sp = sn = 0.0
    return out


def py_triple(p, events, span, hold):
    vol = pd_vol(p, span)
    out = []
    for i in events:
        end = min(len(p) - 1, i + hold)
        hi, lo = (1 + vol[i]) * p[i], (1 - vol[i]) * p[i]
        seg = p[i + 1:end + 1]
        up = np.flatnonzero(seg >= hi)
        dn = np.flatnonzero(seg <= lo)
        j = min(up[0] if len(up) else len(seg), dn[0] if len(dn) else len(seg))
        t = i + 1 + j if j < len(seg) else end
        out.append((i, t, math.log(p[t] / p[i])))
    return out


for size, n in (("small", 50), ("large", 100_000)):
    p = 100 * np.exp(np.cumsum(rng.normal(0, 0.01, n)))
    pl, ts = arg(size, p), arg(size, np.arange(n, dtype=float))
    ev = sorted(rng.integers(0, n, max(5, n // 20)).tolist())
    row("get_daily_vol vs pandas", size, lambda: q.get_daily_vol(pl, 20), lambda: pd_vol(p, 20),
        check=lambda a, b: close(a, b, rtol=1e-7, atol=1e-12))
    row("cusum_filter vs python", size, lambda: q.cusum_filter(pl, 0.5), lambda: py_cusum(p, 0.5),
        check=lambda a, b: close(a, b, 0, 0))
    row("triple_barrier_labels", size, lambda: q.triple_barrier_labels(pl, ts, ev, (1.0, 1.0), 0.0, 20, 20),
        lambda: py_triple(p, ev, 20, 20))

# ---- lead-lag -------------------------------------------------------------------------------------------------

def np_hy(ta, pa, tb, pb):
    """Sum of da_i db_j over the overlapping interval pairs, in one sweep:
    with both clocks increasing, the b intervals overlapping a interval i
    are a run [lo_i, hi_i), found by binary search, and their db sums come
    from a prefix sum."""
    da, db = np.diff(pa), np.diff(pb)
    c = np.concatenate([[0.0], np.cumsum(db)])
    lo = np.maximum(np.searchsorted(tb, ta[:-1], "right") - 1, 0)
    hi = np.minimum(np.searchsorted(tb, ta[1:], "left"), len(db))
    return float(da @ (c[np.maximum(hi, lo)] - c[lo]))


def np_granger(x, y, max_lag):
    """F statistic and p-value of each lag: restricted (constant, own lags)
    against unrestricted (plus the lags of x) least squares on the rows both
    have, as grangercausalitytests arranges them."""
    n, out = len(y), {}
    for p in range(1, max_lag + 1):
        lags = np.column_stack([np.ones(n - p)] + [y[p - k:n - k] for k in range(1, p + 1)]
                               + [x[p - k:n - k] for k in range(1, p + 1)])
        target = y[p:]
        ssr_r = np.linalg.lstsq(lags[:, :p + 1], target, rcond=None)[1][0]
        ssr_u = np.linalg.lstsq(lags, target, rcond=None)[1][0]
        d2 = n - 3 * p - 1
        f = (ssr_r - ssr_u) / p / (ssr_u / d2)
        out[p] = (f, special.fdtrc(p, d2, f))
    return out


def np_lags(x, y, L):
    n = len(x)
    out = []
    for k in range(-L, L + 1):
        xs, ys = (x[:n - k], y[k:]) if k >= 0 else (x[-k:], y[:n + k])
        out.append((k, float(np.corrcoef(xs, ys)[0, 1])))
    return out


def np_network(series, names, L):
    edges = []
    for i in range(len(series)):
        for j in range(i + 1, len(series)):
            lags = np_lags(series[i], series[j], L)
            k, r = max(lags, key=lambda t: abs(t[1]))
            if abs(r) >= 0.05 and k != 0:
                edges.append((names[i], names[j], abs(r)) if k > 0 else (names[j], names[i], abs(r)))
    return edges


for size, n in (("small", 40), ("large", 3000)):
    ta = np.cumsum(rng.exponential(1.0, n))
    tb = np.cumsum(rng.exponential(1.3, n))
    pa, pb = np.cumsum(rng.normal(size=n)), np.cumsum(rng.normal(size=n))
    args = tuple(arg(size, a) for a in (ta, pa, tb, pb))
    row("hayashi_yoshida", size, lambda: q.hayashi_yoshida(*args), lambda: np_hy(ta, pa, tb, pb),
        check=lambda a, b: close(a, b, rtol=1e-9, atol=1e-9), ref_name="numpy searchsorted sweep")
    x = rng.normal(size=n)
    y = np.roll(x, 2) + rng.normal(size=n)
    xl, yl = arg(size, x), arg(size, y)
    L = 5 if size == "small" else 20
    row("cross_correlation_lags", size, lambda: q.cross_correlation_lags(xl, yl, L), lambda: np_lags(x, y, L),
        check=lambda a, b: close(a, b, rtol=1e-9, atol=1e-12))
    k = 4 if size == "small" else 10
    series = np.array([np.roll(x, s) + rng.normal(size=n) for s in range(k)])
    sl, names = arg(size, series), [f"s{i}" for i in range(k)]
    row("lead_lag_network", size, lambda: q.lead_lag_network(sl, names, L), lambda: np_network(series, names, L))
    lag = 2 if size == "small" else 5
    data = np.column_stack([y, x])

    def granger_check(ours, ref):
        close(ours.f_statistic, ref[ours.lag][0], rtol=1e-8)
    row("granger_causality vs statsmodels", size, lambda: q.granger_causality(xl, yl, lag),
        lambda: grangercausalitytests(data, lag),
        check=lambda a, b: close(a.f_statistic, b[a.lag][0]["ssr_ftest"][0], rtol=1e-8))
    row("granger_causality vs numpy lstsq", size, lambda: q.granger_causality(xl, yl, lag),
        lambda: np_granger(x, y, lag), check=granger_check)

# ---- forecast scores --------------------------------------------------------------------------------------------

def np_edge_decay(price, out, ent, res, nb):
    hours = np.maximum(res - ent, 0) / 3600
    width = max(hours.max(), 1.0) / nb
    idx = np.minimum((hours / width).astype(int), nb - 1)
    cnt = np.bincount(idx, minlength=nb)
    s = np.bincount(idx, weights=out - price, minlength=nb)
    return np.divide(s, cnt, out=np.zeros(nb), where=cnt > 0)


for size, n in (("small", 50), ("large", 200_000)):
    p = rng.uniform(0.01, 0.99, n)
    y = (rng.uniform(size=n) < p).astype(float)
    pl, yl = arg(size, p), arg(size, y)
    row("log_loss vs sklearn", size, lambda: q.log_loss(pl, yl), lambda: sk_log_loss(y, p),
        check=lambda a, b: close(a, b, rtol=1e-9))
    # One scalar libm log per item, where numpy's vectorised log (whose
    # bits depend on the CPU) takes the reference's.
    note = same_bits_note("a scalar libm log per item vs numpy's vectorised log", "the libm logs alone",
                          lambda x=np.where(y == 0.0, 1 - p, p): testkit.libm_logs(x)) if size == "large" else ""
    row("log_loss vs numpy", size, lambda: q.log_loss(pl, yl),
        lambda: -float(np.mean(np.log(np.where(y > 0.5, p, 1 - p)))), note, check=lambda a, b: close(a, b, rtol=1e-9))
    row("calibration_curve vs sklearn", size, lambda: q.calibration_curve(pl, yl),
        lambda: (sk_calibration(y, p, n_bins=10), brier_score_loss(y, p), sk_log_loss(y, p)))
    ent = rng.uniform(0, 1e6, n)
    res = ent + rng.exponential(3600 * 24, n)
    el, rl = arg(size, ent), arg(size, res)
    row("edge_decay vs numpy", size, lambda: q.edge_decay(pl, yl, el, rl), lambda: np_edge_decay(p, y, ent, res, 20),
        check=lambda a, b: close([e for _, e in a.decay_curve], b, rtol=1e-9, atol=1e-12))

print()
TABLE.summary()
