import math
import random

import numpy as np
import pytest

import _quorvel as q


def beta_stats(a, b):
    n = a + b
    return a / n, max(0.0, 1 - 2 / math.sqrt(n + 2))


def test_docs():
    R = q.ReputationSystem
    assert R.__text_signature__ == "()"
    assert R.__doc__ == ("Bayesian reputation tracker for swarm agents.\n\nMaintains Beta posterior per agent, computes "
                         "capital and pheromone weights,\nand detects style drift via fingerprint statistics.")
    assert R.decay.__doc__ == ("Exponential decay toward 0.5 for all agents.\n\ndecay_factor = exp(-ln(2) * dt_seconds "
                               "/ halflife)\nalpha' = 1 + (alpha - 1) * decay_factor\nbeta'  = 1 + (beta  - 1) * "
                               "decay_factor")
    assert R.ranking.__doc__.startswith("All agents sorted by score descending: ")
    assert R.update.__text_signature__ == "($self, agent_id, success, magnitude)"


def test_unknown_agents():
    r = q.ReputationSystem()
    assert r.get("x") == (0.5, 0.0) and r.capital_weight("x") == 0.25 and r.pheromone_weight("x") == 1.0
    assert r.detect_style_drift("x", {"a": 1e9}, 0.0) is False
    assert r.ranking() == [] and r.top_agents(0.5) == [] and r.bottom_agents(1.0) == []
    r.decay(10.0, 5.0)
    assert r.ranking() == []


def test_updates_follow_beta_posterior():
    r = q.ReputationSystem()
    rng = random.Random(11)
    a = b = 1.0
    for _ in range(200):
        success, mag = rng.random() < 0.6, rng.uniform(-2.5, 2.5)
        r.update("x", success, mag)
        if success:
            a += min(abs(mag), 1.0)
        else:
            b += min(abs(mag), 1.0)
        assert r.get("x") == pytest.approx(beta_stats(a, b), rel=1e-12)
    assert r.get("x")[0] == pytest.approx(a / (a + b))


@pytest.mark.parametrize("events,score,confidence", [
    ([(True, 1.0)], 2 / 3, 1 - 2 / math.sqrt(5)),
    ([(True, 5.0)], 2 / 3, 1 - 2 / math.sqrt(5)),
    ([(False, -0.3)], 1 / 2.3, 1 - 2 / math.sqrt(4.3)),
    ([(True, 0.0)], 0.5, 0.0),
    ([(True, math.nan)], 2 / 3, 1 - 2 / math.sqrt(5)),
    ([(True, 1.0)] * 5, 6 / 7, 1 - 2 / 3),
])
def test_update_cases(events, score, confidence):
    r = q.ReputationSystem()
    for s, m in events:
        r.update("a", s, m)
    assert r.get("a") == pytest.approx((score, confidence), abs=1e-15)
    assert r.ranking() == [("a", *r.get("a"))]


def test_weights():
    r = q.ReputationSystem()
    for _ in range(3):
        r.update("bad", False, 1.0)
    assert r.get("bad") == pytest.approx((0.2, 1 - 2 / math.sqrt(7)))
    assert r.capital_weight("bad") == 0.1 and r.pheromone_weight("bad") == 0.5
    for _ in range(8):
        r.update("good", True, 1.0)
    s, c = r.get("good")
    assert r.capital_weight("good") == pytest.approx(0.81) and r.pheromone_weight("good") == pytest.approx((1 + c) * s)
    r.update("new", True, 0.0)
    assert r.pheromone_weight("new") == 0.5 and r.capital_weight("new") == 0.25


def test_decay():
    r = q.ReputationSystem()
    for _ in range(6):
        r.update("a", True, 1.0)
    for _ in range(2):
        r.update("a", False, 1.0)
    before = r.get("a")
    for dt, hl in ((0.0, 10.0), (-1.0, 10.0), (5.0, 0.0), (math.nan, 10.0), (10.0, math.nan)):
        r.decay(dt, hl)
        assert r.get("a") == before
    r.decay(10.0, 10.0)  # one half-life: excess over the prior halves (alpha 7 -> 4, beta 3 -> 2)
    assert r.get("a") == pytest.approx(beta_stats(4.0, 2.0), rel=1e-12)
    r.decay(30.0, 10.0)
    assert r.get("a") == pytest.approx(beta_stats(1 + 3 / 8, 1 + 1 / 8), rel=1e-12)
    r.decay(1e6, 1.0)
    assert r.get("a") == (0.5, 0.0)


def test_ranking_top_bottom():
    r = q.ReputationSystem()
    for agent, succ in (("hi", 8), ("mid", 0), ("lo", -8)):
        for _ in range(abs(succ)):
            r.update(agent, succ > 0, 1.0)
        if succ == 0:
            r.update(agent, True, 0.0)
    assert [x[0] for x in r.ranking()] == ["hi", "mid", "lo"]
    assert r.top_agents(0.34) == ["hi", "mid"] and r.bottom_agents(0.34) == ["lo", "mid"]
    assert r.top_agents(2.0) == ["hi", "mid", "lo"] and r.bottom_agents(0.0) == [] and r.top_agents(-1) == []
    assert r.top_agents(math.nan) == [] and r.top_agents(0.5) == ["hi", "mid"]
    for i in range(7):
        r.update(f"x{i}", True, 0.0)
    assert len(r.top_agents(0.25)) == 3 and len(r.bottom_agents(0.25)) == 3


