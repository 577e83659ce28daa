"""Fractional differentiation from Python: weights against the binomial
closed form and the convolution identity (1-B)^a (1-B)^b = (1-B)^(a+b),
both transforms against numpy.convolve, the Dickey-Fuller statistic against
statsmodels' adfuller without lags, the grid search against a
numpy/statsmodels reference, the worked examples, and the validation texts
in their order."""

import warnings

import numpy as np
import pytest
from scipy.special import binom
from statsmodels.tsa.stattools import adfuller

import _quorvel as q
from helpers import error_text

NAN, INF = float("nan"), float("inf")


def adf_ref(x):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        return adfuller(x, maxlag=0, regression="c", autolag=None)[0]



def test_registration_and_docstrings():
    names = q.__all__
    i = names.index("frac_diff_weights")
    assert names[i:i + 5] == ["frac_diff_weights", "frac_diff_ffd", "frac_diff_expanding", "adf_statistic",
                              "min_frac_diff"]
    assert q.frac_diff_weights.__text_signature__ == "(d, threshold=1e-5)"
    assert q.frac_diff_ffd.__text_signature__ == "(series, d, threshold=1e-5)"
    assert q.min_frac_diff.__text_signature__ == \
        "(series, p_threshold=0.05, max_d=1.0, n_steps=20, weight_threshold=1e-5)"
    assert q.frac_diff_weights.__doc__.startswith("Compute the fractional differentiation weights for order `d`.")
    assert q.frac_diff_ffd.__doc__.startswith("Fixed-Width Window Fractional Differentiation (FFD).")
    assert q.frac_diff_expanding.__doc__.startswith("Expanding-window (full-memory) fractional differentiation.")
    assert q.adf_statistic.__doc__.startswith("Simplified Augmented Dickey-Fuller test statistic (no augmenting lags).")
    assert "1%: -3.43,  5%: -2.862,  10%: -2.567" in q.adf_statistic.__doc__
    assert "`p_threshold` takes no part" in q.min_frac_diff.__doc__


@pytest.mark.parametrize("d", [0.05, 0.3, 0.5, 0.77, 1.4, 2.6])
def test_weights_are_the_binomial_series(d):
    w = q.frac_diff_weights(d, 1e-9)
    k = np.arange(len(w))
    np.testing.assert_allclose(w, (-1.0) ** k * binom(d, k), rtol=1e-11, atol=1e-15)
    assert abs(w[-1]) >= 1e-9 and len(w) <= 100001


@pytest.mark.parametrize("a, b", [(0.3, 0.7), (0.5, 0.5), (0.4, 1.0), (0.25, 0.6)])
def test_weights_compose_by_convolution(a, b):
    head = 60
    # The first `head` terms of the product only need the first `head` terms of each factor.
    conv = np.convolve(q.frac_diff_weights(a, 1e-15)[:head], q.frac_diff_weights(b, 1e-15)[:head])[:head]
    np.testing.assert_allclose(conv, (q.frac_diff_weights(a + b, 1e-15) + [0.0] * head)[:head], atol=1e-12)


@pytest.mark.parametrize("d, threshold, expected", [
    (1.0, 1e-5, [1.0, -1.0]), (0.0, 1e-5, [1.0]), (2.0, 1e-5, [1.0, -2.0, 1.0]),
    (0.5, 0.1, [1.0, -0.5, -0.125]), (0.5, -0.1, [1.0, -0.5, -0.125]), (NAN, 1e-5, [1.0]),
    (0.5, INF, [1.0]), (0.3, 0.3, [1.0, -0.30000000000000004]),
])
def test_weight_examples(d, threshold, expected):
    assert q.frac_diff_weights(d, threshold) == expected


def test_weight_counts():
    assert len(q.frac_diff_weights(0.5)) == 927
    assert q.frac_diff_weights(-1.0) == [1.0] * 100001
    assert len(q.frac_diff_weights(0.5, 0.0)) == len(q.frac_diff_weights(0.5, 1e-15))


@pytest.mark.parametrize("d, threshold", [(0.4, 1e-3), (0.8, 1e-4), (1.0, 1e-5), (0.15, 1e-2)])
def test_ffd_and_expanding_match_convolution(d, threshold):
    x = np.cumsum(np.random.default_rng(1).normal(size=600)) + 100
    w = np.array(q.frac_diff_weights(d, threshold))
    np.testing.assert_allclose(q.frac_diff_ffd(x.tolist(), d, threshold), np.convolve(x, w, "valid"),
                               rtol=1e-12, atol=1e-10)
    full = [1.0]
    for k in range(1, len(x)):
        full.append(-full[-1] * (d - k + 1) / k)
    np.testing.assert_allclose(q.frac_diff_expanding(x.tolist(), d), np.convolve(x, full)[:len(x)],
                               rtol=1e-12, atol=1e-9)


