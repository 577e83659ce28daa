"""Kelly and edge sizing: worked values, the domain fallbacks (0.0 instead
of an exception), the fraction clamp, caps, budgets and yield adjustments,
checked against the closed forms evaluated in numpy."""
import math

import numpy as np
import pytest

import _quorvel as q

NAN, INF = float("nan"), float("inf")
FUNCS = ["kelly", "kelly_no", "fractional_kelly", "kelly_size", "multi_kelly", "liquidity_adjusted_kelly",
         "edge", "yield_adjusted_kelly", "opportunity_cost", "breakeven_edge", "yield_adjusted_kelly_size"]


def test_registration_order_and_signatures():
    i = q.__all__.index("Engine") + 1
    assert q.__all__[i:i + len(FUNCS)] == FUNCS
    assert q.yield_adjusted_kelly.__text_signature__ == "(prob, price, rfr, duration_days, fraction=1.0)"
    assert q.yield_adjusted_kelly_size.__text_signature__ == (
        "(prob, price, rfr, duration_days, bankroll, fraction=0.5, max_size=1000.0)")
    assert q.kelly.__doc__.startswith("Kelly fraction for buying YES at `market_price`")


@pytest.mark.parametrize("fn,args,expected", [
    ("kelly", (1.0, 0.5), 1.0),
    ("kelly", (0.6, 0.6), 0.0),
    ("kelly", (0.7, 0.0), 0.0),
    ("kelly", (0.7, 1.0), 0.0),
    ("kelly", (1.2, 0.5), 0.0),
    ("kelly", (-0.1, 0.5), 0.0),
    ("kelly", (NAN, 0.5), 0.0),
    ("kelly", (0.6, INF), 0.0),
    ("kelly", (0.6, 0.5), 0.2),
    ("kelly_no", (0.3, 0.5), 0.4),
    ("kelly_no", (0.5, 0.5), 0.0),
    ("kelly_no", (0.3, 1.0), 0.0),
    ("fractional_kelly", (0.6, 0.5, 2.0), 0.2),
    ("fractional_kelly", (0.6, 0.5, -1.0), 0.0),
    ("fractional_kelly", (0.6, 0.5, 0.5), 0.1),
    ("kelly_size", (0.6, 0.5, 1000.0, 0.5, 100.0), 100.0),
    ("kelly_size", (0.6, 0.5, 1000.0, 0.5, 1000.0), 200.0),
    ("kelly_size", (0.6, 0.5, 0.0, 0.5, 1000.0), 0.0),
    ("kelly_size", (0.6, 0.5, 1000.0, 0.5, -5.0), 0.0),
    ("kelly_size", (0.5, 0.6, INF, 0.5, 1000.0), 0.0),
    ("liquidity_adjusted_kelly", (0.6, 0.5, 1000.0, 0.5, 50.0, 1000.0), 50.0),
    ("liquidity_adjusted_kelly", (0.6, 0.5, 1000.0, 0.5, 500.0, 1000.0), 200.0),
    ("liquidity_adjusted_kelly", (0.6, 0.5, 1000.0, 0.5, 0.0, 1000.0), 0.0),
    ("edge", (0.3, 0.5), -0.2),
    ("breakeven_edge", (0.05, 365.0), 0.05),
    ("breakeven_edge", (-0.05, 365.0), -0.05),
    ("breakeven_edge", (0.05, -1.0), 0.0),
    ("opportunity_cost", (1000.0, 0.05, 73.0), 10.0),
    ("opportunity_cost", (-1.0, 0.05, 10.0), 0.0),
    ("opportunity_cost", (1e308, 1e10, 365.0), 0.0),
    ("yield_adjusted_kelly", (0.6, 0.5, 0.05, 365.0), 0.15),
    ("yield_adjusted_kelly", (0.6, 0.5, 0.5, 365.0), 0.0),
    ("yield_adjusted_kelly", (0.6, 0.5, -0.05, 365.0), 0.25),
    ("yield_adjusted_kelly", (0.6, 0.5, 0.05, -0.0), 0.2),
    ("yield_adjusted_kelly", (0.6, 0.5, 0.05, INF), 0.0),
    ("yield_adjusted_kelly_size", (0.6, 0.5, 0.04, 73.0, 1000.0), 1000.0 * 0.5 * (0.2 - 0.04 * 73 / 365) / 0.5),
])
def test_values(fn, args, expected):
    assert getattr(q, fn)(*args) == pytest.approx(expected, rel=1e-12, abs=1e-15)


