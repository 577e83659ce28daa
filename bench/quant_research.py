"""Strategy research functions of _quorvel (Monte Carlo position
simulation, adversarial metrics, evolutionary operators, NSGA-II, islands,
convergence statistics) against numpy/scipy/pure-Python counterparts that
compute the same quantities, on a small input (where call overhead
dominates) and a large one, in the same run.

Each row prints the time per call of ours and of the reference and the
ratio reference/ours (above 1 means ours is faster). Seeded operators are
compared with numpy's generator doing the same kind of draw (the numbers
differ, the work is the same). Scalar generators have no large input.
Large inputs hand both sides the same float64 ndarrays; deterministic rows
first check that both sides agree.

Run: PYTHONPATH=build/python python3 bench/quant_research.py
"""


import numpy as np
from scipy.spatial.distance import pdist
from scipy.special import ndtr

import _quorvel as q
from _timing import Table, close, floor_note, ours_input

rng = np.random.default_rng(1)
TABLE = Table()
row = TABLE.row


def arg(size, a):
    """Our side's input: the reference's ndarray on a large input, lists on a small one."""
    return ours_input(a) if size == "large" else np.asarray(a).tolist()


# ---- Monte Carlo ---------------------------------------------------------------------------


def np_monte_carlo(sides, sizes, entries, prices, corr, scenarios, seed):
    g = np.random.default_rng(seed)
    z = g.standard_normal((scenarios, len(sizes)))
    if corr is not None:
        z = z @ np.linalg.cholesky(corr).T
    outcome = (ndtr(z) < prices).astype(float)
    payoff = np.where(sides, outcome, 1.0 - outcome)
    pnl = np.sort(((payoff - entries) * sizes).sum(axis=1))
    s = len(pnl)
    return (pnl.mean(), pnl.std(), pnl[s // 2], pnl[int(s * 0.05)], pnl[: int(s * 0.05) + 1].mean(), np.mean(pnl > 0),
            [pnl[min(int(s * k / 100), s - 1)] for k in (5, 10, 25, 50, 75, 90, 95)], pnl.tolist())


def book(n):
    sides = rng.random(n) < 0.5
    sizes, entries, prices = rng.uniform(1, 20, n), rng.uniform(0.1, 0.9, n), rng.uniform(0.05, 0.95, n)
    pos = [q.SimPosition(f"m{i}", "yes" if s else "no", a, e, p) for i, (s, a, e, p) in enumerate(zip(sides, sizes, entries, prices))]
    a = rng.normal(size=(n, n))
    cov = a @ a.T + n * np.eye(n)
    d = np.sqrt(np.diag(cov))
    corr = cov / np.outer(d, d)
    return pos, (sides, sizes, entries, prices), corr


for label, n, s in (("small", 3, 200), ("large", 20, 100_000)):
    pos, arrays, corr = book(n)
    corr_list = corr.tolist()
    row("monte_carlo", label, lambda: q.monte_carlo(pos, s, corr_list, 7),
        lambda: np_monte_carlo(*arrays, corr, s, 7))

# ---- adversarial ------------------------------------------------------------------------------


def np_metrics(x):
    x = np.asarray(x, dtype=float)
    sd = x.std(ddof=1)
    cum = np.cumsum(x)
    dd = np.max(np.maximum.accumulate(np.maximum(cum, 0.0)) - cum)
    return x.sum(), dd, x.mean() / sd, float(np.mean(x > 0))


def py_whale(price, avg, intensity, seed):
    state, d = seed, []
    for _ in range(2):
        state = (state * 6364136223846793005 + 1) & ((1 << 64) - 1)
        d.append((state >> 11) * 2.0**-53)
    buy = d[1] > 0.5
    p = min(max(price + (0.02 if buy else -0.02) * intensity, 0.01), 0.99)
    return ("buy" if buy else "sell", (d[0] * 7 + 3) * avg * intensity, p)


row("whale_action", "small", lambda: q.whale_action("m", 0.5, 100.0), lambda: py_whale(0.5, 100.0, 1.0, 42))
for label, n in (("small", 20), ("large", 200_000)):
    aa, ba = rng.normal(0.1, 1, n), rng.normal(0, 1, n)
    a, b = arg(label, aa), arg(label, ba)
    row("compute_simulation_metrics", label, lambda: q.compute_simulation_metrics(a, b),
        lambda: (np_metrics(aa), np_metrics(ba)))

# ---- selection and variation --------------------------------------------------------------------

for label, n, count in (("small", 20, 10), ("large", 10_000, 10_000)):
    fa = rng.normal(size=n)
    f = arg(label, fa)

    def np_tournament(arr=fa, n=n, count=count):
        g = np.random.default_rng(42)
        idx = g.integers(0, n, size=(count, 3))
        return idx[np.arange(count), np.argmax(arr[idx], axis=1)].tolist()

    def np_roulette(fa=fa, n=n, count=count):
        g = np.random.default_rng(42)
        w = fa - fa.min() + 1e-6
        return g.choice(n, size=count, p=w / w.sum()).tolist()

    def np_rank(fa=fa, n=n, count=count):
        g = np.random.default_rng(42)
        order = np.argsort(fa, kind="stable")
        w = np.arange(1, n + 1, dtype=float)
        return order[g.choice(n, size=count, p=w / w.sum())].tolist()

    row("tournament_select", label, lambda: q.tournament_select(f, 3, count), np_tournament)
    row("roulette_select", label, lambda: q.roulette_select(f, count), np_roulette)
    row("rank_select", label, lambda: q.rank_select(f, count), np_rank)

for label, dim, pop in (("small", 8, 4), ("large", 2_000, 500)):
    lo_a, hi_a, disc_a = np.zeros(dim), np.ones(dim), np.arange(dim) % 3 == 0
    genome_a = rng.random(dim)
    lo, hi, genome = arg(label, lo_a), arg(label, hi_a), arg(label, genome_a)
    disc = disc_a.tolist()

    def np_mutate(x=genome_a, lo_a=lo_a, hi_a=hi_a, disc_a=disc_a, dim=dim):
        g = np.random.default_rng(42)
        mask = g.random(dim) < 0.1
        x = np.where(mask, np.clip(x + (hi_a - lo_a) * 0.1 * g.standard_normal(dim), lo_a, hi_a), x)
        return np.where(mask & disc_a, np.round(x), x).tolist()

    def np_init(lo_a=lo_a, hi_a=hi_a, disc_a=disc_a, dim=dim, pop=pop):
        g = np.random.default_rng(42)
        x = g.random((pop, dim)) * (hi_a - lo_a) + lo_a
        return np.where(disc_a, np.round(x), x).tolist()

    row("gaussian_mutate", label, lambda: q.gaussian_mutate(genome, lo, hi, disc), np_mutate)
    row("init_population", label, lambda: q.init_population(lo, hi, disc, pop), np_init)

# ---- NSGA-II -------------------------------------------------------------------------------------


def np_fronts(obj):
    a = np.asarray(obj)
    ge = (a[:, None, :] >= a[None, :, :]).all(axis=2)
    gt = (a[:, None, :] > a[None, :, :]).any(axis=2)
    dom = ge & gt  # dom[p, q]: p dominates q
    count = dom.sum(axis=0)
    fronts, left = [], np.ones(len(a), bool)
    current = np.flatnonzero(count == 0)
    while current.size:
        fronts.append(current.tolist())
        left[current] = False
        count = count - dom[current].sum(axis=0)
        current = np.flatnonzero(left & (count == 0))
    return fronts


def np_crowding(obj, front):
    a = np.asarray(obj)[front]
    m, d = len(front), np.zeros(len(front))
    for k in range(a.shape[1]):
        order = np.argsort(a[:, k], kind="stable")
        v = a[order, k]
        d[order[[0, -1]]] = np.inf
        rng_k = v[-1] - v[0]
        if abs(rng_k) >= 1e-12 and m > 2:
            d[order[1:-1]] += (v[2:] - v[:-2]) / rng_k
    return d.tolist()


def np_nsga2(obj, n_select):
    fronts, sel = np_fronts(obj), []
    for f in fronts:
        if len(sel) + len(f) <= n_select:
            sel += f
            continue
        d = np.asarray(np_crowding(obj, f))
        sel += [f[j] for j in np.argsort(-d, kind="stable")[: n_select - len(sel)]]
        break
    return sel, fronts


def same_fronts(ours, ref):
    assert [sorted(f) for f in ours] == [sorted(f) for f in ref]


for label, n in (("small", 20), ("large", 1_000)):
    obj_a = rng.random((n, 3))
    obj = arg(label, obj_a)
    front = list(range(n))
    row("non_dominated_sort", label, lambda: q.non_dominated_sort(obj), lambda: np_fronts(obj_a),
        check=same_fronts)
    row("crowding_distance_assign", label, lambda: q.crowding_distance_assign(obj, front),
        lambda: np_crowding(obj_a, front), check=close)
    row("nsga2_select", label, lambda: q.nsga2_select(obj, n // 2), lambda: np_nsga2(obj_a, n // 2))

# ---- islands, diversity, statistics -----------------------------------------------------------------


def py_migrate(islands, fitnesses, count):
    n = len(islands)
    out = [[list(g) for g in isl] for isl in islands]
    for k, fit in enumerate(fitnesses):
        order = sorted(range(len(fit)), key=lambda j: -fit[j])[:count]
        out[(k + 1) % n].extend(list(islands[k][j]) for j in order)
    return out


def np_migrate(islands, fitnesses, count):
    """Each island's best `count` genomes (stable by descending fitness)
    appended to the next island's population."""
    n = len(islands)
    best = [isl[np.argsort(-fit, kind="stable")[:count]] for isl, fit in zip(islands, fitnesses)]
    return [np.concatenate([islands[k], best[(k - 1) % n]]) for k in range(n)]


for label, n_isl, size, dim in (("small", 3, 5, 4), ("large", 8, 500, 50)):
    islands_a = [rng.random((size, dim)) for _ in range(n_isl)]
    fits_a = [rng.random(size) for _ in range(n_isl)]
    cfg = q.IslandConfig(migration_count=2)
    if label == "small":
        islands, fits = [i.tolist() for i in islands_a], [f.tolist() for f in fits_a]
        row("island_migrate", label, lambda: q.island_migrate(islands, fits, cfg),
            lambda: py_migrate(islands, fits, 2), check=close, ref_name="pure Python")
    else:
        islands, fits = [ours_input(i) for i in islands_a], [ours_input(f) for f in fits_a]
        # The result is nested lists of floats (every genome a new list):
        # building them costs more than numpy's whole migration.
        note = floor_note("nested lists of float result vs ndarrays", "the lists alone",
                          lambda r=np_migrate(islands_a, fits_a, 2): [isl.tolist() for isl in r])
        row("island_migrate", label, lambda: q.island_migrate(islands, fits, cfg),
            lambda: np_migrate(islands_a, fits_a, 2), note, check=close, ref_name="numpy argsort + concatenate")

for label, n, dim in (("small", 10, 4), ("large", 1_000, 20)):
    pop_a = rng.random((n, dim))
    pop = arg(label, pop_a)
    row("population_diversity", label, lambda: q.population_diversity(pop),
        lambda: float(pdist(pop_a).mean() / dim), check=close)

for label, n in (("small", 20), ("large", 200_000)):
    fa = rng.normal(size=n)
    f = arg(label, fa)

    def np_stats(a=fa):
        mid = len(a) // 2
        m, sd = float(a.mean()), float(a.std())
        return float(a.max()), float(np.partition(a, mid)[mid]), m, float(a.min()), sd, sd / abs(m)

    row("compute_generation_stats", label, lambda: q.compute_generation_stats(0, f), np_stats,
        check=lambda a, b: close((a.best_fitness, a.median_fitness, a.mean_fitness, a.worst_fitness, a.std_fitness),
                                 b[:5], rtol=1e-9, atol=1e-12))



def py_check_convergence(best, diversity, prev, stale, patience=20, min_improvement=1e-4, threshold=0.01):
    improved = best - prev > min_improvement
    stale = 0 if improved else stale + 1
    best = best if improved else prev
    if stale >= patience:
        return True, f"No improvement for {stale} generations (patience={patience})", stale, best
    if 0 <= diversity < threshold:
        return True, f"Diversity collapsed to {diversity:.6f} (threshold={threshold:.6f})", stale, best
    return False, "", stale, best


row("check_convergence", "small", lambda: q.check_convergence(1.0, 0.5, 0.9, 3),
    lambda: py_check_convergence(1.0, 0.5, 0.9, 3))

TABLE.summary_by_input()