@pytest.mark.parametrize("call, expected", [
    (lambda: q.frac_diff_ffd([1.0, 2.0, 4.0, 7.0], 1.0), [1.0, 2.0, 3.0]),
    (lambda: q.frac_diff_ffd([1.0, 2.0, 4.0, 7.0], 2.0), [1.0, 1.0]),
    (lambda: q.frac_diff_ffd([1.0, NAN, INF, 7.0], 0.0), [1.0, 0.0, 0.0, 7.0]),
    (lambda: q.frac_diff_ffd([1.0, 2.0], -0.0), [1.0, 2.0]),
    (lambda: q.frac_diff_ffd([1.0, 2.0, 4.0], 2.0, 5e-324), [1.0]),
    (lambda: q.frac_diff_ffd([1.0, 2.0, 4.0, NAN, 3.0, 5.0, 6.0], 1.0), [1.0, 2.0, 0.0, 0.0, 2.0, 1.0]),
    (lambda: q.frac_diff_expanding([1.0, 2.0, 4.0, 7.0], 1.0), [1.0, 1.0, 2.0, 3.0]),
    (lambda: q.frac_diff_expanding([1.0, 2.0, 4.0, 7.0], 0.5), [1.0, 1.5, 2.875, 4.6875]),
    (lambda: q.frac_diff_expanding([3.0], 0.5), [3.0]),
])
def test_transform_examples(call, expected):
    assert call() == expected


@pytest.mark.parametrize("call, text", [
    (lambda: q.frac_diff_ffd([], NAN, 0.0), "series must not be empty"),
    (lambda: q.frac_diff_ffd([1.0], NAN, 0.0), "d must be a non-negative finite number"),
    (lambda: q.frac_diff_ffd([1.0], -0.1), "d must be a non-negative finite number"),
    (lambda: q.frac_diff_ffd([1.0], INF), "d must be a non-negative finite number"),
    (lambda: q.frac_diff_ffd([1.0], 0.5, 0.0), "threshold must be a positive finite number"),
    (lambda: q.frac_diff_ffd([1.0], 0.5, -1e-5), "threshold must be a positive finite number"),
    (lambda: q.frac_diff_ffd([1.0], 0.5, NAN), "threshold must be a positive finite number"),
    (lambda: q.frac_diff_ffd([1.0], 0.5, INF), "threshold must be a positive finite number"),
    (lambda: q.frac_diff_ffd([1.0, 2.0], 2.0), "series too short for the given d and threshold (need more history)"),
    (lambda: q.frac_diff_expanding([], -1.0), "series must not be empty"),
    (lambda: q.frac_diff_expanding([1.0], NAN), "d must be a non-negative finite number"),
    (lambda: q.adf_statistic([1.0, NAN]), "series must have at least 3 observations for ADF test"),
    (lambda: q.adf_statistic([1.0, 2.0, INF]), "series contains non-finite values (NaN or Inf)"),
    (lambda: q.min_frac_diff([1.0] * 9, max_d=-1.0), "series must have at least 10 observations for min_frac_diff"),
    (lambda: q.min_frac_diff([1.0] * 10, max_d=0.0), "max_d must be a positive finite number"),
    (lambda: q.min_frac_diff([1.0] * 10, max_d=INF), "max_d must be a positive finite number"),
])
def test_validation_texts_in_order(call, text):
    assert error_text(ValueError, call) == text


def test_ffd_length_boundary():
    w = q.frac_diff_weights(0.9, 1e-2)
    x = list(np.linspace(1.0, 2.0, len(w)))
    assert len(q.frac_diff_ffd(x, 0.9, 1e-2)) == 1
    assert error_text(ValueError, lambda: q.frac_diff_ffd(x[1:], 0.9, 1e-2)).startswith("series too short")


@pytest.mark.parametrize("seed, n, phi", [(0, 50, 0.5), (1, 200, 0.95), (2, 1000, 1.0), (3, 30, 0.0)])
def test_adf_matches_statsmodels(seed, n, phi):
    e = np.random.default_rng(seed).normal(size=n)
    x = np.zeros(n)
    for i in range(1, n):
        x[i] = phi * x[i - 1] + e[i]
    ref = adf_ref(x)
    assert q.adf_statistic(x.tolist()) == pytest.approx(ref, rel=1e-9)