def test_nan_fraction_propagates_only_where_unsized():
    assert math.isnan(q.fractional_kelly(0.6, 0.5, NAN))
    assert math.isnan(q.yield_adjusted_kelly(0.6, 0.5, 0.05, 10.0, NAN))
    assert math.isnan(q.edge(NAN, 0.5))


@pytest.mark.parametrize("fn,n", [("kelly_size", 5), ("liquidity_adjusted_kelly", 6),
                                  ("yield_adjusted_kelly_size", 7)])
def test_sizes_are_zero_for_any_nan_argument(fn, n):
    base = {"kelly_size": [0.6, 0.5, 1000.0, 0.5, 1000.0],
            "liquidity_adjusted_kelly": [0.6, 0.5, 1000.0, 0.5, 500.0, 1000.0],
            "yield_adjusted_kelly_size": [0.6, 0.5, 0.04, 73.0, 1000.0, 0.5, 1000.0]}[fn]
    assert getattr(q, fn)(*base) > 0
    for i in range(n):
        args = list(base)
        args[i] = NAN
        assert getattr(q, fn)(*args) == 0.0, i


def test_multi_kelly_against_numpy():
    rng = np.random.default_rng(7)
    probs, prices = rng.uniform(0, 1, 50), rng.uniform(0.01, 0.99, 50)
    k = np.where(prices < probs, (probs - prices) / (1 - prices), 0.0)
    for budget in (0.5, 1.0, 100.0):
        expected = k * (budget / k.sum()) if k.sum() > budget else k
        np.testing.assert_allclose(q.multi_kelly(list(probs), list(prices), budget), expected, rtol=1e-12)
    scaled = q.multi_kelly([0.6, 0.7], [0.5, 0.5], 0.5)
    assert scaled == pytest.approx([1 / 6, 1 / 3], rel=1e-12)
    assert q.multi_kelly([0.6, 0.7], [0.5, 0.5], 1.0) == pytest.approx([0.2, 0.4], rel=1e-12)
    assert len(q.multi_kelly([0.6, 0.7, 0.8], [0.5], 1.0)) == 1
    assert q.multi_kelly([], [0.5], 1.0) == []


def py_multi_kelly(probs, prices, budget):
    """Each fraction by the scalar domain tests, summed in index order."""
    f = []
    for p, P in zip(probs, prices):
        bad = (math.isinf(p) or math.isnan(p) or math.isnan(P) or P >= p or P >= 1.0 or P <= 0.0 or p > 1.0
               or p < 0.0 or math.isinf(P))
        f.append(0.0 if bad else (p - P) / (1.0 - P))
    s = 0.0
    for x in f:
        s += x
    return [x * (budget / s) for x in f] if s > budget and s > 0.0 else f


@pytest.mark.parametrize("budget", [0.5, 1e9])
def test_multi_kelly_exact_over_every_domain_case(budget):
    # Out-of-range, boundary, NaN and infinite entries mixed with valid ones,
    # from lists and from arrays: the same bits as the scalar rules.
    rng = np.random.default_rng(5)
    probs, prices = rng.uniform(-0.1, 1.1, 5000), rng.uniform(-0.1, 1.1, 5000)
    probs[::50], prices[3::70], probs[7::90], prices[9::110] = NAN, INF, -INF, NAN
    probs[11::130], prices[13::150], prices[15::170] = 1.0, 0.0, 1.0
    expected = py_multi_kelly(probs.tolist(), prices.tolist(), budget)
    assert q.multi_kelly(probs, prices, budget) == expected
    assert q.multi_kelly(probs.tolist(), prices[:4000].tolist(), budget) == py_multi_kelly(
        probs.tolist(), prices[:4000].tolist(), budget)


@pytest.mark.parametrize("call,exc", [
    (lambda: q.kelly("0.5", 0.5), TypeError),
    (lambda: q.multi_kelly("0.5", [0.5], 1.0), TypeError),
    (lambda: q.multi_kelly([0.5, "x"], [0.5, 0.5], 1.0), TypeError),
    (lambda: q.kelly(0.5), TypeError),
])
def test_argument_errors(call, exc):
    with pytest.raises(exc):
        call()
    with pytest.raises(TypeError, match="argument 'prob'"):
        q.kelly(prob=None, market_price=0.5)
