"""Adversarial market simulation: the generators' worked examples and a
replay of the whale's generator, and the metrics against numpy."""

import math

import numpy as np
import pytest

import _quorvel as q
from _quorvel import AdversarialResult, AdversaryAction, AdversaryConfig, AdversaryType, SimulationMetrics
from helpers import error_text

M64 = (1 << 64) - 1
NAN = float("nan")


def py_whale(price, avg, intensity, seed):
    state = seed
    draws = []
    for _ in range(2):
        state = (state * 6364136223846793005 + 1) & M64
        draws.append((state >> 11) * 2.0**-53)
    size = (draws[0] * 7 + 3) * (avg * intensity)
    buy = draws[1] > 0.5
    p = price + intensity * 0.02 if buy else price - intensity * 0.02
    return ("buy" if buy else "sell"), size, min(max(p, 0.01), 0.99)


@pytest.mark.parametrize("seed", [0, 1, 42, 7, 2**64 - 1, 123456789])
def test_whale_replay(seed):
    a = q.whale_action("m", 0.5, 100.0, 1.5, seed)
    side, size, price = py_whale(0.5, 100.0, 1.5, seed)
    assert (a.side, a.size, a.price) == (side, size, price)
    assert a.description == f"Whale {side} {size:.0f} @ {price:.4f}"
    assert (a.adversary_type, a.market_id, a.is_cancel) == (AdversaryType.Whale, "m", False)


def test_whale_worked_examples():
    a = q.whale_action("m", 0.5, 100.0)
    assert (a.side, a.size, a.price, a.description) == ("sell", 643.0151702359296, 0.48, "Whale sell 643 @ 0.4800")
    assert repr(a) == "AdversaryAction(Whale, sell, size=643.02, price=0.4800)"
    b = q.whale_action("m", 0.5, 100.0, seed=1)
    assert (b.side, b.size, b.price) == ("buy", 541.5003611960935, 0.52)
    assert q.whale_action("m", 0.5, 100.0, seed=0).size == 300.0
    assert q.whale_action("m", 0.995, 100.0, intensity=2.0).price == 0.955
    assert q.whale_action("m", 0.985, 100.0, seed=1).price == 0.99
    assert q.whale_action("m", 0.02, 100.0).price == 0.01
    assert math.isnan(q.whale_action("m", NAN, 100.0).price)


def test_spoofing_ladder():
    acts = q.spoofing_action("m", 0.5, 500.0)
    assert [(a.side, a.size, a.is_cancel, a.description) for a in acts] == [
        ("buy", 500.0, True, f"Spoof bid level {i}") for i in (1, 2, 3)
    ]
    assert [a.price for a in acts] == [0.5 - 0.01 * i for i in (1, 2, 3)]
    assert all(a.adversary_type == AdversaryType.Spoofing for a in acts)
    assert [a.price for a in q.spoofing_action("m", 0.015, 1.0, 4)] == [0.01] * 4
    assert [a.price for a in q.spoofing_action("m", NAN, 1.0, 2)] == [0.01] * 2
    assert q.spoofing_action("m", 0.5, 1.0, levels=0) == []


@pytest.mark.parametrize(
    "side, price, expect",
    [("buy", 0.5, 0.495), ("sell", 0.5, 0.505), ("BUY", 0.5, 0.505), ("buy", 0.012, 0.01), ("sell", 0.988, 0.99),
     ("buy", NAN, 0.01), ("x", NAN, 0.99)],
)
def test_front_runner(side, price, expect):
    a = q.front_runner_action("m", side, price, 100.0, 50.0)
    assert (a.side, a.price, a.size, a.adversary_type) == (side, expect, 50.0, AdversaryType.FrontRunner)
    assert a.description == f"Front-run {side} 50 @ {expect:.4f}"


def test_liquidity_drainer():
    assert q.liquidity_drainer_action("m", 0.4, 0.6, 0.0) == []
    assert q.liquidity_drainer_action("m", 0.4, 0.6, NAN) == []
    (only,) = q.liquidity_drainer_action("m", 0.0, 0.6, 25.0)
    assert (only.side, only.price, only.size, only.description) == ("buy", 0.6, 25.0, "Drain asks: buy 25 @ 0.6000")
    both = q.liquidity_drainer_action("m", 0.4, 0.6, 10.0)
    assert [(a.side, a.price, a.description) for a in both] == [
        ("sell", 0.4, "Drain bids: sell 10 @ 0.4000"),
        ("buy", 0.6, "Drain asks: buy 10 @ 0.6000"),
    ]
    assert all(a.adversary_type == AdversaryType.LiquidityDrainer and not a.is_cancel for a in both)


@pytest.mark.parametrize(
    "args, score",
    [((1.0, 0.5, 100.0, 50.0), 0.5), ((0.0, -1.0, 0.0, -10.0), 0.0), ((1.0, -1.0, 100.0, -100.0), 1.0),
     ((2.0, 3.0, -50.0, -25.0), 0.0), ((1.0, 0.5, -50.0, -100.0), 0.75), ((NAN, 0.0, 1.0, 0.0), 0.5),
     ((1.0, NAN, 1.0, NAN), 0.0)],
)
def test_vulnerability_score(args, score):
    assert q.vulnerability_score(*args) == score


