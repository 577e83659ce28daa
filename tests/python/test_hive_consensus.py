import math
import re
import time

import numpy as np
import pytest

import _quorvel as q


def engine_with(views, deadline=1e12):
    e = q.ConsensusEngine()
    mid = e.create_market("q?", deadline)
    for v in views:
        e.submit_view(mid, *v)
    return e, mid


def test_records_and_docs():
    e = q.ConsensusEngine()
    mid = e.create_market("will it?", 5.0)
    assert re.fullmatch(r"cm-[0-9a-f]{12}", mid)
    (m,) = e.active_markets()
    assert (m.market_id, m.question, m.deadline, m.resolved, m.outcome, m.consensus_probability) == (
        mid, "will it?", 5.0, False, None, 0.5)
    assert m.created_at == pytest.approx(time.time(), abs=5)
    m.question = "changed"
    assert e.active_markets()[0].question == "will it?"
    im = q.InternalMarket("x", 1.0)
    assert re.fullmatch(r"[0-9a-f]{12}", im.market_id) and im.consensus_probability == 0.5 and im.outcome is None
    im.outcome = None
    im.outcome = True
    im.resolved = False
    assert im.outcome is True
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del im.question
    assert q.InternalMarket.__text_signature__ == "(question, deadline)"
    assert q.ConsensusEngine.submit_view.__doc__ == (
        "Submit an agent's view to an internal market.\n\nstake = (probability - 0.5) * confidence * capital_weight")


def test_many_markets_get_distinct_ids():
    e = q.ConsensusEngine()
    ids = {e.create_market(str(i), 1e12) for i in range(300)}
    assert len(ids) == 300 and len(e.active_markets()) == 300


@pytest.mark.parametrize("views,consensus", [
    ([("a", 0.8, 1.0, 1.0)], 0.8),
    ([("a", 0.8, 1.0, 1.0), ("a", 0.6, 1.0, 1.0)], 0.6),
    ([("a", 0.9, 1.0, 3.0), ("b", 0.5, 1.0, 1.0)], 0.8),
    ([("a", 0.3, 0.0, 1.0)], 0.3),
    ([("a", 0.2, 0.0, 0.0), ("b", 0.9, 0.5, 2.0)], (1e-15 * 0.2 + 0.9) / (1 + 1e-15)),
])
def test_consensus(views, consensus):
    e, mid = engine_with(views)
    assert e.consensus_probability(mid) == pytest.approx(consensus, rel=1e-14)


@pytest.mark.parametrize("p,c,w,what", [
    (1.5, 1.0, 1.0, "probability"), (-0.1, 1.0, 1.0, "probability"), (math.nan, 1.0, 1.0, "probability"),
    (0.5, 1.1, 1.0, "confidence"), (0.5, math.inf, 1.0, "confidence"), (0.5, -0.5, 1.0, "confidence"),
    (0.5, 1.0, -1.0, "capital_weight"), (0.5, 1.0, math.nan, "capital_weight"), (0.5, 1.0, math.inf, "capital_weight"),
])
def test_bad_views_refused(p, c, w, what):
    e, mid = engine_with([("a", 0.7, 1.0, 1.0)])
    with pytest.raises(ValueError, match=what):
        e.submit_view(mid, "a", p, c, w)
    assert e.consensus_probability(mid) == pytest.approx(0.7)
    assert e.resolve_market(mid, True) == {"a": 0.0}


def test_unknown_market():
    e = q.ConsensusEngine()
    assert e.submit_view("nope", "a", 0.5, 1.0, 1.0) is None and e.active_markets() == []
    assert e.consensus_probability("nope") == 0.5 and e.resolve_market("nope", True) == {}


@pytest.mark.parametrize("views,outcome,payouts", [
    ([("A", 0.8, 1.0, 1.0), ("B", 0.3, 1.0, 2.0)], True, {"A": 0.4, "B": -0.4}),
    ([("A", 0.8, 1.0, 1.0), ("B", 0.3, 1.0, 2.0)], False, {"A": -0.3, "B": 0.3}),
    ([("A", 0.8, 1.0, 1.0), ("B", 0.6, 0.5, 1.0)], True, {"A": 0.0, "B": 0.0}),
    ([("A", 0.8, 1.0, 1.0), ("B", 0.6, 0.5, 1.0)], False, {"A": -0.3, "B": -0.05}),
    ([("A", 0.9, 1.0, 1.0), ("B", 0.7, 1.0, 3.0), ("C", 0.1, 1.0, 1.0)], True, {"A": 0.4 * 0.4 / 1.0,
                                                                               "B": 0.6 * 0.4 / 1.0, "C": -0.4}),
])
def test_payouts(views, outcome, payouts):
    e, mid = engine_with(views)
    got = e.resolve_market(mid, outcome)
    assert got == pytest.approx(payouts, abs=1e-15)
    assert e.resolve_market(mid, not outcome) == {} and e.active_markets() == []


def test_even_view_pays_negative_zero():
    e, mid = engine_with([("A", 0.5, 1.0, 1.0)])
    got = e.resolve_market(mid, True)["A"]
    assert got == 0.0 and math.copysign(1.0, got) == -1.0


def test_market_with_nan_deadline_is_refused():
    # A NaN deadline never compares as passed: the market never expired.
    e = q.ConsensusEngine()
    with pytest.raises(ValueError, match="^deadline must not be NaN$"):
        e.create_market("q?", math.nan)
    assert e.active_markets() == []
    e.create_market("forever", math.inf)  # no deadline at all is a deadline of infinity
    e.expire_markets()
    assert [m.question for m in e.active_markets()] == ["forever"]


