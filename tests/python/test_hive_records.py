import math
import re
import time

import pytest

import _quorvel as q

D, A = q.DecisionType, q.AutonomyMode


def props(cls):
    return [k for k, v in vars(cls).items() if type(v).__name__ == "getset_descriptor"]


def slice_(size=1.0, decoy=False):
    return q.ExecutionSlice(size, 0.5, 0.25, "v1", -0.01, decoy)


@pytest.mark.parametrize("cls,sig,doc", [
    (q.SwarmStatus, "()", None),
    (q.HiveDecision, "(decision_type=..., action_taken=..., reasoning=..., confidence=0.0, autonomy_mode=...)", None),
    (q.ChannelConfig, "(evaporation_rate, diffusion_radius, saturation, deposit_weight)",
     "Configuration for a single pheromone channel."),
    (q.ConsensusView, "(agent_id, probability, confidence, stake)", None),
    (q.ExecutionPlan, "(market_id, side, total_size, urgency, slices)", None),
    (q.ExecutionSlice, "(size, delay_seconds, aggression, venue, price_offset, is_decoy)", None),
    (q.CausalEdge, "(source, target, granger_pvalue, transfer_entropy, lag, weight)", None),
    (q.CausalGraph, "(edges, markets)", None),
])
def test_signatures_and_docs(cls, sig, doc):
    assert cls.__text_signature__ == sig
    assert (cls.__doc__ or None) == doc


def test_swarm_status_defaults_and_frozen():
    s = q.SwarmStatus()
    assert props(q.SwarmStatus) == ["total_agents", "active_agents", "paper_agents", "shadow_agents", "live_agents",
                                    "total_capital", "allocated_capital", "reserve_capital", "total_pnl",
                                    "aggregate_sharpe", "aggregate_drawdown", "autonomy_mode"]
    assert [getattr(s, p) for p in props(q.SwarmStatus)[:-1]] == [0] * 11
    assert isinstance(s.total_capital, float) and isinstance(s.total_agents, int)
    assert s.autonomy_mode == A.Observe
    with pytest.raises(AttributeError):
        s.total_agents = 1


def test_decision_defaults():
    t0 = time.time()
    d = q.HiveDecision()
    assert re.fullmatch(r"[0-9a-f]{16}", d.decision_id)
    assert abs(d.timestamp - t0) < 1.0
    assert (d.decision_type, d.action_taken, d.reasoning, d.confidence, d.regime, d.autonomy_mode) == (
        D.SpawnAgent, "", "", 0.0, "", A.Observe)
    assert (d.user_approved, d.outcome, d.was_correct) == (None, None, None)
    read_back = q.HiveDecision(decision_type=D.RiskOn).decision_type
    assert read_back == D.RiskOn and read_back is not D.RiskOn


