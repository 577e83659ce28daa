import re

import pytest

import _quorvel as q

TEMPLATES = {
    "momentum": (q.StrategyArchetype.Momentum, {"signal_threshold": 0.5, "position_size_mult": 1.0,
                                                "stop_loss_pct": 0.05, "take_profit_pct": 0.15,
                                                "rebalance_interval": 3600.0, "max_position_pct": 0.1}),
    "mean_reversion": (q.StrategyArchetype.MeanReversion, {"signal_threshold": 1.5, "position_size_mult": 0.8,
                                                           "stop_loss_pct": 0.03, "take_profit_pct": 0.08}),
    "market_maker": (q.StrategyArchetype.MarketMaker, {"signal_threshold": 0.1, "position_size_mult": 1.5,
                                                       "stop_loss_pct": 0.02, "take_profit_pct": 0.04,
                                                       "spread_mult": 2.0}),
    "arbitrage": (q.StrategyArchetype.Arbitrage, {"signal_threshold": 0.01, "position_size_mult": 2.0,
                                                  "stop_loss_pct": 0.01}),
    "volatility": (q.StrategyArchetype.Volatility, {"signal_threshold": 0.3, "position_size_mult": 0.7,
                                                    "stop_loss_pct": 0.08}),
    "event_driven": (q.StrategyArchetype.EventDriven, {"signal_threshold": 0.7, "position_size_mult": 1.2,
                                                       "stop_loss_pct": 0.04}),
    "macro": (q.StrategyArchetype.Macro, {"signal_threshold": 0.4, "position_size_mult": 0.6, "stop_loss_pct": 0.1}),
    "copy": (q.StrategyArchetype.Copy, {"signal_threshold": 0.0, "position_size_mult": 0.5, "stop_loss_pct": 0.05}),
    "liquidation": (q.StrategyArchetype.Liquidation, {"signal_threshold": 0.0, "position_size_mult": 1.0,
                                                      "stop_loss_pct": 0.0}),
}


def parent_agent():
    g = q.StrategyGenome(q.SpawnSource.Evolution, q.StrategyArchetype.Macro, 4, {"g": 1.0}, 100.0, 0.3, 0.9,
                         "equity", ["t1"], {"p": "x"})
    g.lineage = ["root"]
    a = q.HiveAgent(g, q.AgentLifecycle.Live)
    a.capital = 250.0
    a.markets = ["m1", "m2"]
    a.hyperparams = {"a": 2.0, "b": -4.0, "c": 10.0}
    return a


def test_class_docs():
    assert q.AgentFactory.__doc__ == ("Agent spawning from 6 sources (template, clone, user, evolution,\nimprint, "
                                      "opportunistic) with 9 built-in archetype templates.")
    assert q.AgentFactory.__text_signature__ == "()"
    methods = [k for k in vars(q.AgentFactory) if not k.startswith("_")]
    assert methods == ["spawn_from_user", "spawn_from_template", "template_config", "available_templates",
                       "spawn_from_clone", "spawn_from_evolution", "agents_spawned"]
    assert q.AgentFactory.spawn_from_clone.__text_signature__ == "($self, parent, mutate, mutation_magnitude)"
    assert q.AgentFactory.spawn_from_clone.__doc__ == (
        "Clone an agent, optionally mutating hyperparameters.\n\nWhen `mutate` is true, each hyperparameter is "
        "perturbed by\n`value * uniform(1 - magnitude, 1 + magnitude)`.")


def test_templates_table():
    f = q.AgentFactory()
    assert f.available_templates() == sorted(TEMPLATES)
    for name, (_, params) in TEMPLATES.items():
        assert f.template_config(name) == params
    assert f.template_config("Momentum") == {} and f.template_config("") == {}


@pytest.mark.parametrize("name", sorted(TEMPLATES))
def test_spawn_from_template(name):
    f = q.AgentFactory()
    a = f.spawn_from_template(name, ["m1"], 100.0)
    arch, params = TEMPLATES[name]
    g = a.genome
    assert re.fullmatch(r"hv-[0-9a-f]{8}", a.agent_id) and re.fullmatch(r"[0-9a-f]{12}", g.genome_id)
    assert (g.source, g.archetype, g.generation, g.lineage, g.asset_focus, g.volatility_pref) == (
        q.SpawnSource.Template, arch, 0, [], "cross", 0.5)
    assert g.target_markets == ["m1"] and g.hyperparams == params == a.hyperparams
    assert (a.capital, a.markets, a.lifecycle) == (100.0, ["m1"], q.AgentLifecycle.Spawned)
    assert f.agents_spawned() == 1


