"""Execution and microstructure models of _quorvel against numpy/scipy
counterparts computing the same quantities, on a small input (where call
overhead dominates) and a large one, in the same run.

Each row prints the time per call of ours and of the reference and the
ratio reference/ours (above 1 means ours is faster). Where a model is a
sequential recursion that numpy cannot vectorise (the Garleanu-Pedersen
walk, the ACD likelihood), the reference is the same recursion in plain
Python. The Garleanu-Pedersen reference is the tests' own walk. Scalar
functions have no large input; their references are written with `math`.
Large inputs hand both sides the same float64 ndarrays (what a numpy user
passes); rows first check that both sides compute the same result.

Run: PYTHONPATH=build/python python3 bench/quant_execution.py
"""

import math
import os
import sys

import numpy as np

import _quorvel as q
import _quorvel_testkit as testkit
from _timing import Table, close, ours_input, same_bits_note

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from test_garleanu_pedersen import walk as gp_reference  # noqa: E402

rng = np.random.default_rng(1)
TABLE = Table()
row = TABLE.row


# ---- kelly -----------------------------------------------------------------------------------

def py_kelly_size(p, P, bank, frac, cap):
    k = (p - P) / (1 - P) if P < p and 0 < P < 1 else 0.0
    return max(min(bank * min(max(frac, 0.0), 1.0) * k / P, cap), 0.0)


row("kelly_size", "small", lambda: q.kelly_size(0.6, 0.5, 1000.0, 0.5, 100.0),
    lambda: py_kelly_size(0.6, 0.5, 1000.0, 0.5, 100.0), check=close, ref_name="math")
pa, pr = rng.uniform(0, 1, 100_000), rng.uniform(0.01, 0.99, 100_000)
probs, prices = ours_input(pa), ours_input(pr)


def np_multi(p, P, budget):
    k = np.where((P < p) & (P > 0) & (P < 1), (p - P) / (1 - P), 0.0)
    s = k.sum()
    return (k * (budget / s) if s > budget else k).tolist()


row("multi_kelly", "small", lambda: q.multi_kelly([0.6, 0.7, 0.55], [0.5, 0.5, 0.5], 0.5),
    lambda: np_multi(np.array([0.6, 0.7, 0.55]), np.array([0.5, 0.5, 0.5]), 0.5), check=close)
row("multi_kelly", "large", lambda: q.multi_kelly(probs, prices, 1.0), lambda: np_multi(pa, pr, 1.0), check=close)

# ---- mm --------------------------------------------------------------------------------------

small_a = 0.5 * np.exp(np.cumsum(rng.normal(0, 0.02, 30)))
large_a = 0.5 * np.exp(np.cumsum(rng.normal(0, 0.002, 200_000)))
small_p, large_p = small_a.tolist(), ours_input(large_a)
row("estimate_volatility", "small", lambda: q.estimate_volatility(small_p),
    lambda: float(np.std(np.diff(np.log(np.array(small_p))))), check=close)
row("estimate_volatility", "large", lambda: q.estimate_volatility(large_p),
    lambda: float(np.std(np.diff(np.log(large_a)))), check=close)


def np_rolling(p, w):
    r = np.diff(np.log(np.asarray(p)))
    return (np.lib.stride_tricks.sliding_window_view(r, w).std(axis=1) * math.sqrt(365)).tolist()


row("rolling_vol (window 20)", "small", lambda: q.rolling_vol(small_p), lambda: np_rolling(small_p, 20),
    check=lambda a, b: close(a, b, rtol=1e-8))
row("rolling_vol (window 20)", "large", lambda: q.rolling_vol(large_p), lambda: np_rolling(large_a, 20),
    check=lambda a, b: close(a, b, rtol=1e-8))


def ohlc(n):
    c = 0.5 * np.exp(np.cumsum(rng.normal(0, 0.02, n)))
    o = c * np.exp(rng.normal(0, 0.01, n))
    h = np.maximum(o, c) * 1.01
    lo = np.minimum(o, c) * 0.99
    return o, h, lo, c


def np_yz(o, h, lo, c):
    o, h, lo, c = map(np.asarray, (o, h, lo, c))
    ov, cv = np.log(o[1:] / c[:-1]), np.log(c[1:] / o[1:])
    rs = np.mean(np.log(h[1:] / o[1:]) * np.log(h[1:] / c[1:]) + np.log(lo[1:] / o[1:]) * np.log(lo[1:] / c[1:]))
    m = len(ov)
    k = 0.34 / (1.34 + (m + 1) / (m - 1))
    return math.sqrt(ov.var(ddof=1) + k * cv.var(ddof=1) + (1 - k) * rs) * math.sqrt(365)