@pytest.mark.parametrize("kwargs,name", [
    ({"decision_type": 0}, "decision_type"),
    ({"decision_type": None}, "decision_type"),
    ({"confidence": None}, "confidence"),
    ({"action_taken": 1}, "action_taken"),
    ({"autonomy_mode": D.RiskOn}, "autonomy_mode"),
])
def test_decision_argument_errors(kwargs, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        q.HiveDecision(**kwargs)


def test_decision_setters_and_to_dict():
    d = q.HiveDecision(D.RiskOff, "cut", "drawdown", 1.5, A.Supervised)
    d.regime = "volatile"
    d.outcome = "ok"
    d.user_approved = True
    d.was_correct = False
    td = d.to_dict()
    assert td == {"decision_id": d.decision_id, "timestamp": d.timestamp, "decision_type": "risk_off",
                  "action_taken": "cut", "reasoning": "drawdown", "confidence": 1.5, "autonomy_mode": "supervised"}
    d.outcome = None
    d.user_approved = None
    assert (d.outcome, d.user_approved, d.was_correct) == (None, None, False)
    for field, bad in (("regime", None), ("user_approved", 1), ("decision_type", "risk_on"), ("timestamp", "x")):
        with pytest.raises(TypeError, match=f"^argument '{field}': "):
            setattr(d, field, bad)
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del d.outcome
    d.decision_id = "mine"
    d.timestamp = 5
    assert (d.decision_id, d.timestamp) == ("mine", 5.0)


def test_channel_config_and_consensus_view():
    c = q.ChannelConfig(0.1, -3, math.nan, 1)
    assert (c.evaporation_rate, c.diffusion_radius, c.deposit_weight) == (0.1, -3, 1.0) and math.isnan(c.saturation)
    with pytest.raises(TypeError, match="^argument 'diffusion_radius': "):
        q.ChannelConfig(0.1, 2.0, 1.0, 1.0)
    with pytest.raises(OverflowError):
        q.ChannelConfig(0.1, 2**31, 1.0, 1.0)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'deposit_weight'"):
        q.ChannelConfig(0.1, 1, 1.0)
    v = q.ConsensusView("a1", 1.7, -1.0, 3)
    assert (v.agent_id, v.probability, v.confidence, v.stake) == ("a1", 1.7, -1.0, 3.0)
    with pytest.raises(AttributeError):
        v.stake = 1.0


def test_execution_slice_and_plan():
    s = slice_()
    assert re.fullmatch(r"sl-[0-9a-f]{8}", s.slice_id)
    assert (s.size, s.delay_seconds, s.aggression, s.venue, s.price_offset, s.is_decoy) == (1.0, 0.5, 0.25, "v1",
                                                                                             -0.01, False)
    with pytest.raises(AttributeError):
        s.size = 2.0
    with pytest.raises(TypeError, match="^argument 'is_decoy': "):
        q.ExecutionSlice(1.0, 0.5, 0.25, "v1", 0.0, 1)
    empty = q.ExecutionPlan("m", "buy", 10.0, 1.0, [])
    assert re.fullmatch(r"ep-[0-9a-f]{8}", empty.plan_id)
    assert (empty.n_slices, empty.slices) == (0, [])
    parts = [slice_(1.0), slice_(2.0), slice_(3.0), slice_(0.5, True), slice_(0.5, True)]
    p = q.ExecutionPlan(market_id="m", side="sideways", total_size=99.0, urgency=-1.0, slices=tuple(parts))
    assert (p.market_id, p.side, p.total_size, p.urgency, p.n_slices) == ("m", "sideways", 99.0, -1.0, 3)
    first, second = p.slices, p.slices
    assert first is not second and first[0] is not second[0] and first[0] is not parts[0]
    assert [x.size for x in first] == [1.0, 2.0, 3.0, 0.5, 0.5]
    assert [x.slice_id for x in first] == [x.slice_id for x in parts]
    for bad in ("abc", [parts[0], 1], 5):
        with pytest.raises(TypeError, match="^argument 'slices': "):
            q.ExecutionPlan("m", "buy", 1.0, 1.0, bad)
    with pytest.raises(AttributeError):
        p.side = "sell"


def test_causal_edge():
    e = q.CausalEdge("A", "B", 0.01, 0.2, 3, 0.5)
    assert (e.source, e.target, e.granger_pvalue, e.transfer_entropy, e.lag, e.weight) == ("A", "B", 0.01, 0.2, 3,
                                                                                            0.5)
    assert q.CausalEdge("A", "B", 1, 0.2, -2147483648, 0.5).granger_pvalue == 1.0
    with pytest.raises(TypeError, match="^argument 'lag': "):
        q.CausalEdge("A", "B", 0.01, 0.2, 3.0, 0.5)
    with pytest.raises(OverflowError):
        q.CausalEdge("A", "B", 0.01, 0.2, 2147483648, 0.5)
    with pytest.raises(TypeError, match="^argument 'granger_pvalue': "):
        q.CausalEdge("A", "B", "0.01", 0.2, 3, 0.5)
    with pytest.raises(TypeError, match=r"^CausalEdge.__new__\(\) missing 1 required positional argument: 'weight'$"):
        q.CausalEdge("A", "B", 0.01, 0.2, 3)
    with pytest.raises(TypeError, match=r"^CausalEdge.__new__\(\) takes 6 positional arguments but 7 were given$"):
        q.CausalEdge("A", "B", 0.01, 0.2, 3, 0.5, 1)
    with pytest.raises(AttributeError):
        e.lag = 1
    assert e != q.CausalEdge("A", "B", 0.01, 0.2, 3, 0.5)


def test_causal_graph():
    g = q.CausalGraph([], [])
    assert (g.edges, g.markets) == ([], []) and abs(g.built_at - time.time()) < 1.0
    e = q.CausalEdge("A", "B", 0.01, 0.2, 3, 0.5)
    g = q.CausalGraph((e, e), ("X", "Y", "X"))
    first, second = g.edges, g.edges
    assert len(first) == 2 and first[0] is not first[1] and e not in first and first[0] is not second[0]
    assert [(x.source, x.lag) for x in first] == [("A", 3), ("A", 3)] and g.markets == ["X", "Y", "X"]
    for edges, markets, name in (("e", [], "edges"), ({e}, [], "edges"), ([(1,)], [], "edges"),
                                 ([e], "X", "markets"), ([e], [1], "markets"), ("e", "X", "edges")):
        with pytest.raises(TypeError, match=f"^argument '{name}': "):
            q.CausalGraph(edges, markets)
    with pytest.raises(TypeError,
                       match=r"^CausalGraph.__new__\(\) missing 2 required positional arguments: 'edges' and 'markets'$"):
        q.CausalGraph()
    with pytest.raises(TypeError, match=r"^CausalGraph.__new__\(\) got an unexpected keyword argument 'nodes'$"):
        q.CausalGraph([], [], nodes=[])
    with pytest.raises(AttributeError):
        g.built_at = 0.0
