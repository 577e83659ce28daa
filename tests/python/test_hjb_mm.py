"""HJB market-making solver: configuration checks and reprs, the solved
tables against an independent numpy backward induction, the worked quote
distances, quote look-ups (row and column clamps), the arrival rate and the
refusal of grids that cannot be held."""
import math

import numpy as np
import pytest

import _quorvel as q

NAN = float("nan")
SIG = "(max_inventory=10, n_time_steps=100, gamma=0.1, sigma=0.3, kappa=1.5, alpha=0.01, terminal_time=1.0)"


@pytest.fixture(scope="module")
def default_solution():
    return q.solve_hjb(q.HJBConfig())


def reference(Q, N, gamma, sigma, kappa, alpha, T):
    dt = T / N
    qs = np.arange(-Q, Q + 1, dtype=float)
    V = np.zeros((N + 1, 2 * Q + 1))
    B, A = np.zeros_like(V), np.zeros_like(V)
    V[N] = -alpha * qs ** 2
    base = math.log(1 + kappa / gamma) / kappa
    for n in range(N - 1, -1, -1):
        tau = (N - n) * dt
        skew = gamma * sigma ** 2 * tau * qs / (2 * kappa)
        bid, ask = np.maximum(base + skew, 1e-4), np.maximum(base - skew, 1e-4)
        B[n], A[n] = bid, ask
        nxt = V[n + 1]
        v = nxt.copy()
        v[:-1] += (bid[:-1] + nxt[1:] - nxt[:-1]) * np.exp(-kappa * bid[:-1]) * alpha * dt
        v[1:] += (ask[1:] + nxt[:-1] - nxt[1:]) * np.exp(-kappa * ask[1:]) * alpha * dt
        V[n] = v - 0.5 * gamma * sigma ** 2 * qs ** 2 * dt
    return B, A, V


def test_registration_signature_and_reprs(default_solution):
    i = q.__all__.index("HJBConfig")
    assert q.__all__[i:i + 6] == ["HJBConfig", "HJBSolution", "HJBQuote", "solve_hjb", "hjb_quote",
                                  "hjb_arrival_rate"]
    assert q.HJBConfig.__text_signature__ == SIG
    assert repr(q.HJBConfig()) == "HJBConfig(max_inv=10, steps=100, gamma=0.10, sigma=0.30)"
    assert repr(default_solution) == "HJBSolution(time_steps=101, inventory_range=[-10, 10])"
    assert repr(q.solve_hjb(q.HJBConfig(5, 2))) == "HJBSolution(time_steps=3, inventory_range=[-5, 5])"
    assert repr(q.hjb_quote(default_solution, 0, 0.0)) == "HJBQuote(bid_delta=1.8484, ask_delta=1.8484, spread=3.6968)"
    assert q.HJBSolution.bid_deltas.__doc__ == "Optimal bid deltas: bid_deltas[time_step][inventory_index]"
    assert q.solve_hjb.__doc__.startswith("Solve the HJB equation")
    for cls in (q.HJBSolution, q.HJBQuote):
        with pytest.raises(TypeError, match="No constructor defined for " + cls.__name__):
            cls()
    cfg = q.HJBConfig(max_inventory=3, terminal_time=2.0)
    assert (cfg.max_inventory, cfg.n_time_steps, cfg.gamma, cfg.sigma, cfg.kappa, cfg.alpha,
            cfg.terminal_time) == (3, 100, 0.1, 0.3, 1.5, 0.01, 2.0)
    with pytest.raises(AttributeError):
        cfg.gamma = 1.0


@pytest.mark.parametrize("kwargs,message", [
    (dict(max_inventory=0, n_time_steps=0), "max_inventory must be positive"),
    (dict(n_time_steps=0), "n_time_steps must be positive"),
    (dict(gamma=0.0), "gamma, sigma, kappa, alpha, terminal_time must be positive"),
    (dict(terminal_time=-1.0), "gamma, sigma, kappa, alpha, terminal_time must be positive"),
])
def test_config_checks(kwargs, message):
    with pytest.raises(ValueError) as e:
        q.HJBConfig(**kwargs)
    assert str(e.value) == message
    assert math.isnan(q.HJBConfig(alpha=NAN).alpha)
    with pytest.raises(OverflowError):
        q.HJBConfig(max_inventory=2 ** 31)
    with pytest.raises(TypeError, match="argument 'max_inventory'"):
        q.HJBConfig(max_inventory=1.5)


@pytest.mark.parametrize("params", [(10, 100, 0.1, 0.3, 1.5, 0.01, 1.0), (4, 37, 2.0, 1.7, 0.3, 0.8, 5.0),
                                    (1, 1, 0.5, 0.1, 3.0, 1.0, 0.25)])
def test_tables_match_numpy(params):
    sol = q.solve_hjb(q.HJBConfig(*params))
    B, A, V = reference(*params)
    np.testing.assert_allclose(sol.bid_deltas, B, rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(sol.ask_deltas, A, rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(sol.value_function, V, rtol=1e-10, atol=1e-14)


def test_default_values_and_lookups(default_solution):
    s = default_solution
    base = math.log(16) / 1.5
    assert len(s.bid_deltas) == 101 and all(len(r) == 21 for r in s.value_function)
    assert s.bid_deltas[100] == [0.0] * 21 and s.ask_deltas[100] == [0.0] * 21
    assert s.value_function[100] == pytest.approx([-0.01 * (i - 10) ** 2 for i in range(21)])
    assert all(r[10] == pytest.approx(base, abs=1e-12) for r in s.bid_deltas[:100])
    assert s.bid_deltas[0][20] == pytest.approx(base + 0.03) and s.ask_deltas[0][20] == pytest.approx(base - 0.03)
    assert s.bid_deltas[0][0] == pytest.approx(base - 0.03) and s.ask_deltas[0][0] == pytest.approx(base + 0.03)
    qt = q.hjb_quote(s, 0, 0.0)
    assert (qt.bid_delta, qt.ask_delta, qt.spread) == pytest.approx((base, base, 2 * base))
    assert qt.value == s.value_function[0][10]
    assert q.hjb_quote(s, 100, 0.5).bid_delta == s.bid_deltas[50][20]
    assert q.hjb_quote(s, -100, 0.5).ask_delta == s.ask_deltas[50][0]
    for f in (-3.0, NAN, 0.0):
        assert q.hjb_quote(s, 7, f).value == s.value_function[0][17]
    for f in (1.0, 7.0):
        assert q.hjb_quote(s, 7, f).value == s.value_function[99][17]


@pytest.mark.parametrize("args,expected", [((0, 1.5, 0.01), 0.01), ((0, 0, 0.01), 0.0), ((0, 1.5, 0), 0.0),
                                           ((-1000, 1.5, 0.01), 0.0), ((-1, 1.5, 0.01), 0.01 * math.exp(1.5)),
                                           ((NAN, 1.5, 0.01), 0.0)])
def test_arrival_rate(args, expected):
    assert q.hjb_arrival_rate(*args) == pytest.approx(expected, rel=1e-15)


@pytest.mark.parametrize("kwargs", [dict(max_inventory=2 ** 30, n_time_steps=1),
                                    dict(max_inventory=1000, n_time_steps=2 ** 62),
                                    dict(n_time_steps=2 ** 64 - 1)])
def test_impossible_grids_are_refused(kwargs):
    with pytest.raises((ValueError, MemoryError)):
        q.solve_hjb(q.HJBConfig(**kwargs))
