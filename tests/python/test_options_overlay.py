"""Options overlay: implied volatilities of binary prices (the quantile's
documented error, 4.5e-4, against scipy's norm.ppf), the chain's Greeks,
surfaces, term structures with NaN expiries, spread legs and the records."""

import math

import numpy as np
import pytest
from scipy.stats import norm

from _quorvel import (SpreadStrategy, SyntheticOption, TermStructurePoint, VolSurfacePoint, build_options_chain,
                      calendar_spread_legs, synthetic_butterfly, synthetic_straddle, term_structure, vol_surface)

NAN = float("nan")


def implied(p, days):
    T = max(days, 0.01) / 365
    p = min(max(p, 0.001), 0.999)
    z = norm.ppf(p)
    return T, p, z, min(abs(-2 * z / math.sqrt(T)), 5.0)


@pytest.mark.parametrize("p,days", [(0.3, 365.0), (0.7, 365.0), (0.05, 90.0), (0.45, 1000.0), (0.62, 3000.0),
                                    (0.999, 20000.0), (0.2, 12.5)])
def test_chain_against_scipy_quantile(p, days):
    (o,) = build_options_chain(["m"], [p], [days])
    T, pc, z, sigma = implied(p, days)
    # The quantile's absolute error is below 4.5e-4; sigma and the Greeks
    # inherit it through smooth formulas.
    dz = 4.5e-4
    assert o.implied_vol == pytest.approx(sigma, abs=2 * dz / math.sqrt(T) + 1e-12)
    if sigma < 5.0:
        # Phi(-sigma sqrt(T) / 2) reads back min(p, 1 - p).
        assert norm.cdf(-o.implied_vol * math.sqrt(T) / 2) == pytest.approx(min(pc, 1 - pc), abs=dz)
    phi = norm.pdf(z)
    rel = 2e-3 + 2 * dz / abs(z)
    assert o.delta == pytest.approx(min(phi / (sigma * math.sqrt(T)), 100), rel=rel)
    assert o.vega == pytest.approx(-z * phi * math.sqrt(T), abs=2 * dz * math.sqrt(T))
    assert o.theta == pytest.approx(z * phi / (2 * T), abs=2 * dz / T)
    assert (o.market_id, o.strike, o.expiry_days, o.price) == ("m", 0.5, days, pc)


def test_worked_examples():
    a, b = build_options_chain(["x", "y"], [0.3, 0.7], [365.0, 365.0])
    assert a.implied_vol == pytest.approx(1.048004, abs=1e-6)
    assert (a.delta, a.gamma, a.theta, a.vega) == (pytest.approx(0.331836, abs=1e-6),
                                                   pytest.approx(0.165918, abs=1e-6),
                                                   pytest.approx(-0.091115, abs=1e-6),
                                                   pytest.approx(0.182230, abs=1e-6))
    assert repr(a) == "SyntheticOption(strike=0.50, iv=1.0480, delta=0.3318, price=0.3000)"
    assert b.implied_vol == pytest.approx(a.implied_vol, abs=1e-6) and b.delta == pytest.approx(a.delta, abs=1e-6)
    assert (b.gamma, b.theta, b.vega) == (pytest.approx(-a.gamma, abs=1e-6), pytest.approx(-a.theta, abs=1e-6),
                                          pytest.approx(-a.vega, abs=1e-6))
    (h,) = build_options_chain(["h"], [0.5], [30.0])
    assert h.implied_vol == pytest.approx(7.0e-7, rel=0.1) and (h.delta, h.gamma) == (100.0, 100.0)
    assert abs(h.theta) < 1e-4 and abs(h.vega) < 1e-6
    (c,) = build_options_chain(["c"], [0.9], [7.0])
    assert c.implied_vol == 5.0


@pytest.mark.parametrize("days", [0.0, -3.0, NAN])
def test_expiry_floor(days):
    (o,) = build_options_chain(["m"], [0.6], [days])
    assert (o.expiry_days, o.gamma, o.theta) == (0.01, -100.0, 100.0)
    (v,) = vol_surface([0.55], [days], [0.6])
    (t,) = term_structure([days], [0.6])
    assert v.implied_vol == t.implied_vol == o.implied_vol
    # The points keep the expiry as given.
    assert v.expiry_days == days or math.isnan(days) and math.isnan(v.expiry_days) and math.isnan(t.expiry_days)


@pytest.mark.parametrize("price,stored", [(0.0, 0.001), (1.0, 0.999), (-5.0, 0.001), (7.0, 0.999)])
def test_price_clamps(price, stored):
    (o,) = build_options_chain(["m"], [price], [30.0])
    assert o.price == stored and o.implied_vol == 5.0
    (t,) = term_structure([30.0], [price])
    assert t.price == price and t.implied_vol == 5.0


