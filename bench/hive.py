"""Hive step: _quorvel's SwarmCoordinator and MAPElitesArchive against plain Python.

One step is what a hive driver does per cycle: one coordinator tick over a
fleet of 1,000 agents (fitness, culling, promotions, risk budget, and the
fitness-weighted rebalance on every 60th tick), then the archive side on a
full 300-cell MAP-Elites grid: offer 20 newly evaluated genomes, ask for the
best genome of each of the four regimes and four asset classes, and the
top 10. Steps are timed in runs of 60, so every run holds one rebalance.

The reference is a plain-Python implementation of the same step (dicts for
agents and genomes, a 300-slot list for the grid), built from the same
fleet and grid and run in the same process; at the end both sides' fleets
and grids are compared, so the two did the same work.

Two more comparisons follow. The causal-engine build over 20 and 50
markets (every ordered pair: Granger F-test, transfer entropy, lead-lag)
against statsmodels' grangercausalitytests on the same pairs (the Granger
test alone on the reference side); the F statistics of a few pairs are
compared so both sides tested the same series. And the imprint system's
training, in epochs per second over 2,000 buffered actions, against a NumPy
perceptron of the same shape trained the same way (per-sample gradient
steps, shuffled epochs).

Run: PYTHONPATH=build/python python3 bench/hive.py
"""

import math
import random
import time
import warnings

import numpy as np

import _quorvel as q
from _timing import budget

BUDGET = budget(1.0)  # per side
N_AGENTS = 1000
OFFERS = 20
WEEK = 604800.0
FOCUS = ["pm", "crypto", "equity", "cross"]
LIFECYCLES = [q.AgentLifecycle.Paper, q.AgentLifecycle.Shadow, q.AgentLifecycle.Live, q.AgentLifecycle.Paused]
ACTIVE = {"paper", "shadow", "live"}

# --- the plain-Python reference ------------------------------------------------------


def py_fitness(a):
    s = a["sharpe"] if math.isfinite(a["sharpe"]) else 0.0
    d = 2.0 * a["max_drawdown"] if a["max_drawdown"] > 0 else 0.0
    f = s - d + min(a["num_trades"], 100) * 0.001
    return f if math.isfinite(f) else 0.0


class PyCoordinator:
    def __init__(self, total_capital=100000.0, cap_pct=0.15, max_dd=0.2, gamma=1.5, age_cull_days=30,
                 min_paper=1.0, min_shadow=1.2, reserve_pct=0.15):
        self.agents, self.archive, self.ticks = {}, [], 0
        self.total_capital, self.cap_pct, self.max_dd, self.gamma = total_capital, cap_pct, max_dd, gamma
        self.age_cull_days, self.min_paper, self.min_shadow, self.reserve_pct = (age_cull_days, min_paper,
                                                                                 min_shadow, reserve_pct)

    def tick(self):
        self.ticks += 1
        agents = self.agents
        for a in agents.values():
            a["fitness"] = py_fitness(a)
        updated = len(agents)
        now = time.time()
        cull = [i for i, a in agents.items()
                if a["max_drawdown"] > self.max_dd
                or ((now - a["birth_time"]) / 86400.0 > self.age_cull_days and a["sharpe"] < self.min_paper
                    and a["lifecycle"] in ACTIVE)]
        for i in cull:
            self.archive.append(dict(agents.pop(i)["genome"]))
        promoted = 0
        at = None
        for a in agents.values():
            life, age = a["lifecycle"], (now - a["birth_time"]) / 86400.0
            if life == "spawned":
                a["lifecycle"] = "paper"
                promoted += 1
            elif life == "paper" and age >= 14.0 and a["num_trades"] >= 50 and a["sharpe"] >= self.min_paper:
                at = at or str(round(now))
                a["lifecycle"] = "shadow"
                a["promotion_history"].append({"from": "paper", "to": "shadow", "at": at})
                promoted += 1
            elif life == "shadow" and age >= 21.0 and a["sharpe"] >= self.min_shadow:
                at = at or str(round(now))
                a["lifecycle"] = "live"
                a["promotion_history"].append({"from": "shadow", "to": "live", "at": at})
                promoted += 1
        deployable = self.total_capital * (1.0 - self.reserve_pct)
        allocated = sum(a["capital"] for a in agents.values())
        scaled = 0
        if allocated > deployable and allocated > 0:
            f = deployable / allocated
            for a in agents.values():
                a["capital"] *= f
            scaled = len(agents)
        rebalanced = self.ticks % 60 == 0
        if rebalanced:
            eligible = [a for a in agents.values() if a["lifecycle"] in ACTIVE]
            weights = [max(a["fitness"], 0.01) ** self.gamma for a in eligible]
            total = sum(weights)
            if total > 0:
                cap = self.cap_pct * deployable
                for a, w in zip(eligible, weights):
                    share = w / total * deployable
                    c = cap if math.isnan(share) else min(share, cap)
                    a["capital"] = c if math.isfinite(c) else 0.0
        return {"tick": self.ticks, "fitness_updated": updated, "culled": len(cull), "promoted": promoted,
                "scaled": scaled, "rebalanced": rebalanced, "total_agents": len(agents)}


