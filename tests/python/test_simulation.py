"""Monte Carlo position simulation: an exact pure-Python replay of the
generator and model for small runs, numpy's own simulation of the same
model for the distribution of large runs, and the edge cases of the API."""

import math
import subprocess
import sys

import numpy as np
import pytest

from _quorvel import SimPosition, SimulationResult, monte_carlo
from helpers import error_text, seeded_uniforms

def as_cdf(x):
    a = abs(x) / math.sqrt(2.0)
    t = 1.0 / (1.0 + 0.3275911 * a)
    erf = 1.0 - t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429)))) * math.exp(-a * a)
    return 0.5 * (1.0 + erf) if x >= 0 else 0.5 * (1.0 - erf)


def replay(positions, scenarios, corr, seed):
    """The model written out in plain Python: sorted scenario P&Ls."""
    n = len(positions)
    L = None
    if corr is not None:
        L = [[0.0] * n for _ in range(n)]
        for j in range(n):
            for k in range(j + 1):
                s = sum(L[j][m] * L[k][m] for m in range(k))
                if k == j:
                    L[j][j] = math.sqrt(corr[j][j] - s)
                else:
                    L[j][k] = (corr[j][k] - s) / L[k][k]
    uniform = seeded_uniforms(seed)
    out = []
    for _ in range(scenarios):
        z = [0.0] * n
        for k in range(0, n, 2):
            u1 = uniform()
            while u1 <= 1e-15:
                u1 = uniform()
            u2 = uniform()
            r, th = math.sqrt(-2.0 * math.log(u1)), 6.283185307179586 * u2
            z[k] = r * math.cos(th)
            if k + 1 < n:
                z[k + 1] = r * math.sin(th)
        if L is not None:
            z = [sum(L[j][k] * z[k] for k in range(j + 1)) for j in range(n)]
        total = 0.0
        for (side, size, entry, price), zj in zip(positions, z):
            outcome = 1.0 if as_cdf(zj) < price else 0.0
            payoff = outcome if side == "yes" else 1.0 - outcome
            total += (payoff - entry) * size
        out.append(total)
    return sorted(out)


BOOK = [("yes", 10.0, 0.4, 0.6), ("no", 5.0, 0.3, 0.7), ("yes", -3.0, 0.55, 0.5)]


def sim_positions(book):
    return [SimPosition(f"m{i}", side, size, entry, price) for i, (side, size, entry, price) in enumerate(book)]


@pytest.mark.parametrize(
    "corr",
    [None, [[1.0, 0.0, 0.0], [0.6, 1.0, 0.0], [-0.2, 0.3, 1.0]], [[2.0, 9.0, 9.0], [0.5, 1.5, 9.0], [0.1, 0.2, 0.7]]],
)
@pytest.mark.parametrize("seed", [7, 2**64 - 1])
def test_exact_replay_of_generator_and_model(corr, seed):
    res = monte_carlo(sim_positions(BOOK), 300, corr, seed)
    assert res.scenario_pnl == replay(BOOK, 300, corr, seed)


