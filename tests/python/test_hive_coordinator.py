import math
import time

import pytest

import _quorvel as q

L = q.AgentLifecycle
DAY = 86400.0


def agent(lifecycle=L.Live, days=1.0, sharpe=0.0, drawdown=0.0, trades=0, capital=0.0, **kw):
    a = q.HiveAgent(lifecycle=lifecycle)
    a.birth_time = time.time() - days * DAY
    a.sharpe, a.max_drawdown, a.num_trades, a.capital = sharpe, drawdown, trades, capital
    for k, v in kw.items():
        setattr(a, k, v)
    return a


def coordinator_with(*agents, **settings):
    c = q.SwarmCoordinator(**settings)
    for a in agents:
        c.add_agent(a)
    return c


def ticks(c, n):
    r = None
    for _ in range(n):
        r = c.tick()
    return r


def test_class_surface():
    C = q.SwarmCoordinator
    assert C.__text_signature__ == (
        "(max_agents=50, total_capital=100000.0, max_capital_per_agent_pct=0.15, max_drawdown_pct=0.20, "
        "fitness_gamma=1.5, age_cull_days=30, min_sharpe_paper=1.0, min_sharpe_shadow=1.2, "
        "avalanche_reserve_pct=0.15)")
    assert C.__doc__.startswith("Fleet management: lifecycle promotion, selection pressure, capital allocation.\n\n"
                                "The `tick()` method is the main loop driver:\n1. Collect metrics")
    assert C.deploy_reserves.__doc__ == ("Deploy capital from reserves. Returns the amount actually deployed\n"
                                         "(capped to available reserves).")
    assert C.remove_agent.__text_signature__ == "($self, agent_id, _reason)"
    assert C.can_spawn.__doc__ == "Whether new agents can be spawned (under max_agents limit)."
    assert C.agent_count.__doc__ == "Current number of agents."


def test_new_coordinator():
    c = q.SwarmCoordinator()
    assert (c.agent_count, c.can_spawn) == (0, True)
    s = c.swarm_status()
    assert (s.total_agents, s.active_agents, s.total_capital, s.allocated_capital, s.reserve_capital, s.total_pnl,
            s.aggregate_sharpe, s.aggregate_drawdown) == (0, 0, 100000.0, 0.0, 15000.0, 0.0, 0.0, 0.0)
    assert s.autonomy_mode == q.AutonomyMode.Observe
    assert c.agent_ranking() == c.all_agents() == c.active_agents() == []
    assert not q.SwarmCoordinator(max_agents=0).can_spawn


def test_agents_made_back_to_back_all_registered():
    # Agents made in a tight loop fall within one clock step of each other;
    # their ids must still differ, or the registry would keep only one of them.
    f = q.AgentFactory()
    made = [q.HiveAgent() for _ in range(300)] + [f.spawn_from_user(["m"], 1.0) for _ in range(300)]
    ids = [a.agent_id for a in made]
    assert len(set(ids)) == len(ids)
    # an agent's id and its default genome's id are made back to back too
    assert all(a.agent_id[3:] != a.genome.genome_id[:8] for a in made)
    c = coordinator_with(*made)
    assert c.agent_count == len(made)
    assert sorted(a.agent_id for a in c.all_agents()) == sorted(ids)


@pytest.mark.parametrize("kwargs,name,exc", [
    ({"max_agents": -1}, None, OverflowError), ({"max_agents": 2.5}, "max_agents", TypeError),
    ({"age_cull_days": 2**32}, None, OverflowError), ({"age_cull_days": "1"}, "age_cull_days", TypeError),
    ({"total_capital": "x"}, "total_capital", TypeError),
])
def test_constructor_errors(kwargs, name, exc):
    with pytest.raises(exc, match=f"^argument '{name}': " if name else None):
        q.SwarmCoordinator(**kwargs)


