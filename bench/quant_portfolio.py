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
says otherwise. Large inputs hand both sides the same float64 ndarrays;
where both sides are deterministic a row first checks that they agree. A
note in brackets marks a row where ours runs a costlier algorithm than the
reference because its results are defined by that algorithm.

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
from scipy.optimize import minimize
from scipy.spatial.distance import squareform

import _quorvel as q
from _timing import Table, close, gmean, ours_input

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python"))
from test_entropy_pool import scipy_dual  # noqa: E402
from test_hrp import random_cov, ref_bisection, ref_denoise  # noqa: E402

TABLE = Table(width=28)
report = TABLE.report
JACOBI = "prescribed: Jacobi eigen vs LAPACK"


def arg(size, a):
    """Our side's input: the reference's ndarray on a large input, lists on a small one."""
    return ours_input(a) if size != "small" else np.asarray(a).tolist()

# ---- hierarchical risk parity ---------------------------------------------------------------------------


def ref_hrp(cov):
    sd = np.sqrt(np.diag(cov))
    dist = np.sqrt(np.maximum(0.5 * (1 - np.clip(cov / np.outer(sd, sd), -1, 1)), 0))
    np.fill_diagonal(dist, 0.0)
    z = linkage(squareform(dist, checks=False), method="single")
    return ref_bisection(cov, leaves_list(z)), z


def hrp_check(ours, ref):
    """The same merge heights; the weights are not compared, as scipy lists
    the leaves of a merge in its own order and the bisection follows it."""
    close([d for _, _, d in ours.linkage], ref[1][:, 2], rtol=0, atol=1e-12)


for size, n in (("small", 5), ("large", 400)):
    cov = random_cov(n, 1)
    rows = arg(size, cov)
    report("hrp_weights", size, lambda: q.hrp_weights(rows), lambda: ref_hrp(cov), check=hrp_check)

for size, n in (("small", 5), ("large", 100)):
    cov = random_cov(n, 2)
    rows = arg(size, cov)
    report("denoise_covariance", size, lambda: q.denoise_covariance(rows, 3 * n),
           lambda: ref_denoise(cov, 3 * n), note=JACOBI)

for n in (50, 200, 500):
    cov = random_cov(n, 3)
    rows = ours_input(cov)
    report("Jacobi (detone) vs eigh", f"n={n}", lambda: q.detone_covariance(rows),
           lambda: np.linalg.eigh(cov), note=JACOBI)

# ---- robust optimisation ---------------------------------------------------------------------------------


def scipy_robust(mu, cov, delta, kappa):
    """SLSQP on the robust mean-variance objective with its analytic
    gradient, weights in [0, 1] summing to one."""
    lam = 0.5 / np.mean(np.abs(mu))

    def neg(w):
        return -(w @ mu - kappa * np.sqrt(np.sum((w * delta) ** 2) + 1e-300) - lam * w @ cov @ w)

    def grad(w):
        return -(mu - kappa * w * delta * delta / np.sqrt(np.sum((w * delta) ** 2) + 1e-300) - 2 * lam * cov @ w)
    n = len(mu)
    res = minimize(neg, np.full(n, 1 / n), jac=grad, method="SLSQP", bounds=[(0.0, 1.0)] * n,
                   constraints=[{"type": "eq", "fun": lambda w: w.sum() - 1, "jac": lambda w: np.ones(n)}],
                   options={"ftol": 1e-14, "maxiter": 500})
    return res.x, -res.fun, lam


def robust_check(mu, cov, delta):
    def check(ours, ref):
        w, lam = np.asarray(ours.weights), ref[2]
        obj = w @ mu - 0.5 * np.linalg.norm(w * delta) - lam * w @ cov @ w
        close(obj, ref[1], rtol=1e-6, atol=1e-9)
    return check


for size, n in (("small", 3), ("large", 60)):
    rng = np.random.default_rng(4)
    mu = rng.uniform(0.02, 0.15, n)
    a = rng.normal(size=(n, n)) * 0.1
    cov = a @ a.T + np.diag(rng.uniform(0.005, 0.03, n))
    delta = rng.uniform(0.0, 0.05, n)
    args = (arg(size, mu), arg(size, cov), arg(size, delta), 0.5)
    report("robust_optimize", size, lambda: q.robust_optimize(*args),
           lambda: scipy_robust(mu, cov, delta, 0.5), check=robust_check(mu, cov, delta))

