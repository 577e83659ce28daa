"""Risk-neutral densities from call prices: Black-Scholes call strips (scipy)
give back the lognormal density and N(d2); the worked examples; the
non-uniform second difference; cross-asset edges."""

import math

import numpy as np
import pytest
from scipy.stats import lognorm, norm

from _quorvel import (CrossAssetEdge, RiskNeutralDensity, cross_asset_edge, implied_probability_above,
                      implied_probability_below, implied_probability_between, risk_neutral_density,
                      risk_premium_adjustment)

S0, VOL, R, T = 100.0, 0.25, 0.03, 0.5


def bs_call(k):
    k = np.asarray(k, dtype=float)
    d1 = (np.log(S0 / k) + (R + VOL ** 2 / 2) * T) / (VOL * math.sqrt(T))
    return S0 * norm.cdf(d1) - k * math.exp(-R * T) * norm.cdf(d1 - VOL * math.sqrt(T))


# The risk-neutral law of S_T: lognormal with these parameters.
LAW = lognorm(s=VOL * math.sqrt(T), scale=S0 * math.exp((R - VOL ** 2 / 2) * T))


@pytest.mark.parametrize("strikes", [
    np.linspace(20, 300, 1401),                       # uniform
    np.geomspace(20, 300, 1401),                      # geometric: every spacing differs
    np.concatenate([np.linspace(20, 95, 300, endpoint=False), np.linspace(95, 300, 1200)]),  # two spacings
])
def test_density_of_black_scholes_calls_is_lognormal(strikes):
    d = risk_neutral_density(list(strikes), list(bs_call(strikes)), R, T)
    inner = slice(1, -1)
    np.testing.assert_allclose(np.array(d.densities)[inner], LAW.pdf(strikes)[inner], atol=2e-5, rtol=1e-3)
    assert d.mean == pytest.approx(LAW.mean(), rel=1e-3)
    assert d.variance == pytest.approx(LAW.var(), rel=1e-2)
    np.testing.assert_allclose(d.cdf, LAW.cdf(strikes), atol=2e-3)
    for x in (80.0, 100.0, 117.3):
        assert implied_probability_above(list(strikes), list(bs_call(strikes)), x, R, T) == pytest.approx(
            LAW.sf(x), abs=2e-3)
    assert implied_probability_between(list(strikes), list(bs_call(strikes)), 90.0, 110.0, r=R, t=T) == \
        pytest.approx(LAW.cdf(110.0) - LAW.cdf(90.0), abs=2e-3)


def test_non_uniform_second_difference():
    k = [90.0, 95.0, 105.0, 120.0]
    c = [12.0, 8.0, 3.0, 0.5]
    d = risk_neutral_density(k, c)
    raw = [0.0] + [2 / (k[i + 1] - k[i - 1]) * ((c[i + 1] - c[i]) / (k[i + 1] - k[i])
                                                 - (c[i] - c[i - 1]) / (k[i] - k[i - 1])) for i in (1, 2)] + [0.0]
    integral = np.trapezoid(raw, k)
    np.testing.assert_allclose(d.densities, np.array(raw) / integral, rtol=1e-14)


def test_worked_example():
    d = risk_neutral_density([90.0, 100.0, 110.0], [12.0, 5.0, 1.0], r=0.05, t=2.0)
    assert d.densities == pytest.approx([0.0, 0.1, 0.0], abs=1e-15)
    assert d.cdf == pytest.approx([0.0, 0.5, 1.0], abs=1e-15)
    assert (d.mean, d.variance) == (pytest.approx(100.0), pytest.approx(25.0))
    assert repr(d) == "RiskNeutralDensity(n=3, mean=100.0000, var=25.0000)"
    assert d.strikes == [90.0, 100.0, 110.0]
    d.strikes.append(1.0)
    assert len(d.strikes) == 3


@pytest.mark.parametrize("strikes,prices,n_strikes,n_dens", [
    ([1.0, 2.0], [0.5, 0.2], 2, 2),
    ([1.0, 2.0, 3.0, 4.0, 5.0], [0.5, 0.2], 5, 2),
    ([1.0, 2.0, 3.0, 4.0, 5.0], [0.9, 0.5, 0.2, 0.1], 4, 4),
    ([], [], 0, 0),
])
def test_lengths(strikes, prices, n_strikes, n_dens):
    d = risk_neutral_density(strikes, prices)
    assert len(d.strikes) == n_strikes and len(d.densities) == len(d.cdf) == n_dens