@pytest.mark.parametrize("x, expected", [
    ([1.0, 2.0, 4.0, 3.0, 5.0], -0.92582), ([1.0, 2.0, 4.0, 3.0], -1.27017), ([2.0] * 6, -INF),
    ([1.0, 2.0, 3.0, 4.0, 5.0], -INF), ([1.0, 3.0, 2.0], -INF),
])
def test_adf_examples(x, expected):
    assert q.adf_statistic(x) == pytest.approx(expected, abs=1e-5)


def test_min_frac_diff_matches_reference_search():
    x = (np.cumsum(np.random.default_rng(6).normal(size=2500)) + 50).tolist()
    got_d, points = q.min_frac_diff(x, 0.05, 1.0, 10, 1e-3)
    ref, opt = [], 1.0
    for i in range(11):
        d = i * (1.0 / 10)
        if d < 1e-15:
            cand = np.array(x)
        else:
            w = np.array(q.frac_diff_weights(d, 1e-3))
            if len(w) > len(x) or len(x) - len(w) + 1 < 3:
                continue
            cand = np.convolve(x, w, "valid")
        stat = adf_ref(cand)
        ref.append((d, stat))
        if opt == 1.0 and stat < -2.862 and not any(s < -2.862 for _, s in ref[:-1]):
            opt = d
    assert [p[0] for p in points] == [r[0] for r in ref]
    np.testing.assert_allclose([p[1] for p in points], [r[1] for r in ref], rtol=1e-8)
    assert got_d == opt and 0.0 < got_d < 1.0


@pytest.mark.parametrize("p_threshold", [0.05, 7.5, NAN, True])
def test_min_frac_diff_of_a_constant_series(p_threshold):
    assert q.min_frac_diff([1.0] * 10, p_threshold) == (0.0, [(0.0, -INF), (1.0, -INF)])


@pytest.mark.parametrize("n_steps", [0, 1, 2])
def test_min_frac_diff_small_grids_have_three_points(n_steps):
    x = [float(v) for v in [1, 3, 2, 5, 4, 6, 5, 8, 7, 9, 8, 10]]
    _, points = q.min_frac_diff(x, 0.05, 1.0, n_steps, 0.3)
    assert [p[0] for p in points] == [0.0, 0.5, 1.0]


def test_min_frac_diff_edges():
    growing = [float(v * v) for v in range(12)]
    d, points = q.min_frac_diff(growing, max_d=0.5, n_steps=2, weight_threshold=0.5)
    assert [p[0] for p in points] == [0.0, 0.25, 0.5]
    assert d == 0.5 and all(s >= -2.862 for _, s in points)  # never passes: max_d
    # A NaN skips d = 0; the transformed candidates carry 0.0 instead.
    with_nan = [1.0, 3.0, 2.0, NAN, 4.0, 6.0, 5.0, 8.0, 7.0, 9.0, 8.0, 10.0]
    assert [p[0] for p in q.min_frac_diff(with_nan, n_steps=2, weight_threshold=0.3)[1]] == [0.5, 1.0]
    with pytest.raises(MemoryError):
        q.min_frac_diff([1.0] * 10, n_steps=2 ** 64 - 1)
    with pytest.raises(MemoryError):
        q.min_frac_diff([1.0] * 10, n_steps=2 ** 62)


@pytest.mark.parametrize("n", [9, 37, 64])
def test_transforms_sum_in_lag_order(n):
    # Exact equality with sums taken term by term from lag 0 on.
    x = (np.cumsum(np.random.default_rng(n).normal(size=n)) + 10).tolist()
    w = q.frac_diff_weights(0.6, 5e-2)
    m = len(w)
    ffd = []
    for j in range(n - m + 1):
        s = 0.0
        for lag in range(m):
            s += w[lag] * x[j + m - 1 - lag]
        ffd.append(s)
    assert q.frac_diff_ffd(x, 0.6, 5e-2) == ffd
    full = [1.0]
    for k in range(1, n):
        full.append(((0.6 - k) + 1) * -full[-1] / k)
    exp = []
    for t in range(n):
        s = 0.0
        for lag in range(t + 1):
            s += full[lag] * x[t - lag]
        exp.append(s)
    assert q.frac_diff_expanding(x, 0.6) == exp
