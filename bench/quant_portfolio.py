"""Portfolio construction and dependence: _quorvel against numpy/scipy/networkx.

Each line times one operation of ours and the same operation built from
numpy/scipy/networkx (the reference implementations of the tests, written
with vectorised numpy where the algorithm allows), on the same inputs in the
same process, and prints the time per call of each and the ratio
reference / ours (above 1 means ours is faster). "small" inputs are where
call overhead dominates, "large" ones where the arithmetic does:

  hrp_weights            scipy single linkage + numpy recursive bisection, n = 5 and 400
  denoise_covariance     numpy.linalg.eigh + clipping, n = 5 and 100
  Jacobi cost            detone_covariance (Jacobi, O(n^4) worst case) against
                         numpy.linalg.eigh (LAPACK) at n = 50, 200, 500
  robust_optimize        scipy SLSQP on the same objective, n = 3 and 60
  live_correlation_matrix numpy.corrcoef, 4 x 20 and 200 x 500
  build_correlation_graph networkx betweenness + closeness + modularity + MST, n = 6 and 150
  detect_communities     networkx louvain_communities, n = 8 and 300
  contagion_risk         pure-Python BFS over a numpy matrix, n = 6 and 400
  entropy_pool           scipy L-BFGS-B on the dual, S = 10 and 20,000 scenarios
  beta_decompose         numpy.polyfit + residual statistics, 10 and 100,000 returns

BLAS and LAPACK run on one thread (as ours does) unless the environment
says otherwise.

Run: PYTHONPATH=build/python python3 bench/quant_portfolio.py
"""

import os
import sys

# Ours runs on one thread: compare against single-threaded BLAS/LAPACK (a
# shared machine also makes threaded BLAS timings erratic).
for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(var, "1")

import networkx as nx
import numpy as np
from scipy.cluster.hierarchy import linkage, leaves_list
from scipy.spatial.distance import squareform

import _quorvel as q
from _timing import Table, gmean

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
from test_entropy_pool import scipy_dual  # noqa: E402
from test_hrp import random_cov, ref_bisection, ref_denoise  # noqa: E402
from test_robust_portfolio import scipy_robust  # noqa: E402

TABLE = Table(width=28)
report = TABLE.report

# ---- hierarchical risk parity ---------------------------------------------------------------------------


def ref_hrp(cov):
    sd = np.sqrt(np.diag(cov))
    dist = np.sqrt(np.maximum(0.5 * (1 - np.clip(cov / np.outer(sd, sd), -1, 1)), 0))
    np.fill_diagonal(dist, 0.0)
    order = leaves_list(linkage(squareform(dist, checks=False), method="single"))
    return ref_bisection(cov, order)


for size, n in (("small", 5), ("large", 400)):
    cov = random_cov(n, 1)
    rows = cov.tolist()
    report("hrp_weights", size, lambda: q.hrp_weights(rows), lambda: ref_hrp(np.array(rows)))

for size, n in (("small", 5), ("large", 100)):
    cov = random_cov(n, 2)
    rows = cov.tolist()
    report("denoise_covariance", size, lambda: q.denoise_covariance(rows, 3 * n),
           lambda: ref_denoise(np.array(rows), 3 * n))

for n in (50, 200, 500):
    cov = random_cov(n, 3)
    rows = cov.tolist()
    report("Jacobi (detone) vs eigh", f"n={n}", lambda: q.detone_covariance(rows),
           lambda: np.linalg.eigh(np.array(rows)))

# ---- robust optimisation ---------------------------------------------------------------------------------

for size, n in (("small", 3), ("large", 60)):
    rng = np.random.default_rng(4)
    mu = rng.uniform(0.02, 0.15, n)
    a = rng.normal(size=(n, n)) * 0.1
    cov = a @ a.T + np.diag(rng.uniform(0.005, 0.03, n))
    delta = rng.uniform(0.0, 0.05, n)
    args = (mu.tolist(), cov.tolist(), delta.tolist(), 0.5)
    report("robust_optimize", size, lambda: q.robust_optimize(*args),
           lambda: scipy_robust(np.array(args[0]), np.array(args[1]), np.array(args[2]), 0.5))

# ---- correlation regimes ---------------------------------------------------------------------------------

for size, (m, t) in (("small", (4, 20)), ("large", (200, 500))):
    x = np.random.default_rng(5).normal(size=(m, t))
    ids = [f"m{i}" for i in range(m)]
    rows = x.tolist()

    def ref_live():
        c = np.corrcoef(np.array(rows))
        iu = np.triu_indices(m, 1)
        return [(ids[i], ids[j], c[i, j], t) for i, j in zip(*iu)]
    report("live_correlation_matrix", size, lambda: q.live_correlation_matrix(ids, rows), ref_live)

# ---- market graph ----------------------------------------------------------------------------------------