def test_statistics_against_numpy():
    book = [("yes", 10.0, 0.4, 0.6), ("no", 4.0, 0.2, 0.3)]
    corr = [[1.0, 0.5], [0.5, 1.0]]
    S = 200_000
    res = monte_carlo(sim_positions(book), S, corr, 3)
    pnl = np.array(res.scenario_pnl)
    assert np.all(np.diff(pnl) >= 0)
    assert res.mean_pnl == sum(res.scenario_pnl) / S  # summed from the smallest value
    assert res.std_dev == pytest.approx(pnl.std(), rel=1e-9)
    assert res.median_pnl == pnl[S // 2]
    assert res.var_95 == pnl[int(S * 0.05)] and res.var_99 == pnl[int(S * 0.01)]
    assert res.cvar_95 == sum(res.scenario_pnl[: int(S * 0.05) + 1]) / (int(S * 0.05) + 1)
    assert (res.max_loss, res.max_gain) == (pnl[0], pnl[-1])
    assert res.win_probability == np.mean(pnl > 0)
    assert res.percentiles == [(k, pnl[min(int(S * k / 100), S - 1)]) for k in (5.0, 10.0, 25.0, 50.0, 75.0, 90.0, 95.0)]

    # numpy's own simulation of the same model (exact normal distribution).
    rng = np.random.default_rng(0)
    z = rng.multivariate_normal([0, 0], corr, size=S)
    from scipy.stats import norm
    yes = norm.cdf(z) < np.array([0.6, 0.3])
    ref = 10.0 * (yes[:, 0] - 0.4) + 4.0 * ((1 - yes[:, 1]) - 0.2)
    assert res.mean_pnl == pytest.approx(ref.mean(), abs=0.03)
    assert res.std_dev == pytest.approx(ref.std(), abs=0.03)
    assert res.win_probability == pytest.approx(np.mean(ref > 0), abs=0.005)
    # the joint outcome frequencies agree too
    for value in np.unique(ref):
        assert np.mean(np.isclose(pnl, value)) == pytest.approx(np.mean(ref == value), abs=0.006)


def test_single_position_worked_example():
    yes = monte_carlo([SimPosition("m", "yes", 10.0, 0.4, 0.6)], 50_000, seed=1)
    assert set(yes.scenario_pnl) == {6.0, -4.0}
    assert yes.scenario_pnl.count(6.0) / 50_000 == pytest.approx(0.6, abs=0.01)
    for side in ("no", "maybe"):
        no = monte_carlo([SimPosition("m", side, 10.0, 0.4, 0.6)], 50_000, seed=1)
        assert no.scenario_pnl.count(6.0) / 50_000 == pytest.approx(0.4, abs=0.01)


def test_same_seed_in_two_processes():
    code = (
        "from _quorvel import SimPosition, monte_carlo\n"
        "r = monte_carlo([SimPosition('a','yes',3.0,0.5,0.45), SimPosition('b','no',2.0,0.1,0.8),"
        " SimPosition('c','yes',1.0,0.2,0.3)], 2000, [[1,0,0],[0.3,1,0],[0.1,0.2,1]], 99)\n"
        "print(repr(r.scenario_pnl), r.mean_pnl, r.std_dev)\n"
    )
    outs = [subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout for _ in range(2)]
    assert outs[0] == outs[1]
    book = [("yes", 3.0, 0.5, 0.45), ("no", 2.0, 0.1, 0.8), ("yes", 1.0, 0.2, 0.3)]
    assert outs[0].startswith(repr(replay(book, 2000, [[1, 0, 0], [0.3, 1, 0], [0.1, 0.2, 1]], 99)))


def test_defaults_and_scenario_bounds():
    pos = [SimPosition("m", "yes", 2.0, 0.5, 0.5), SimPosition("n", "yes", 1.0, 0.5, 0.5)]
    assert monte_carlo(pos).scenario_pnl == monte_carlo(pos, 10000, None, 12345).scenario_pnl
    one = monte_carlo(pos, 0, seed=5)
    (v,) = one.scenario_pnl
    assert [one.mean_pnl, one.median_pnl, one.var_95, one.var_99, one.cvar_95, one.max_loss, one.max_gain] == [v] * 7
    assert one.std_dev == 0.0 and one.win_probability == (1.0 if v > 0 else 0.0)
    assert [p for _, p in one.percentiles] == [v] * 7
    assert len(monte_carlo(pos[:1], 2_000_000).scenario_pnl) == 1_000_000


def test_empty_positions_ignore_the_matrix():
    res = monte_carlo([], 500, [[1.0, 2.0, 3.0]], 1)
    assert (res.mean_pnl, res.std_dev, res.win_probability, res.scenario_pnl, res.percentiles) == (0.0, 0.0, 0.0, [], [])
    assert repr(res) == "SimulationResult(mean=0.00, var95=0.00, win%=0.0%, scenarios=0)"


def test_not_positive_definite_falls_back_to_independence(capfd):
    pos = sim_positions(BOOK[:2])
    plain = monte_carlo(pos, 1000, None, 4)
    capfd.readouterr()
    bad = monte_carlo(pos, 1000, [[1.0, 2.0], [2.0, 1.0]], 4)
    assert bad.scenario_pnl == plain.scenario_pnl
    out = capfd.readouterr().out
    assert out.count("_quorvel::simulation") == 1
    assert "cholesky: correlation matrix not positive definite \u2014 simulation treating positions as UNCORRELATED" in out
    # only the lower triangle is read
    a = monte_carlo(pos, 1000, [[1.0, 9.0], [0.5, 1.0]], 4).scenario_pnl
    assert a == monte_carlo(pos, 1000, [[1.0, 0.5], [0.5, 1.0]], 4).scenario_pnl


def test_odd_count_draws_like_the_next_even_count():
    # Position 0 of a 1-position book sees the same draw as position 0 of a
    # 2-position book: both use one pair per scenario.
    one = monte_carlo([SimPosition("a", "yes", 1.0, 0.0, 0.5)], 200, seed=8).scenario_pnl
    two = monte_carlo([SimPosition("a", "yes", 1.0, 0.0, 0.5), SimPosition("b", "yes", 0.0, 0.0, 0.5)], 200, seed=8)
    assert one == two.scenario_pnl


@pytest.mark.parametrize(
    "matrix, message",
    [
        ([[1.0, 0.0]], "correlation matrix must be 2x2, got 1x2"),
        ([], "correlation matrix must be 2x2, got 0x0"),
        ([[1.0, 0.0], [0.0]], "correlation matrix must be 2x2, got 2x2"),
        ([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]], "correlation matrix must be 2x2, got 2x3"),
        ([[1.0, float("nan")], [0.0, 1.0]], "correlation matrix entries must be finite"),
        ([[1.0, 0.0], [float("inf"), 1.0]], "correlation matrix entries must be finite"),
    ],
)
def test_matrix_errors(matrix, message):
    pos = sim_positions(BOOK[:2])
    assert error_text(ValueError, lambda: monte_carlo(pos, 10, matrix)) == message