def py_cell(g):
    def b(x, hi):
        x = hi if (math.isnan(x) or x > hi) else x
        return int(max(x, 0.0))
    af = {"pm": 0, "crypto": 1, "equity": 2}.get(g["asset_focus"], 3)
    return (b(g["holding_period"] / WEEK * 5.0, 4.0), b((g["directional_bias"] + 1.0) * 0.5 * 5.0, 4.0),
            b(g["volatility_pref"] * 3.0, 2.0), af)


class PyArchive:
    def __init__(self):
        self.cells = {}

    def add(self, g):
        c = py_cell(g)
        old = self.cells.get(c)
        if old is not None and old["fitness"] >= g["fitness"]:
            return False
        self.cells[c] = dict(g)
        return True

    def best_where(self, pred):
        best = None
        for c, g in self.cells.items():
            if pred(c) and (best is None or g["fitness"] > best["fitness"]):
                best = g
        return None if best is None else dict(best)

    def best_n(self, n):
        return [dict(g) for g in sorted(self.cells.values(), key=lambda g: -g["fitness"])[:n]]


REGIMES = [lambda c: c[1] >= 3, lambda c: c[1] <= 1, lambda c: c[2] == 2, lambda c: c[2] == 0]


def py_step(coord, archive, offers):
    report = coord.tick()
    for g in offers:
        archive.add(g)
    out = [archive.best_where(p) for p in REGIMES]
    out += [archive.best_where(lambda c, af=af: c[3] == af) for af in range(4)]
    out.append(archive.best_n(10))
    return report, out


def native_step(coord, archive, offers):
    report = coord.tick()
    for g in offers:
        archive.add(g)
    out = [archive.get_best_for_regime(r) for r in ("trending", "mean_reverting", "volatile", "quiet")]
    out += [archive.get_best_for_asset(a) for a in FOCUS]
    out.append(archive.best_n(10))
    return report, out


# --- the shared fleet and grid ------------------------------------------------------------


def genome_traits(rng, cell=None):
    if cell is None:
        cell = (rng.randrange(5), rng.randrange(5), rng.randrange(3), rng.randrange(4))
    hp, db, vp, af = cell
    return {"holding_period": (hp + rng.uniform(0.1, 0.9)) / 5 * WEEK,
            "directional_bias": (db + rng.uniform(0.1, 0.9)) / 5 * 2 - 1,
            "volatility_pref": (vp + rng.uniform(0.1, 0.9)) / 3, "asset_focus": FOCUS[af],
            "fitness": rng.uniform(-1.0, 3.0)}


def build(seed):
    rng = random.Random(seed)
    now = time.time()
    coord, pycoord = q.SwarmCoordinator(), PyCoordinator()
    for i in range(N_AGENTS):
        a = q.HiveAgent(lifecycle=LIFECYCLES[i % 4])
        a.agent_id = f"agent-{i:04d}"
        a.birth_time = now - rng.choice([2.0, 10.0, 17.0, 25.0]) * 86400.0  # away from every age threshold
        a.sharpe, a.max_drawdown = rng.uniform(-0.5, 2.5), rng.uniform(0.0, 0.19)
        a.num_trades, a.capital = rng.randrange(120), rng.uniform(0.0, 200.0)
        coord.add_agent(a)
        pycoord.agents[a.agent_id] = {
            "agent_id": a.agent_id, "lifecycle": str(a.lifecycle), "birth_time": a.birth_time, "sharpe": a.sharpe,
            "max_drawdown": a.max_drawdown, "num_trades": a.num_trades, "capital": a.capital, "fitness": 0.0,
            "promotion_history": [], "genome": {"genome_id": a.genome.genome_id}}
    archive, pyarchive = q.MAPElitesArchive(), PyArchive()
    for hp in range(5):
        for db in range(5):
            for vp in range(3):
                for af in range(4):
                    t = genome_traits(rng, (hp, db, vp, af))
                    archive.add(native_genome(t))
                    pyarchive.add(t)
    assert archive.cells_filled() == 300 == len(pyarchive.cells)
    offers = [genome_traits(rng) for _ in range(OFFERS)]
    return coord, pycoord, archive, pyarchive, offers