# ---- correlation regimes ---------------------------------------------------------------------------------

for size, (m, t) in (("small", (4, 20)), ("large", (200, 500))):
    x = np.random.default_rng(5).normal(size=(m, t))
    ids = [f"m{i}" for i in range(m)]
    rows = arg(size, x)

    def ref_live(x=x):
        c = np.corrcoef(x)
        iu = np.triu_indices(m, 1)
        return [(ids[i], ids[j], c[i, j], t) for i, j in zip(*iu)]
    report("live_correlation_matrix", size, lambda: q.live_correlation_matrix(ids, rows), ref_live,
           check=lambda a, b: close([e.correlation for e in a], [e[2] for e in b], rtol=1e-9, atol=1e-12))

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
    rows, names = arg(size, c), [f"a{i}" for i in range(n)]
    report("build_correlation_graph", size, lambda: q.build_correlation_graph(rows, names, 0.3),
           lambda: ref_graph(c, names, 0.3))

for size, n in (("small", 8), ("large", 300)):
    rng = np.random.default_rng(9)
    block = np.repeat(np.arange(4), -(-n // 4))[:n]
    a = np.where(block[:, None] == block[None, :], rng.uniform(0.5, 1.0, (n, n)), rng.uniform(0, 0.05, (n, n)))
    a = np.triu(a, 1)
    a = a + a.T
    rows, names = arg(size, a), [str(i) for i in range(n)]

    def ref_comm(a=a):
        G = nx.from_numpy_array(a)
        return nx.community.louvain_communities(G, seed=1)
    report("detect_communities", size, lambda: q.detect_communities(rows, names), ref_comm)


def ref_contagion(adj, names, shock, decay):
    a = np.asarray(adj)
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
    rows, names = arg(size, adj), [str(i) for i in range(n)]
    report("contagion_risk", size, lambda: q.contagion_risk(rows, names, "0", 0.8),
           lambda: ref_contagion(adj, names, "0", 0.8),
           check=lambda a, b: (close([v for _, v in a], [v for _, v in b]),
                               close(sorted(map(int, dict(a))), sorted(map(int, dict(b))))))

# ---- entropy pooling -------------------------------------------------------------------------------------


for size, S in (("small", 10), ("large", 20000)):
    rng = np.random.default_rng(11)
    scen_a = rng.normal(size=(S, 3))
    prior_a = np.full(S, 1.0 / S)
    scen, prior = arg(size, scen_a), arg(size, prior_a)
    views = [q.ViewConstraint([1.0, 0.0, 0.0], 0.2), q.ViewConstraint([0.0, 1.0, -1.0], -0.1),
             q.ViewConstraint([0.0, 0.0, 1.0], 0.3, False)]
    report("entropy_pool", size, lambda: q.entropy_pool(prior, scen, views),
           lambda: scipy_dual(prior_a, scen_a, views),
           check=lambda a, b: close(a.posterior_probs, b, rtol=1e-5, atol=1e-12))

# ---- factor exposures ------------------------------------------------------------------------------------


def ref_beta(p, f):
    fc, pc = f - f.mean(), p - p.mean()
    beta = float(fc @ pc) / float(fc @ fc)
    alpha = float(p.mean()) - beta * float(f.mean())
    resid = p - alpha - beta * f
    te = float(np.std(resid, ddof=1))
    return alpha, beta, 1 - float(resid @ resid) / float(pc @ pc), resid.tolist(), te, alpha / te


for size, n in (("small", 10), ("large", 100000)):
    rng = np.random.default_rng(12)
    fa = rng.normal(size=n)
    pa = 0.5 * fa + rng.normal(size=n)
    p, f = arg(size, pa), arg(size, fa)
    report("beta_decompose", size, lambda: q.beta_decompose(p, f), lambda: ref_beta(pa, fa),
           check=lambda a, b: close((a.alpha, a.beta), b[:2], rtol=1e-9, atol=1e-12))

print()
for size in ("small", "large"):
    ratios = TABLE.ratios(size)
    if ratios:
        print(f"{size}: geometric mean ratio {gmean(ratios):.2f}x, min {min(ratios):.2f}x")