def test_unknown_template_and_user_spawn():
    f = q.AgentFactory()
    with pytest.raises(ValueError) as err:
        f.spawn_from_template("Momentum", [], 100.0)
    msg = str(err.value)
    assert msg.startswith("unknown archetype 'Momentum'; available: [")
    assert sorted(re.findall(r'"([a-z_]+)"', msg)) == sorted(TEMPLATES) and msg.endswith('"]')
    with pytest.raises(TypeError, match="^argument 'markets': "):
        f.spawn_from_user("m1", 1.0)
    with pytest.raises(TypeError, match="^argument 'capital': "):
        f.spawn_from_user([], "1")
    assert f.agents_spawned() == 0
    a = f.spawn_from_user(["x"], -5.0)
    assert (a.capital, a.markets, a.hyperparams, a.genome.hyperparams) == (-5.0, ["x"], {}, {})
    assert (a.genome.source, a.genome.archetype, a.genome.target_markets) == (q.SpawnSource.User, None, ["x"])
    assert f.agents_spawned() == 1


def test_clone_without_mutation():
    f = q.AgentFactory()
    p = parent_agent()
    c = f.spawn_from_clone(p, False, 5.0)
    pg, cg = p.genome, c.genome
    assert cg.genome_id != pg.genome_id and cg.lineage == ["root", pg.genome_id]
    assert (cg.source, cg.archetype, cg.generation, cg.asset_focus, cg.holding_period) == (
        q.SpawnSource.Clone, q.StrategyArchetype.Macro, 4, "equity", 100.0)
    assert (cg.target_markets, cg.pipeline_config, cg.hyperparams) == (["t1"], {"p": "x"}, p.hyperparams)
    assert (c.capital, c.markets, c.hyperparams, c.lifecycle) == (250.0, ["m1", "m2"], p.hyperparams,
                                                                   q.AgentLifecycle.Spawned)
    assert c.agent_id != p.agent_id or c.birth_time != p.birth_time


@pytest.mark.parametrize("m", [0.1, -0.1, 0.999])
def test_clone_mutation_factors(m):
    f = q.AgentFactory()
    p = parent_agent()
    for _ in range(50):
        c = f.spawn_from_clone(p, True, m)
        assert c.hyperparams == c.genome.hyperparams
        for k, v in p.hyperparams.items():
            factor = c.hyperparams[k] / v
            assert 1 - abs(m) <= factor < 1 + abs(m)
            assert factor > 0


def test_clone_mutation_zero_and_refusals():
    f = q.AgentFactory()
    p = parent_agent()
    assert f.spawn_from_clone(p, True, 0.0).hyperparams == p.hyperparams
    for bad in (1.0, -1.0, 2.5, float("nan"), float("inf")):
        with pytest.raises(ValueError, match="mutation_magnitude"):
            f.spawn_from_clone(p, True, bad)
    assert f.agents_spawned() == 1
    with pytest.raises(TypeError, match="^argument 'mutate': "):
        f.spawn_from_clone(p, 1, 0.1)
    with pytest.raises(TypeError, match="^argument 'parent': "):
        f.spawn_from_clone(p.genome, True, 0.1)


def test_spawn_from_evolution_and_count():
    f = q.AgentFactory()
    g = q.StrategyGenome(q.SpawnSource.Evolution, None, 12, {"w": 3.0})
    g.lineage = ["a", "b"]
    a = f.spawn_from_evolution(g, ["mk"])
    assert (a.genome.genome_id, a.genome.source, a.genome.generation, a.genome.lineage) == (
        g.genome_id, q.SpawnSource.Evolution, 12, ["a", "b"])
    assert (a.capital, a.markets, a.hyperparams) == (0.0, ["mk"], {"w": 3.0})
    with pytest.raises(TypeError, match="^argument 'genome': "):
        f.spawn_from_evolution(a, [])
    f.spawn_from_user([], 1.0)
    f.spawn_from_template("copy", [], 1.0)
    f.spawn_from_clone(a, False, 0.0)
    assert f.agents_spawned() == 4 and q.AgentFactory().agents_spawned() == 0