def native_genome(t):
    g = q.StrategyGenome(holding_period=t["holding_period"], directional_bias=t["directional_bias"],
                         volatility_pref=t["volatility_pref"], asset_focus=t["asset_focus"])
    g.fitness = t["fitness"]
    return g


def run(step, coord, archive, offers):
    steps, start = 0, time.perf_counter()
    while True:
        for _ in range(60):
            step(coord, archive, offers)
        steps += 60
        elapsed = time.perf_counter() - start
        if elapsed >= BUDGET:
            return elapsed / steps, steps


def bench_step():
    coord, pycoord, archive, pyarchive, offers = build(7)
    native_offers = [native_genome(t) for t in offers]
    t_native, n_native = run(native_step, coord, archive, native_offers)
    t_py, n_py = run(py_step, pycoord, pyarchive, offers)
    # Same work on both sides: one more run of the same length each, then compare fleet and grid.
    for _ in range(n_py):
        native_step(coord, archive, native_offers)
    for _ in range(n_native):
        py_step(pycoord, pyarchive, offers)
    native_agents = {a.agent_id: a for a in coord.all_agents()}
    assert set(native_agents) == set(pycoord.agents)
    for i, pa in pycoord.agents.items():
        na = native_agents[i]
        assert str(na.lifecycle) == pa["lifecycle"] and na.fitness == pa["fitness"], i
        assert math.isclose(na.capital, pa["capital"], rel_tol=1e-9, abs_tol=1e-9), i
    assert sorted(g.fitness for g in archive.get_all()) == sorted(g["fitness"] for g in pyarchive.cells.values())
    print(f"hive step: coordinator tick over {N_AGENTS} agents + {OFFERS} archive offers and 9 queries "
          f"on a 300-cell grid")
    print(f"  _quorvel     {t_native * 1e6:10.1f} us/step   ({n_native} steps)")
    print(f"  plain Python {t_py * 1e6:10.1f} us/step   ({n_py} steps)")
    print(f"  ratio        {t_py / t_native:10.1f}x")


# --- causal engine -------------------------------------------------------------------


def market_prices(n_markets, n_returns, seed):
    rng = np.random.default_rng(seed)
    r = rng.normal(0.0, 0.01, (n_returns, n_markets))
    r[1:, 1::2] += 0.3 * r[:-1, 0::2]  # odd markets follow their even neighbour
    return {f"m{i:02d}": 100.0 * np.exp(np.concatenate([[0.0], np.cumsum(r[:, i])])) for i in range(n_markets)}