def yz_quotients(o, h, lo, c):
    """The six quotients of each bar whose logs Yang-Zhang takes."""
    return np.concatenate([o[1:] / c[:-1], c[1:] / o[1:], h[1:] / o[1:], h[1:] / c[1:], lo[1:] / o[1:],
                           lo[1:] / c[1:]])


for label, bars in (("small", ohlc(30)), ("large", ohlc(200_000))):
    ours_bars = [ours_input(x) if label == "large" else x.tolist() for x in bars]
    # Six scalar libm logs per bar, where numpy's vectorised log (whose
    # bits depend on the CPU) takes the reference's six.
    note = same_bits_note("six scalar libm logs per bar vs numpy's vectorised log", "the libm logs alone",
                          lambda x=yz_quotients(*bars): testkit.libm_logs(x)) if label == "large" else ""
    row("yang_zhang_vol", label, lambda b=ours_bars: q.yang_zhang_vol(*b), lambda b=bars: np_yz(*b), note,
        check=lambda a, b: close(a, b, rtol=1e-8))
row("reservation_price", "small", lambda: q.reservation_price(0.5, 2.0, 0.1, 0.2, 1.0),
    lambda: 0.5 - 1.0 * (2.0 * 0.1 * 0.2 ** 2), check=close, ref_name="math")

# ---- hjb_mm ----------------------------------------------------------------------------------


def np_hjb(Q, N, gamma=0.1, sigma=0.3, kappa=1.5, alpha=0.01, T=1.0):
    """The backward recursion on the inventory grid; the quotes and their
    fill weights, which do not depend on the value function, computed for
    every step at once."""
    dt = T / N
    qs = np.arange(-Q, Q + 1, dtype=float)
    base = math.log(1 + kappa / gamma) / kappa
    tau = (N - np.arange(N + 1)) * dt
    skew = (gamma * sigma ** 2 / (2 * kappa)) * np.outer(tau, qs)
    B, A = np.maximum(base + skew, 1e-4), np.maximum(base - skew, 1e-4)
    B[N] = A[N] = 0.0
    wb, wa = np.exp(-kappa * B[:, :-1]) * (alpha * dt), np.exp(-kappa * A[:, 1:]) * (alpha * dt)
    pb, pa = B[:, :-1] * wb, A[:, 1:] * wa
    risk = 0.5 * gamma * sigma ** 2 * dt * qs ** 2
    V = np.empty((N + 1, 2 * Q + 1))
    V[N] = -alpha * qs ** 2
    for n in range(N - 1, -1, -1):
        nxt = V[n + 1]
        d = nxt[1:] - nxt[:-1]
        v = nxt - risk
        v[:-1] += pb[n] + d * wb[n]
        v[1:] += pa[n] - d * wa[n]
        V[n] = v
    return B, A, V


small_cfg, large_cfg = q.HJBConfig(5, 20), q.HJBConfig(50, 5000)


def hjb_check(ours, ref):
    close(ours.bid_deltas, ref[0], rtol=1e-9, atol=1e-12)
    close(ours.ask_deltas, ref[1], rtol=1e-9, atol=1e-12)
    close(ours.value_function, ref[2], rtol=1e-9, atol=1e-12)


row("solve_hjb (Q=5, N=20)", "small", lambda: q.solve_hjb(small_cfg), lambda: np_hjb(5, 20), check=hjb_check)
row("solve_hjb (Q=50, N=5000)", "large", lambda: q.solve_hjb(large_cfg), lambda: np_hjb(50, 5000), check=hjb_check)
sol = q.solve_hjb(q.HJBConfig())
B, A, V = np_hjb(10, 100)
row("hjb_quote", "small", lambda: q.hjb_quote(sol, 3, 0.4),
    lambda: (B[min(int(0.4 * 100), 99), 13], A[min(int(0.4 * 100), 99), 13], V[min(int(0.4 * 100), 99), 13]))

# ---- logit -----------------------------------------------------------------------------------


def py_greeks(p, size, yes, h=24.0, v=0.2):
    p = min(max(p, 1e-15), 1 - 1e-15)
    s = 1.0 if yes else -1.0
    e = p * (1 - p)
    d = s * size * e
    return d, (1 - 2 * p) * d, -s * size * e * v * v / (2 * h), 2 * v * h * d


def py_logit_reservation(p=0.4, q_=2.0, gamma=0.1, sigma=0.2, t=1.0):
    x = math.log(p / (1 - p)) - q_ * gamma * sigma * sigma * t
    return min(max(1 / (1 + math.exp(-x)), 0.01), 0.99)


