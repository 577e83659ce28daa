import math
import re
import time

import numpy as np
import pytest

import _quorvel as q

WEEK = 604800.0
GENOME_FIELDS = ["genome_id", "source", "archetype", "generation", "lineage", "hyperparams", "holding_period",
                 "directional_bias", "volatility_pref", "asset_focus", "fitness", "sharpe", "max_drawdown",
                 "num_trades", "complexity", "target_markets", "target_exchanges", "pipeline_config"]
AGENT_FIELDS = ["agent_id", "genome", "lifecycle", "birth_time", "promotion_history", "capital", "markets", "sharpe",
                "pnl", "max_drawdown", "alpha", "fitness", "num_trades", "reputation", "reputation_confidence",
                "hyperparams"]


def props(cls):
    return [k for k, v in vars(cls).items() if type(v).__name__ == "getset_descriptor"]


def test_genome_defaults_and_signature():
    assert props(q.StrategyGenome) == GENOME_FIELDS
    assert q.StrategyGenome.__text_signature__ == (
        "(source=..., archetype=None, generation=0, hyperparams=..., holding_period=0.0, directional_bias=0.0, "
        "volatility_pref=0.5, asset_focus=..., target_markets=..., pipeline_config=...)")
    g = q.StrategyGenome()
    assert re.fullmatch(r"[0-9a-f]{12}", g.genome_id)
    assert (g.source, g.archetype, g.generation, g.lineage, g.hyperparams) == (q.SpawnSource.Template, None, 0, [], {})
    assert (g.holding_period, g.directional_bias, g.volatility_pref, g.asset_focus) == (0.0, 0.0, 0.5, "cross")
    assert (g.fitness, g.sharpe, g.max_drawdown, g.num_trades, g.complexity) == (0.0, 0.0, 0.0, 0, 0)
    assert (g.target_markets, g.target_exchanges, g.pipeline_config) == ([], [], {})
    assert g.behavior_cell() == (0, 2, 1, 3)


def test_genome_constructor_arguments():
    g = q.StrategyGenome(q.SpawnSource.Clone, q.StrategyArchetype.Macro, 7, {"a": 1, "b": 2.5}, 3.0, -0.5, 0.9,
                         "crypto", ("m1", "m2"), {"k": "v"})
    assert (g.source, g.archetype, g.generation, g.hyperparams) == (q.SpawnSource.Clone, q.StrategyArchetype.Macro,
                                                                    7, {"a": 1.0, "b": 2.5})
    assert (g.holding_period, g.directional_bias, g.volatility_pref, g.asset_focus) == (3.0, -0.5, 0.9, "crypto")
    assert (g.target_markets, g.pipeline_config) == (["m1", "m2"], {"k": "v"})


@pytest.mark.parametrize("hp,db,vp,af,cell", [
    (WEEK / 5, 0.0, 0.5, "cross", (1, 2, 1, 3)),
    (np.nextafter(WEEK / 5, 0), 0.0, 0.5, "cross", (0, 2, 1, 3)),
    (120959.0, -0.6, 1 / 3, "pm", (0, 1, 1, 0)),
    (120960.0, 0.2, 2 / 3, "crypto", (1, 3, 2, 1)),
    (WEEK, 1.0, 1.0, "equity", (4, 4, 2, 2)),
    (math.inf, 1.5, 5.0, "PM", (4, 4, 2, 3)),
    (math.nan, math.nan, math.nan, "Crypto", (4, 4, 2, 3)),
    (-5.0, -3.0, -1.0, "", (0, 0, 0, 3)),
    (1e300, -1.0, 0.0, "forex", (4, 0, 0, 3)),
])
def test_behavior_cell_bins(hp, db, vp, af, cell):
    g = q.StrategyGenome(holding_period=hp, directional_bias=db, volatility_pref=vp, asset_focus=af)
    assert g.behavior_cell() == cell


def test_behavior_cell_against_closed_form():
    rng = np.random.default_rng(5)
    for hp, db, vp in zip(rng.uniform(-1e5, 8e5, 300), rng.uniform(-1.3, 1.3, 300), rng.uniform(-0.2, 1.2, 300)):
        g = q.StrategyGenome(holding_period=hp, directional_bias=db, volatility_pref=vp)
        want = (int(min(max(hp / WEEK * 5, 0), 4)), int(min(max((db + 1) * 0.5 * 5, 0), 4)),
                int(min(max(vp * 3, 0), 2)), 3)
        assert g.behavior_cell() == want


