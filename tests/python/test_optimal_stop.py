"""Optimal stopping by least-squares Monte Carlo: seeded GBM paths checked
against an independent transcription of the generator (SplitMix64 seeding,
xoshiro256++, Box-Muller) and their log-return moments; the backward
induction against a numpy version whose regressions use numpy's least
squares on the module's own paths."""

import math
import subprocess
import sys

import numpy as np
import pytest

from _quorvel import StopPolicy, generate_gbm_paths, longstaff_schwartz, should_exit
from helpers import seeded_uniforms as generator


def ref_paths(s0, mu, sigma, dt, n_steps, n_paths, seed):
    u = generator(seed)
    drift, diff = (mu - 0.5 * sigma * sigma) * dt, math.sqrt(dt) * sigma
    out = []
    for _ in range(n_paths):
        p = [s0]
        for _ in range(n_steps - 1):
            u1, u2 = u(), u()
            while u1 <= 1e-30:
                u1, u2 = u(), u()
            z = math.sqrt(-2 * math.log(u1)) * math.cos(2 * math.pi * u2)
            nxt = p[-1] * math.exp(drift + diff * z)
            p.append(nxt if math.isfinite(nxt) and nxt > 1e-20 else 1e-20)
        out.append(p)
    return out


def basis(x, b):
    f = np.exp(-x / 2)
    cols = [f, (1 - x) * f, (1 - 2 * x + x * x / 2) * f][:b]
    cols += [f * x ** k for k in range(3, b)]
    return np.column_stack(cols)


def ref_lsm(paths, strike, b):
    p = np.asarray(paths)
    n, steps = p.shape
    w = max(p[:, 0].mean(), 1.0)
    cash = np.maximum(strike - p[:, -1], 0.0)
    stop = np.full(n, steps - 1)
    boundary = np.full(steps, float(strike))
    for t in range(steps - 2, 0, -1):
        itm = np.nonzero(strike - p[:, t] > 0)[0]
        if len(itm) <= b:
            continue
        x = basis(np.maximum(p[itm, t] / w, 0.0), b)
        # Ridge least squares (1e-8 on the normal equations' diagonal) as an
        # augmented system.
        xa = np.vstack([x, math.sqrt(1e-8) * np.eye(b)])
        beta = np.linalg.lstsq(xa, np.concatenate([cash[itm], np.zeros(b)]), rcond=None)[0]
        ex = itm[np.maximum(strike - p[itm, t], 0.0) > x @ beta]
        if len(ex):
            cash[ex] = strike - p[ex, t]
            stop[ex] = t
            boundary[t] = p[ex, t].mean()
    return boundary, cash.mean(), stop.mean() / (steps - 1)


def test_paths_follow_the_seeded_generator():
    got = generate_gbm_paths(100.0, 0.05, 0.3, 1 / 252, 20, 7, 42)
    ref = ref_paths(100.0, 0.05, 0.3, 1 / 252, 20, 7, 42)
    np.testing.assert_allclose(got, ref, rtol=1e-14)
    assert all(p[0] == 100.0 for p in got)
    assert generate_gbm_paths(100.0, 0.05, 0.3, 1 / 252, 20, 6, 42)[:5] == generate_gbm_paths(
        100.0, 0.05, 0.3, 1 / 252, 20, 5, 42)
    assert generate_gbm_paths(1.0, -0.5, 0.2, 0.01, 2, 3, 0) == [p[:2] for p in ref_paths(1.0, -0.5, 0.2, 0.01, 2, 3, 0)]


def test_log_return_moments():
    mu, sigma, dt = 0.1, 0.4, 1 / 52
    r = np.diff(np.log(np.array(generate_gbm_paths(50.0, mu, sigma, dt, 101, 2000, 7))), axis=1).ravel()
    se = sigma * math.sqrt(dt) / math.sqrt(r.size)
    assert abs(r.mean() - (mu - sigma ** 2 / 2) * dt) < 4 * se
    assert r.var() == pytest.approx(sigma ** 2 * dt, rel=0.02)