@pytest.mark.parametrize(
    "call, exc, start",
    [
        (lambda: monte_carlo("abc"), TypeError, "argument 'positions': "),
        (lambda: monte_carlo(5), TypeError, "argument 'positions': "),
        (lambda: monte_carlo([1.0]), TypeError, "argument 'positions': "),
        (lambda: monte_carlo([], -1), OverflowError, ""),
        (lambda: monte_carlo([], seed=-1), OverflowError, ""),
        (lambda: monte_carlo([], 10, "ab"), TypeError, "argument 'correlation_matrix': "),
    ],
)
def test_argument_errors(call, exc, start):
    assert error_text(exc, call).startswith(start)


@pytest.mark.parametrize(
    "args, message",
    [
        (("m", "yes", float("nan"), 0.5, 0.5), "size must be finite"),
        (("m", "yes", float("inf"), float("nan"), float("nan")), "size must be finite"),
        (("m", "yes", 1.0, float("-inf"), 0.5), "entry_price must be finite"),
        (("m", "yes", 1.0, 0.5, float("nan")), "current_price must be finite"),
    ],
)
def test_position_validation(args, message):
    assert error_text(ValueError, lambda: SimPosition(*args)) == message


def test_position_record():
    p = SimPosition("mkt", "YES", 3.0, 1.25, 0.0)
    assert (p.market_id, p.side, p.size, p.entry_price, p.current_price) == ("mkt", "yes", 3.0, 1.25, 0.001)
    assert SimPosition("m", "ÀB", 1, 0, 1.5).side == "àb" and SimPosition("m", "no", 1, 0, 1.5).current_price == 0.999
    assert repr(p) == "SimPosition('mkt', 'yes', size=3.0, entry=1.2500, current=0.0010)"
    with pytest.raises(AttributeError):
        p.size = 2.0
    assert error_text(TypeError, lambda: SimPosition("m", 1, 1.0, 0.5, 0.5)).startswith("argument 'side': ")
    assert SimPosition.__text_signature__ == "(market_id, side, size, entry_price, current_price)"
    assert SimPosition.side.__doc__ == '"yes" or "no"'
    with pytest.raises(TypeError, match="No constructor defined for SimulationResult"):
        SimulationResult()


def test_result_record_and_docs():
    res = monte_carlo([SimPosition("m", "yes", 10.0, 0.4, 0.6)], 1000, seed=2)
    assert repr(res) == (
        f"SimulationResult(mean={res.mean_pnl:.2f}, var95={res.var_95:.2f}, "
        f"win%={res.win_probability * 100:.1f}%, scenarios=1000)"
    )
    assert res.scenario_pnl is not res.scenario_pnl
    assert all(type(k) is float and type(t) is tuple for k, t in zip([p[0] for p in res.percentiles], res.percentiles))
    assert monte_carlo.__text_signature__ == "(positions, scenarios=10000, correlation_matrix=None, seed=None)"
    assert monte_carlo.__doc__.startswith(
        "Run a Monte Carlo simulation over a portfolio of prediction market positions.\n\nAlgorithm:\n"
    )
    assert monte_carlo.__doc__.endswith("    seed: Optional PRNG seed for reproducibility")
    assert SimulationResult.var_95.__doc__ == "Value at Risk at 95% confidence (5th percentile loss)"


def test_ctrl_c_ends_a_long_run():
    from helpers import ctrl_c_after

    pos = [SimPosition(f"m{i}", "yes", 1.0, 0.5, 0.5) for i in range(400)]
    with ctrl_c_after(0.2), pytest.raises(KeyboardInterrupt):
        monte_carlo(pos, 1_000_000)


def test_registration_order():
    import _quorvel

    names = ["SimPosition", "SimulationResult", "monte_carlo"]
    assert [n for n in _quorvel.__all__ if n in names] == names