row("logit_greeks", "small", lambda: q.logit_greeks(0.4, 10.0, True), lambda: py_greeks(0.4, 10.0, True),
    ref_name="math", check=lambda a, b: close((a.delta, a.gamma, a.theta, a.belief_vega), b))
row("logit_reservation_price", "small", lambda: q.logit_reservation_price(0.4, 2.0, 0.1, 0.2, 1.0),
    py_logit_reservation, check=close, ref_name="math")

# ---- almgren_chriss --------------------------------------------------------------------------


def np_ac(X, N, sigma, gamma, eta, lam):
    tau = 1.0 / N

    def traj(lam):
        k = math.acosh(max(lam * sigma ** 2 * tau ** 2 / (2 * eta) + 1, 1.0)) or 1e-10
        a = (N - np.arange(N + 1)) * k
        x = X * np.exp(a - k * N) * (-np.expm1(-2 * a)) / (-np.expm1(-2 * k * N))
        n = -np.diff(x)
        return x, gamma * 0.5 * X * X + np.sum(eta * n * n / tau), sigma ** 2 * tau * np.sum(x[1:] ** 2)

    x, c, v = traj(lam)
    frontier = sorted(traj(10 ** (i / 9 * 8 - 4))[1:] for i in range(10))
    return x.tolist(), c, v, frontier


row("ac_optimal_schedule (N=10)", "small", lambda: q.ac_optimal_schedule(1e4, 10, 0.3, 0.1, 0.01, 1e-3),
    lambda: np_ac(1e4, 10, 0.3, 0.1, 0.01, 1e-3))


def ac_sinh_arguments(N, sigma, eta, lams):
    """The arguments (N - j) k of the sinh of every holding, j = 0..N, of
    each risk aversion's schedule (all of them in the sinh form here)."""
    out = []
    for lam in lams:
        tau = 1.0 / N
        c = max(lam * sigma * sigma * tau * tau / (2.0 * eta) + 1.0, 1.0)
        out.append(np.arange(N, -1, -1, dtype=float) * math.log(c + math.sqrt(max(c * c - 1.0, 0.0))))
    return np.concatenate(out)


# A scalar libm sinh per holding of the schedule and of the ten frontier
# schedules, where the reference takes numpy's vectorised exp and expm1
# (whose bits depend on the CPU).
AC_NOTE = same_bits_note("a scalar libm sinh per holding of 11 schedules vs numpy's vectorised exp and expm1",
                         "the libm sinhs alone",
                         lambda x=ac_sinh_arguments(100_000, 0.3, 0.01, [1e-3] + [10 ** (i / 9 * 8 - 4)
                                                                                  for i in range(10)]):
                         testkit.libm_sinhs(x))
row("ac_optimal_schedule (N=100000)", "large", lambda: q.ac_optimal_schedule(1e4, 100_000, 0.3, 0.1, 0.01, 1e-3),
    lambda: np_ac(1e4, 100_000, 0.3, 0.1, 0.01, 1e-3), AC_NOTE)

# ---- garleanu_pedersen -----------------------------------------------------------------------


py_gp = gp_reference


def gp_check(ours, ref):
    close(ours.positions, ref[0], rtol=1e-9, atol=1e-9)
    close(ours.total_cost, ref[2], rtol=1e-9, atol=1e-12)


for label, n in (("small", 10), ("large", 100_000)):
    row(f"gp_optimal_trajectory (N={n})", label,
        lambda n=n: q.gp_optimal_trajectory(0.0, 100.0, 0.5, 0.01, 0.001, 1.0, n, 0.01),
        lambda n=n: py_gp(0.0, 100.0, 0.5, 0.01, 0.001, 1.0, n, 0.01), check=gp_check)

# ---- cross_impact ----------------------------------------------------------------------------


def np_cross(R, V):
    R, V = np.asarray(R), np.asarray(V)
    X = V.T
    B = np.linalg.solve(X.T @ X + 1e-8 * np.eye(len(V)), X.T @ R.T).T
    w, vecs = np.linalg.eigh((B + B.T) / 2)
    order = np.argsort(-np.abs(w), kind="stable")
    c = np.maximum(w[order], 0)
    return (vecs[:, order] * c) @ vecs[:, order].T, c


