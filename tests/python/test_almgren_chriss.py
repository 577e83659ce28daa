"""Almgren-Chriss schedules: kappa, the schedule against the closed form
x_j = X sinh(k (N - j)) / sinh(k N) (also where sinh(k N) overflows), cost
and variance against numpy, the frontier grid and order, clamps, rules and
the record's surface."""
import math

import numpy as np
import pytest

import _quorvel as q

NAN, INF = float("nan"), float("inf")


def reference(X, N, sigma, gamma, eta, lam):
    tau = 1.0 / N
    k = math.acosh(max(lam * sigma ** 2 * tau ** 2 / (2 * eta) + 1, 1.0)) or 1e-10
    a = (N - np.arange(N + 1)) * k
    # sinh(a)/sinh(kN) in exponential form, exact for any size of k N
    x = X * np.exp(a - k * N) * (-np.expm1(-2 * a)) / (-np.expm1(-2 * k * N))
    n = -np.diff(x)
    cost = gamma * 0.5 * X * X + np.sum(eta * n * n / tau)
    var = sigma ** 2 * tau * np.sum(x[1:] ** 2)
    return x, cost, var


def test_registration_and_surface():
    i = q.__all__.index("ACTrajectory")
    assert q.__all__[i:i + 4] == ["ACTrajectory", "ac_kappa", "ac_optimal_schedule", "ac_efficient_frontier"]
    assert q.ACTrajectory.__doc__ == "Optimal liquidation trajectory from the Almgren-Chriss model."
    assert q.ac_optimal_schedule.__text_signature__ == (
        "(total_shares, n_steps, volatility, permanent_impact, temporary_impact, risk_aversion)")
    with pytest.raises(TypeError, match="No constructor defined for ACTrajectory"):
        q.ACTrajectory()
    t = q.ac_optimal_schedule(1000.0, 250000, 0.3, 0.1, 0.01, 1e-6)
    assert len(t.schedule) == 100001
    assert repr(t).startswith("ACTrajectory(steps=100000, expected_cost=")
    assert repr(t).endswith(", frontier_points=10)")
    with pytest.raises(AttributeError):
        t.variance = 1.0


@pytest.mark.parametrize("X,N,sigma,gamma,eta,lam", [
    (1000.0, 10, 0.3, 0.1, 0.01, 1e-3),
    (1e6, 50, 0.02, 0.0, 2.5e-6, 1e-6),
    (10.0, 1, 0.5, 0.2, 0.1, 1.0),
    (500.0, 200, 0.4, 0.05, 0.001, 5.0),
    (100.0, 20, 1.0, 0.0, 1e-6, 1e4),    # k N of several thousands: sinh overflows
    (100.0, 100000, 1.0, 0.0, 1e-6, 1e9),
])
def test_schedule_cost_variance_against_closed_form(X, N, sigma, gamma, eta, lam):
    t = q.ac_optimal_schedule(X, N, sigma, gamma, eta, lam)
    x, cost, var = reference(X, N, sigma, gamma, eta, lam)
    np.testing.assert_allclose(t.schedule, x, rtol=1e-9, atol=1e-12 * X)
    assert t.schedule[0] == pytest.approx(X, rel=1e-12) and t.schedule[-1] == 0.0
    assert t.expected_cost == pytest.approx(cost, rel=1e-9)
    assert t.variance == pytest.approx(var, rel=1e-9, abs=1e-300)
    assert all(a >= b for a, b in zip(t.schedule, t.schedule[1:]))


def test_one_step_and_urgent_limits():
    t = q.ac_optimal_schedule(10.0, 1, 0.5, 0.2, 0.1, 1.0)
    assert t.schedule == pytest.approx([10.0, 0.0])
    assert t.expected_cost == pytest.approx(0.5 * 0.2 * 100 + 0.1 * 100)
    assert t.variance == 0.0
    # astronomically urgent: everything sold in the first period, never an all-zero schedule
    u = q.ac_optimal_schedule(100.0, 5, 1e150, 0.0, 1e-10, 1e100)
    assert u.schedule == [100.0, 0.0, 0.0, 0.0, 0.0, 0.0]
    assert u.expected_cost == pytest.approx(1e-10 * 100 * 100 * 5)


def test_kappa():
    assert q.ac_kappa(0.3, 0.0, 0.01, 1e-3) == pytest.approx(math.acosh(1 + 1e-3 * 0.09 / 0.02), rel=1e-9)
    assert q.ac_kappa(0.3, 0.0, 0.01, 1e-3) == q.ac_kappa(0.3, 5.0, 0.01, 1e-3)
    assert q.ac_kappa(1e-10, 0.0, 1.0, 1e-10) == 0.0  # c rounds to 1
    # c = 5e199: c * c would overflow; kappa = ln(2c)
    assert q.ac_kappa(1e100, 0.0, 1.0, 1.0) == pytest.approx(200 * math.log(10), rel=1e-12)