def test_registry_copies_and_limits():
    c = q.SwarmCoordinator(max_agents=2)
    a, b, d = agent(), agent(), agent()
    for x in (a, b, d):
        c.add_agent(x)
    assert (c.agent_count, c.can_spawn) == (3, False)
    a.capital = 5.0
    assert c.get_agent(a.agent_id).capital == 0.0
    c.add_agent(a)
    assert c.agent_count == 3 and c.get_agent(a.agent_id).capital == 5.0
    got = c.get_agent(a.agent_id)
    got.capital = 9.0
    assert c.get_agent(a.agent_id).capital == 5.0 and got is not c.get_agent(a.agent_id)
    assert sorted(x.agent_id for x in c.all_agents()) == sorted([a.agent_id, b.agent_id, d.agent_id])
    assert c.remove_agent("nope", "r") is None and c.kill_agent("nope", "r") is False
    removed = c.remove_agent(b.agent_id, "why")
    assert removed.agent_id == b.agent_id and c.get_agent(b.agent_id) is None
    assert c.kill_agent(d.agent_id, "") is True and c.agent_count == 1
    with pytest.raises(TypeError, match="^argument 'agent': "):
        c.add_agent(a.genome)
    with pytest.raises(TypeError, match="^argument '_reason': "):
        c.kill_agent(a.agent_id, None)
    with pytest.raises(TypeError, match="^argument 'agent_id': "):
        c.get_agent(1)


def test_pause_resume_scale():
    live, term = agent(L.Live), agent(L.Terminated)
    c = coordinator_with(live, term)
    assert c.pause_agent(live.agent_id, "x") and c.get_agent(live.agent_id).lifecycle == L.Paused
    assert not c.pause_agent(live.agent_id, "x")
    assert c.resume_agent(live.agent_id) and c.get_agent(live.agent_id).lifecycle == L.Paper
    assert not c.resume_agent(live.agent_id) and not c.pause_agent(term.agent_id, "x")
    assert not c.resume_agent("nope") and not c.pause_agent("nope", "x") and not c.scale_agent("nope", 1.0)
    assert [a.agent_id for a in c.active_agents()] == [live.agent_id]
    for value, stored in ((-5.0, 0.0), (1e9, 1e9), (3, 3.0)):
        assert c.scale_agent(live.agent_id, value) and c.get_agent(live.agent_id).capital == stored
    # a non-finite capital is refused: NaN was stored as 0.0, infinity as is
    for value in (math.nan, math.inf, -math.inf):
        with pytest.raises(ValueError, match="^new_capital must be finite, got "):
            c.scale_agent(live.agent_id, value)
    assert c.get_agent(live.agent_id).capital == 3.0


@pytest.mark.parametrize("capitals,amount,expected", [
    ([], 1e9, 15000.0), ([], 1000.0, 1000.0), ([50000.0, 45000.0], 1e9, 5000.0), ([120000.0], 1e9, 0.0),
    ([], -1.0, 0.0), ([], math.nan, 15000.0), ([95000.0], math.nan, 5000.0), ([math.nan], 1e9, 15000.0),
])
def test_deploy_reserves(capitals, amount, expected):
    c = coordinator_with(*[agent(capital=x) for x in capitals])
    before = [(a.agent_id, repr(a.capital)) for a in c.all_agents()]
    assert c.deploy_reserves(amount) == expected
    assert [(a.agent_id, repr(a.capital)) for a in c.all_agents()] == before


def test_swarm_status_aggregates():
    agents = [agent(L.Paper, sharpe=1.0, capital=10.0, pnl=5.0, drawdown=-0.1),
              agent(L.Shadow, sharpe=2.0, capital=20.0, pnl=-1.0, drawdown=-0.3),
              agent(L.Live, sharpe=3.0, capital=30.0, pnl=1.0, drawdown=math.nan),
              agent(L.Paused, sharpe=-2.0, capital=40.0, pnl=0.5, drawdown=-0.2)]
    s = coordinator_with(*agents).swarm_status()
    assert (s.total_agents, s.active_agents, s.paper_agents, s.shadow_agents, s.live_agents) == (4, 3, 1, 1, 1)
    assert (s.allocated_capital, s.total_pnl, s.aggregate_sharpe, s.aggregate_drawdown) == (100.0, 5.5, 1.0, 0.0)
    s = coordinator_with(agent(pnl=math.inf), agent(pnl=-math.inf, sharpe=math.nan, drawdown=0.4)).swarm_status()
    assert (s.total_pnl, s.aggregate_sharpe, s.aggregate_drawdown) == (0.0, 0.0, 0.4)


