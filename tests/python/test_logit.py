"""Logit-space pricing: conversions against scipy's logit/expit, the
probability clamp, reservation price and spread fallbacks, greeks and P&L
attribution against their closed forms, reprs and signatures."""
import math

import numpy as np
import pytest
from scipy.special import expit, logit as sp_logit

import _quorvel as q

NAN, INF = float("nan"), float("inf")
FUNCS = ["LogitGreeks", "LogitPnlAttribution", "logit", "sigmoid", "sigmoid_prime", "sigmoid_double_prime",
         "logit_reservation_price", "logit_optimal_spread", "logit_greeks", "logit_pnl_decompose"]


def test_registration_and_signatures():
    i = q.__all__.index("LogitGreeks")
    assert q.__all__[i:i + len(FUNCS)] == FUNCS
    assert q.logit_greeks.__text_signature__ == "(price, size, is_yes, t_hours=24.0, belief_vol=0.2)"
    assert q.logit_pnl_decompose.__text_signature__ == (
        "(p_before, p_after, size, is_yes, vol_before, vol_after, corr_before=0.0, corr_after=0.0)")
    assert not q.logit.__doc__
    with pytest.raises(TypeError, match="No constructor defined for LogitGreeks"):
        q.LogitGreeks()


def test_conversions_against_scipy():
    xs = np.linspace(-40, 40, 161)
    np.testing.assert_allclose([q.sigmoid(x) for x in xs], expit(xs), rtol=1e-14, atol=1e-300)
    s = expit(xs)
    np.testing.assert_allclose([q.sigmoid_prime(x) for x in xs], s * (1 - s), rtol=1e-12, atol=1e-300)
    np.testing.assert_allclose([q.sigmoid_double_prime(x) for x in xs], s * (1 - s) * (1 - 2 * s), rtol=1e-9,
                               atol=1e-300)
    ps = np.linspace(0.001, 0.999, 99)
    np.testing.assert_allclose([q.logit(p) for p in ps], sp_logit(ps), rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("fn,arg,expected", [
    ("logit", 0.5, 0.0), ("logit", 0.0, -34.538776394910684), ("logit", 1.0, math.log((1 - 1e-15) / (1 - (1 - 1e-15)))),
    ("logit", -3.0, -34.538776394910684), ("sigmoid", 0.0, 0.5), ("sigmoid", -1000.0, 0.0),
    ("sigmoid", 1000.0, 1.0), ("sigmoid_prime", 0.0, 0.25), ("sigmoid_double_prime", 0.0, 0.0),
])
def test_conversion_edges(fn, arg, expected):
    assert getattr(q, fn)(arg) == pytest.approx(expected, rel=1e-12, abs=1e-300)
    assert math.isnan(q.logit(NAN)) and math.isnan(q.sigmoid(NAN))


@pytest.mark.parametrize("args,expected", [
    ((0.5, 0.0, 0.1, 0.2, 1.0), 0.5),
    ((0.999, 0.0, 0.1, 0.2, 1.0), 0.99),
    ((0.995, NAN, 0.1, 0.2, 1.0), 0.99),
    ((0.5, 2.0, 0.1, 0.2, 1.0), float(expit(-2 * 0.1 * 0.04))),
    ((0.3, -50.0, 1.0, 1.0, 1.0), 0.99),
])
def test_reservation_price(args, expected):
    assert q.logit_reservation_price(*args) == pytest.approx(expected, rel=1e-12)
    assert math.isnan(q.logit_reservation_price(NAN, 0, 0.1, 0.2, 1))


@pytest.mark.parametrize("args,expected", [
    ((0.0, 0.0, 0.1, 1.5, 0.0), 0.25 * 20 * math.log(1 + 0.1 / 1.5)),
    ((0.3, 5.0, 0.1, 1.5, 2.0), 0.25 * (20 * math.log(1 + 0.1 / 1.5) + 0.09 * 0.1 * 2)),
    ((0.0, 0.0, 0.1, 0.0, 0.0), 0.0),
    ((1e6, 0.0, 0.1, 1.5, 1.0), 1.0),
    ((0.0, INF, 0.1, 1.5, 0.0), 0.0),
])
def test_optimal_spread(args, expected):
    assert q.logit_optimal_spread(*args) == pytest.approx(expected, rel=1e-12)


def test_greeks():
    g = q.logit_greeks(0.5, 10.0, True)
    assert (g.delta, g.gamma, g.theta, g.belief_vega) == pytest.approx((2.5, 0.0, -2.5 * 0.04 / 48, 24.0))
    n = q.logit_greeks(0.5, 10.0, False)
    assert (n.delta, n.theta, n.belief_vega) == pytest.approx((-2.5, 2.5 * 0.04 / 48, -24.0))
    assert math.copysign(1, n.gamma) == -1.0
    assert repr(g) == "LogitGreeks(delta=2.500000, gamma=0.000000, theta=-0.002083, belief_vega=24.000000)"
    z = q.logit_greeks(0.3, 4.0, True, t_hours=0.0, belief_vol=NAN)
    e = 0.3 * 0.7 * 4
    assert (z.theta, z.belief_vega) == pytest.approx((-e * 1e-20 / 2e-6, 2 * 1e-10 * 1e-6 * e))
    assert q.logit_greeks(0.3, INF, True).delta == 0.0
    with pytest.raises(TypeError, match="argument 'is_yes'"):
        q.logit_greeks(0.5, 1.0, 1)


def test_pnl_decompose():
    a = q.logit_pnl_decompose(0.4, 0.6, 10.0, True, 0.2, 0.2)
    dx = 2 * math.log(1.5)
    delta = 10 * 0.24
    assert a.directional == pytest.approx(delta * dx)
    assert a.curvature == pytest.approx(0.5 * 0.2 * delta * dx * dx)
    assert (a.directional, a.curvature, a.residual) == pytest.approx((1.946233, 0.157826, -0.104058), abs=1e-6)
    assert a.belief_vega_pnl == 0.0 and a.correlation_vega_pnl == 0.0
    total = a.directional + a.curvature + a.belief_vega_pnl + a.correlation_vega_pnl + a.residual
    assert total == pytest.approx(2.0)
    assert repr(a) == ("LogitPnlAttribution(dir=1.946233, curv=0.157826, vega=0.000000, corr=0.000000, "
                       "res=-0.104058)")
    b = q.logit_pnl_decompose(0.3, 0.3, 5.0, False, 0.1, 0.3, 0.2, 0.5)
    d = -5 * 0.21
    assert (b.directional, b.curvature) == (0.0, 0.0)
    assert b.belief_vega_pnl == pytest.approx(2 * 0.1 * d * 0.2)
    assert b.correlation_vega_pnl == pytest.approx(d * 0.3)
    assert b.residual == pytest.approx(-(b.belief_vega_pnl + b.correlation_vega_pnl))
    assert all(v == 0.0 for v in (lambda r: (r.directional, r.curvature, r.belief_vega_pnl, r.correlation_vega_pnl,
                                              r.residual))(q.logit_pnl_decompose(0.5, 0.5, 1.0, True, 0.2, 0.2)))