@pytest.mark.parametrize("field,value,exc,msg", [
    ("generation", -1, OverflowError, None),
    ("generation", 2**32, OverflowError, "out of range integral type conversion attempted"),
    ("num_trades", 1.0, TypeError, "argument 'num_trades': "),
    ("archetype", "momentum", TypeError, "argument 'archetype': .*StrategyArchetype"),
    ("source", 0, TypeError, "argument 'source': .*SpawnSource"),
    ("target_markets", "m1", TypeError, "argument 'target_markets': "),
    ("hyperparams", [("a", 1.0)], TypeError, "argument 'hyperparams': .*dict"),
    ("hyperparams", {"a": "x"}, TypeError, "argument 'hyperparams': "),
    ("pipeline_config", {"a": 1}, TypeError, "argument 'pipeline_config': "),
    ("sharpe", "1.0", TypeError, "argument 'sharpe': "),
])
def test_genome_setter_errors_keep_value(field, value, exc, msg):
    g = q.StrategyGenome(archetype=q.StrategyArchetype.Copy, hyperparams={"z": 1.0})
    before = getattr(g, field)
    with pytest.raises(exc, match=msg):
        setattr(g, field, value)
    assert getattr(g, field) == before
    if field in ("source", "archetype", "generation", "hyperparams", "target_markets", "pipeline_config"):
        with pytest.raises(exc, match=msg):
            q.StrategyGenome(**{field: value})


def test_genome_setters_and_copies():
    g = q.StrategyGenome()
    g.generation = 4294967295
    g.archetype = q.StrategyArchetype.Copy
    assert g.archetype == 7 and g.archetype != q.StrategyArchetype.Macro
    g.archetype = None
    assert g.archetype is None
    lst = g.lineage
    lst.append("x")
    assert g.lineage == []
    g.lineage = lst
    assert g.lineage == ["x"]
    g.genome_id = "anything"
    assert g.genome_id == "anything"
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del g.sharpe


def test_agent_defaults_and_signature():
    assert props(q.HiveAgent) == AGENT_FIELDS
    assert q.HiveAgent.__text_signature__ == "(genome=..., lifecycle=...)"
    t0 = time.time()
    a = q.HiveAgent()
    assert re.fullmatch(r"hv-[0-9a-f]{8}", a.agent_id)
    assert re.fullmatch(r"[0-9a-f]{12}", a.genome.genome_id)
    assert a.lifecycle == q.AgentLifecycle.Spawned and a.lifecycle is not q.AgentLifecycle.Spawned
    assert abs(a.birth_time - t0) < 1.0
    assert (a.promotion_history, a.markets, a.hyperparams) == ([], [], {})
    assert (a.capital, a.sharpe, a.pnl, a.max_drawdown, a.alpha, a.fitness, a.num_trades) == (0, 0, 0, 0, 0, 0, 0)
    assert (a.reputation, a.reputation_confidence) == (0.5, 0.0)
    assert 0 <= a.age_seconds() < 1.0
    with pytest.raises(TypeError, match="argument 'genome': .*StrategyGenome"):
        q.HiveAgent(genome=None)
    with pytest.raises(TypeError, match="argument 'lifecycle': .*AgentLifecycle"):
        q.HiveAgent(lifecycle=4)
    assert q.HiveAgent(lifecycle=q.AgentLifecycle.Live).lifecycle == q.AgentLifecycle.Live


def test_agent_holds_copies_of_its_genome():
    g = q.StrategyGenome(generation=3)
    a = q.HiveAgent(g)
    g.generation = 9
    assert a.genome.generation == 3
    a.genome.fitness = 5.0
    assert a.genome.fitness == 0.0
    assert a.genome is not a.genome
    g.fitness = 5.0
    a.genome = g
    assert a.genome.fitness == 5.0 and a.genome.genome_id == g.genome_id


def test_agent_setters_and_ages():
    a = q.HiveAgent()
    a.promotion_history = [{"from": "paper", "to": "shadow", "at": "1"}]
    with pytest.raises(TypeError, match="argument 'promotion_history': "):
        a.promotion_history = [{"from": 1}]
    with pytest.raises(TypeError, match="argument 'promotion_history': "):
        a.promotion_history = "x"
    with pytest.raises(TypeError, match="argument 'promotion_history': .*dict"):
        a.promotion_history = [("from", "x")]
    assert a.promotion_history == [{"from": "paper", "to": "shadow", "at": "1"}]
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        a.num_trades = 2**32
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del a.capital
    a.birth_time = time.time() + 86400.0
    secs, days = a.age_seconds(), a.age_days()
    assert secs < 0 and days == pytest.approx(secs / 86400.0, abs=1e-6)


def test_agent_to_dict():
    a = q.HiveAgent(q.StrategyGenome(q.SpawnSource.Clone, generation=2), q.AgentLifecycle.Live)
    a.markets = ["m"]
    a.num_trades = 3
    d = a.to_dict()
    assert len(d) == 14 and "archetype" not in d
    assert (d["lifecycle"], d["source"], d["generation"], d["markets"], d["num_trades"]) == ("live", "clone", 2,
                                                                                              ["m"], 3)
    assert d["agent_id"] == a.agent_id and d["genome_id"] == a.genome.genome_id and d["age_days"] >= 0
    g = a.genome
    g.archetype = q.StrategyArchetype.MeanReversion
    a.genome = g
    d = a.to_dict()
    assert len(d) == 15 and d["archetype"] == "mean_reversion"