def test_agent_ranking():
    g = q.StrategyGenome(q.SpawnSource.User, q.StrategyArchetype.MeanReversion, 3)
    agents = [agent(fitness=0.5), agent(fitness=2.0, genome=g, markets=["m"]), agent(fitness=1.0),
              agent(fitness=math.nan), agent(fitness=1.0)]
    rows = coordinator_with(*agents).agent_ranking()
    assert [r["fitness"] for r in rows[:4]] == [2.0, 1.0, 1.0, 0.5] and math.isnan(rows[4]["fitness"])
    assert sorted(r["agent_id"] for r in rows) == sorted(a.agent_id for a in agents)
    top = rows[0]
    assert set(top) == {"agent_id", "genome_id", "lifecycle", "capital", "markets", "sharpe", "pnl", "max_drawdown",
                        "fitness", "reputation", "num_trades", "age_days", "generation", "archetype", "source"}
    assert (top["archetype"], top["source"], top["generation"], top["lifecycle"], top["markets"]) == (
        "mean_reversion", "user", 3, "live", ["m"])
    assert top["age_days"] == pytest.approx(1.0, abs=1e-3)
    assert "archetype" not in rows[1] and len(rows[1]) == 14


def test_first_ticks_of_empty_coordinator():
    c = q.SwarmCoordinator()
    assert c.tick() == {"tick": 1, "fitness_updated": 0, "culled": 0, "promoted": 0, "scaled": 0,
                        "rebalanced": False, "total_agents": 0}
    assert all(not c.tick()["rebalanced"] for _ in range(2, 60))
    assert c.tick() == {"tick": 60, "fitness_updated": 0, "culled": 0, "promoted": 0, "scaled": 0,
                        "rebalanced": True, "total_agents": 0}


@pytest.mark.parametrize("sharpe,drawdown,trades,fitness", [
    (1.5, 0.1, 30, 1.5 - 0.2 + 0.03), (1.5, 0.1, 500, 1.5 - 0.2 + 0.1), (0.8, -0.05, 0, 0.8),
    (math.nan, 0.0, 10, 0.01), (math.inf, 0.0, 0, 0.0), (1.0, math.inf, 0, 0.0), (1.0, math.nan, 0, 1.0),
])
def test_tick_fitness(sharpe, drawdown, trades, fitness):
    a = agent(L.Paused, sharpe=sharpe, drawdown=drawdown, trades=trades)
    c = coordinator_with(a, max_drawdown_pct=math.inf)
    assert c.tick()["fitness_updated"] == 1
    assert c.get_agent(a.agent_id).fitness == pytest.approx(fitness, abs=1e-15)


def test_promotions():
    spawned = agent(L.Spawned, days=100, sharpe=5.0, trades=100)
    paper = agent(L.Paper, days=14.0, sharpe=1.0, trades=50)
    paper_few = agent(L.Paper, days=20.0, sharpe=5.0, trades=49)
    shadow = agent(L.Shadow, days=21.0, sharpe=1.2)
    shadow_low = agent(L.Shadow, days=25.0, sharpe=1.19)
    c = coordinator_with(spawned, paper, paper_few, shadow, shadow_low)
    t0 = time.time()
    r = c.tick()
    assert (r["promoted"], r["culled"]) == (3, 0)
    life = {a.agent_id: a for a in c.all_agents()}
    assert life[spawned.agent_id].lifecycle == L.Paper and life[spawned.agent_id].promotion_history == []
    assert life[paper.agent_id].lifecycle == L.Shadow and life[paper_few.agent_id].lifecycle == L.Paper
    assert life[shadow.agent_id].lifecycle == L.Live and life[shadow_low.agent_id].lifecycle == L.Shadow
    (rec,) = life[paper.agent_id].promotion_history
    assert rec["from"] == "paper" and rec["to"] == "shadow" and rec["at"].isdigit()
    assert abs(int(rec["at"]) - t0) <= 2
    assert life[shadow.agent_id].promotion_history[0]["to"] == "live"
    r = c.tick()
    assert c.get_agent(spawned.agent_id).lifecycle == L.Shadow and r["promoted"] == 1


