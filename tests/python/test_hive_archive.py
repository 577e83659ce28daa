import itertools
import math
import random

import pytest

import _quorvel as q

WEEK = 604800.0
FOCUS = ["pm", "crypto", "equity", "cross"]


def genome(hp=0.0, db=0.0, vp=0.5, af="cross", fitness=0.0, **kw):
    g = q.StrategyGenome(holding_period=hp, directional_bias=db, volatility_pref=vp, asset_focus=af, **kw)
    g.fitness = fitness
    return g


def centre_genome(cell, fitness):
    hp, db, vp, af = cell
    return genome((hp + 0.5) / 5 * WEEK, (db + 0.5) / 5 * 2 - 1, (vp + 0.5) / 3, FOCUS[af], fitness)


ALL_CELLS = list(itertools.product(range(5), range(5), range(3), range(4)))


def test_docs():
    A = q.MAPElitesArchive
    assert A.__text_signature__ == "()"
    assert A.__doc__ == (
        "Quality-diversity archive using a 300-cell MAP-Elites grid.\n\nGrid dimensions:\n- holding_period: 5 bins "
        "(sub-hour to weekly)\n- directional_bias: 5 bins (strong short to strong long)\n- volatility_pref: 3 bins "
        "(low, medium, high)\n- asset_focus: 4 bins (pm=0, crypto=1, equity=2, cross=3)\n\nEach cell stores at most "
        "one genome \u2014 the highest-fitness individual\nthat maps to that behavioral niche.")
    assert A.get.__text_signature__ == "($self, hp, db, vp, af)"
    assert A.get_best_for_asset.__doc__ == ("Get the highest-fitness genome for a given asset class.\n\n"
                                            "\"pm\" -> 0, \"crypto\" -> 1, \"equity\" -> 2, \"cross\" -> 3")


def test_empty_archive():
    a = q.MAPElitesArchive()
    assert (a.coverage(), a.cells_filled(), a.get_all(), a.best_n(5), a.snapshot()) == (0.0, 0, [], [], {})
    assert a.get_best_for_asset("pm") is None and a.get_best_for_regime("trending") is None


def test_add_keeps_the_fittest():
    a = q.MAPElitesArchive()
    g = genome(fitness=1.0)
    assert a.add(g) is True and a.add(g) is False
    better = genome(fitness=1.5)
    assert a.add(better) and a.get(0, 2, 1, 3).genome_id == better.genome_id
    assert not a.add(genome(fitness=1.2))
    g.fitness = 99.0
    assert a.get(0, 2, 1, 3).fitness == 1.5
    # NaN fitness (a strategy that never traded) ranks below every number:
    # it never evicts an elite (it did), and any number takes its cell
    assert not a.add(genome(fitness=math.nan)) and a.get(0, 2, 1, 3).genome_id == better.genome_id
    b = q.MAPElitesArchive()
    nan = genome(fitness=math.nan)
    assert b.add(nan) and not b.add(genome(fitness=math.nan)) and b.get(0, 2, 1, 3).genome_id == nan.genome_id
    assert b.add(genome(fitness=-math.inf)) and math.isinf(b.get(0, 2, 1, 3).fitness)
    assert a.cells_filled() == 1 and a.coverage() == 1 / 300


def test_fill_whole_grid_and_queries():
    a = q.MAPElitesArchive()
    rng = random.Random(3)
    fitness = {cell: rng.uniform(-5, 5) for cell in ALL_CELLS}
    for cell in ALL_CELLS:
        g = centre_genome(cell, fitness[cell])
        assert g.behavior_cell() == cell
        assert a.add(g)
    assert a.cells_filled() == 300 and a.coverage() == 1.0
    for cell in ALL_CELLS[::17]:
        assert a.get(*cell).fitness == fitness[cell]
    assert a.get(0, 0, 0, 4) is None and a.get(5, 0, 0, 0) is None
    for bad in ((0, 0, 0, 256), (-1, 0, 0, 0)):
        with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
            a.get(*bad)
    with pytest.raises(TypeError, match="^argument 'hp': "):
        a.get(0.0, 0, 0, 0)
    best = sorted(fitness.values(), reverse=True)
    assert [g.fitness for g in a.best_n(7)] == best[:7]
    assert [g.fitness for g in a.best_n(1000)] == best and a.best_n(0) == []
    with pytest.raises(OverflowError):
        a.best_n(-1)
    regimes = {"trending": lambda c: c[1] >= 3, "mean_reverting": lambda c: c[1] <= 1,
               "volatile": lambda c: c[2] == 2, "quiet": lambda c: c[2] == 0}
    for name, pred in regimes.items():
        assert a.get_best_for_regime(name).fitness == max(f for c, f in fitness.items() if pred(c))
    for af, name in enumerate(FOCUS):
        assert a.get_best_for_asset(name).fitness == max(f for c, f in fitness.items() if c[3] == af)
    assert a.get_best_for_regime("Trending") is None and a.get_best_for_asset("forex") is None
    with pytest.raises(TypeError, match="^argument 'regime': "):
        a.get_best_for_regime(1)
    a.clear()
    assert a.cells_filled() == 0 and a.get_all() == []


def test_forex_asymmetry_and_copies():
    a = q.MAPElitesArchive()
    g = genome(af="forex", fitness=2.0)
    a.add(g)
    assert a.get_best_for_asset("cross").genome_id == g.genome_id and a.get_best_for_asset("forex") is None
    out = a.get_all()[0]
    out.fitness = -1.0
    assert a.get(0, 2, 1, 3).fitness == 2.0


