"""The signal module from Python: ema against pandas' recursive
exponential mean, combine_signals against numpy/scipy forms of its three
methods, the neutral results for degenerate input, argument errors,
docstrings and registration order."""
import numpy as np
import pandas as pd
import pytest
from scipy import special, stats

import _quorvel as q
from helpers import error_text

NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("n,span,seed", [(1, 3, 0), (50, 1, 1), (200, 10, 2), (1000, 77, 3)])
def test_ema_matches_pandas(n, span, seed):
    x = np.random.default_rng(seed).normal(size=n)
    ref = pd.Series(x).ewm(span=span, adjust=False).mean().iloc[-1]
    assert q.ema(x.tolist(), span) == pytest.approx(ref, rel=1e-12, abs=1e-15)


@pytest.mark.parametrize("values,span,expected", [
    ([], 5, 0.0),
    ([1.0, 2.0, 3.0], 0, 0.0),
    ([5.0], 3, 5.0),
    ([1.0, 3.0], 3, 2.0),
    ([NAN, 2.0], 1, 2.0),             # starts at 0.0, alpha 1
    ([1.0, INF, 3.0, -INF], 3, 2.0),  # infinite values are skipped
    ([INF], 3, 0.0),
])
def test_ema_cases(values, span, expected):
    assert q.ema(values, span) == expected


@pytest.mark.parametrize("args,expected", [
    ((3.0, 1.0, 2.0), 1.0),
    ((3.0, 1.0, -2.0), -1.0),
    ((3.0, 1.0, 1e-13), 0.0),
    ((3.0, 1.0, -1e-12), -2e12),
    ((INF, 1.0, 2.0), 0.0),
    ((3.0, NAN, 2.0), 0.0),
    ((3.0, 1.0, INF), 0.0),
])
def test_zscore(args, expected):
    assert q.zscore(*args) == expected


@pytest.mark.parametrize("age,half_life,expected", [
    (0.0, 10.0, 1.0),
    (10.0, 10.0, 0.5),
    (30.0, 10.0, 0.125),
    (-1.0, 10.0, 0.0),
    (INF, 10.0, 0.0),
    (NAN, 10.0, 0.0),
    (1.0, 0.0, 0.0),
    (1.0, -5.0, 0.0),
    (1.0, INF, 0.0),
    (1.0, NAN, 0.0),
])
def test_decay_weight(age, half_life, expected):
    assert q.decay_weight(age, half_life) == pytest.approx(expected, rel=1e-15)


def random_signals(seed, n=25):
    rng = np.random.default_rng(seed)
    return list(zip(rng.normal(size=n).tolist(), rng.uniform(0.1, 3.0, size=n).tolist()))


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_methods_match_reference(seed):
    sig = random_signals(seed)
    v, w = np.array(sig).T
    assert q.combine_signals(sig) == pytest.approx(np.average(v, weights=w), rel=1e-12)
    ranks = (stats.rankdata(v, method="ordinal") - 1) / (len(v) - 1)
    assert q.combine_signals(sig, "rank") == pytest.approx(np.average(ranks, weights=w), rel=1e-12)
    z = (v - v.mean()) / v.std()
    assert q.combine_signals(sig, method="zscore") == pytest.approx(
        special.expit(np.average(z, weights=w)), rel=1e-12)
    # Invalid pairs are dropped before any method sees them.
    dirty = sig + [(NAN, 1.0), (1.0, 0.0), (2.0, -1.0), (3.0, INF), (INF, 1.0), (4.0, NAN)]
    for method in ("weighted_avg", "rank", "zscore"):
        assert q.combine_signals(dirty, method) == q.combine_signals(sig, method)


@pytest.mark.parametrize("signals,method,expected", [
    ([], "weighted_avg", 0.0),
    ([(1.0, 0.0), (2.0, 0.0)], "rank", 0.0),
    ([(2.0, 1.0), (4.0, 3.0)], "weighted_avg", 3.5),
    ([(2.0, 1.0), (4.0, 3.0)], "no-such-method", 3.5),
    ([(2.0, 1.0), (4.0, 3.0)], "Rank", 3.5),
    ([(5.0, 1.0)], "rank", 5.0),
    ([(1.0, 1.0), (3.0, 1.0)], "rank", 0.5),
    ([(2.0, 1.0), (2.0, 1.0)], "rank", 0.5),
    ([(2.0, 1.0), (2.0, 3.0)], "rank", 0.75),  # equal values keep their given order
    ([(2.0, 1.0), (2.0, 5.0)], "zscore", 2.0),
    ([(1.0, 1.0), (3.0, 1.0)], "zscore", 0.5),
    ([(7.0, 2.0)], "zscore", 7.0),
    ([(1.0, 5e-324)], "weighted_avg", 1.0),
])
def test_combine_cases(signals, method, expected):
    assert q.combine_signals(signals, method) == expected


@pytest.mark.parametrize("call,param", [
    (lambda: q.ema("123", 2), "values"),
    (lambda: q.ema([1.0], 2.5), "span"),
    (lambda: q.zscore("a", 0.0, 1.0), "value"),
    (lambda: q.decay_weight(1.0, None), "half_life_secs"),
    (lambda: q.combine_signals([[1.0, 2.0]]), "signals"),
    (lambda: q.combine_signals([(1.0, "x")]), "signals"),
    (lambda: q.combine_signals("ab"), "signals"),
    (lambda: q.combine_signals([], method=3), "method"),
])
def test_argument_errors_name_the_parameter(call, param):
    assert error_text(TypeError, call).startswith(f"argument '{param}': ")


def test_pair_of_wrong_length_is_a_value_error():
    assert error_text(ValueError, lambda: q.combine_signals([(1.0, 2.0, 3.0)])) == (
        "expected tuple of length 2, but got tuple of length 3")


def test_negative_span_and_keywords():
    assert error_text(OverflowError, lambda: q.ema([1.0], -1)) == "can't convert negative int to unsigned"
    assert q.ema(values=[1.0, 3.0], span=3) == 2.0
    assert q.decay_weight(half_life_secs=10.0, age_secs=10.0) == 0.5


def test_docstrings_and_registration():
    assert q.combine_signals.__text_signature__ == '(signals, method="weighted_avg")'
    assert q.ema.__text_signature__ == "(values, span)"
    assert q.zscore.__text_signature__ == "(value, mean, std)"
    assert q.decay_weight.__text_signature__ == "(age_secs, half_life_secs)"
    assert q.combine_signals.__doc__.endswith("Returns 0.0 if no valid signals.")
    assert '- "rank": average of rank-normalized values (0..1)\n' in q.combine_signals.__doc__
    assert q.ema.__doc__.startswith("Exponential moving average of a series.\n\n`span` determines")
    assert q.decay_weight.__doc__.endswith("Returns weight in (0, 1]. Returns 0.0 for invalid inputs.")
    i = q.__all__.index("combine_signals")
    assert q.__all__[i:i + 4] == ["combine_signals", "ema", "zscore", "decay_weight"]