@pytest.mark.parametrize("lifecycle,days,sharpe,drawdown,culled", [
    (L.Live, 1, 2.0, 0.20, False), (L.Spawned, 1, 2.0, 0.2001, True), (L.Paused, 1, 2.0, 0.2001, True),
    (L.Terminated, 1, 2.0, 0.5, True), (L.Paper, 31, 0.9, 0.0, True), (L.Paper, 29.999, 0.9, 0.0, False),
    (L.Live, 30.001, 0.99, 0.0, True), (L.Live, 31, 1.0, 0.0, False), (L.Paused, 300, -1.0, 0.0, False),
    (L.Paper, 31, math.nan, math.nan, False),
])
def test_culling(lifecycle, days, sharpe, drawdown, culled):
    a = agent(lifecycle, days=days, sharpe=sharpe, drawdown=drawdown)
    other = agent(L.Live)
    c = coordinator_with(a, other)
    r = c.tick()
    assert (r["culled"], r["total_agents"]) == ((1, 1) if culled else (0, 2))
    assert (c.get_agent(a.agent_id) is None) == culled


def test_risk_budget_scaling():
    a, b = agent(L.Live, capital=100000.0), agent(L.Paused, capital=70000.0)
    c = coordinator_with(a, b)
    assert c.tick()["scaled"] == 2
    assert (c.get_agent(a.agent_id).capital, c.get_agent(b.agent_id).capital) == pytest.approx((50000.0, 35000.0))
    c = coordinator_with(agent(capital=15000.0), agent(capital=25000.0))
    assert c.tick()["scaled"] == 0 and sorted(x.capital for x in c.all_agents()) == [15000.0, 25000.0]


def test_rebalance_worked_example():
    live = [agent(L.Live, sharpe=s) for s in (2.0, 1.0, 1.0, 0.5, 0.0)]
    paused = agent(L.Paused, capital=3000.0)
    c = coordinator_with(*live, paused)
    r = ticks(c, 60)
    assert r["rebalanced"] and r["scaled"] == 0
    w = [max(f, 0.01) ** 1.5 for f in (2.0, 1.0, 1.0, 0.5, 0.0)]
    want = [min(x / sum(w) * 85000.0, 12750.0) for x in w]
    got = [c.get_agent(a.agent_id).capital for a in live]
    assert got == pytest.approx(want, rel=1e-12)
    assert got[:3] == [12750.0] * 3 and got[3] == pytest.approx(5798.22, abs=0.01)
    assert got[4] == pytest.approx(16.40, abs=0.01) and 85000.0 - sum(got) == pytest.approx(40935.38, abs=0.01)
    assert c.get_agent(paused.agent_id).capital == 3000.0


def test_rebalance_with_zero_gamma():
    live = [agent(L.Live, sharpe=s) for s in (3.0, 0.0, -1.0, 0.5, 0.2, 0.1, 0.7, 0.9, 1.1, 2.0)]
    c = coordinator_with(*live, fitness_gamma=0.0)
    ticks(c, 60)
    assert [c.get_agent(a.agent_id).capital for a in live] == [8500.0] * 10
    c = coordinator_with(*live[:2], fitness_gamma=0.0)
    ticks(c, 60)
    assert [x.capital for x in c.all_agents()] == [12750.0, 12750.0]