def np_metrics(x):
    x = np.asarray(x, dtype=float)
    if len(x) == 0:
        return (0.0, 0.0, 0.0, 0, 0.0)
    sd = x.std(ddof=1) if len(x) > 1 else 0.0
    cum = np.cumsum(x)
    peak = np.maximum.accumulate(np.maximum(cum, 0.0))
    return (x.sum(), float(np.max(peak - cum)), x.mean() / sd if sd > 1e-10 else 0.0, len(x), float(np.mean(x > 0)))


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_metrics_against_numpy(seed):
    rng = np.random.default_rng(seed)
    base, adv = rng.normal(0.5, 2.0, 300), rng.normal(-0.1, 2.5, 250)
    r = q.compute_simulation_metrics(base.tolist(), adv.tolist())
    for got, x in ((r.baseline, base), (r.adversarial, adv)):
        total, dd, sharpe, n, win = np_metrics(x)
        assert got.total_pnl == pytest.approx(total, rel=1e-12, abs=1e-12)
        assert got.max_drawdown == pytest.approx(dd, rel=1e-12)
        assert got.sharpe_ratio == pytest.approx(sharpe, rel=1e-10)
        assert (got.num_trades, got.win_rate, got.avg_slippage) == (n, win, 0.0)
    assert r.pnl_impact == r.adversarial.total_pnl - r.baseline.total_pnl
    assert r.drawdown_impact == r.adversarial.max_drawdown - r.baseline.max_drawdown
    assert r.sharpe_impact == r.adversarial.sharpe_ratio - r.baseline.sharpe_ratio
    assert r.vulnerability_score == min(max(-r.pnl_impact / abs(r.baseline.total_pnl), 0.0), 1.0)


def test_metrics_worked_examples():
    r = q.compute_simulation_metrics([1, -2, 3, -4], [])
    b = r.baseline
    assert (b.total_pnl, b.max_drawdown, b.win_rate, b.num_trades) == (-2.0, 4.0, 0.5, 4)
    e = q.compute_simulation_metrics([], [])
    assert (e.pnl_impact, e.drawdown_impact, e.sharpe_impact, e.vulnerability_score) == (0.0, 0.0, 0.0, 0.0)
    assert repr(e.baseline) == "SimulationMetrics(pnl=0.0000, dd=0.0000, sharpe=0.0000)"
    assert q.compute_simulation_metrics([], [1.0, -3.0]).vulnerability_score == 1.0
    assert q.compute_simulation_metrics([], [1.0]).vulnerability_score == 0.0
    one = q.compute_simulation_metrics([-5.0], [5.0]).baseline
    assert (one.max_drawdown, one.sharpe_ratio) == (5.0, 0.0)
    inf = q.compute_simulation_metrics([float("inf"), 1.0], [1.0])
    assert (inf.baseline.total_pnl, inf.pnl_impact) == (0.0, 1.0)
    assert repr(r) == f"AdversarialResult(pnl_impact={r.pnl_impact:.4f}, vuln_score={r.vulnerability_score:.4f})"
    assert r.baseline is not r.baseline and r.baseline.total_pnl == r.baseline.total_pnl


def test_records():
    c = AdversaryConfig(AdversaryType.Whale, "m")
    assert (c.intensity, c.size_multiplier, c.market_id) == (1.0, 5.0, "m")
    assert repr(c) == "AdversaryConfig(type=Whale, market='m', intensity=1.00)"
    assert AdversaryConfig.__text_signature__ == "(adversary_type, market_id, intensity=1.0, size_multiplier=5.0)"
    m = SimulationMetrics(1.5, 2.0, 0.3, 7, 0.5, 0.01)
    assert (m.total_pnl, m.max_drawdown, m.sharpe_ratio, m.num_trades, m.win_rate, m.avg_slippage) == (1.5, 2.0, 0.3, 7, 0.5, 0.01)
    assert repr(SimulationMetrics()) == "SimulationMetrics(pnl=0.0000, dd=0.0000, sharpe=0.0000)"
    with pytest.raises(AttributeError):
        m.total_pnl = 3.0
    assert repr(AdversaryType.FrontRunner) == str(AdversaryType.FrontRunner) == "AdversaryType.FrontRunner"
    assert AdversaryType.LiquidityDrainer == 3 and int(AdversaryType.Spoofing) == 2
    for cls in (AdversaryType, AdversaryAction, AdversarialResult):
        assert error_text(TypeError, cls) == f"No constructor defined for {cls.__name__}"
    assert q.whale_action.__text_signature__ == "(market_id, current_price, avg_size, intensity=1.0, seed=42)"
    assert q.whale_action.__doc__ == "Generate whale actions: large market-moving orders."


@pytest.mark.parametrize(
    "call, exc, start",
    [
        (lambda: AdversaryConfig(0, "m"), TypeError, "argument 'adversary_type': "),
        (lambda: SimulationMetrics(num_trades=-1), OverflowError, ""),
        (lambda: q.whale_action("m", 0.5, 1.0, seed=-1), OverflowError, ""),
        (lambda: q.spoofing_action("m", 0.5, 1.0, 2**32), OverflowError, "out of range integral type conversion attempted"),
        (lambda: q.compute_simulation_metrics("ab", []), TypeError, "argument 'baseline_pnls': "),
        (lambda: q.front_runner_action("m", 1, 0.5, 1.0, 1.0), TypeError, "argument 'detected_side': "),
    ],
)
def test_argument_errors(call, exc, start):
    assert error_text(exc, call).startswith(start)


def test_registration_order():
    names = ["AdversaryType", "AdversaryConfig", "AdversaryAction", "SimulationMetrics", "AdversarialResult",
             "whale_action", "front_runner_action", "spoofing_action", "liquidity_drainer_action",
             "compute_simulation_metrics", "vulnerability_score"]
    assert [n for n in q.__all__ if n in names] == names