def test_frontier():
    pts = q.ac_efficient_frontier(1000.0, 20, 0.3, 0.1, 0.01, 9)
    lams = [10 ** (i / 8 * 8 - 4) for i in range(9)]
    ref = sorted(reference(1000.0, 20, 0.3, 0.1, 0.01, lam)[1:] for lam in lams)
    np.testing.assert_allclose(pts, ref, rtol=1e-9)
    assert all(isinstance(p, tuple) and len(p) == 2 for p in pts)
    costs = [c for c, _ in pts]
    assert costs == sorted(costs)
    one = q.ac_efficient_frontier(1000.0, 20, 0.3, 0.1, 0.01, 1)
    np.testing.assert_allclose(one, [reference(1000.0, 20, 0.3, 0.1, 0.01, 1.0)[1:]], rtol=1e-9)
    assert len(q.ac_efficient_frontier(10.0, 2, 0.3, 0.1, 0.01, 5000)) == 1000
    a = q.ac_optimal_schedule(1000.0, 20, 0.3, 0.1, 0.01, 1e-3).efficient_frontier
    b = q.ac_optimal_schedule(1000.0, 20, 0.3, 0.1, 0.01, 7.0).efficient_frontier
    assert a == b and len(a) == 10


@pytest.mark.parametrize("args,message", [
    ((0.0, 10, 0.3, 0.1, 0.01, 1.0), "total_shares must be a positive finite number"),
    ((NAN, 0, 0.3, 0.1, 0.01, 1.0), "total_shares must be a positive finite number"),
    ((10.0, 0, 0.3, 0.1, 0.01, 1.0), "n_steps must be at least 1"),
    ((10.0, 5, -0.0, 0.1, 0.01, 1.0), "volatility must be a positive finite number"),
    ((10.0, 5, 0.3, -1.0, 0.01, 1.0), "permanent_impact must be a non-negative finite number"),
    ((10.0, 5, 0.3, 0.1, INF, 1.0), "temporary_impact must be a positive finite number"),
    ((10.0, 5, 0.3, 0.1, 0.01, 0.0), "risk_aversion must be a positive finite number"),
])
def test_rules(args, message):
    with pytest.raises(ValueError) as e:
        q.ac_optimal_schedule(*args)
    assert str(e.value) == message
    q.ac_optimal_schedule(10.0, 5, 0.3, -0.0, 0.01, 1.0)  # negative zero is non-negative
    with pytest.raises(ValueError, match="^n_points must be at least 1$"):
        q.ac_efficient_frontier(10.0, 5, 0.3, 0.1, 0.01, 0)
    with pytest.raises(ValueError, match="^risk_aversion must be a positive finite number$"):
        q.ac_kappa(0.3, 0.1, 0.01, NAN)
    with pytest.raises(OverflowError):
        q.ac_optimal_schedule(10.0, -1, 0.3, 0.1, 0.01, 1.0)
    with pytest.raises(TypeError, match="argument 'n_steps'"):
        q.ac_optimal_schedule(10.0, 5.0, 0.3, 0.1, 0.01, 1.0)


def replay_schedule(X, N, sigma, eta, lam):
    """The holdings by the same per-step formulas (the sine form, or its
    exponential form once sinh(k N) would overflow)."""
    tau = 1.0 / N
    c = max(lam * sigma * sigma * tau * tau / (2.0 * eta) + 1.0, 1.0)
    k = math.log(c + math.sqrt(max(c * c - 1.0, 0.0)))
    if not (math.isfinite(k) and k > 0.0):
        k = 1e-10
    b = k * N
    try:
        S = math.sinh(b)
    except OverflowError:
        S = INF
    out = []
    for j in range(N + 1):
        a = (N - j) * k
        if not S <= 1e300:
            x = math.exp(a - b) * (-math.expm1(-2.0 * a)) / -math.expm1(-2.0 * b) * X
        else:
            x = math.sinh(a) * X / S
        out.append(x if math.isfinite(x) else 0.0)
    return out


@pytest.mark.parametrize("args,cost,var,first", [
    ((1e4, 100000, 0.3, 0.1, 0.01, 1e-3), 6000001.797592085, 2996358.9495935114,
     (6000000.018056998, 2999594.446146481)),
    ((5e5, 997, 2.0, 0.0, 1e-4, 50.0), 14419279570.523535, 77004800.5026284,
     (29733949.74716756, 220816632016.84967)),
    ((100.0, 2000, 1.0, 0.0, 1e-6, 1e4), 19.984019174435787, 7.987219171373753e-07,
     (0.049999848079088326, 497.5046483266421)),
])
def test_schedule_exact_and_sums_unchanged(args, cost, var, first):
    # The holdings keep every bit; the cost and variance sums (free in their
    # order) stay within 1e-12 of the values of the one-by-one sums.
    t = q.ac_optimal_schedule(*args)
    X, N, sigma, _, eta, lam = args
    assert t.schedule == replay_schedule(X, N, sigma, eta, lam)
    assert (t.expected_cost, t.variance) == pytest.approx((cost, var), rel=1e-12)
    assert t.efficient_frontier[0] == pytest.approx(first, rel=1e-12)