def test_fingerprint_and_drift():
    r = q.ReputationSystem()
    r.update_fingerprint("a", {"pnl": 10.0})
    assert r.detect_style_drift("a", {"pnl": 1e9}, 1.0) is False  # one observation is no baseline
    assert r.get("a") == (0.5, 0.0) and r.ranking() == [("a", 0.5, 0.0)]
    r.update_fingerprint("a", {"pnl": 12.0})
    # moving average 10.2, running mean 11.0, m2 2.0 -> population std 1.0
    assert r.detect_style_drift("a", {"pnl": 11.3}, 1.0) is True
    assert r.detect_style_drift("a", {"pnl": 11.1}, 1.0) is False
    assert r.detect_style_drift("a", {"other": 1e9, "pnl": 10.2}, 1.0) is False
    assert r.detect_style_drift("a", {"pnl": 10.2}, -1.0) is True
    for _ in range(5):
        r.update_fingerprint("a", {"flat": 3.0})
    assert r.detect_style_drift("a", {"flat": 1e12}, 0.0) is False
    # The verdicts do not depend on the statistics' units.
    for scale in (2.0 ** -70, 2.0 ** 70):
        s = q.ReputationSystem()
        for x in (10.0, 12.0, 10.0, 3.0, 3.0):
            s.update_fingerprint("a", {"pnl": x * scale, "flat": 3.0 * scale})
        for probe, want in ((14.0, True), (11.0, False), (4.0, True)):
            assert s.detect_style_drift("a", {"pnl": probe * scale}, 1.0) is want
        assert s.detect_style_drift("a", {"flat": 1e12 * scale}, 0.0) is False
    with pytest.raises(TypeError, match="^argument 'stats': "):
        r.update_fingerprint("a", {"pnl": "1"})
    with pytest.raises(TypeError, match="^argument 'current_stats': "):
        r.detect_style_drift("a", [1.0], 1.0)


@pytest.mark.parametrize("bad, text", [
    ({"pnl": math.nan}, "^statistic 'pnl' must be finite, got NaN$"),
    ({"pnl": 10.5, "vol": -math.inf}, "^statistic 'vol' must be finite, got -inf$"),
    ({"pnl": 10.5, "vol": 1e300}, "^statistic 'vol' = .* is too large: the fingerprint's variance overflows "
                                  r"\(statistics must be at most 1e144 in magnitude\)$"),
    ({"pnl": -2e144}, "^statistic 'pnl' = .* is too large: the fingerprint's variance overflows "),
])
def test_fingerprint_refuses_non_finite_statistics_and_keeps_detecting(bad, text):
    # A NaN statistic made the moving average NaN, and the drift test never
    # fired again for it, even at 100 times the usual value.
    r, twin = q.ReputationSystem(), q.ReputationSystem()
    for x in (10.0, 12.0, 11.0, 9.0, 10.5):
        for s in (r, twin):
            s.update_fingerprint("a", {"pnl": x, "vol": 1.0 + x / 100})
    with pytest.raises(ValueError, match=text):
        r.update_fingerprint("a", bad)
    for probe in ({"pnl": 1000.0}, {"pnl": 10.6}, {"pnl": 10.4}, {"vol": 1.2}, {"vol": 1.104}):
        assert r.detect_style_drift("a", probe, 1.0) == twin.detect_style_drift("a", probe, 1.0)
    assert r.detect_style_drift("a", {"pnl": 1000.0}, 3.0) is True
    # A first observation too: a huge one let in made every ordinary one
    # after it overflow.
    fresh = q.ReputationSystem()
    with pytest.raises(ValueError, match=text):
        fresh.update_fingerprint("new", bad)
    assert fresh.ranking() == []  # no record made for the refused call
    for x in (10.0, 12.0):
        fresh.update_fingerprint("new", {"pnl": x, "vol": 1.0 + x / 100})
    assert fresh.detect_style_drift("new", {"pnl": 1000.0}, 1.0) is True


@pytest.mark.parametrize("stats, threshold, text", [
    ({"pnl": math.nan}, 1.0, "^statistic 'pnl' must be finite, got NaN$"),
    ({"pnl": 10.0, "vol": math.inf}, 1.0, "^statistic 'vol' must be finite, got inf$"),
    ({"pnl": 1000.0}, math.nan, "^threshold must not be NaN$"),
])
def test_drift_test_refuses_nan(stats, threshold, text):
    r = q.ReputationSystem()
    for x in (10.0, 12.0):
        r.update_fingerprint("a", {"pnl": x})
    with pytest.raises(ValueError, match=text):
        r.detect_style_drift("a", stats, threshold)


def test_fingerprint_variance_against_numpy():
    r = q.ReputationSystem()
    xs = np.random.default_rng(2).normal(5.0, 2.0, 50)
    ema = None
    for x in xs:
        r.update_fingerprint("a", {"s": float(x)})
        ema = x if ema is None else ema * 0.9 + x * 0.1
    sd = xs.std()
    # drift iff |x - ema| > sd * threshold: probe just either side of the boundary
    assert r.detect_style_drift("a", {"s": ema + sd * 1.5 * (1 + 1e-9)}, 1.5) is True
    assert r.detect_style_drift("a", {"s": ema + sd * 1.5 * (1 - 1e-9)}, 1.5) is False


@pytest.mark.parametrize("method,args,name", [
    ("update", (1, True, 1.0), "agent_id"), ("update", ("a", 1, 1.0), "success"),
    ("update", ("a", None, 1.0), "success"), ("update", ("a", True, "1"), "magnitude"),
    ("decay", ("1", 1.0), "dt_seconds"), ("top_agents", ("x",), "fraction"),
])
def test_argument_errors(method, args, name):
    r = q.ReputationSystem()
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        getattr(r, method)(*args)
    assert r.ranking() == []
    r.update("a", np.bool_(True), 1.0)
    assert r.get("a")[0] == pytest.approx(2 / 3)
