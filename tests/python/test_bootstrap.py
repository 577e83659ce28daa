"""Bootstrap module from Python: every resampling scheme against an
independent transcription of its draws (the system generator comes from the
optimal-stopping tests) with exact equality, interval coverage and standard
errors against closed forms, the jackknife against its closed forms, the
permutation test, the degenerate and boundary cases, seed reproducibility
across processes, refusal of unholdable resample counts and Ctrl-C."""

import math
import subprocess
import sys

import numpy as np
import pytest

import _quorvel as q
from helpers import ctrl_c_after, error_text
from test_optimal_stop import generator

NAN, INF = float("nan"), float("inf")
DATA = [0.3, -1.2, 2.5, 0.7, 0.1, -0.4, 1.9, 3.3, -2.2, 0.8, 1.1, -0.6, 0.05]
FUNCS = ["bootstrap_mean", "bootstrap_sharpe", "bootstrap_var", "bootstrap_correlation", "bootstrap_edge",
         "block_bootstrap", "circular_block_bootstrap", "stationary_bootstrap", "bootstrap_hypothesis_test",
         "bootstrap_prediction_interval", "jackknife_bias"]



# ---- reference transcription ------------------------------------------------------------------

def sat(x):
    """floor/ceil result to an unsigned index: NaN and negatives 0, saturating above."""
    return 0 if not x > 0 else min(int(x), 2 ** 64 - 1)


def floor(x):
    return x if math.isnan(x) else math.floor(x)


def ceil(x):
    return x if math.isnan(x) else math.ceil(x)


def ref_ci(t, conf):
    if not t:
        return 0.0, 0.0
    t = sorted(t)
    a = (1 - conf) * 0.5
    return t[min(sat(floor(a * len(t))), len(t) - 1)], t[min(sat(ceil((1 - a) * len(t))), len(t) - 1)]


def mean(v):
    s = 0.0
    for x in v:
        s += x
    return s / len(v)


def sharpe(v):
    m = mean(v)
    ss = 0.0
    for x in v:
        ss += (x - m) * (x - m)
    s = math.sqrt(ss / (len(v) - 1))
    return 0.0 if s < 1e-15 else m / s


def corr(pairs):
    mx, my = mean([p[0] for p in pairs]), mean([p[1] for p in pairs])
    sxy = sxx = syy = 0.0
    for x, y in pairs:
        sxy += (x - mx) * (y - my)
        sxx += (x - mx) * (x - mx)
        syy += (y - my) * (y - my)
    d = math.sqrt(sxx * syy)
    return 0.0 if d < 1e-15 else sxy / d


def summary(theta, t, conf):
    r = len(t)
    if r >= 2:
        m = mean(t)
        ss = 0.0
        for v in t:
            ss += (v - m) * (v - m)
        se = math.sqrt(ss / (r - 1))
    else:
        m, se = (t[0] if r else 0.0), 0.0
    lo, hi = ref_ci(t, conf)
    bias = m - theta
    return theta, lo, hi, se, r, bias if math.isfinite(bias) else 0.0


def ref_single(values, stat, r, conf, seed):
    u = generator(seed)
    n = len(values)
    draw = lambda m: int(u() * m) % m  # noqa: E731
    return summary(stat(values), [stat([values[draw(n)] for _ in range(n)]) for _ in range(r)], conf)


def ref_blocks(data, r, conf, seed, scheme):
    u = generator(seed)
    n = len(data)
    draw = lambda m: int(u() * m) % m  # noqa: E731
    t = []
    for _ in range(r):
        s = scheme(data, u, draw)
        assert len(s) == n
        t.append(mean(s))
    return summary(mean(data), t, conf)