def bench_causal(n_markets, n_returns=300):
    from statsmodels.tsa.stattools import grangercausalitytests

    prices = market_prices(n_markets, n_returns, n_markets)
    engine = q.CausalEngine()
    for m, p in prices.items():
        for x in p:
            engine.update_price(m, float(x))
    names = sorted(prices)
    rets = {m: [math.log(b / a) for a, b in zip(p, p[1:])] for m, p in prices.items()}

    runs, start = 0, time.perf_counter()
    while True:
        graph = engine.build_causal_graph(names, granger_pvalue_threshold=2.0)
        runs += 1
        if time.perf_counter() - start >= BUDGET:
            break
    t_native = (time.perf_counter() - start) / runs

    pairs = [(a, b) for a in names for b in names if a != b]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        start = time.perf_counter()
        ref = {(a, b): grangercausalitytests(np.column_stack([rets[b], rets[a]]), maxlag=[5])[5][0]["ssr_ftest"][0]
               for a, b in pairs}
        t_ref = time.perf_counter() - start
    edges = {(e.source, e.target): e for e in graph.edges}
    assert len(edges) == len(pairs)
    for pair in pairs[:: max(1, len(pairs) // 25)]:
        f = ref[pair]
        if f < 100:
            assert math.isclose(edges[pair].weight * 100, f, rel_tol=1e-8), pair
    print(f"causal graph build: {n_markets} markets, {len(pairs)} ordered pairs, {n_returns} returns each")
    print(f"  _quorvel     {t_native * 1e3:10.2f} ms/build   ({runs} builds)")
    print(f"  statsmodels  {t_ref * 1e3:10.2f} ms/build   (Granger test only)")
    print(f"  ratio        {t_ref / t_native:10.1f}x")


# --- imprint training ----------------------------------------------------------------

NAMES = ["spawn", "kill", "pause", "resume", "scale", "approve", "reject", "evolve", "observe"]


def imprint_actions(n, seed):
    rng = random.Random(seed)
    regimes = ["trend", "mr", "chop", ""]
    return [q.ImprintAction(float(i), rng.choice(NAMES), {}, {"f": 1.0} if i % 3 else {}, rng.gauss(0, 1),
                            rng.choice(regimes), abs(rng.gauss(0.2, 0.1)), rng.uniform(0, 86400), rng.randrange(7))
            for i in range(n)]


def numpy_features(a):
    x = np.zeros(16)
    x[0 if a.regime in ("trend", "trending") else 1 if a.regime in ("mr", "mean_reverting", "mean_reversion")
      else 2] = 1.0
    x[3], x[4], x[5] = a.volatility, a.pnl, min(max(a.time_of_day / 86400.0, 0.0), 1.0)
    x[6 + min(a.day_of_week, 6)] = 1.0
    x[13] = x[15] = 1.0 if a.feed_snapshots else 0.0
    x[14] = a.pnl
    return x


class NumpyMlp:
    def __init__(self, seed):
        rng = np.random.default_rng(seed)
        self.w = [rng.normal(0, math.sqrt(2 / 16), (64, 16)), rng.normal(0, math.sqrt(2 / 64), (32, 64)),
                  rng.normal(0, math.sqrt(2 / 41), (9, 32))]
        self.b = [np.zeros(64), np.zeros(32), np.zeros(9)]
        self.rng = random.Random(seed)

    def epoch(self, xs, ys):
        order = list(range(len(ys)))
        self.rng.shuffle(order)
        (w1, w2, w3), (b1, b2, b3) = self.w, self.b
        total = 0.0
        for s in order:
            x, y = xs[s], ys[s]
            a1 = w1 @ x + b1
            h1 = np.maximum(a1, 0)
            a2 = w2 @ h1 + b2
            h2 = np.maximum(a2, 0)
            z = w3 @ h2 + b3
            e = np.exp(z - z.max())
            p = e / e.sum()
            total -= math.log(max(p[y], 1e-15))
            d3 = p.copy()
            d3[y] -= 1
            d2 = np.where(a2 > 0, w3.T @ d3, 0.0)
            d1 = np.where(a1 > 0, w2.T @ d2, 0.0)
            w3 -= 0.001 * np.outer(d3, h2); b3 -= 0.001 * d3
            w2 -= 0.001 * np.outer(d2, h1); b2 -= 0.001 * d2
            w1 -= 0.001 * np.outer(d1, x); b1 -= 0.001 * d1
        return total / len(order)


def bench_imprint(n_actions=2000):
    actions = imprint_actions(n_actions, 3)
    system = q.ImprintSystem(min_actions=1)
    for a in actions:
        system.observe(a)
    epochs, start = 0, time.perf_counter()
    while True:
        report = system.train()
        epochs += int(report["epochs"])
        if time.perf_counter() - start >= BUDGET:
            break
    native = epochs / (time.perf_counter() - start)

    xs = [numpy_features(a) for a in actions]
    ys = [NAMES.index(a.action_type) for a in actions]
    mlp = NumpyMlp(3)
    epochs, start = 0, time.perf_counter()
    while True:
        loss = mlp.epoch(xs, ys)
        epochs += 1
        if time.perf_counter() - start >= BUDGET:
            break
    ref = epochs / (time.perf_counter() - start)
    assert math.isfinite(loss) and math.isfinite(report["final_loss"])
    print(f"imprint training: {n_actions} samples per epoch, 16-64-32-9 perceptron")
    print(f"  _quorvel     {native:10.1f} epochs/s")
    print(f"  NumPy MLP    {ref:10.1f} epochs/s")
    print(f"  ratio        {native / ref:10.1f}x")


def main():
    bench_step()
    bench_causal(20)
    bench_causal(50)
    bench_imprint()


if __name__ == "__main__":
    main()