def test_same_seed_in_another_process():
    code = "import _quorvel as q; print(repr(q.generate_gbm_paths(1.0, 0.0, 0.5, 0.1, 5, 3, 99)))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert eval(out) == generate_gbm_paths(1.0, 0.0, 0.5, 0.1, 5, 3, 99)


def test_path_floor():
    # A step below 1e-20 (or overflowing) stores 1e-20 and continues from it.
    p = generate_gbm_paths(1e-19, 0.0, 50.0, 1.0, 30, 3, 1)
    assert min(min(r) for r in p) == 1e-20
    assert all(x >= 1e-20 and math.isfinite(x) for r in p for x in r)


@pytest.mark.parametrize("args,message", [
    ((0.0, 0.0, 0.2, 0.1, 10, 5, 1), "s0 must be positive and finite"),
    ((-1.0, 0.0, 0.2, 0.1, 10, 5, 1), "s0 must be positive and finite"),
    ((1.0, math.inf, 0.2, 0.1, 10, 5, 1), "mu must be finite"),
    ((1.0, 0.0, 0.0, 0.1, 10, 5, 1), "sigma must be positive and finite"),
    ((1.0, 0.0, 0.2, 0.0, 10, 5, 1), "dt must be positive and finite"),
    ((1.0, 0.0, 0.2, math.nan, 10, 5, 1), "dt must be positive and finite"),
    ((1.0, 0.0, 0.2, 0.1, 1, 0, 1), "n_steps must be at least 2"),
    ((1.0, 0.0, 0.2, 0.1, 100_001, 5, 1), "n_paths * n_steps too large (max 1M paths, 100K steps)"),
    ((1.0, 0.0, 0.2, 0.1, 10, 1_000_001, 1), "n_paths * n_steps too large (max 1M paths, 100K steps)"),
    ((1.0, 0.0, 0.2, 0.1, 100_000, 1_000_000, 1), "n_paths * n_steps too large for the available memory"),
])
def test_generator_checks(args, message):
    with pytest.raises(ValueError) as e:
        generate_gbm_paths(*args)
    assert str(e.value) == message


def test_generator_zero_paths_and_conversions():
    assert generate_gbm_paths(1.0, 0.0, 0.2, 0.1, 200_000, 0, 1) == []
    with pytest.raises(OverflowError):
        generate_gbm_paths(1.0, 0.0, 0.2, 0.1, 10, -1, 1)
    with pytest.raises(TypeError, match="^argument 'n_steps'"):
        generate_gbm_paths(1.0, 0.0, 0.2, 0.1, 10.0, 1, 1)


@pytest.mark.parametrize("s0,mu,sigma,strike,b,seed", [
    (1.0, 0.0, 0.3, 1.0, 4, 1), (100.0, 0.05, 0.2, 105.0, 3, 2), (0.5, -0.2, 0.6, 0.55, 2, 3),
    (1.0, 0.0, 0.3, 1.1, 6, 4),
])
def test_backward_induction_matches_numpy_lstsq(s0, mu, sigma, strike, b, seed):
    paths = generate_gbm_paths(s0, mu, sigma, 1 / 50, 30, 400, seed)
    pol = longstaff_schwartz(paths, strike, b)
    boundary, payoff, stop_time = ref_lsm(paths, strike, b)
    np.testing.assert_allclose(pol.exercise_boundary, boundary, rtol=1e-9)
    assert pol.expected_payoff == pytest.approx(payoff, rel=1e-9)
    assert pol.optimal_stop_time == pytest.approx(stop_time, rel=1e-9)
    assert pol.exercise_boundary[0] == pol.exercise_boundary[-1] == strike
    assert repr(pol) == f"StopPolicy(n_steps=30, payoff={payoff:.6f}, stop_time={stop_time:.4f})"


def test_early_exercise_is_worth_more_than_holding():
    paths = generate_gbm_paths(1.0, -0.3, 0.4, 1 / 50, 50, 2000, 11)
    pol = longstaff_schwartz(paths, 1.0)
    hold = np.maximum(1.0 - np.asarray(paths)[:, -1], 0).mean()
    assert pol.expected_payoff > hold and pol.optimal_stop_time < 1.0