for label, n, t in (("small", 3, 50), ("large", 60, 3000)):
    Vm = rng.normal(0, 1, (n, t))
    Rm = 0.1 * Vm + rng.normal(0, 0.01, (n, t))
    Rl, Vl = (ours_input(Rm), ours_input(Vm)) if label == "large" else (Rm.tolist(), Vm.tolist())
    names = [f"m{i}" for i in range(n)]
    # X'X and X'r (X = V'): 2 N^2 T multiply-adds, each entry summed
    # unfused in ascending t, where BLAS fuses and orders them freely.
    note = same_bits_note("X'X and X'r unfused, in ascending t, vs BLAS", "the two products alone",
                          lambda R=Rm, V=Vm, X=np.ascontiguousarray(Vm.T), n=n, t=t:
                          (testkit.unfused_product(V, X, n, t, n), testkit.unfused_product(R, X, n, t, n))
                          ) if label == "large" else ""
    row(f"estimate_cross_impact (N={n}, T={t})", label, lambda R=Rl, V=Vl, nm=names: q.estimate_cross_impact(R, V, nm),
        lambda R=Rm, V=Vm: np_cross(R, V), note)

# ---- queue_model, invariance -----------------------------------------------------------------


def py_fill(Q, P, lam, mu, T):
    d = 0.3 * mu + 1e-6 + mu
    d = d * d / (lam + d)
    return min(max(-math.expm1(-T * d / P), 0.0), 1.0)


row("queue_fill_prob", "small", lambda: q.queue_fill_prob(100.0, 50.0, 2.0, 4.0, 10.0),
    lambda: py_fill(100.0, 50.0, 2.0, 4.0, 10.0), ref_name="math")


def py_inv(V, s, n, avg):
    W = V * s ** (2 / 3)
    bet = (W / n) ** (2 / 3)
    return W, bet, W ** (2 / 3), s * math.sqrt(avg / W), 1 / (abs(math.log(avg / bet)) + 1)


row("invariance_analysis", "small", lambda: q.invariance_analysis(1e6, 0.001, 100, 20.0),
    lambda: py_inv(1e6, 0.001, 100, 20.0), ref_name="math")

# ---- liquidity_agg ---------------------------------------------------------------------------


def np_side(quotes, descending):
    p = np.array([x[1] for x in quotes])
    s = np.array([x[2] for x in quotes])
    venues = np.array([x[0] for x in quotes])
    ok = np.isfinite(p) & (p > 0) & np.isfinite(s) & (s > 0)
    p, s, venues = p[ok], s[ok], venues[ok]
    order = np.argsort(-p if descending else p, kind="stable")
    return p[order], s[order], venues[order]


def np_route(bids, asks, size):
    """The whole book (both sides ranked, totals, mid), then the buy walk."""
    bp, bs, _ = np_side(bids, True)
    ap, asz, av = np_side(asks, False)
    mid = (bp[0] + ap[0]) * 0.5 if len(bp) and len(ap) else 0.0
    totals = bs.sum(), asz.sum()
    taken = np.clip(size - (np.cumsum(asz) - asz), 0, asz)
    used = taken > 0
    return list(zip(av[used], ap[used], taken[used])), float(np.dot(ap[used], taken[used])), mid, totals


for label, n in (("small", 5), ("large", 10_000)):
    bids = [(f"v{i % 7}", float(x), float(y)) for i, (x, y) in
            enumerate(zip(rng.uniform(0.3, 0.5, n), rng.uniform(1, 50, n)))]
    asks = [(f"v{i % 7}", float(x), float(y)) for i, (x, y) in
            enumerate(zip(rng.uniform(0.5, 0.7, n), rng.uniform(1, 50, n)))]
    row("aggregate_books + smart_route", label,
        lambda b=bids, a=asks: q.smart_route(q.aggregate_books(b, a), "buy", 100.0),
        lambda b=bids, a=asks: np_route(b, a, 100.0))

# ---- acd -------------------------------------------------------------------------------------


def py_acd_ll(x, omega, alpha, beta):
    psi, total, prev = omega / max(1 - alpha - beta, 1e-10), 0.0, None
    for d in x:
        if not (math.isfinite(d) and d > 0):
            continue
        if prev is not None:
            psi = omega + alpha * prev + beta * psi
        total += -math.log(psi) - d / psi
        prev = d
    return total


for label, n in (("small", 20), ("large", 100_000)):
    dur = rng.exponential(1.0, n)
    ours_dur = ours_input(dur) if label == "large" else dur.tolist()
    # The reference recursion runs in Python over the floats of the same array.
    row(f"acd_log_likelihood (n={n})", label, lambda d=ours_dur: q.acd_log_likelihood(d, 0.1, 0.1, 0.8),
        lambda d=dur: py_acd_ll(d.tolist(), 0.1, 0.1, 0.8), check=lambda a, b: close(a, b, rtol=1e-9),
        ref_name="pure Python")

TABLE.summary_by_input()