@pytest.mark.parametrize("strikes,prices", [
    ([1.0, 2.0, 3.0, 4.0], [4.0, 3.0, 2.0, 1.0]),          # linear: no curvature
    ([1.0, 2.0], [0.5, 0.2]),                             # too short
    ([1.0, 2.0, 3.0, 4.0, 5.0], [0.5, 0.2]),              # too few pairs
    ([1.0, 1.0, 1.0, 1.0], [1.0, 0.5, 0.7, 0.2]),         # repeated strikes
])
def test_degenerate_strips(strikes, prices):
    d = risk_neutral_density(strikes, prices)
    assert all(v == 0.0 for v in d.densities + d.cdf) and (d.mean, d.variance) == (0.0, 0.0)
    assert implied_probability_above(strikes, prices, 2.0) == 0.0
    assert implied_probability_below(strikes, prices, 2.0) == 1.0
    assert implied_probability_between(strikes, prices, 1.0, 3.0) == 0.0


def test_convexity_violation_and_nan():
    d = risk_neutral_density([1.0, 2.0, 3.0, 4.0, 5.0], [5.0, 3.0, 2.5, 1.0, 0.9])
    assert d.densities[2] == 0.0 and all(v >= 0 for v in d.densities)
    assert implied_probability_above([1.0, math.nan, 3.0, 4.0], [3.0, 2.0, 1.5, 1.2], 2.0) == 0.0
    assert risk_neutral_density([1.0, 2.0, 3.0], [1.0, math.nan, 0.0]).densities == [0.0, 0.0, 0.0]


STRIP = np.linspace(60.0, 160.0, 41)


@pytest.mark.parametrize("order", [
    lambda n: list(range(n))[::-1],                                    # a strip listed from the top
    lambda n: list(np.random.default_rng(3).permutation(n)),          # shuffled
    lambda n: list(range(1, n, 2)) + list(range(0, n, 2)),             # two interleaved halves
], ids=["descending", "shuffled", "interleaved"])
def test_strikes_in_any_order_give_the_ascending_answer(order):
    k, c = list(STRIP), list(bs_call(STRIP))
    idx = order(len(k))
    ks, cs = [k[i] for i in idx], [c[i] for i in idx]
    d, ds = risk_neutral_density(k, c, R, T), risk_neutral_density(ks, cs, R, T)
    assert (ds.strikes, ds.densities, ds.cdf, ds.mean, ds.variance) == (d.strikes, d.densities, d.cdf, d.mean,
                                                                      d.variance)
    for x in (80.0, 100.0, 117.3):
        above = implied_probability_above(ks, cs, x, R, T)
        assert above == implied_probability_above(k, c, x, R, T) and above == pytest.approx(LAW.sf(x), abs=5e-3)
        assert implied_probability_below(ks, cs, x, R, T) == implied_probability_below(k, c, x, R, T)
    assert implied_probability_between(ks, cs, 90.0, 110.0, R, T) == implied_probability_between(k, c, 90.0, 110.0,
                                                                                               R, T)


# One strike quoted twice (strips merged from two venues): the quotes are one
# point of the price curve at the mean of their prices. Kept apart, the zero
# step between them put all the density on that strike.
DUPLICATE = list(np.arange(80.0, 121.0, 1.0))


@pytest.mark.parametrize("extra", [0.0, 0.01, -0.02])
@pytest.mark.parametrize("merge", [
    lambda k, c, kx, cx: (k + [kx], c + [cx]),                          # the second venue's quote at the end
    lambda k, c, kx, cx: ([kx] + k, [cx] + c),                          # ... at the start
    lambda k, c, kx, cx: (k[:20] + [kx] + k[20:], c[:20] + [cx] + c[20:]),  # ... next to its twin
], ids=["end", "start", "adjacent"])
def test_equal_strikes_are_one_point_at_their_mean_price(merge, extra):
    k, c = DUPLICATE, [float(v) for v in bs_call(DUPLICATE)]
    at = k.index(100.0)
    ks, cs = merge(k, c, 100.0, c[at] + extra)
    mean = c[:]
    mean[at] = (c[at] + (c[at] + extra)) / 2
    d, dm = risk_neutral_density(ks, cs, R, T), risk_neutral_density(k, mean, R, T)
    assert (d.strikes, d.densities, d.cdf, d.mean, d.variance) == (k, dm.densities, dm.cdf, dm.mean, dm.variance)
    for x in (90.0, 100.0, 103.0):
        above = implied_probability_above(ks, cs, x, R, T)
        assert above == implied_probability_above(k, mean, x, R, T)
        assert implied_probability_below(ks, cs, x, R, T) == implied_probability_below(k, mean, x, R, T)
    # the lognormal law within the strip's range
    within = (LAW.sf(100.0) - LAW.sf(120.0)) / (LAW.cdf(120.0) - LAW.cdf(80.0))
    assert implied_probability_above(ks, cs, 100.0, R, T) == pytest.approx(within, abs=2e-3 + abs(extra) / 2)
    assert implied_probability_between(ks, cs, 90.0, 110.0, R, T) == implied_probability_between(
        k, mean, 90.0, 110.0, R, T)