def test_no_path_in_the_money():
    paths = [[2.0 + 0.01 * i + 0.001 * t for t in range(5)] for i in range(10)]
    pol = longstaff_schwartz(paths, 1.0)
    assert (pol.exercise_boundary, pol.expected_payoff, pol.optimal_stop_time) == ([1.0] * 5, 0.0, 1.0)


def test_exactly_b_in_the_money_is_skipped():
    # At step 1 exactly four paths (B) are in the money, then five.
    base = [[2.0, 2.0, 2.0, 2.0] for _ in range(12)]
    for i in range(4):
        base[i][1] = 0.5 + 0.01 * i
    assert longstaff_schwartz(base, 1.0, 4).exercise_boundary[1] == 1.0
    base[4][1] = 0.3
    assert longstaff_schwartz(base, 1.0, 4).exercise_boundary[1] == pytest.approx(ref_lsm(base, 1.0, 4)[0][1])


def bad_paths(row=3, col=7, value=0.0):
    p = [[1.0] * 10 for _ in range(12)]
    p[row][col] = value
    return p


@pytest.mark.parametrize("paths,strike,b,message", [
    ([], 1.0, 4, "paths must not be empty"),
    ([[1.0, 1.0]] * 10, 1.0, 4, "paths must have at least 3 time steps"),
    ([[1.0, 1.0, 1.0]] * 9, 1.0, 4, "need at least 10 paths"),
    ([[1.0] * 5] * 4 + [[1.0] * 4] + [[1.0] * 5] * 6, 1.0, 4, "path 4 has 4 steps, expected 5"),
    (bad_paths(), 1.0, 4, "path 3[7] must be positive and finite (got 0)"),
    (bad_paths(value=-2.5), 1.0, 4, "path 3[7] must be positive and finite (got -2.5)"),
    (bad_paths(0, 0, math.nan), 1.0, 4, "path 0[0] must be positive and finite (got NaN)"),
    (bad_paths(11, 9, math.inf), 1.0, 4, "path 11[9] must be positive and finite (got inf)"),
    (bad_paths(value=1.0), 0.0, 4, "strike must be positive and finite"),
    (bad_paths(value=1.0), 1.0, 1, "n_basis must be in [2, 20]"),
    (bad_paths(value=1.0), 1.0, 21, "n_basis must be in [2, 20]"),
])
def test_induction_checks(paths, strike, b, message):
    with pytest.raises(ValueError) as e:
        longstaff_schwartz(paths, strike, b)
    assert str(e.value) == message


def test_should_exit_and_record():
    assert should_exit(1.0, [], 0) and should_exit(5.0, [1.0, 2.0], 2)
    assert should_exit(2.0, [1.0, 2.0], 1) and not should_exit(2.1, [1.0, 2.0], 1)
    assert not should_exit(math.nan, [1.0], 0) and not should_exit(0.5, [math.nan], 0)
    with pytest.raises(OverflowError):
        longstaff_schwartz(bad_paths(value=1.0), 1.0, -1)
    with pytest.raises(TypeError, match="^argument 'boundary'"):
        should_exit(1.0, "12", 0)
    with pytest.raises(TypeError, match="^argument 'paths'"):
        longstaff_schwartz("abc", 1.0)
    with pytest.raises(TypeError, match="No constructor defined for StopPolicy"):
        StopPolicy()
    pol = longstaff_schwartz(bad_paths(value=1.0), 1.0)
    pol.exercise_boundary.append(3.0)
    assert len(pol.exercise_boundary) == 10
    assert StopPolicy.__doc__ == "Result of Longstaff-Schwartz optimal stopping."
    assert generate_gbm_paths.__text_signature__ == "(s0, mu, sigma, dt, n_steps, n_paths, seed)"
    assert longstaff_schwartz.__text_signature__ == "(paths, strike, n_basis=4)"


def test_long_generation_answers_signals():
    import signal
    import time

    class Stop(Exception):
        pass

    def handler(signum, frame):
        raise Stop

    old = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        start = time.monotonic()
        with pytest.raises(Stop):
            generate_gbm_paths(1.0, 0.0, 0.2, 0.01, 100_000, 5_000, 1)
        assert time.monotonic() - start < 2.0
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
