"""Evolution module: records and enums, the seeded selection and variation
operators against pure-Python replays of their generator, NSGA-II against a
small independent non-dominated sort, islands, convergence and statistics."""

import math
import os
import random

import numpy as np
import pytest

import _quorvel as q
from _quorvel import (
    AdaptiveMutationState,
    ConvergenceState,
    EvolutionConfig,
    EvolutionResult,
    GenerationStats,
    Individual,
    IslandConfig,
    MigrationTopology,
    NsgaIndividual,
    NsgaResult,
    ObjectiveDirection,
    ParamBound,
    SelectionMethod,
)
from helpers import error_text

M64 = (1 << 64) - 1
INF = float("inf")
NAN = float("nan")


class Lcg:
    def __init__(self, seed):
        self.state = (seed + 1) & M64

    def step(self):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) & M64
        return self.state

    def u(self):
        return (self.step() >> 11) * 2.0**-53

    def below(self, n):
        return self.step() % n


# ---- pure-Python operators ------------------------------------------------------------


def py_tournament(f, k, count, seed):
    g, n, out = Lcg(seed), len(f), []
    k = min(k, n)
    for _ in range(count if n else 0):
        w = g.below(n)
        for _ in range(k - 1):
            j = g.below(n)
            if f[j] > f[w]:
                w = j
        out.append(w)
    return out


def py_roulette(f, count, seed):
    g, n, out = Lcg(seed), len(f), []
    lo = min(f)
    w = [(x - lo) + 0.000001 for x in f]
    total = 0.0
    for x in w:
        total += x
    for _ in range(count):
        x, pick = g.u() * total, n - 1
        for i, wi in enumerate(w):
            x -= wi
            if x <= 0:
                pick = i
                break
        out.append(pick)
    return out