def test_nan_price():
    (o,) = build_options_chain(["m"], [NAN], [30.0])
    assert o.implied_vol == 5.0 and math.isnan(o.price)
    assert all(math.isfinite(x) for x in (o.delta, o.gamma, o.theta, o.vega))


def test_lengths_are_cut_to_the_shortest():
    assert len(build_options_chain(["a", "b", "c"], [0.1, 0.2], [1.0, 2.0, 3.0, 4.0, 5.0])) == 2
    assert build_options_chain([], [], []) == [] and vol_surface([], [], []) == [] and term_structure([], []) == []
    pts = vol_surface([0.4, 0.5, 0.6], [30.0, 60.0], [0.4, 0.5, 0.6, 0.7])
    assert [(p.strike, p.expiry_days) for p in pts] == [(0.4, 30.0), (0.5, 60.0)]
    assert pts[0].implied_vol == pytest.approx(implied(0.4, 30.0)[3], abs=2 * 4.5e-4 / math.sqrt(30 / 365))


def test_term_structure_order():
    pts = term_structure([30.0, 7.0, 30.0, 1.0], [0.2, 0.3, 0.4, 0.5])
    assert [(p.expiry_days, p.price) for p in pts] == [(1.0, 0.5), (7.0, 0.3), (30.0, 0.2), (30.0, 0.4)]
    pts = term_structure([NAN, 30.0, NAN, 7.0, 1.0], [0.1, 0.2, 0.3, 0.4, 0.5])
    assert [p.price for p in pts] == [0.5, 0.4, 0.2, 0.1, 0.3]
    rng = np.random.default_rng(3)
    days = [NAN if rng.random() < 0.3 else float(rng.integers(1, 5)) for _ in range(200)]
    pts = term_structure(days, [i / 1000 for i in range(200)])
    finite = [(p.expiry_days, p.price) for p in pts if not math.isnan(p.expiry_days)]
    assert finite == sorted(finite) and all(math.isnan(p.expiry_days) for p in pts[len(finite):])


def test_spread_legs():
    assert synthetic_butterfly("a", "b", "c", 1.5) == [("a", "buy", 1.5), ("b", "sell", 3.0), ("c", "buy", 1.5)]
    assert synthetic_straddle("m", 2.0) == [("m", "buy_yes", 2.0), ("m", "buy_no", 2.0)]
    assert calendar_spread_legs("n", "f", -1.0) == [("n", "sell", -1.0), ("f", "buy", -1.0)]
    assert synthetic_straddle("", 0) == [("", "buy_yes", 0.0), ("", "buy_no", 0.0)]
    with pytest.raises(TypeError, match="^argument 'size'"):
        synthetic_straddle("m", "x")
    with pytest.raises(TypeError, match="^argument 'market_id'"):
        synthetic_straddle(5, 1.0)


def test_records_and_enum():
    v = VolSurfacePoint(0.55, 30.0, 1.048)
    assert repr(v) == "VolSurfacePoint(K=0.55, T=30d, iv=1.0480)"
    t = TermStructurePoint(expiry_days=7.5, implied_vol=0.5, price=0.65)
    assert repr(t) == "TermStructurePoint(T=7.5d, iv=0.5000, price=0.6500)"
    assert repr(TermStructurePoint(0.01, NAN, math.inf)) == "TermStructurePoint(T=0.01d, iv=NaN, price=inf)"
    assert (t.expiry_days, t.implied_vol, t.price) == (7.5, 0.5, 0.65)
    assert VolSurfacePoint.__text_signature__ == "(strike, expiry_days, implied_vol)"
    assert VolSurfacePoint.__doc__ == "A point on the volatility surface."
    assert SyntheticOption.__doc__ == "A synthetic option derived from prediction market prices."
    with pytest.raises(TypeError, match="No constructor defined for SyntheticOption"):
        SyntheticOption()
    with pytest.raises(TypeError, match="^argument 'implied_vol'"):
        VolSurfacePoint(1.0, 2.0, "x")
    with pytest.raises(AttributeError):
        v.strike = 1.0
    assert SpreadStrategy.Straddle == 1 and int(SpreadStrategy.CalendarSpread) == 2
    assert repr(SpreadStrategy.Butterfly) == str(SpreadStrategy.Butterfly) == "SpreadStrategy.Butterfly"
    assert SpreadStrategy.Butterfly != SpreadStrategy.Straddle and SpreadStrategy.__doc__ == "Spread strategy type."
    with pytest.raises(TypeError):
        SpreadStrategy.Butterfly < SpreadStrategy.Straddle
    with pytest.raises(TypeError, match="^argument 'prices'"):
        build_options_chain(["a"], "0.5", [1.0])
    assert build_options_chain.__doc__ == ("Build a synthetic options chain from prediction market prices.\n\n"
                                           "Treats each market price as a binary option and computes implied Greeks.")
