"""Microstructure invariance: the four measures against their closed forms
(numpy powers), the informed-trade threshold, the analysis with its score
and its two error texts, and the record."""
import math

import numpy as np
import pytest

import _quorvel as q

NAN, INF = float("nan"), float("inf")
E = 2 / 3


def test_registration_and_surface():
    i = q.__all__.index("InvarianceResult")
    assert q.__all__[i:i + 6] == ["InvarianceResult", "trading_activity", "invariant_bet_size",
                                  "kyle_obizhaeva_impact", "is_informed_trade", "invariance_analysis"]
    assert q.is_informed_trade.__text_signature__ == "(trade_size, dollar_volume, volatility, threshold=2.0)"
    with pytest.raises(TypeError, match="No constructor defined for InvarianceResult"):
        q.InvarianceResult()


def test_measures_against_numpy():
    rng = np.random.default_rng(11)
    V, s, n, x = rng.uniform(1e3, 1e9, 30), rng.uniform(1e-4, 0.5, 30), rng.integers(1, 10000, 30), \
        rng.uniform(1, 1e4, 30)
    for Vi, si, ni, xi in zip(V, s, n, x):
        W = Vi * si ** E
        assert q.trading_activity(Vi, si) == pytest.approx(W, rel=1e-13)
        assert q.invariant_bet_size(Vi, si, int(ni)) == pytest.approx((W / ni) ** E, rel=1e-13)
        assert q.kyle_obizhaeva_impact(xi, Vi, si) == pytest.approx(si * math.sqrt(xi / W), rel=1e-13)
        assert q.is_informed_trade(xi, Vi, si, 0.5) == (xi > 0.5 * W ** E)


@pytest.mark.parametrize("fn,args,expected", [
    ("trading_activity", (1e6, 0.001), 10000.0),
    ("trading_activity", (1e6, 0.0), 0.0),
    ("trading_activity", (-1e6, 0.001), 0.0),
    ("trading_activity", (INF, 0.001), 0.0),
    ("invariant_bet_size", (1e6, 0.001, 0), 0.0),
    ("invariant_bet_size", (1e6, 0.001, 100), 100 ** E),
    ("kyle_obizhaeva_impact", (100.0, 1e6, 0.001), 0.0001),
    ("kyle_obizhaeva_impact", (0.0, 1e6, 0.001), 0.0),
])
def test_worked_values(fn, args, expected):
    assert getattr(q, fn)(*args) == pytest.approx(expected, rel=1e-9)


@pytest.mark.parametrize("args,expected", [
    ((1000.0, 1e6, 0.001), True), ((900.0, 1e6, 0.001), False), ((0.0, 1e6, 0.001), False),
    ((1.0, 1e6, 0.001, 0.0), True), ((1.0, 1e6, 0.001, -1.0), True), ((1e9, 1e6, 0.001, NAN), False),
    ((1000.0, NAN, 0.001), False),
])
def test_informed(args, expected):
    assert q.is_informed_trade(*args) is expected


def test_analysis():
    bet = 100 ** E
    r = q.invariance_analysis(1e6, 0.001, 100, bet)
    assert r.market_efficiency_score == pytest.approx(1.0, rel=1e-12)
    assert (r.trading_activity, r.bet_size, r.normal_trade_size) == pytest.approx((1e4, bet, 1e4 ** E), rel=1e-12)
    assert r.impact_per_bet == pytest.approx(0.001 * math.sqrt(bet / 1e4), rel=1e-12)
    assert repr(r) == "InvarianceResult(trading_activity=10000.0000, bet_size=21.5443, efficiency=1.0000)"
    for factor in (math.e, 1 / math.e):
        assert q.invariance_analysis(1e6, 0.001, 100, bet * factor).market_efficiency_score == pytest.approx(0.5)


@pytest.mark.parametrize("args,message", [
    ((1e6, 0.001, 0, 20.0), "all inputs must be positive and n_trades > 0"),
    ((0.0, 0.001, 10, 20.0), "all inputs must be positive and n_trades > 0"),
    ((1e6, -INF, 10, 20.0), "all inputs must be positive and n_trades > 0"),
    ((1e6, 0.001, 10, -1.0), "all inputs must be positive and n_trades > 0"),
    ((1e6, NAN, 10, 20.0), "inputs must be finite"),
    ((INF, 0.001, 10, 20.0), "inputs must be finite"),
])
def test_analysis_errors(args, message):
    with pytest.raises(ValueError) as e:
        q.invariance_analysis(*args)
    assert str(e.value) == message
    with pytest.raises(OverflowError):
        q.invariant_bet_size(1e6, 0.001, -1)
    with pytest.raises(TypeError, match="argument 'n_trades'"):
        q.invariant_bet_size(1e6, 0.001, 1.5)