def fixed_blocks(b):
    def scheme(x, u, draw):
        n = len(x)
        out = []
        for _ in range(1 if b >= n else -(-n // b)):
            s = draw(n - b + 1) if b < n else 0
            out += [x[min(s + k, n - 1)] for k in range(b) if len(out) + k < n]
        return out
    return scheme


def circular_blocks(b):
    def scheme(x, u, draw):
        n = len(x)
        out = []
        for _ in range(1 if b >= n else -(-n // b)):
            s = draw(n)
            out += [x[(s + k) % n] for k in range(min(b, n - len(out)))]
        return out
    return scheme


def stationary_blocks(e):
    def scheme(x, u, draw):
        n, p, out = len(x), 1 / e, []
        pos = draw(n)
        while len(out) < n:
            out.append(x[pos])
            pos = draw(n) if u() < p else (pos + 1) % n
        return out
    return scheme


def record(r):
    return r.point_estimate, r.ci_lower, r.ci_upper, r.std_error, r.n_resamples, r.bias


# ---- registration ---------------------------------------------------------------------------------

def test_registration_order_signatures_and_records():
    names = q.__all__
    i = names.index("BootstrapResult")
    assert names[i:i + 14] == ["BootstrapResult", "BootstrapHypothesisResult", "JackknifeResult"] + FUNCS
    assert q.bootstrap_var.__text_signature__ == "(returns, var_level=0.05, n_resamples=10000, confidence=0.95, seed=42)"
    assert q.stationary_bootstrap.__text_signature__ == \
        "(data, expected_block_size, n_resamples=10000, confidence=0.95, seed=42)"
    assert q.bootstrap_hypothesis_test.__text_signature__ == "(sample_a, sample_b, n_resamples=10000, seed=42)"
    assert q.jackknife_bias.__text_signature__ == '(data, statistic="mean")'
    assert q.bootstrap_mean.__doc__ is None and q.BootstrapResult.__doc__ is None
    for cls in ("BootstrapResult", "BootstrapHypothesisResult", "JackknifeResult"):
        assert error_text(TypeError, getattr(q, cls)) == "No constructor defined for " + cls
    r = q.jackknife_bias([1.0, 2.0])
    with pytest.raises(AttributeError):
        r.bias = 1.0
    r.pseudovalues.append(9.0)
    assert r.pseudovalues == [1.0, 2.0]
    assert error_text(TypeError, lambda: q.bootstrap_mean("abc")).startswith("argument 'data': ")
    assert error_text(OverflowError, lambda: q.bootstrap_mean([1.0], -1)) == "can't convert negative int to unsigned"


# ---- exact draws ------------------------------------------------------------------------------------

PAIRS = list(zip(DATA, [x * 0.5 + math.sin(i) for i, x in enumerate(DATA)]))


@pytest.mark.parametrize("name, call, ref", [
    ("mean", lambda r, c, s: q.bootstrap_mean(DATA, r, c, s), lambda r, c, s: ref_single(DATA, mean, r, c, s)),
    ("sharpe", lambda r, c, s: q.bootstrap_sharpe(DATA, r, c, s), lambda r, c, s: ref_single(DATA, sharpe, r, c, s)),
    ("var", lambda r, c, s: q.bootstrap_var(DATA, 0.2, r, c, s),
     lambda r, c, s: ref_single(DATA, lambda v: sorted(v)[2], r, c, s)),
    ("corr", lambda r, c, s: q.bootstrap_correlation([p[0] for p in PAIRS], [p[1] for p in PAIRS] + [5.0], r, c, s),
     lambda r, c, s: ref_single(PAIRS, corr, r, c, s)),
    ("edge", lambda r, c, s: q.bootstrap_edge(DATA[:-1], DATA[1:] + [7.0, 8.0], r, c, s),
     lambda r, c, s: ref_single([b - a for a, b in zip(DATA[:-1], DATA[1:])], mean, r, c, s)),
    ("prediction", lambda r, c, s: q.bootstrap_prediction_interval(DATA, 2.5, r, c, s),
     lambda r, c, s: (lambda u: summary(2.5, [DATA[int(u() * 13) % 13] + 2.5 for _ in range(r)], c))(generator(s))),
    ("block3", lambda r, c, s: q.block_bootstrap(DATA, 3, r, c, s),
     lambda r, c, s: ref_blocks(DATA, r, c, s, fixed_blocks(3))),
    ("circular4", lambda r, c, s: q.circular_block_bootstrap(DATA, 4, r, c, s),
     lambda r, c, s: ref_blocks(DATA, r, c, s, circular_blocks(4))),
    ("circular_long", lambda r, c, s: q.circular_block_bootstrap(DATA, 2 ** 64 - 1, r, c, s),
     lambda r, c, s: ref_blocks(DATA, r, c, s, circular_blocks(2 ** 64 - 1))),
    ("stationary", lambda r, c, s: q.stationary_bootstrap(DATA, 3.5, r, c, s),
     lambda r, c, s: ref_blocks(DATA, r, c, s, stationary_blocks(3.5))),
    ("stationary_p1", lambda r, c, s: q.stationary_bootstrap(DATA, 0.5, r, c, s),
     lambda r, c, s: ref_blocks(DATA, r, c, s, stationary_blocks(0.5))),
])
@pytest.mark.parametrize("r, conf, seed", [(40, 0.95, 42), (1, 0.9, 7), (0, 0.95, 3), (25, 1.0, 2 ** 64 - 1),
                                           (25, 0.0, 11), (25, NAN, 5), (25, 1.5, 0)])
def test_resamples_match_transcription(name, call, ref, r, conf, seed):
    got, want = record(call(r, conf, seed)), ref(r, conf, seed)
    assert got == want


def test_percentile_indices_have_no_rounding_correction():
    # 1000 statistics at confidence 0.9: a*R computes to 49.999999999999986, so the indices are 49 and 950.
    data = [float(i) for i in range(50)]
    got = q.bootstrap_mean(data, 1000, 0.9, 4)
    assert record(got) == ref_single(data, mean, 1000, 0.9, 4)


# ---- statistical properties ----------------------------------------------------------------------

def test_mean_interval_covers_and_std_error_matches_closed_form():
    rng = np.random.default_rng(5)
    hits, ratios = 0, []
    for trial in range(200):
        x = rng.normal(1.0, 2.0, 60)
        r = q.bootstrap_mean(x.tolist(), 2000, 0.95, trial)
        hits += r.ci_lower <= 1.0 <= r.ci_upper
        ratios.append(r.std_error / (x.std(ddof=0) / math.sqrt(60)))
    assert 0.89 <= hits / 200 <= 0.99
    assert np.mean(ratios) == pytest.approx(1.0, abs=0.02)


def test_block_schemes_widen_the_error_of_a_dependent_series():
    rng = np.random.default_rng(8)
    e = rng.normal(size=2000)
    x = np.zeros(2000)
    for i in range(1, 2000):
        x[i] = 0.8 * x[i - 1] + e[i]
    # Long-run standard error of the mean of an AR(1): sigma_e / (1 - phi) / sqrt(n).
    target = 1.0 / 0.2 / math.sqrt(2000)
    iid = q.bootstrap_mean(x.tolist(), 500).std_error
    assert iid < 0.5 * target
    for r in (q.block_bootstrap(x.tolist(), 100, 500), q.circular_block_bootstrap(x.tolist(), 100, 500),
              q.stationary_bootstrap(x.tolist(), 100.0, 500)):
        assert r.std_error == pytest.approx(target, rel=0.3)


def test_correlation_and_sharpe_point_estimates_match_numpy():
    rng = np.random.default_rng(2)
    x, y = rng.normal(size=40), rng.normal(size=40)
    y += x
    assert q.bootstrap_correlation(x.tolist(), y.tolist(), 0).point_estimate == pytest.approx(
        np.corrcoef(x, y)[0, 1], rel=1e-13)
    assert q.bootstrap_sharpe(x.tolist(), 0).point_estimate == pytest.approx(x.mean() / x.std(ddof=1), rel=1e-13)
    assert q.bootstrap_var(x.tolist(), 0.1, 0).point_estimate == np.sort(x)[4]


# ---- degenerate and boundary cases ---------------------------------------------------------------

@pytest.mark.parametrize("result, expected", [
    (lambda: q.bootstrap_mean([], 5), (0.0, 0.0, 0.0, 0.0, 5, 0.0)),
    (lambda: q.bootstrap_sharpe([1.0], 5), (0.0, 0.0, 0.0, 0.0, 5, 0.0)),
    (lambda: q.bootstrap_sharpe([0.5] * 6, 50), (0.0, 0.0, 0.0, 0.0, 50, 0.0)),
    (lambda: q.bootstrap_correlation([1.0, 2.0], [3.0], 5), (0.0, 0.0, 0.0, 0.0, 5, 0.0)),
    (lambda: q.bootstrap_correlation([1.0] * 5, [1.0, 2.0, 3.0, 4.0, 5.0], 30), (0.0, 0.0, 0.0, 0.0, 30, 0.0)),
    (lambda: q.bootstrap_edge([], [1.0], 5), (0.0, 0.0, 0.0, 0.0, 5, 0.0)),
    (lambda: q.bootstrap_prediction_interval([], 2.5, 5), (2.5, 2.5, 2.5, 0.0, 5, 0.0)),
    (lambda: q.bootstrap_mean([2.0, 4.0], 0), (3.0, 0.0, 0.0, 0.0, 0, -3.0)),
    (lambda: q.block_bootstrap([1.0, 2.0, 3.0, 4.0], 4, 20), (2.5, 2.5, 2.5, 0.0, 20, 0.0)),
    (lambda: q.block_bootstrap([1.0, 2.0, 3.0, 4.0], 2 ** 64 - 1, 20), (2.5, 2.5, 2.5, 0.0, 20, 0.0)),
    (lambda: q.circular_block_bootstrap([1.0, 2.0, 3.0, 4.0], 9, 20), (2.5, 2.5, 2.5, 0.0, 20, 0.0)),
    (lambda: q.block_bootstrap([1.0, 2.0], 0, 7), (0.0, 0.0, 0.0, 0.0, 7, 0.0)),
    (lambda: q.circular_block_bootstrap([], 3, 7), (0.0, 0.0, 0.0, 0.0, 7, 0.0)),
    (lambda: q.stationary_bootstrap([1.0, 2.0], 0.0, 7), (0.0, 0.0, 0.0, 0.0, 7, 0.0)),
    (lambda: q.stationary_bootstrap([1.0, 2.0], -3.0, 7), (0.0, 0.0, 0.0, 0.0, 7, 0.0)),
    (lambda: q.stationary_bootstrap([1.0, 2.0, 3.0, 4.0], INF, 20), (2.5, 2.5, 2.5, 0.0, 20, 0.0)),
    (lambda: q.stationary_bootstrap([1.0, 2.0, 3.0, 4.0], NAN, 20), (2.5, 2.5, 2.5, 0.0, 20, 0.0)),
    # Degenerate inputs never allocate room for the statistics.
    (lambda: q.bootstrap_mean([], 2 ** 64 - 1), (0.0, 0.0, 0.0, 0.0, 2 ** 64 - 1, 0.0)),
])
def test_degenerate_and_boundary_results(result, expected):
    assert record(result()) == expected


@pytest.mark.parametrize("level, expected", [(1.0, 3.3), (7.0, 3.3), (0.0, -2.2), (-1.0, -2.2), (NAN, -2.2)])
def test_var_level_extremes(level, expected):
    assert q.bootstrap_var(DATA, level, 0).point_estimate == expected


def test_reprs():
    assert repr(q.bootstrap_mean([], 5)) == \
        "BootstrapResult(est=0.000000, ci=[0.000000, 0.000000], se=0.000000, n=5, bias=0.000000)"
    assert repr(q.bootstrap_mean([INF, 1.0], 3)).startswith("BootstrapResult(est=inf, ci=[")
    assert repr(q.jackknife_bias([5.0])) == "JackknifeResult(est=5.000000, bias=0.000000, se=0.000000, n=0)"
    assert repr(q.bootstrap_hypothesis_test([], [1.0])) == \
        "BootstrapHypothesisResult(stat=0.000000, p=1.000000, reject=false)"
    assert repr(q.bootstrap_hypothesis_test([1.0], [2.0], 0)) == \
        "BootstrapHypothesisResult(stat=-1.000000, p=NaN, reject=false)"


def test_same_seed_same_record_in_another_process():
    code = ("import _quorvel as q; print(repr(q.stationary_bootstrap([0.3, -1.2, 2.5, 0.7, 0.1], 2.0, 500, "
            "0.9, 99)), q.bootstrap_hypothesis_test([1.0, 2.0, 5.0], [0.5, 1.5], 300, 5).p_value)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split()
    here = repr(q.stationary_bootstrap([0.3, -1.2, 2.5, 0.7, 0.1], 2.0, 500, 0.9, 99))
    assert " ".join(out[:-1]) == here
    assert float(out[-1]) == q.bootstrap_hypothesis_test([1.0, 2.0, 5.0], [0.5, 1.5], 300, 5).p_value
    assert record(q.bootstrap_mean(DATA, 100, seed=1)) != record(q.bootstrap_mean(DATA, 100, seed=2))


# ---- jackknife ------------------------------------------------------------------------------------

def test_jackknife_closed_forms():
    r = q.jackknife_bias([1.0, 2.0, 3.0, 4.0])
    assert (r.estimate, r.bias, r.pseudovalues) == (2.5, 0.0, [1.0, 2.0, 3.0, 4.0])
    assert r.std_error == pytest.approx(math.sqrt(5 / 12), rel=1e-15)
    # The jackknife standard error of a mean is the sample standard error.
    x = np.random.default_rng(3).normal(size=57)
    r = q.jackknife_bias(x.tolist(), "mean")
    assert r.std_error == pytest.approx(x.std(ddof=1) / math.sqrt(57), rel=1e-12)
    assert abs(r.bias) < 1e-13
    s = q.jackknife_bias([1.0, 2.0], "sharpe")
    theta = 1.5 / math.sqrt(0.5)
    assert (s.estimate, s.pseudovalues) == (theta, [2 * theta, 2 * theta])
    assert (q.jackknife_bias([]).estimate, q.jackknife_bias([], "var").pseudovalues) == (0.0, [])


@pytest.mark.parametrize("stat", ["var", "sharpe", "mean", "std", "Var"])
@pytest.mark.parametrize("n", [2, 3, 19, 20, 40, 61])
def test_jackknife_matches_leave_one_out_reference(stat, n):
    x = np.random.default_rng(n).normal(size=n).round(1).tolist()  # rounding makes ties

    def named(v):
        if stat == "var":
            return sorted(v)[min(len(v) - 1, math.floor(0.05 * len(v)))] if v else 0.0
        if stat == "sharpe":
            return sharpe(v) if len(v) >= 2 else 0.0
        return mean(v)
    theta = named(x)
    loo = [named(x[:i] + x[i + 1:]) for i in range(n)]
    m = mean(loo)
    ss = 0.0
    for v in loo:
        ss += (v - m) * (v - m)
    r = q.jackknife_bias(x, stat)
    assert r.estimate == theta
    assert r.pseudovalues == [n * theta - (n - 1) * v for v in loo]
    assert (r.bias, r.std_error) == ((m - theta) * (n - 1), math.sqrt((n - 1) * ss / n))


# ---- permutation test -------------------------------------------------------------------------------

def ref_permutation(a, b, r, seed):
    u = generator(seed)
    pooled, na, d = a + b, len(a), mean(a) - mean(b)
    diffs, extreme = [], 0
    for _ in range(r):
        w = list(pooled)
        for i in range(na):
            c = int(u() * (len(w) - i)) % (len(w) - i)
            w[i], w[i + c] = w[i + c], w[i]
        dj = mean(w[:na]) - mean(w[na:])
        extreme += abs(dj) >= abs(d)
        diffs.append(dj)
    p = extreme / r
    return (d, p, *ref_ci(diffs, 0.95), p < 0.05)


@pytest.mark.parametrize("a, b, r, seed", [
    (DATA[:6], DATA[6:], 200, 42), ([5.0, 6.0, 7.0, 5.5, 6.5], [1.0, 1.5, 0.5, 2.0], 300, 1), ([1.0, 2.0], [2.0, 1.0], 50, 9),
])
def test_permutation_test_matches_transcription(a, b, r, seed):
    got = q.bootstrap_hypothesis_test(a, b, r, seed)
    assert (got.test_statistic, got.p_value, got.ci_lower, got.ci_upper, got.reject) == ref_permutation(a, b, r, seed)


def test_permutation_test_decides():
    rng = np.random.default_rng(4)
    far = q.bootstrap_hypothesis_test((rng.normal(size=40) + 1.5).tolist(), rng.normal(size=40).tolist(), 2000)
    assert far.reject and far.p_value < 0.01 and far.ci_lower < 0 < far.ci_upper
    same = q.bootstrap_hypothesis_test([1.0, 2.0], [2.0, 1.0], 100)
    assert (same.p_value, same.reject) == (1.0, False)
    empty = q.bootstrap_hypothesis_test([1.0], [], 100)
    assert (empty.test_statistic, empty.p_value, empty.ci_lower, empty.ci_upper, empty.reject) == (0, 1.0, 0, 0, False)


# ---- resources ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("call", [
    lambda: q.bootstrap_mean([1.0], 2 ** 62), lambda: q.stationary_bootstrap([1.0], 2.0, 2 ** 63),
    lambda: q.bootstrap_hypothesis_test([1.0], [2.0], 2 ** 64 - 1),
])
def test_unholdable_resample_counts_raise_memory_error(call):
    with pytest.raises(MemoryError):
        call()


def test_long_bootstrap_answers_interrupts():
    data = [float(i % 17) for i in range(100_000)]
    with ctrl_c_after(0.2), pytest.raises(KeyboardInterrupt):
        q.bootstrap_sharpe(data, 1_000_000)
