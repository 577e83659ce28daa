"""Garleanu-Pedersen trajectories: urgency closed form, the trajectory
against a plain-Python walk of the model, the single-step and long-run
shapes, execution cost against numpy, rules, reprs and the record."""
import math

import numpy as np
import pytest

import _quorvel as q

NAN, INF = float("nan"), float("inf")


def walk(x0, target, a, eta, gamma, lam, n, dt):
    u = math.sqrt(a * lam / eta)
    w = min(1.0, a / (a + u))
    T = n * dt
    xs, x, cost = [x0], x0, 0.0
    for i in range(1, n + 1):
        t = i * dt
        aim = math.exp(-a * t) * w * target
        f = min(max(1 - math.exp(-(T - t) * u), 0.0), 1.0) if T - t > 0 else 1.0
        trade = ((target - aim) * f + aim - x) * u * dt
        cost += 0.5 * eta * trade * trade + abs(x) * abs(trade) * gamma
        x += trade
        xs.append(x)
    return xs, u, cost


def test_registration_and_surface():
    i = q.__all__.index("GPTrajectory")
    assert q.__all__[i:i + 4] == ["GPTrajectory", "gp_urgency", "gp_optimal_trajectory", "gp_execution_cost"]
    assert q.GPTrajectory.times.__doc__ == "Time points in the trajectory."
    with pytest.raises(TypeError, match="No constructor defined for GPTrajectory"):
        q.GPTrajectory()
    t = q.gp_optimal_trajectory(0.0, 1.0, 0.1, 0.01, 0.0, 1.0, 300000, 0.001)
    assert len(t.times) == len(t.positions) == 100001
    assert repr(t) == "GPTrajectory(steps=100001, target=1.0000, rate=%.4f, cost=%.6f)" % (t.rate, t.total_cost)


@pytest.mark.parametrize("args", [
    (0.0, 100.0, 0.5, 0.01, 0.001, 1.0, 50, 0.1),
    (-20.0, 35.0, 2.0, 0.3, 0.0, 0.2, 200, 0.05),
    (10.0, -10.0, 0.05, 1.0, 0.1, 3.0, 7, 1.0),
    (5.0, 0.0, 1.0, 0.001, 0.0, 10.0, 40, 0.5),   # u*dt > 1: steps overshoot the goal
])
def test_trajectory_against_reference_walk(args):
    t = q.gp_optimal_trajectory(*args)
    xs, u, cost = walk(*args)
    n, dt = args[6], args[7]
    np.testing.assert_allclose(t.times, np.arange(n + 1) * dt, rtol=1e-15)
    np.testing.assert_allclose(t.positions, xs, rtol=1e-10, atol=1e-10)
    assert t.rate == pytest.approx(u, rel=1e-14) and t.target == args[1]
    assert t.total_cost == pytest.approx(cost, rel=1e-10)
    assert t.rate == pytest.approx(q.gp_urgency(args[2], args[3], args[5], 1.0), rel=1e-15)


def test_shapes_and_costs():
    assert q.gp_urgency(0.5, 0.02, 3.0, 0.4) == pytest.approx(math.sqrt(0.5 * 3 * 0.16 / 0.02))
    one = q.gp_optimal_trajectory(2.0, 10.0, 0.5, 0.1, 0.0, 0.2, 1, 0.25)
    assert one.times == [0.0, 0.25]
    assert one.positions[1] == pytest.approx(2.0 + 8.0 * 1.0 * 0.25)
    # long run: toward the target, then toward the decayed aim, final step pulls back
    t = q.gp_optimal_trajectory(0.0, 1.0, 0.5, 0.05, 0.0, 0.5, 100, 0.2)
    p = t.positions
    assert p[50] > 0.9 and p[99] < p[90] and p[100] > p[99]
    # with dt = 1 the trajectory's own cost and the cost function agree
    t1 = q.gp_optimal_trajectory(0.0, 5.0, 0.3, 0.2, 0.05, 0.5, 30, 1.0)
    assert q.gp_execution_cost(t1, 0.2, 0.05) == pytest.approx(t1.total_cost, rel=1e-12)
    t2 = q.gp_optimal_trajectory(0.0, 5.0, 0.3, 0.2, 0.05, 0.5, 30, 0.5)
    pos, dt = np.array(t2.positions), 0.5
    dx = np.diff(pos)
    ref = np.sum(np.abs(pos[:-1]) * np.abs(dx) * 0.05 + 0.5 * 0.2 * (dx / dt) ** 2 * dt)
    assert q.gp_execution_cost(t2, 0.2, 0.05) == pytest.approx(ref, rel=1e-12)
    assert q.gp_execution_cost(t2, 0.0, 0.0) == 0.0


@pytest.mark.parametrize("args,message", [
    ((NAN, 1.0, 0.5, 0.1, 0.0, 1.0, 10, 0.1), "current_position must be finite"),
    ((0.0, INF, 0.5, 0.1, 0.0, 1.0, 10, 0.1), "target_position must be finite"),
    ((0.0, 1.0, 0.0, 0.1, 0.0, 1.0, 10, 0.1), "alpha_decay_rate must be a positive finite number"),
    ((0.0, 1.0, 0.5, -0.1, 0.0, 1.0, 10, 0.1), "temporary_impact must be a positive finite number"),
    ((0.0, 1.0, 0.5, 0.1, -1.0, 1.0, 10, 0.1), "permanent_impact must be a non-negative finite number"),
    ((0.0, 1.0, 0.5, 0.1, 0.0, NAN, 10, 0.1), "risk_aversion must be a positive finite number"),
    ((0.0, 1.0, 0.5, 0.1, 0.0, 1.0, 0, 0.1), "n_steps must be at least 1"),
    ((0.0, 1.0, 0.5, 0.1, 0.0, 1.0, 10, 0.0), "dt must be a positive finite number"),
])
def test_rules(args, message):
    with pytest.raises(ValueError) as e:
        q.gp_optimal_trajectory(*args)
    assert str(e.value) == message
    q.gp_optimal_trajectory(0.0, 1.0, 0.5, 0.1, -0.0, 1.0, 10, 0.1)
    t = q.gp_optimal_trajectory(0.0, 1.0, 0.5, 0.1, 0.0, 1.0, 10, 0.1)
    with pytest.raises(ValueError, match="^temporary_impact must be a non-negative finite number$"):
        q.gp_execution_cost(t, -1.0, 0.0)
    with pytest.raises(ValueError, match="^volatility must be a positive finite number$"):
        q.gp_urgency(0.5, 0.1, 1.0, 0.0)
    with pytest.raises(TypeError, match="argument 'trajectory'"):
        q.gp_execution_cost([0.0, 1.0], 0.1, 0.0)