def test_nan_fitness_ranks_last():
    a = q.MAPElitesArchive()
    for i, f in enumerate([1.0, math.nan, 3.0, math.nan, 2.0]):
        a.add(centre_genome(ALL_CELLS[i * 20], f))
    fits = [g.fitness for g in a.best_n(5)]
    assert fits[:3] == [3.0, 2.0, 1.0] and all(math.isnan(x) for x in fits[3:])
    assert a.get_best_for_asset("pm").fitness == 3.0


def test_snapshot_content():
    a = q.MAPElitesArchive()
    g = genome(1e5, 0.1, 0.2, "crypto", 1.25, archetype=q.StrategyArchetype.Copy, generation=3,
               source=q.SpawnSource.Imprint)
    g.sharpe, g.max_drawdown, g.num_trades, g.complexity = 0.7, 0.05, 11, 4
    a.add(g)
    a.add(genome(fitness=0.5))
    snap = a.snapshot()
    assert set(snap) == {"0_2_0_1", "0_2_1_3"}
    assert snap["0_2_0_1"] == {"genome_id": g.genome_id, "fitness": 1.25, "sharpe": 0.7, "max_drawdown": 0.05,
                               "holding_period": 1e5, "directional_bias": 0.1, "volatility_pref": 0.2,
                               "asset_focus": "crypto", "generation": 3, "num_trades": 11, "complexity": 4,
                               "archetype": "copy", "source": "imprint"}
    assert "archetype" not in snap["0_2_1_3"]


def test_snapshot_restore_round_trip():
    a = q.MAPElitesArchive()
    rng = random.Random(9)
    for cell in rng.sample(ALL_CELLS, 40):
        g = centre_genome(cell, rng.uniform(0, 3))
        g.generation, g.num_trades, g.complexity = rng.randrange(100), rng.randrange(1000), rng.randrange(9)
        g.sharpe, g.max_drawdown = rng.uniform(-1, 2), rng.uniform(0, 0.3)
        a.add(g)
    snap = a.snapshot()
    numeric = {k: {f: v for f, v in d.items() if not isinstance(v, str)} for k, d in snap.items()}
    with pytest.raises(TypeError, match="^argument 'data': "):
        a.restore(snap)
    assert a.snapshot() == snap
    b = q.MAPElitesArchive()
    b.add(genome(fitness=100.0, af="pm"))
    b.restore(numeric)
    back = b.snapshot()
    assert set(back) == set(snap)
    for key, d in back.items():
        want = dict(snap[key], genome_id="restored_" + key, source="template")
        want.pop("archetype", None)
        assert d == want


def test_restore_fields_and_bin_centres():
    a = q.MAPElitesArchive()
    a.restore({"1_2_0_3": {"fitness": 2.0, "unknown": 5.0}})
    (g,) = a.get_all()
    assert (g.genome_id, g.source, g.archetype, g.asset_focus) == ("restored_1_2_0_3", q.SpawnSource.Template, None,
                                                                   "cross")
    assert (g.holding_period, g.directional_bias, g.volatility_pref, g.fitness, g.generation) == (
        120960.0, -0.19999999999999996, 0.0, 2.0, 0)
    assert (g.lineage, g.hyperparams, g.target_markets, g.target_exchanges, g.pipeline_config) == ([], {}, [], [], {})
    a.restore({"0_0_0_0": {"holding_period": 500000.0, "directional_bias": 0.9, "volatility_pref": 0.95}})
    g = a.get(0, 0, 0, 0)
    assert (g.holding_period, g.directional_bias, g.volatility_pref, g.asset_focus) == (60480.0, -0.8,
                                                                                        0.16666666666666666, "pm")
    a.restore({"+1_02_0_3": {}, "4_4_2_2": {"generation": -3.7, "num_trades": 2.9, "complexity": 1e12}})
    assert a.get(1, 2, 0, 3).genome_id == "restored_1_2_0_3"
    g = a.get(4, 4, 2, 2)
    assert (g.generation, g.num_trades, g.complexity, g.asset_focus) == (0, 2, 4294967295, "equity")
    assert a.get(4, 4, 2, 2).behavior_cell() == (4, 4, 2, 2)
    a.restore({})
    assert a.cells_filled() == 0


@pytest.mark.parametrize("key", ["1_2_0", "5_0_0_0", "-1_0_0_0", "a_b_c_d", "1_2_0_3_0", "0_0_3_0", "0_0_0_4",
                                 "256_0_0_0", "1__0_3", "", "+_0_0_0", "1_2_0_3 "])
def test_restore_refuses_bad_keys_and_keeps_the_archive(key):
    a = q.MAPElitesArchive()
    a.add(genome(fitness=1.0))
    before = a.snapshot()
    with pytest.raises(ValueError, match="invalid archive cell key"):
        a.restore({"0_0_0_0": {"fitness": 1.0}, key: {"fitness": 2.0}})
    assert a.snapshot() == before


@pytest.mark.parametrize("data", ["x", {1: {}}, {"0_0_0_0": 1.0}, {"0_0_0_0": {"fitness": "1"}}, [("0_0_0_0", {})]])
def test_restore_type_errors(data):
    a = q.MAPElitesArchive()
    a.add(genome())
    with pytest.raises(TypeError, match="^argument 'data': "):
        a.restore(data)
    assert a.cells_filled() == 1