def test_expiry():
    e = q.ConsensusEngine()
    old = e.create_market("old", time.time() - 1.0)
    new = e.create_market("new", time.time() + 3600.0)
    e.submit_view(old, "a", 0.9, 1.0, 1.0)
    assert len(e.active_markets()) == 2
    e.expire_markets()
    assert [m.market_id for m in e.active_markets()] == [new]
    assert e.resolve_market(old, True) == {} and e.consensus_probability(old) == pytest.approx(0.9)
    e.submit_view(old, "b", 0.1, 1.0, 1.0)
    assert e.consensus_probability(old) == pytest.approx(0.9)


@pytest.mark.parametrize("signals,ics,expect", [
    ({"a": 1.0, "b": -1.0}, {"a": 0.5, "b": -0.5}, 1.0),
    ({"a": 2.0, "x": 5.0}, {"a": 0.25, "y": 9.0}, 2.0),
    ({"a": 2.0}, {"b": 1.0}, 0.0),
    ({"a": 2.0}, {"a": 0.0}, 0.0),
    ({"a": 1.0, "b": 3.0}, {"a": 1.0, "b": 3.0}, 2.5),
])
def test_ic_weighted(signals, ics, expect):
    assert q.ConsensusEngine().ic_weighted_combine(signals, ics) == pytest.approx(expect)


def test_expert_weights_against_softmax():
    e = q.ConsensusEngine()
    rng = np.random.default_rng(1)
    returns = {f"a{i}": list(rng.normal(0.01 * i, 0.02, 5 + i)) for i in range(6)}
    returns["empty"] = []
    for temp in (0.01, 0.5, -0.2):
        means = np.array([np.mean(v) if v else 0.0 for v in returns.values()])
        z = np.exp((means - means.max()) / temp) if temp > 0 else np.exp(means / temp - (means / temp).max())
        expect = dict(zip(returns, z / z.sum()))
        assert e.compute_expert_weights(returns, temp) == pytest.approx(expect, rel=1e-12)
    assert e.compute_expert_weights({}, 1.0) == {}
    assert e.compute_expert_weights({"a": [1.0], "b": [1.0]}, 0.0) == {"a": 0.5, "b": 0.5}


@pytest.mark.parametrize("returns, temp, expect", [
    # a spread the exponent cannot hold: the leader takes the weight, whichever
    # way the temperature points (a negative one made every weight NaN)
    ({"a": [0.0], "b": [1000.0]}, -1.0, {"a": 1.0, "b": 0.0}),
    ({"a": [0.0], "b": [1000.0]}, 1.0, {"a": 0.0, "b": 1.0}),
    ({"a": [-1e308], "b": [1e308], "c": [1e308]}, -1e-3, {"a": 1.0, "b": 0.0, "c": 0.0}),
    ({"a": [-1e308], "b": [1e308], "c": [1e308]}, 1e-3, {"a": 0.0, "b": 0.5, "c": 0.5}),
    # a sum of returns that overflows still has its mean
    ({"a": [1.5e308, 1.5e308], "b": [1.5e308, 1.4e308]}, 1e307, {"a": 1 / (1 + math.exp(-0.5)), "b": 1 / (1 + math.exp(0.5))}),
    ({"a": [1.0, 3.0], "b": [2.0]}, -2.0, {"a": 0.5, "b": 0.5}),
])
def test_expert_weights_stable_for_every_temperature(returns, temp, expect):
    assert q.ConsensusEngine().compute_expert_weights(returns, temp) == pytest.approx(expect, rel=1e-12, abs=1e-300)


@pytest.mark.parametrize("returns, temp, text", [
    ({"a": [0.1, math.nan], "b": [0.2]}, 1.0, r"^agent_returns\['a'\]\[1\] is not finite$"),
    ({"a": [0.1], "b": [0.2, 0.3, -math.inf]}, 1.0, r"^agent_returns\['b'\]\[2\] is not finite$"),
    ({"a": [0.1], "b": [0.2]}, math.nan, r"^temperature must be finite, got NaN$"),
    ({"a": [0.1], "b": [0.2]}, math.inf, r"^temperature must be finite, got inf$"),
])
def test_expert_weights_refuse_non_finite_input(returns, temp, text):
    # One NaN or infinite return turned every weight into NaN.
    with pytest.raises(ValueError, match=text):
        q.ConsensusEngine().compute_expert_weights(returns, temp)


@pytest.mark.parametrize("beliefs,expect", [
    ([], {}),
    ([{"x": 0.6, "y": 0.3}], {"x": 0.6, "y": 0.3}),
    ([{"x": 0.6, "y": 0.4}, {"x": 0.5, "y": 0.5}], {"x": 0.6, "y": 0.4}),
    ([{"x": 1.0}, {"y": 1.0}], {"x": 0.5, "y": 0.5}),
    ([{"x": 0.5, "z": 0.5}, {"x": 1.0}], {"x": 1.0}),
    ([{"x": 0.6, "y": 0.4}, {"x": 0.5, "y": 0.5}, {"x": 0.9, "y": 0.1}], {"x": 0.54 / 0.58, "y": 0.04 / 0.58}),
])
def test_dempster_shafer(beliefs, expect):
    assert q.ConsensusEngine().dempster_shafer_combine(beliefs) == pytest.approx(expect)


def test_dempster_shafer_refuses_str():
    with pytest.raises(TypeError, match="beliefs"):
        q.ConsensusEngine().dempster_shafer_combine("xy")