def py_rank(f, count, seed):
    g, n, out = Lcg(seed), len(f), []
    order = sorted(range(n), key=lambda i: f[i])
    total = float(n * (n + 1) // 2)
    for _ in range(count):
        x, pick = g.u() * total, order[-1]
        for p in range(n):
            x -= p + 1
            if x <= 0:
                pick = order[p]
                break
        out.append(pick)
    return out


def scan_best(v):
    c = 0
    for j in range(1, len(v)):
        if not v[c] > v[j]:
            c = j
    return c


def py_ucb1(f, counts, total, count):
    lo, hi = min(f), max(f)
    rng = hi - lo if hi - lo > 1e-12 else 1e-12
    L = 2 * math.log(float(total + 1))
    s = []
    for i, x in enumerate(f):
        c = float(max(counts[i], 1)) if i < len(counts) else 1.0
        v = math.sqrt(L / c) + (x - lo) / rng
        s.append(v if math.isfinite(v) else 0.0)
    out = []
    for _ in range(count):
        b = scan_best(s)
        out.append(b)
        s[b] = -INF
    return out


def py_eps(f, eps, count, seed):
    g, best = Lcg(seed), scan_best(f)
    return [g.below(len(f)) if g.u() < eps else best for _ in range(count)]


def py_mutate(genome, lo, hi, disc, sigma, rate, seed):
    g, out = Lcg(seed), list(genome)
    for i in range(min(len(genome), len(lo), len(hi))):
        if g.u() < rate:
            ua, ub = g.u(), g.u()
            z = math.sqrt(-2 * math.log(max(ua, 1e-15))) * math.cos(2 * math.pi * ub)
            x = out[i] + (hi[i] - lo[i]) * (z * sigma)
            x = lo[i] if x < lo[i] else hi[i] if x > hi[i] else x
            if i < len(disc) and disc[i]:
                x = math.floor(abs(x) + 0.5) * (1 if x >= 0 else -1)
            out[i] = float(x)
    return out


def fitness_lists():
    r = random.Random(5)
    return [
        [r.gauss(0, 1) for _ in range(12)],
        [float(r.randint(-3, 3)) for _ in range(9)],  # many ties
        [r.uniform(-100, 100) for _ in range(40)],
        [2.5],
        [float(r.randint(0, 6)) for _ in range(300)],  # long lists pick by running sums
        [r.expovariate(1.0) ** 3 for _ in range(257)],
        [1e-300 * r.random() for _ in range(100)] + [1e6],
    ]


@pytest.mark.parametrize("seed", [0, 42, 2**64 - 1])
@pytest.mark.parametrize("fi", range(7))
def test_seeded_selection_replays(seed, fi):
    f = fitness_lists()[fi]
    assert q.tournament_select(f, 3, 25, seed) == py_tournament(f, 3, 25, seed)
    assert q.tournament_select(f, 7, 5, seed) == py_tournament(f, 7, 5, seed)
    assert q.uniform_select(f, 25, seed) == [g for g in py_tournament(f, 1, 25, seed)]
    assert q.roulette_select(f, 25, seed) == py_roulette(f, 25, seed)
    assert q.rank_select(f, 25, seed) == py_rank(f, 25, seed)
    s2 = (seed + 1) & M64
    assert q.roulette_select(f, 400, s2) == py_roulette(f, 400, s2)
    assert q.rank_select(f, 400, s2) == py_rank(f, 400, s2)
    assert q.epsilon_greedy_select(f, 0.3, 25, seed) == py_eps(f, 0.3, 25, seed)
    counts = [random.Random(seed % 97).randint(0, 5) for _ in f[:-1]]
    assert q.ucb1_select(f, counts, 37, len(f) + 2) == py_ucb1(f, counts, 37, len(f) + 2)


def test_selection_worked_examples():
    g = Lcg(42)
    assert [g.u() for _ in range(3)] == [0.913230842638327, 0.6331721115346789, 0.4558743901677089]
    assert q.uniform_select([0.0, 0.0, 0.0], count=3) == [2, 0, 0]
    f = [0.3, 0.9, 0.1, 0.5]
    assert q.tournament_select(f, 0, 9, 3) == q.uniform_select(f, 9, 3)
    first = q.uniform_select([1.0, 1.0], 1, 42)
    assert q.tournament_select([1.0, 1.0], tournament_size=2) == first
    assert q.rank_select([5.0], seed=123) == [0]
    assert q.ucb1_select([1.0, 1.0, 1.0], [0, 0, 0], 0, count=4) == [2, 1, 0, 2]
    assert q.ucb1_select([0.0, 1.0], [], 0, count=1) == [1]
    assert q.epsilon_greedy_select([3.0, 7.0, 7.0], epsilon=0.0, count=2) == [2, 2]
    for fn in (q.uniform_select, q.roulette_select, q.rank_select, q.epsilon_greedy_select):
        assert fn([], count=5) == [] and fn([1.0, 2.0], count=0) == []
    assert q.tournament_select([], count=5) == [] and q.ucb1_select([], [], 3, count=5) == []


def test_roulette_frequencies_follow_the_weights():
    f = [0.0, 1.0, 3.0]
    picks = np.bincount(q.roulette_select(f, 60000, 9), minlength=3) / 60000
    w = np.array([1e-6, 1.000001, 3.000001])
    assert picks == pytest.approx(w / w.sum(), abs=0.01)
    equal = np.bincount(q.roulette_select([2.0] * 4, 40000, 1), minlength=4) / 40000
    assert equal == pytest.approx([0.25] * 4, abs=0.01)


def test_nan_fitness_is_deterministic():
    f = [1.0, NAN, 3.0, NAN, 2.0]
    for fn in (q.rank_select, q.roulette_select, q.tournament_select, q.epsilon_greedy_select):
        a = fn(f, count=50)
        assert a == fn(f, count=50) and all(0 <= i < 5 for i in a)
    assert q.ucb1_select(f, [1] * 5, 10, 5) == q.ucb1_select(f, [1] * 5, 10, 5)
    stats = q.compute_generation_stats(0, [2.0, NAN, 1.0])
    assert (stats.worst_fitness, stats.mean_fitness, stats.population_size) == (1.0, 1.5, 3)


@pytest.mark.parametrize(
    "call, exc, start",
    [
        (lambda: q.tournament_select([1.0], count=-1), OverflowError, "can't convert negative"),
        (lambda: q.uniform_select([1.0], count=2**32), OverflowError, "out of range integral type conversion attempted"),
        (lambda: q.rank_select("abc"), TypeError, "argument 'fitnesses': "),
        (lambda: q.rank_select(5), TypeError, "argument 'fitnesses': "),
        (lambda: q.ucb1_select([1.0], "ab", 1), TypeError, "argument 'selection_counts': "),
        (lambda: q.ucb1_select([1.0], [-1], 1), OverflowError, ""),
        (lambda: q.uniform_select([1.0], seed=-1), OverflowError, ""),
        (lambda: q.epsilon_greedy_select([1.0], epsilon="x"), TypeError, "argument 'epsilon': "),
        (lambda: q.uniform_select([1.0], 1, 2, 3), TypeError, "uniform_select() takes from 1 to 3 positional arguments but 4 were given"),
    ],
)
def test_selection_argument_errors(call, exc, start):
    assert error_text(exc, call).startswith(start)


def test_huge_sizes_fail_cleanly():
    with pytest.raises(MemoryError):
        q.init_population([0.0] * 1000, [1.0] * 1000, [], pop_size=2**32 - 1)
    # 2^32 - 1 indices need 16 GiB: refused up front where that exceeds
    # half the machine's memory.
    if os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") < 32 << 30:
        with pytest.raises(MemoryError):
            q.uniform_select([1.0], count=2**32 - 1)


# ---- variation --------------------------------------------------------------------------


@pytest.mark.parametrize("seed", [1, 42, 2**63])
def test_gaussian_mutate_replay(seed):
    r = random.Random(seed)
    genome = [r.uniform(-5, 5) for _ in range(30)]
    lo = [-5.0 + r.random() for _ in range(28)]
    hi = [5.0 - r.random() for _ in range(29)]
    disc = [r.random() < 0.4 for _ in range(20)]
    for sigma, rate in [(0.1, 0.5), (2.0, 1.0), (0.0, 0.3)]:
        assert q.gaussian_mutate(genome, lo, hi, disc, sigma, rate, seed) == py_mutate(genome, lo, hi, disc, sigma, rate, seed)


def test_variation_worked_examples():
    assert q.init_population([0.0], [1.0], [False], pop_size=1) == [[0.913230842638327]]
    assert [len(g) for g in q.init_population([0.0, 0.0], [1.0], [], pop_size=3)] == [1, 1, 1]
    assert q.init_population([1.5], [1.5], [True]) == [[2.0]] * 50
    assert q.init_population([-2.5], [-2.5], [True], pop_size=1) == [[-3.0]]
    assert q.init_population([0.2], [0.4], [True], pop_size=3) == [[0.0]] * 3
    g = Lcg(7)
    expect = [[g.u() * (hi - lo) + lo for lo, hi in ((0.0, 1.0), (5.0, -5.0))] for _ in range(4)]
    assert q.init_population([0.0, 5.0], [1.0, -5.0], [], 4, 7) == expect
    assert q.init_population([0.0], [1.0], [], pop_size=0) == []
    assert q.gaussian_mutate([1.0, 2.0], [0.0, 0.0], [5.0, 5.0], [], rate=0.0) == [1.0, 2.0]
    assert q.gaussian_mutate([5.0, 5.0, 7.0], [0.0, 0.0], [1.0, 1.0], [False, True], sigma=0.0, rate=1.0) == [1.0, 1.0, 7.0]
    assert q.uniform_crossover([1.0, 2.0, 3.0], [9.0, 8.0], rate=1.0) == [9.0, 8.0]
    assert q.uniform_crossover([1.0, 2.0, 3.0], [9.0, 8.0], rate=0.0) == [1.0, 2.0]
    g = Lcg(3)
    a, b = [float(i) for i in range(10)], [float(-i) for i in range(10)]
    assert q.uniform_crossover(a, b, 0.4, 3) == [b[i] if g.u() < 0.4 else a[i] for i in range(10)]


@pytest.mark.parametrize("lo, hi", [(1.0, 0.0), (NAN, 1.0), (0.0, NAN)])
@pytest.mark.parametrize("rate", [1.0, 0.0, 0.5])
def test_gaussian_mutate_refuses_unordered_bounds(lo, hi, rate):
    # every gene's bounds are checked, also for genes the rate does not pick
    msg = error_text(ValueError, lambda: q.gaussian_mutate([0.5, 0.5, 0.5], [0.0, lo, 0.0], [1.0, hi, 1.0], [], rate=rate))
    assert msg.startswith("bounds of gene 1 must satisfy bounds_min <= bounds_max")


@pytest.mark.parametrize(
    "args, sigma, rate",
    [
        ((0.1, 3, 10), 0.1 * 1.5, 0.3),
        ((0.1, 1, 10), 0.1 / 1.5, 0.1),
        ((0.1, 2, 10), 0.1, 0.2),
        ((1.9, 5, 10), 2.0, 0.5),
        ((0.0012, 0, 10), 0.001, 0.0),
        ((5.0, 0, 0), 5.0, 0.0),
        ((5.0, 0, 4), 5.0 / 1.5, 0.0),
        ((0.1, 12, 10), 0.15000000000000002, 1.2),
    ],
)
def test_adapt_mutation_sigma(args, sigma, rate):
    st = q.adapt_mutation_sigma(*args)
    assert (st.sigma, st.success_rate, st.success_count, st.total_count) == (sigma, rate, args[1], args[2])
    assert repr(st) == f"AdaptiveMutationState(sigma={sigma:.4f}, success_rate={rate:.2f})"


def test_adapt_mutation_sigma_nan_rules():
    assert q.adapt_mutation_sigma(NAN, 3, 10).sigma == 2.0
    assert q.adapt_mutation_sigma(NAN, 1, 10).sigma == 0.001
    assert q.adapt_mutation_sigma(0.1, 3, 10, sigma_max=NAN).sigma == 0.1 * 1.5
    assert q.adapt_mutation_sigma(0.1, 3, 10, target_success_rate=NAN).sigma == 0.1


# ---- NSGA-II ----------------------------------------------------------------------------


def py_dominates(a, b):
    k = min(len(a), len(b))
    return all(not a[i] < b[i] for i in range(k)) and any(a[i] > b[i] for i in range(k))


def py_fronts(rows):
    """Peels the non-dominated set off repeatedly (finite values only)."""
    left, fronts = list(range(len(rows))), []
    while left:
        front = [p for p in left if not any(py_dominates(rows[o], rows[p]) for o in left if o != p)]
        fronts.append(front)
        left = [p for p in left if p not in front]
    return fronts


def py_crowding(rows, front):
    m = len(front)
    if m <= 2:
        return [INF] * m
    d = [0.0] * m
    val = lambda j, k: rows[front[j]][k] if front[j] < len(rows) and k < len(rows[front[j]]) else 0.0
    K = len(rows[front[0]]) if front[0] < len(rows) else 0
    for k in range(K):
        order = sorted(range(m), key=lambda j: val(j, k))
        d[order[0]] = d[order[-1]] = INF
        rng = val(order[-1], k) - val(order[0], k)
        if abs(rng) < 1e-12:
            continue
        for p in range(1, m - 1):
            d[order[p]] += (val(order[p + 1], k) - val(order[p - 1], k)) / rng
    return d


def random_rows(seed, n, k, ints):
    r = random.Random(seed)
    return [[float(r.randint(0, 4)) if ints else r.random() for _ in range(k)] for _ in range(n)]


@pytest.mark.parametrize("seed, n, k, ints", [(1, 30, 2, True), (2, 40, 3, False), (3, 25, 3, True), (4, 60, 2, False)])
def test_nsga_against_python_oracle(seed, n, k, ints):
    rows = random_rows(seed, n, k, ints)
    fronts = q.non_dominated_sort(rows)
    # Membership from the oracle; front 0 is in index order, later fronts in
    # the order the sort discovers them.
    assert [sorted(f) for f in fronts] == py_fronts(rows)
    assert fronts[0] == sorted(fronts[0])
    assert q.pareto_front(rows) == fronts[0]
    for front in fronts:
        assert q.crowding_distance_assign(rows, front) == pytest.approx(py_crowding(rows, front), rel=1e-12)
    for n_select in (0, len(fronts[0]), n // 2, n + 5):
        res = q.nsga2_select(rows, n_select)
        expect = []
        for front in fronts:
            if len(expect) + len(front) <= n_select:
                expect += front
                continue
            d = py_crowding(rows, front)
            order = sorted(range(len(front)), key=lambda j: -d[j])
            expect += [front[j] for j in order[: n_select - len(expect)]]
            break
        assert res.selected_indices == expect
        assert res.pareto_front_indices == fronts[0] and res.fronts == fronts


@pytest.mark.parametrize(
    "rows, fronts",
    [
        ([[1, 2], [2, 1], [0, 0]], [[0, 1], [2]]),
        ([[3, 3], [2, 2], [1, 1], [4, 0]], [[0, 3], [1], [2]]),
        ([[1, 1], [1, 1], [0, 2]], [[0, 1, 2]]),
        ([[1], [0, 5]], [[0], [1]]),
        ([[], [1.0], [0.0]], [[0, 1], [2]]),
        ([], []),
        ([[1, 0, -INF], [-INF, 1, 0], [0, -INF, 1]], [[0, 1, 2]]),
        ([[1, -INF], [1, 0], [INF, -INF]], [[1, 2], [0]]),
    ],
)
def test_non_dominated_sort_examples(rows, fronts):
    assert q.non_dominated_sort(rows) == fronts
    assert q.pareto_front(rows) == (fronts[0] if fronts else [])


@pytest.mark.parametrize(
    "rows, front, dist",
    [
        ([[0], [1], [2], [3]], [0, 1, 2, 3], [INF, 2 / 3, 2 / 3, INF]),
        ([[0], [1]], [0, 1], [INF, INF]),
        ([[5], [5], [5]], [0, 1, 2], [INF, 0.0, INF]),
        ([[1], [2], [3]], [0, 1, 7], [1.0, INF, INF]),
        ([[1], [2], [3]], [7, 8, 9], [0.0, 0.0, 0.0]),
        ([[1]], [], []),
    ],
)
def test_crowding_examples(rows, front, dist):
    assert q.crowding_distance_assign(rows, front) == dist


def test_nsga2_worked_example():
    rows = [[0, 4], [1, 3], [2.5, 1.5], [3, 1], [4, 0], [0, 0]]
    assert q.non_dominated_sort(rows) == [[0, 1, 2, 3, 4], [5]]
    assert q.crowding_distance_assign(rows, [0, 1, 2, 3, 4]) == [INF, 1.25, 1.0, 0.75, INF]
    res = q.nsga2_select(rows, 3)
    assert (res.selected_indices, res.pareto_front_indices) == ([0, 4, 1], [0, 1, 2, 3, 4])
    assert repr(res) == "NsgaResult(selected=3, pareto_size=5)"
    empty = q.nsga2_select([], 5)
    assert (empty.selected_indices, empty.pareto_front_indices, empty.fronts) == ([], [], [])
    assert repr(empty) == "NsgaResult(selected=0, pareto_size=0)"
    assert q.nsga2_select(rows, 0).fronts == [[0, 1, 2, 3, 4], [5]]


@pytest.mark.parametrize("call", [
    lambda rows: q.non_dominated_sort(rows),
    lambda rows: q.pareto_front(rows),
    lambda rows: q.nsga2_select(rows, 2),
    lambda rows: q.crowding_distance_assign(rows, [0, 1, 2]),
])
@pytest.mark.parametrize("rows, where", [
    ([[1, 0, NAN], [NAN, 1, 0], [0, NAN, 1]], r"objectives\[0\]\[2\]"),  # every individual was dropped
    ([[1.0, 2.0], [0.5, 0.5], [2.0, NAN]], r"objectives\[2\]\[1\]"),
])
def test_nsga_refuses_nan_objectives(call, rows, where):
    # NaN compares neither way: dominance ran in a circle and the sort gave
    # [[]], the selection nobody; one NaN in a front made the crowding
    # distances of its neighbours NaN.
    with pytest.raises(ValueError, match=where + " is NaN"):
        call(rows)


@pytest.mark.parametrize(
    "call, exc, start",
    [
        (lambda: q.non_dominated_sort("ab"), TypeError, "argument 'objectives': "),
        (lambda: q.crowding_distance_assign([[1]], [-1]), OverflowError, ""),
        (lambda: q.crowding_distance_assign([[1]], [1.5]), TypeError, "argument 'front_indices': "),
        (lambda: q.crowding_distance_assign([[1]], 3), TypeError, "argument 'front_indices': "),
        (lambda: q.nsga2_select([[1]], 2**32), OverflowError, "out of range integral type conversion attempted"),
        (lambda: q.nsga2_select([[1]], 1.0), TypeError, "argument 'n_select': "),
    ],
)
def test_nsga_argument_errors(call, exc, start):
    assert error_text(exc, call).startswith(start)


# ---- islands ------------------------------------------------------------------------------


def test_island_migration_examples():
    islands = [[[1.0]], [[2.0]], [[3.0]]]
    ring = IslandConfig(migration_count=1)
    full = IslandConfig(migration_count=1, topology=MigrationTopology.FullyConnected)
    assert q.island_migrate(islands, [[0.5]] * 3, ring) == [[[1.0], [3.0]], [[2.0], [1.0]], [[3.0], [2.0]]]
    assert q.island_migrate(islands, [[0.5]] * 3, full) == [[[1.0], [2.0], [3.0]], [[2.0], [1.0], [3.0]], [[3.0], [1.0], [2.0]]]
    two = [[[0.0], [1.0], [2.0]], [[9.0]]]
    assert q.island_migrate(two, [[1.0, 3.0, 3.0]], IslandConfig(migration_count=2))[1] == [[9.0], [1.0], [2.0]]
    assert q.island_migrate(two, [[1.0, 3.0, 2.0], [0.0]], IslandConfig(migration_count=9)) == [
        [[0.0], [1.0], [2.0], [9.0]],
        [[9.0], [1.0], [2.0], [0.0]],
    ]
    assert q.island_migrate(two, [[1.0, 2.0, 3.0]], IslandConfig(migration_count=0)) == two
    # one island (or none) comes back unchanged when its fitness lists fit
    assert q.island_migrate([[[1.0, 2.0]]], [[1.0]], ring) == [[[1.0, 2.0]]]
    assert q.island_migrate([[[1.0, 2.0]]], [], ring) == [[[1.0, 2.0]]]
    assert q.island_migrate([], [], ring) == []
    # the caller's lists are not changed
    assert islands == [[[1.0]], [[2.0]], [[3.0]]]
    # NaN fitness sorts after numbers, deterministically
    assert q.island_migrate([[[0.0], [1.0]], []], [[NAN, 1.0]], IslandConfig(migration_count=1))[1] == [[1.0]]


def migrate_reference(islands, fitnesses, count, ring):
    """Each island's genomes as lists of floats, then the emigrants it receives."""
    n = len(islands)
    out = [[[float(v) for v in g] for g in island] for island in islands]
    for k, fit in enumerate(fitnesses):
        order = sorted(range(len(fit)), key=lambda j: (math.isnan(fit[j]), -fit[j] if not math.isnan(fit[j]) else 0))
        sent = [[float(v) for v in islands[k][j]] for j in order[:count]]
        for d in [(k + 1) % n] if ring else [d for d in range(n) if d != k]:
            out[d].extend(sent)
    return out


@pytest.mark.parametrize("topology", [MigrationTopology.Ring, MigrationTopology.FullyConnected])
def test_island_migration_matches_a_reference_and_returns_fresh_lists(topology):
    rng = random.Random(5)
    islands = [[[rng.random() for _ in range(4)] for _ in range(rng.randrange(1, 7))] for _ in range(5)]
    # genomes of other kinds convert to lists of floats as before
    islands[1][0] = (1, 2.5, np.float64(0.25), True)
    islands[2][0] = np.array([0.5, -1.0, 2.0, 3.0])
    islands[3][0] = [np.float32(0.5), 2, 3.0, 4.0]
    fitnesses = [[rng.choice([rng.random(), NAN, 0.5]) for _ in island] for island in islands[:4]]
    for f in fitnesses:
        f[0] = 2.0  # the converted genomes always migrate
    config = IslandConfig(migration_count=2, topology=topology)
    out = q.island_migrate(islands, fitnesses, config)
    assert out == migrate_reference(islands, fitnesses, 2, topology == MigrationTopology.Ring)
    genomes = [g for island in out for g in island]
    assert all(type(v) is float for g in genomes for v in g)
    inputs = {id(g) for island in islands for g in island}
    assert len({id(g) for g in genomes}) == len(genomes) and not inputs & {id(g) for g in genomes}


@pytest.mark.parametrize(
    "islands, text",
    [
        ([[[1.0, "x"]]], "argument 'islands': must be real number, not str"),
        ([[(1.0, None)]], "argument 'islands': must be real number, not NoneType"),
        ([[1.0]], "argument 'islands': 'float' object cannot be converted to 'Sequence'"),
        ([[np.array(1.0)]], "argument 'islands': iteration over a 0-d array"),
    ],
)
def test_island_genome_errors(islands, text):
    assert error_text(TypeError, lambda: q.island_migrate(islands, [], IslandConfig())) == text


@pytest.mark.parametrize(
    "fitnesses, message",
    [
        ([[1.0, 2.0], [1.0]], "fitness list 0 has 2 values but island 0 has 1 genomes"),
        ([[1.0], [1.0], [1.0]], "got 3 fitness lists for 2 islands"),
    ],
)
def test_island_migration_refuses_mismatched_fitness(fitnesses, message):
    assert error_text(ValueError, lambda: q.island_migrate([[[1.0]], [[2.0]]], fitnesses, IslandConfig())) == message


@pytest.mark.parametrize(
    "islands, fitnesses, message",
    [
        ([[[1.0, 2.0]]], [[1.0, 2.0, 3.0], [1.0]], "got 2 fitness lists for 1 islands"),
        ([[[1.0, 2.0]]], [[1.0, 2.0]], "fitness list 0 has 2 values but island 0 has 1 genomes"),
        ([], [[1.0]], "got 1 fitness lists for 0 islands"),
    ],
)
def test_island_migration_checks_fitness_with_fewer_than_two_islands(islands, fitnesses, message):
    assert error_text(ValueError, lambda: q.island_migrate(islands, fitnesses, IslandConfig())) == message


def test_island_argument_errors_and_methods():
    assert error_text(TypeError, lambda: q.island_migrate([[[1.0]]], [], 3)).startswith("argument 'config': ")
    assert error_text(TypeError, lambda: q.island_migrate(["ab"], [], IslandConfig())).startswith("argument 'islands': ")
    S = SelectionMethod
    methods = q.island_selection_methods(6)
    assert methods == [S.RouletteWheel, S.Rank, S.Ucb1, S.EpsilonGreedy, S.RouletteWheel, S.Rank]
    assert all(type(x) is S for x in methods) and q.island_selection_methods(0) == []
    with pytest.raises(OverflowError):
        q.island_selection_methods(-1)


# ---- convergence and statistics --------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kw, converged, reason, stale, best",
    [
        ((1.0, 0.5, 1.0, 19), {}, True, "No improvement for 20 generations (patience=20)", 20, 1.0),
        ((1.2, 0.005, 1.0, 7), {}, True, "Diversity collapsed to 0.005000 (threshold=0.010000)", 0, 1.2),
        ((0.5, 1.0, 0.25, 3), {"min_improvement": 0.25}, False, "", 4, 0.25),
        ((1.0, -1.0, 1.0, 0), {}, False, "", 1, 1.0),
        ((1.0, -1.0, 1.0, 0), {"patience": 0}, True, "No improvement for 1 generations (patience=0)", 1, 1.0),
        ((NAN, 0.5, 1.0, 2), {}, False, "", 3, 1.0),
        ((1.0, 0.5, 1.0, 2**32 - 1), {"patience": 2**32 - 1}, True,
         "No improvement for 4294967295 generations (patience=4294967295)", 2**32 - 1, 1.0),
    ],
)
def test_check_convergence(args, kw, converged, reason, stale, best):
    st = q.check_convergence(*args, **kw)
    assert (st.converged, st.reason, st.generations_without_improvement, st.best_fitness) == (converged, reason, stale, best)
    assert repr(st) == (f"ConvergenceState(converged=True, reason='{reason}')" if converged
                        else f"ConvergenceState(converged=False, stale_gens={stale})")


def replay_diversity(pop):
    """The mean distance pair by pair, i then j ascending, positions in order."""
    total = 0.0
    for i in range(len(pop)):
        for j in range(i + 1, len(pop)):
            ss = 0.0
            for x, y in zip(pop[i], pop[j]):
                ss += (x - y) * (x - y)
            total += math.sqrt(ss) / len(pop[0])
    return total / (len(pop) * (len(pop) - 1) / 2)


def test_population_diversity():
    assert q.population_diversity([[0.0, 0.0], [3.0, 4.0]]) == 2.5
    assert q.population_diversity([[0.0, 0.0], [3.0, 4.0], [0.0, 0.0]]) == pytest.approx(5 / 3, rel=1e-15)
    assert q.population_diversity([[1.0, 2.0]]) == 0.0 and q.population_diversity([[], [1.0]]) == 0.0
    from scipy.spatial.distance import pdist
    pop = np.random.default_rng(3).normal(size=(40, 6))
    assert q.population_diversity(pop.tolist()) == pytest.approx(pdist(pop).mean() / 6, rel=1e-12)
    # exact replay of the pair order and per-pair sums, equal and ragged lengths
    r = random.Random(2)
    even = [[r.uniform(-9, 9) for _ in range(7)] for _ in range(13)]
    ragged = [[r.uniform(-9, 9) for _ in range(r.randint(0, 7))] for _ in range(11)] + even[:3]
    assert q.population_diversity(even) == replay_diversity(even)
    assert q.population_diversity([[1.0] * 5] + ragged) == replay_diversity([[1.0] * 5] + ragged)
    # ragged genomes: common positions only, divided by the first genome's length
    assert q.population_diversity([[0.0, 0.0, 0.0], [3.0, 4.0]]) == pytest.approx(5 / 3)


def test_generation_stats():
    s = q.compute_generation_stats(3, [1.0, 2.0, 3.0, 4.0])
    assert (s.generation, s.population_size, s.best_fitness, s.worst_fitness, s.median_fitness, s.mean_fitness) == (3, 4, 4.0, 1.0, 3.0, 2.5)
    assert s.std_fitness == math.sqrt(1.25) and s.diversity == math.sqrt(1.25) / 2.5
    assert repr(s) == "GenerationStats(gen=3, best=4.0000, median=3.0000, diversity=0.4472)"
    z = q.compute_generation_stats(0, [])
    assert [z.population_size, z.best_fitness, z.mean_fitness, z.std_fitness, z.diversity] == [0, 0.0, 0.0, 0.0, 0.0]
    assert q.compute_generation_stats(1, [0.0, 0.0]).diversity == 0.0
    i = q.compute_generation_stats(0, [1.0, INF])
    assert (i.worst_fitness, i.best_fitness, i.median_fitness, i.mean_fitness, i.std_fitness, i.diversity) == (1.0, 1.0, 1.0, 1.0, 0.0, 0.0)
    f = np.random.default_rng(1).normal(2.0, 3.0, size=101)
    r = q.compute_generation_stats(9, f.tolist())
    assert r.mean_fitness == pytest.approx(f.mean(), rel=1e-13) and r.std_fitness == pytest.approx(f.std(), rel=1e-12)
    assert (r.best_fitness, r.worst_fitness, r.median_fitness) == (f.max(), f.min(), np.median(f))


def replay_generation_stats(f):
    """The statistics by their definitions: index-order sums, a full sort."""
    s = 0.0
    for x in f:
        s += x
    mean = s / len(f)
    ss = 0.0
    for x in f:
        ss += (x - mean) * (x - mean)
    ordered = sorted(f)
    return ordered[-1], ordered[len(f) // 2], mean, ordered[0], math.sqrt(ss / len(f))


@pytest.mark.parametrize("n,spread", [(1, 1.0), (2, 1.0), (1001, 1e-9), (200001, 1.0)])
def test_generation_stats_exact_on_large_inputs(n, spread):
    # Narrow and wide spreads (the median's selection by the leading bits of
    # each value), from arrays and lists, and many repeated values.
    rng = np.random.default_rng(n)
    for f in (rng.normal(0.3, spread, n), np.round(rng.normal(0, 3, n), 1)):
        for arg in (f, f.tolist()):
            r = q.compute_generation_stats(2, arg)
            got = (r.best_fitness, r.median_fitness, r.mean_fitness, r.worst_fitness, r.std_fitness)
            assert got == replay_generation_stats(f.tolist())


@pytest.mark.parametrize("f,expected", [
    ([-0.0, 0.0, 1.0], (0.0, 0.0, 1.0)),
    ([-1.0, 0.0, -0.0], (-1.0, 0.0, 0.0)),
    ([0.0, -0.0, -0.0], (0.0, 0.0, 0.0)),
    ([NAN, -0.0, 0.0], (0.0, 0.0, 0.0)),
    ([NAN, NAN, NAN], (0.0, 0.0, 0.0)),
    ([-INF, 2.0, 2.0], (2.0, 2.0, 2.0)),
    ([2.0, -0.0, 0.0, NAN, 1.0, -3.0, INF, 0.5, 0.5], (-3.0, 0.5, 2.0)),
])
def test_generation_stats_extremes_and_median_with_zeros_and_nan(f, expected):
    r = q.compute_generation_stats(0, f)
    assert repr((r.worst_fitness, r.median_fitness, r.best_fitness)) == repr(expected)


@pytest.mark.parametrize("odd", [NAN, INF, -INF])
@pytest.mark.parametrize("at", [0, 2, 4])
def test_generation_stats_leave_out_non_finite_fitness(odd, at):
    # A strategy that never traded (NaN) or one marked invalid (-inf): the
    # statistics are those of the others, wherever it stands (the best was
    # 0.0 and the median moved with the NaN's position).
    finite = [1.5, -0.5, 0.25, 1.0]
    f = finite[:at] + [odd] + finite[at:]
    got, ref = q.compute_generation_stats(4, f), q.compute_generation_stats(4, finite)
    assert got.population_size == 5 and ref.population_size == 4
    fields = ("best_fitness", "median_fitness", "mean_fitness", "worst_fitness", "std_fitness", "diversity")
    assert [getattr(got, k) for k in fields] == [getattr(ref, k) for k in fields]
    assert (got.best_fitness, got.median_fitness, got.worst_fitness) == (1.5, 1.0, -0.5)
    big = np.random.default_rng(at).normal(size=3001)
    big[[7, 1500, 2999]] = odd
    r = q.compute_generation_stats(0, big)
    assert r.population_size == 3001
    assert (r.best_fitness, r.median_fitness, r.mean_fitness, r.worst_fitness, r.std_fitness) == \
        replay_generation_stats([x for x in big.tolist() if math.isfinite(x)])


@pytest.mark.parametrize("pop, where", [
    ([[1.0, 2.0], [NAN, 0.0], [3.0, 1.0]], r"population\[1\]\[0\]"),
    ([[1.0], [INF]], r"population\[1\]\[0\]"),
    ([[0.0] * 3] + [[float(i)] * 3 for i in range(20)] + [[1.0, 2.0, -INF]], r"population\[21\]\[2\]"),
    ([[1.0, 2.0], [3.0]] * 3 + [[4.0, 5.0, NAN]], r"population\[6\]\[2\]"),  # ragged, past the common length
])
def test_population_diversity_refuses_non_finite_genes(pop, where):
    # One NaN gene made the mean distance NaN, reported as 0.0, and the
    # convergence test then declared "Diversity collapsed".
    with pytest.raises(ValueError, match="^" + where + " is not finite$"):
        q.population_diversity(pop)


def test_population_diversity_that_overflows_is_infinite_not_collapsed():
    d = q.population_diversity([[0.0], [1e308], [-1e308]])
    assert d == INF
    assert not q.check_convergence(1.0, d, 0.0, 0).converged


@pytest.mark.parametrize("n,dim", [(9, 1), (17, 3), (120, 11)])
def test_population_diversity_exact_in_blocks_of_genomes(n, dim):
    # Genomes compared eight at a time and the remainders one by one: the
    # same bits as the pair-by-pair sums, from an array or from lists.
    pop = np.random.default_rng(n).uniform(-5, 5, (n, dim))
    expected = replay_diversity(pop.tolist())
    assert q.population_diversity(pop) == expected
    assert q.population_diversity(pop.tolist()) == expected


# ---- records and enums ------------------------------------------------------------------------


def test_enums():
    assert SelectionMethod.Ucb1 == 4 and SelectionMethod.Rank != SelectionMethod.Ucb1
    with pytest.raises(TypeError):
        SelectionMethod.Rank < SelectionMethod.Ucb1
    assert str(ObjectiveDirection.Minimize) == "Minimize" and int(MigrationTopology.FullyConnected) == 1
    assert repr(SelectionMethod.EpsilonGreedy) == "SelectionMethod.EpsilonGreedy"
    assert repr(MigrationTopology.FullyConnected) == "MigrationTopology.FullyConnected"
    assert [int(getattr(SelectionMethod, n)) for n in ("Tournament", "Uniform", "RouletteWheel", "Rank", "Ucb1", "EpsilonGreedy")] == list(range(6))
    assert SelectionMethod.Ucb1 != MigrationTopology.Ring and ObjectiveDirection.Maximize != MigrationTopology.Ring
    assert hash(SelectionMethod.Ucb1) == hash(SelectionMethod.Ucb1) and hash(SelectionMethod.Ucb1) != hash(4)
    assert SelectionMethod.__doc__.endswith("selection strategies described in the ProFiT framework.")
    for cls in (SelectionMethod, MigrationTopology, ObjectiveDirection, GenerationStats, NsgaResult, EvolutionResult,
                ConvergenceState, AdaptiveMutationState):
        assert error_text(TypeError, cls) == f"No constructor defined for {cls.__name__}"


def test_records():
    c = EvolutionConfig()
    assert repr(c) == "EvolutionConfig(pop=50, gen=100, mut_rate=0.10, cx_rate=0.70)"
    assert (c.tournament_size, c.elite_count, c.sigma) == (3, 2, 0.1)
    with pytest.raises(AttributeError):
        c.pop_size = 3
    assert c.pop_size == 50
    ind = Individual([1.0, 2.0])
    assert ind.fitness == -INF and repr(ind) == "Individual(dim=2, fitness=-inf)"
    assert ind.genome is not ind.genome
    assert repr(IslandConfig()) == "IslandConfig(islands=4, interval=5, topology=Ring)"
    ic = IslandConfig(0, 1, 7, MigrationTopology.FullyConnected)
    assert (ic.n_islands, ic.migration_count, ic.topology) == (0, 7, MigrationTopology.FullyConnected)
    assert repr(ParamBound("x", 2.0, 1.0)) == "ParamBound('x', [2.00, 1.00], discrete=false)"
    assert repr(ParamBound("alpha", 0.0, 1.5, True)) == "ParamBound('alpha', [0.00, 1.50], discrete=true)"
    n = NsgaIndividual(3, [0.5, 1.0])
    assert (n.rank, n.crowding_distance, n.objectives) == (0, 0.0, [0.5, 1.0])
    assert repr(n) == "NsgaIndividual(idx=3, rank=0, crowd=0.0000)"
    assert EvolutionConfig.__text_signature__ == (
        "(pop_size=50, generations=100, mutation_rate=0.1, crossover_rate=0.7, tournament_size=3, elite_count=2, sigma=0.1)")
    assert IslandConfig.__text_signature__ == "(n_islands=4, migration_interval=5, migration_count=2, topology=...)"
    assert Individual.__text_signature__ == "(genome, fitness=...)"
    assert q.check_convergence.__text_signature__ == (
        "(best_fitness, diversity, prev_best_fitness, gens_without_improvement, patience=20, min_improvement=1e-4, diversity_threshold=0.01)")
    assert q.pareto_front.__doc__ == "Extract the Pareto front (non-dominated set) indices."


@pytest.mark.parametrize(
    "call, exc, start",
    [
        (lambda: EvolutionConfig(pop_size=-1), OverflowError, ""),
        (lambda: EvolutionConfig(pop_size=2**32), OverflowError, "out of range integral type conversion attempted"),
        (lambda: EvolutionConfig(pop_size=2.0), TypeError, "argument 'pop_size': "),
        (lambda: IslandConfig(topology=1), TypeError, "argument 'topology': "),
        (lambda: ParamBound("x", 0, 1, 1), TypeError, "argument 'is_discrete': "),
        (lambda: Individual("ab"), TypeError, "argument 'genome': "),
        (lambda: NsgaIndividual(1), TypeError, "NsgaIndividual.__new__() missing 1 required positional argument: 'objectives'"),
        (lambda: q.gaussian_mutate([1.0], [0.0], [1.0], [1]), TypeError, "argument 'is_discrete': "),
    ],
)
def test_record_argument_errors(call, exc, start):
    assert error_text(exc, call).startswith(start)


def test_registration_order():
    names = [n for n in q.__all__ if n in {
        "SelectionMethod", "MigrationTopology", "ObjectiveDirection", "EvolutionConfig", "Individual", "ParamBound",
        "EvolutionResult", "GenerationStats", "ConvergenceState", "AdaptiveMutationState", "IslandConfig",
        "NsgaIndividual", "NsgaResult", "tournament_select", "uniform_select", "roulette_select", "rank_select",
        "ucb1_select", "epsilon_greedy_select", "gaussian_mutate", "uniform_crossover", "init_population",
        "non_dominated_sort", "crowding_distance_assign", "nsga2_select", "pareto_front", "island_migrate",
        "island_selection_methods", "check_convergence", "adapt_mutation_sigma", "population_diversity",
        "compute_generation_stats"}]
    assert names[:13] == ["SelectionMethod", "MigrationTopology", "ObjectiveDirection", "EvolutionConfig", "Individual",
                          "ParamBound", "EvolutionResult", "GenerationStats", "ConvergenceState",
                          "AdaptiveMutationState", "IslandConfig", "NsgaIndividual", "NsgaResult"]
    assert names[13:] == ["tournament_select", "uniform_select", "roulette_select", "rank_select", "ucb1_select",
                          "epsilon_greedy_select", "gaussian_mutate", "uniform_crossover", "init_population",
                          "non_dominated_sort", "crowding_distance_assign", "nsga2_select", "pareto_front",
                          "island_migrate", "island_selection_methods", "check_convergence", "adapt_mutation_sigma",
                          "population_diversity", "compute_generation_stats"]


def test_ctrl_c_ends_a_long_sort():
    from helpers import ctrl_c_after

    rows = np.random.default_rng(0).random((30000, 2)).tolist()
    with ctrl_c_after(0.2), pytest.raises(KeyboardInterrupt):
        q.non_dominated_sort(rows)