def ref_graph(c, names, threshold):
    c = np.array(c)
    n = len(names)
    G = nx.Graph()
    G.add_nodes_from(range(n))
    iu = np.triu_indices(n, 1)
    keep = np.abs(c[iu]) >= threshold
    G.add_weighted_edges_from(zip(iu[0][keep], iu[1][keep], np.abs(c[iu][keep])))
    bc = nx.betweenness_centrality(G, normalized=True)
    cc = nx.closeness_centrality(G, wf_improved=False)
    parts = nx.community.louvain_communities(G, seed=1)
    mod = nx.community.modularity(G, parts) if G.number_of_edges() else 0.0
    D = nx.Graph()
    D.add_weighted_edges_from(zip(iu[0], iu[1], np.sqrt(np.maximum(2 * (1 - c[iu]), 0))))
    return bc, cc, mod, nx.minimum_spanning_tree(D)


for size, n in (("small", 6), ("large", 150)):
    x = np.random.default_rng(6).normal(size=(120, 3)) @ np.random.default_rng(7).normal(size=(3, n))
    c = np.corrcoef((x + np.random.default_rng(8).normal(size=(120, n)) * 2).T)
    rows, names = c.tolist(), [f"a{i}" for i in range(n)]
    report("build_correlation_graph", size, lambda: q.build_correlation_graph(rows, names, 0.3),
           lambda: ref_graph(rows, names, 0.3))

for size, n in (("small", 8), ("large", 300)):
    rng = np.random.default_rng(9)
    block = np.repeat(np.arange(4), -(-n // 4))[:n]
    a = np.where(block[:, None] == block[None, :], rng.uniform(0.5, 1.0, (n, n)), rng.uniform(0, 0.05, (n, n)))
    a = np.triu(a, 1)
    a = a + a.T
    rows, names = a.tolist(), [str(i) for i in range(n)]

    def ref_comm():
        G = nx.from_numpy_array(np.array(rows))
        return nx.community.louvain_communities(G, seed=1)
    report("detect_communities", size, lambda: q.detect_communities(rows, names), ref_comm)


def ref_contagion(adj, names, shock, decay):
    a = np.array(adj)
    n = len(names)
    impact = np.zeros(n)
    reached = np.zeros(n, bool)
    s = names.index(shock)
    impact[s], reached[s] = 1.0, True
    queue = [(s, 1.0)]
    for z, amount in queue:
        w = a[z].copy()
        w[z] = 0.0
        inc = w * amount * decay
        ok = (w > 0) & np.isfinite(w) & (inc >= 1e-10)
        impact[ok] += inc[ok]
        for m in np.nonzero(ok & ~reached)[0]:
            reached[m] = True
            queue.append((m, inc[m]))
    order = np.argsort(-impact, kind="stable")
    return [(names[i], impact[i]) for i in order]


for size, n in (("small", 6), ("large", 400)):
    rng = np.random.default_rng(10)
    adj = np.where(rng.uniform(size=(n, n)) < 0.05, rng.uniform(0.1, 0.9, (n, n)), 0.0)
    rows, names = adj.tolist(), [str(i) for i in range(n)]
    report("contagion_risk", size, lambda: q.contagion_risk(rows, names, "0", 0.8),
           lambda: ref_contagion(rows, names, "0", 0.8))

# ---- entropy pooling -------------------------------------------------------------------------------------

for size, S in (("small", 10), ("large", 20000)):
    rng = np.random.default_rng(11)
    scen = rng.normal(size=(S, 3)).tolist()
    prior = [1.0 / S] * S
    views = [q.ViewConstraint([1.0, 0.0, 0.0], 0.2), q.ViewConstraint([0.0, 1.0, -1.0], -0.1),
             q.ViewConstraint([0.0, 0.0, 1.0], 0.3, False)]
    report("entropy_pool", size, lambda: q.entropy_pool(prior, scen, views), lambda: scipy_dual(prior, scen, views))

# ---- factor exposures ------------------------------------------------------------------------------------


def ref_beta(p, f):
    p, f = np.asarray(p), np.asarray(f)
    beta, alpha = np.polyfit(f, p, 1)
    resid = p - alpha - beta * f
    te = np.std(resid, ddof=1)
    return alpha, beta, 1 - resid @ resid / np.sum((p - p.mean()) ** 2), resid.tolist(), te, alpha / te


for size, n in (("small", 10), ("large", 100000)):
    rng = np.random.default_rng(12)
    f = rng.normal(size=n)
    p = (0.5 * f + rng.normal(size=n)).tolist()
    f = f.tolist()
    report("beta_decompose", size, lambda: q.beta_decompose(p, f), lambda: ref_beta(p, f))

print()
for size in ("small", "large"):
    ratios = TABLE.ratios(size)
    if ratios:
        print(f"{size}: geometric mean ratio {gmean(ratios):.2f}x, min {min(ratios):.2f}x")
