import math

import pytest

import _quorvel as q

C = q.PheromoneChannel
NAMES = ["bullish", "bearish", "volatility", "crowding", "opportunity", "toxicity", "liquidity", "regime_trend",
         "regime_mr"]
MEMBERS = ["Bullish", "Bearish", "Volatility", "Crowding", "Opportunity", "Toxicity", "Liquidity", "RegimeTrend",
           "RegimeMR"]
RATES = [0.01, 0.01, 0.005, 0.001, 0.02, 0.008, 0.003, 0.002, 0.002]
SHARE = [0.2, 0.2, 0.3, 0.0, 0.1, 0.1, 0.0, 0.3, 0.3]
SAT = [100.0, 100.0, 50.0, 50.0, 100.0, 50.0, 100.0, 10.0, 10.0]


def test_channel_enum():
    for i, (member, name) in enumerate(zip(MEMBERS, NAMES)):
        c = getattr(C, member)
        assert int(c) == i and c.value == name and str(c) == name and repr(c) == f"PheromoneChannel.{member}"
        assert c == i and c != i + 1
    with pytest.raises(TypeError):
        C.Bullish < C.Bearish
    with pytest.raises(TypeError, match="No constructor defined for PheromoneChannel"):
        C()


def test_docs():
    F = q.PheromoneField
    assert F.__text_signature__ == "()"
    assert F.__doc__.startswith("Stigmergic pheromone field over market space.\n\nEach market carries 9")
    assert F.deposit.__text_signature__ == "($self, market_id, channel, amount, agent_fitness, avg_fitness=1.0)"
    assert F.deposit.__doc__ == ("Deposit pheromone on a market channel, scaled by agent fitness.\n\neffective = amount "
                                 "* cfg.deposit_weight * (agent_fitness / avg_fitness)\nResult is clamped to [0, "
                                 "saturation].")
    assert F.tick.__text_signature__ == "($self, dt, neighbors, agent_markets, max_per_market)"
    assert q.MarketPheromones.__text_signature__ == (
        "(bullish=0.0, bearish=0.0, volatility=0.0, crowding=0.0, opportunity=0.0, toxicity=0.0, liquidity=0.0, "
        "regime_trend=0.0, regime_mr=0.0)")


def test_market_pheromones_record():
    m = q.MarketPheromones(toxicity=2.5)
    assert m.get_channel(C.Toxicity) == 2.5 and m.as_dict() == {n: (2.5 if n == "toxicity" else 0.0) for n in NAMES}
    m.bullish = 3
    assert m.bullish == 3.0
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del m.bullish
    with pytest.raises(TypeError, match="bearish"):
        m.bearish = "x"


def test_new_field():
    f = q.PheromoneField()
    assert f.snapshot() == {} and f.aggregate_opportunity() == 0.0 and f.aggregate_toxicity() == 0.0
    assert f.crowded_markets(0.0) == [] and f.sense("x").as_dict() == dict.fromkeys(NAMES, 0.0)
    assert f.snapshot() == {}


@pytest.mark.parametrize("channel,amount,fit,avg,expect", [
    (C.Bullish, 10.0, 2.0, 1.0, 20.0),
    (C.Bullish, 10.0, 2.0, 4.0, 5.0),
    (C.Bullish, 10.0, 2.0, 0.0, 20.0),
    (C.Toxicity, 10.0, 1.0, 1.0, 15.0),
    (C.RegimeTrend, 50.0, 1.0, 1.0, 10.0),
    (C.Bullish, -5.0, 1.0, 1.0, 0.0),
    (C.Bullish, 1.0, 0.0, 1.0, 0.0),
    (C.Bullish, math.inf, 1.0, 1.0, 100.0),
])
def test_deposit(channel, amount, fit, avg, expect):
    f = q.PheromoneField()
    f.deposit("m", channel, amount, fit, avg)
    assert f.sense("m").get_channel(channel) == expect
    assert list(f.snapshot()) == ["m"]


def test_nan_deposits_are_dropped():
    f = q.PheromoneField()
    f.deposit("m", C.Toxicity, 4.0, 1.0)
    for args in [(math.nan, 1.0, 1.0), (1.0, math.nan, 1.0), (math.inf, 0.0, 1.0), (1.0, 1.0, math.nan)]:
        f.deposit("m", C.Toxicity, *args)
        f.deposit("n", C.Opportunity, *args)
    assert f.snapshot() == {"m": dict(dict.fromkeys(NAMES, 0.0), toxicity=6.0)}
    assert f.aggregate_toxicity() == 6.0


def test_evaporation_closed_form():
    f = q.PheromoneField()
    for c in C.Bullish, C.Volatility, C.Crowding, C.RegimeMR:
        f.deposit("m", c, 9.0, 1.0)
    f.evaporate(100.0)
    got = f.sense("m").as_dict()
    for i, n in enumerate(NAMES):
        start = 9.0 if n in ("bullish", "volatility", "crowding", "regime_mr") else 0.0
        assert got[n] == pytest.approx(start * math.exp(-RATES[i] * 100.0), rel=1e-15)
    f.deposit("s", C.Bullish, 1e-11, 1.0)
    f.evaporate(0.0)
    assert f.sense("s").bullish == 0.0 and "s" in f.snapshot()


@pytest.mark.parametrize("dt", [-1.0, math.nan, math.inf])
def test_bad_dt_refused_before_anything(dt):
    f = q.PheromoneField()
    f.deposit("a", C.Bullish, 10.0, 1.0)
    with pytest.raises(ValueError, match="dt"):
        f.evaporate(dt)
    with pytest.raises(ValueError, match="dt"):
        f.tick(dt, {"a": [("b", 1.0)]}, {"x": ["a"]}, 1)
    assert f.snapshot() == {"a": dict(dict.fromkeys(NAMES, 0.0), bullish=10.0)}