def test_runs_of_equal_strikes():
    # Three quotes of one strike average in one point; a strip of only two
    # distinct strikes has no second difference.
    k, c = [1.0, 2.0, 2.0, 3.0, 2.0, 4.0], [5.0, 3.0, 3.5, 2.0, 2.6, 1.8]
    d = risk_neutral_density(k, c)
    assert d.strikes == [1.0, 2.0, 3.0, 4.0]
    assert d.densities == risk_neutral_density([1.0, 2.0, 3.0, 4.0], [5.0, (3.0 + 3.5 + 2.6) / 3, 2.0, 1.8]).densities
    flat = risk_neutral_density([2.0, 1.0, 2.0, 1.0], [1.0, 3.0, 1.2, 2.9])
    assert flat.strikes == [1.0, 2.0] and flat.densities == flat.cdf == [0.0, 0.0]


def test_thresholds():
    k = [90.0, 100.0, 110.0]
    c = [12.0, 5.0, 1.0]
    assert implied_probability_above(k, c, 50.0) == pytest.approx(1.0)
    assert implied_probability_above(k, c, 110.0) == 0.0 and implied_probability_above(k, c, 200.0) == 0.0
    assert implied_probability_above(k, c, 100.0) == pytest.approx(0.5)
    # Linear interpolation of the density at the threshold.
    assert implied_probability_above(k, c, 95.0) == pytest.approx(0.5 + 5 * (0.05 + 0.1) / 2)
    assert implied_probability_below(k, c, 95.0) == pytest.approx(1 - 0.875)
    assert implied_probability_between(k, c, 95.0, 105.0) == pytest.approx(0.75)
    assert implied_probability_between(k, c, 105.0, 95.0) == 0.0


@pytest.mark.parametrize("p,q,c,raw,adj,conf", [
    (0.6, 0.5, 0.02, 0.1, 0.08, 1.0),
    (0.6, 0.5, 0.2, 0.1, 0.0, 0.5),
    (0.4, 0.5, 0.02, -0.1, -0.08, 1.0),
    (0.55, 0.5, 0.0, 0.05, 0.05, 1.0),
    (0.5, 0.5, 0.0, 0.0, 0.0, 0.0),
    (1.3, 0.5, 0.0, 0.5, 0.5, 1.0),
    (0.5, -2.0, 5.0, 0.5, 0.0, 0.5),
    (math.nan, 0.5, 0.1, 0.0, 0.0, 1.0),
])
def test_cross_asset_edge(p, q, c, raw, adj, conf):
    e = cross_asset_edge(p, q, c)
    assert e.raw_edge == pytest.approx(raw, abs=1e-15)
    assert e.adjusted_edge == pytest.approx(adj, abs=1e-15)
    assert e.confidence == pytest.approx(conf)
    assert e.market_price == min(max(q, 0.0), 1.0)
    if adj == 0:
        assert math.copysign(1.0, e.adjusted_edge) == 1.0


def test_cross_asset_edge_record():
    e = cross_asset_edge(1.3, 0.5, transaction_cost=0.02)
    assert e.option_implied_prob == 1.0
    assert repr(e) == "CrossAssetEdge(implied=1.0000, market=0.5000, edge=0.5000, conf=1.0000)"
    with pytest.raises(TypeError, match="No constructor defined for CrossAssetEdge"):
        CrossAssetEdge()
    with pytest.raises(TypeError, match="No constructor defined for RiskNeutralDensity"):
        RiskNeutralDensity()
    with pytest.raises(AttributeError):
        e.raw_edge = 0.0
    with pytest.raises(TypeError, match="^argument 'strikes'"):
        risk_neutral_density("123", [1.0])
    with pytest.raises(TypeError, match="^argument 'threshold'"):
        implied_probability_above([1.0], [1.0], "x")
    assert implied_probability_between.__text_signature__ == "(strikes, call_prices, lower, upper, r=0.0, t=1.0)"
    assert cross_asset_edge.__text_signature__ == "(option_prob, market_price, transaction_cost=0.0)"


@pytest.mark.parametrize("p,q,w,expected", [
    (0.8, 0.4, 0.5, 0.6), (0.8, 0.4, 2.0, 1.0), (0.8, 0.4, 3.0, 1.0), (0.8, 0.4, -1.0, 0.4),
    (0.8, 0.4, 1.5, 1.0), (0.2, 0.6, 2.0, 0.0), (math.nan, 0.4, 0.5, 0.0), (0.8, 0.4, math.nan, 0.0),
])
def test_risk_premium_adjustment(p, q, w, expected):
    assert risk_premium_adjustment(p, q, historical_ratio=w) == pytest.approx(expected)