def test_diffusion_every_channel():
    f = q.PheromoneField()
    for c in C.__dict__.values():
        if isinstance(c, C):
            f.deposit("A", c, 10.0, 1.0 / (1.5 if c == C.Toxicity else 1.0))
    f.diffuse({"A": [("B", 1.0), ("C", -3.0)]})
    a, b, c = (f.sense(x).as_dict() for x in "ABC")
    for i, n in enumerate(NAMES):
        assert a[n] == pytest.approx(10.0 * (1 - SHARE[i])) and b[n] == pytest.approx(2.5 * SHARE[i])
        assert c[n] == pytest.approx(7.5 * SHARE[i])


@pytest.mark.parametrize("neighbors,expect", [
    ({"A": [("B", 1.0)], "B": [("A", 1.0)]}, {"A": 8.0, "B": 2.0}),
    ({"A": []}, {"A": 10.0}),
    ({"A": [("B", 0.0), ("C", 0.0)]}, {"A": 10.0}),
    ({"A": [("B", 0.0), ("C", 2.0)]}, {"A": 8.0, "B": 0.0, "C": 2.0}),
    ({"Z": [("B", 1.0)]}, {"A": 10.0}),
    ({"A": [("A", 1.0)]}, {"A": 10.0}),
    ({"A": [("B", 1.0), ("B", 1.0)]}, {"A": 8.0, "B": 2.0}),
])
def test_diffusion_cases(neighbors, expect):
    f = q.PheromoneField()
    f.deposit("A", C.Bullish, 10.0, 1.0)
    f.diffuse(neighbors)
    assert {k: v["bullish"] for k, v in f.snapshot().items()} == pytest.approx(expect)


def test_diffusion_conserves_and_saturates():
    f = q.PheromoneField()
    f.deposit("A", C.RegimeTrend, 10.0, 1.0)
    f.deposit("B", C.RegimeTrend, 9.0, 1.0)
    f.diffuse({"A": [("B", 1.0)]})
    assert f.sense("A").regime_trend == pytest.approx(7.0) and f.sense("B").regime_trend == 10.0


@pytest.mark.parametrize("w", [math.nan, math.inf, -math.inf])
def test_non_finite_weight_refused(w):
    f = q.PheromoneField()
    f.deposit("A", C.Bullish, 10.0, 1.0)
    with pytest.raises(ValueError, match="weight"):
        f.diffuse({"A": [("B", 1.0), ("C", w)]})
    with pytest.raises(ValueError, match="weight"):
        f.tick(1.0, {"A": [("C", w)]}, {}, 1)
    assert list(f.snapshot()) == ["A"] and f.sense("A").bullish == 10.0


@pytest.mark.parametrize("max_per,expect", [(4, 25.0), (0, 50.0), (1, 50.0), (3, 100.0 / 3)])
def test_crowding(max_per, expect):
    f = q.PheromoneField()
    f.update_crowding({"x": ["m", "n"]}, 1)
    f.update_crowding({"a1": ["m"], "a2": ["m"]}, max_per)
    assert f.sense("m").crowding == pytest.approx(expect) and f.sense("n").crowding == 0.0
    assert sorted(f.crowded_markets(0.0)) == ["m"]


def test_crowded_and_opportunity_thresholds():
    f = q.PheromoneField()
    f.update_crowding({"a1": ["m", "m"], "a2": ["k"]}, 4)
    assert f.crowded_markets(0.5) == [] and f.crowded_markets(0.49) == ["m"]
    f.deposit("o", C.Opportunity, 30.0, 1.0)
    assert f.opportunity_markets(0.3) == [] and f.opportunity_markets(0.29) == ["o"]
    assert f.aggregate_opportunity() == pytest.approx(10.0)


@pytest.mark.parametrize("dt", [0.0, 1.0, 1000.0])
def test_tick_runs_three_steps(dt):
    f, g = q.PheromoneField(), q.PheromoneField()
    for x in f, g:
        x.deposit("A", C.Bullish, 10.0, 1.0)
        x.update_crowding({"a": ["A"]}, 1)
    f.tick(dt, {"A": [("B", 1.0)]}, {"a": ["B"], "b": ["B"]}, 4)
    g.evaporate(dt)
    g.diffuse({"A": [("B", 1.0)]})
    g.update_crowding({"a": ["B"], "b": ["B"]}, 4)
    assert f.snapshot() == g.snapshot() and f.sense("B").crowding == 25.0 and f.sense("A").crowding == 0.0


def test_conversion_errors_change_nothing():
    f = q.PheromoneField()
    with pytest.raises(TypeError, match="channel"):
        f.deposit("m", 0, 1.0, 1.0)
    with pytest.raises(TypeError, match="neighbors"):
        f.tick(1.0, {"A": "B"}, {}, 1)
    with pytest.raises(OverflowError):
        f.update_crowding({"a": ["m"]}, -1)
    assert f.snapshot() == {}


def test_clear_keeps_settings():
    f = q.PheromoneField()
    f.deposit("m", C.Toxicity, 10.0, 1.0)
    f.clear()
    assert f.aggregate_toxicity() == 0.0 and f.snapshot() == {}
    f.deposit("m", C.Toxicity, 10.0, 1.0)
    assert f.sense("m").toxicity == 15.0
