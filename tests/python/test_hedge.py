"""Hedge module: hedge ratio, rolling correlation, basis risk, effectiveness
and sensitivities against numpy and pandas; the multi-instrument hedge
against numpy's least squares, including redundant instruments (minimum-norm
weights); scenario P&L and the cost tracker with their worked examples;
degenerate inputs; registration order, signatures and reprs."""
import math

import numpy as np
import pandas as pd
import pytest

import _quorvel as q
from helpers import error_text

NAN, INF = float("nan"), float("inf")
SQRT252 = math.sqrt(252)


def log_returns(p):
    p = np.asarray(p, float)
    with np.errstate(divide="ignore", invalid="ignore"):
        r = np.log(p[1:] / p[:-1])
    return np.where((p[1:] > 0) & (p[:-1] > 0), r, 0.0)


def prices(seed, n, beta=0.0, noise=0.01):
    rng = np.random.default_rng(seed)
    rh = rng.normal(0, 0.01, n - 1)
    rs = beta * rh + rng.normal(0, noise, n - 1)
    return (100 * np.exp(np.r_[0, np.cumsum(rs)])).tolist(), (50 * np.exp(np.r_[0, np.cumsum(rh)])).tolist()


def test_registration_order_and_surface():
    i = q.__all__.index("hedge_ratio_ols")
    assert q.__all__[i:i + 12] == [
        "hedge_ratio_ols", "rolling_correlation", "hedge_effectiveness", "basis_risk", "optimal_hedge_size",
        "compute_hedge_sensitivities", "multi_ticker_hedge", "hedge_scenario", "HedgeSensitivities",
        "MultiHedgeResult", "ScenarioOutcome", "HedgeCostTracker"]
    assert q.optimal_hedge_size.__text_signature__ == "(spot_notional, hedge_ratio, max_hedge_notional=...)"
    assert q.hedge_scenario.__text_signature__ == (
        "(spot_position, spot_price, hedge_position, hedge_price, spot_move_pct, correlation=0.8, hedge_vol=0.2, "
        "spot_vol=0.2)")
    assert q.compute_hedge_sensitivities.__text_signature__ == (
        "(spot_prices, hedge_prices, position_size=1.0, window=60)")
    assert q.HedgeCostTracker.__text_signature__ == "()"
    assert q.HedgeCostTracker.record_trade.__text_signature__ == "($self, notional, commission, slippage)"
    assert q.HedgeSensitivities.delta.__doc__ == "dV/dS \u2014 sensitivity of hedge PnL to spot price change"
    for cls in (q.HedgeSensitivities, q.MultiHedgeResult, q.ScenarioOutcome):
        with pytest.raises(TypeError, match="No constructor defined for " + cls.__name__):
            cls()
    with pytest.raises(TypeError):
        q.HedgeCostTracker(1)


@pytest.mark.parametrize("n_spot,n_hedge,window,beta", [
    (200, 200, 60, 1.5), (200, 200, 1000, -0.7), (100, 50, 10, 0.8), (100, 50, 60, 2.0), (40, 80, 2, 1.0)])
def test_hedge_ratio_against_numpy(n_spot, n_hedge, window, beta):
    s, h = prices(n_spot + n_hedge, max(n_spot, n_hedge), beta)
    s, h = s[:n_spot], h[:n_hedge]
    rs, rh = log_returns(s), log_returns(h)
    m = min(len(rs), len(rh))
    t = min(m, window)
    slope = np.polyfit(rh[m - t:m], rs[m - t:m], 1)[0]
    assert q.hedge_ratio_ols(s, h, window) == pytest.approx(slope, rel=1e-9, abs=1e-12)


def test_hedge_ratio_degenerate_cases():
    s, h = prices(1, 50, 2.0)
    exact = (100 * np.exp(2 * np.log(np.asarray(h) / 50))).tolist()
    assert q.hedge_ratio_ols(exact, h) == pytest.approx(2.0, rel=1e-9)
    assert q.hedge_ratio_ols(h, exact) == pytest.approx(0.5, rel=1e-9)
    assert q.hedge_ratio_ols(s[:2], h) == q.hedge_ratio_ols(s, h[:2]) == 0.0
    assert q.hedge_ratio_ols(s, h, 0) == q.hedge_ratio_ols(s, h, 1) == 0.0
    assert q.hedge_ratio_ols(s, [5.0] * 50) == 0.0
    # A non-positive price zeroes the two returns that touch it.
    bad = list(h)
    bad[10] = -1.0
    rh = log_returns(bad)
    assert rh[9] == rh[10] == 0.0
    assert q.hedge_ratio_ols(s, bad) == pytest.approx(np.polyfit(rh, log_returns(s), 1)[0], rel=1e-9)


@pytest.mark.parametrize("la,lb,window,expected_len", [(100, 100, 60, 41), (100, 80, 60, 21), (30, 30, 1, 29),
                                                       (10, 20, 11, 0), (5, 5, 3, 3)])
def test_rolling_correlation_against_pandas(la, lb, window, expected_len):
    rng = np.random.default_rng(la + lb)
    a = rng.normal(size=la).cumsum()
    b = 0.5 * a[:lb] + rng.normal(size=lb) if lb <= la else rng.normal(size=lb)
    out = q.rolling_correlation(a.tolist(), b.tolist(), window)
    assert len(out) == expected_len
    n, w = min(la, lb), max(window, 2)
    ref = pd.Series(a[:n]).rolling(w).corr(pd.Series(b[:n])).to_numpy()[w - 1:]
    np.testing.assert_allclose(out, ref, rtol=1e-9, atol=1e-12)
    if window == 1:
        assert out == q.rolling_correlation(a.tolist(), b.tolist(), 2)


def rolling_reference(a, b, w):
    """Each window on its own: means, then the co-moments about them, every
    sum in order from zero, divisor w - 1."""
    out = []
    for k in range(min(len(a), len(b)) - w + 1):
        x, y = a[k:k + w], b[k:k + w]
        sx = sy = 0.0
        for v in y:
            sy += v
        for v in x:
            sx += v
        mx, my = sx / w, sy / w
        c = vx = vy = 0.0
        for xi, yi in zip(x, y):
            c += (xi - mx) * (yi - my)
            vx += (xi - mx) * (xi - mx)
            vy += (yi - my) * (yi - my)
        sa, sb = math.sqrt(vx / (w - 1.0)), math.sqrt(vy / (w - 1.0))
        out.append(0.0 if sa * sb < 1e-15 else (c / (w - 1.0)) / (sa * sb))
    return out


@pytest.mark.parametrize("n, window", [(7, 3), (8, 5), (9, 5), (10, 10), (11, 3), (30, 3), (64, 60), (203, 17)])
def test_rolling_correlation_is_bit_for_bit_the_per_window_sums(n, window):
    rng = np.random.default_rng(n * window)
    a = (rng.normal(size=n).cumsum() * 3.7).tolist()
    b = [0.3 * v + e for v, e in zip(a, rng.normal(size=n))]
    b[n // 2] = b[n // 2 - 1]  # a flat stretch
    assert q.rolling_correlation(a, b, window) == rolling_reference(a, b, window)


def test_rolling_correlation_special_windows():
    x = [1.0, 3.0, 2.0, 5.0, 4.0]
    assert q.rolling_correlation(x, x, 3) == pytest.approx([1.0, 1.0, 1.0])
    assert q.rolling_correlation(x, [2.0] * 5, 3) == [0.0, 0.0, 0.0]


def test_basis_risk_and_effectiveness_against_numpy():
    rng = np.random.default_rng(3)
    h = rng.normal(0, 0.01, 300)
    s = 1.2 * h + rng.normal(0, 0.004, 300)
    for ratio in (0.0, 1.2, 3.0):
        e = s[:250] - ratio * h[:250]
        assert q.basis_risk(s[:250].tolist(), h.tolist(), ratio) == pytest.approx(np.var(e, ddof=1), rel=1e-12)
        he = 1 - np.var(e, ddof=1) / np.var(s[:250], ddof=1)
        assert q.hedge_effectiveness(s[:250].tolist(), h.tolist(), ratio) == pytest.approx(he, rel=1e-10, abs=1e-14)
    assert q.hedge_effectiveness(s.tolist(), h.tolist(), 0.0) == 0.0
    assert q.hedge_effectiveness(s.tolist(), h.tolist(), 3.0) < 0
    assert q.hedge_effectiveness((2 * h).tolist(), h.tolist(), 2.0) == pytest.approx(1.0, abs=1e-12)
    assert q.hedge_effectiveness([0.01] * 10, h[:10].tolist(), 1.0) == 0.0
    assert q.basis_risk([0.1], [0.2], 1.0) == q.hedge_effectiveness([0.1], [0.2], 1.0) == 0.0


@pytest.mark.parametrize("args,expected", [
    ((-1000.0, 0.5), 500.0), ((-1000.0, 0.5, -200.0), 200.0), ((NAN, 0.5), 1.7976931348623157e308),
    ((1e308, 10.0, INF), 0.0), ((NAN, 0.5, NAN), 0.0), ((3.0, -2.0, 10.0), 6.0)])
def test_optimal_hedge_size(args, expected):
    assert q.optimal_hedge_size(*args) == expected


def reference_sensitivities(S, F, ps, W):
    rs, rh = log_returns(S), log_returns(F)
    I = min(len(rs), len(rh))
    N = min(I, W)
    s, h = rs[I - N:I], rh[I - N:I]
    beta = np.polyfit(s, h, 1)[0]
    R = np.polyfit(h, s, 1)[0]
    te = np.std(s - R * h, ddof=1) * SQRT252
    delta = (F[-1] - F[-2]) * ps / (S[-1] - S[-2])
    gamma = delta - ps * (F[-2] - F[-3]) / (S[-2] - S[-3])
    decay = np.polyfit(h[N // 2:], s[N // 2:], 1)[0] - R if N > 10 else 0.0
    return delta, gamma, beta, te, decay


@pytest.mark.parametrize("n_spot,n_hedge,ps,window", [(120, 120, 1.0, 60), (120, 90, 2.5, 30), (40, 60, -1.0, 10),
                                                      (200, 200, 1.0, 500)])
def test_sensitivities_against_numpy(n_spot, n_hedge, ps, window):
    S, F = prices(n_spot * 7 + n_hedge, max(n_spot, n_hedge), 0.9, 0.005)
    S, F = S[:n_spot], F[:n_hedge]
    got = q.compute_hedge_sensitivities(S, F, ps, window)
    ref = reference_sensitivities(S, F, ps, window)
    values = [got.delta, got.cross_gamma, got.beta, got.tracking_error, got.hedge_decay]
    np.testing.assert_allclose(values, ref, rtol=1e-8, atol=1e-12)
    assert repr(got) == (f"HedgeSensitivities(delta={got.delta:.4f}, cross_gamma={got.cross_gamma:.6f}, "
                         f"beta={got.beta:.4f}, tracking_error={got.tracking_error:.4f}, "
                         f"hedge_decay={got.hedge_decay:.4f})")


def test_sensitivities_degenerate_cases():
    S, F = prices(9, 30, 1.0)
    zero = [0.0] * 5
    fields = lambda x: [x.delta, x.cross_gamma, x.beta, x.tracking_error, x.hedge_decay]  # noqa: E731
    assert fields(q.compute_hedge_sensitivities(S[:3], F)) == zero
    assert q.compute_hedge_sensitivities(S[:4], F).cross_gamma == 0.0
    assert q.compute_hedge_sensitivities(S, F, window=10).hedge_decay == 0.0 != q.compute_hedge_sensitivities(S, F, window=11).hedge_decay
    flat = S[:-1] + [S[-2]]
    assert q.compute_hedge_sensitivities(flat, F).delta == 0.0
    w1 = q.compute_hedge_sensitivities(S, F, 1.0, 1)
    assert (w1.beta, w1.tracking_error, w1.hedge_decay) == (0.0, 0.0, 0.0) and w1.delta != 0.0 != w1.cross_gamma
    assert all(math.isfinite(v) for v in fields(q.compute_hedge_sensitivities(S[:5] + [NAN], F)))


def centred_lstsq(s, X):
    Xc = (X - X.mean(axis=1, keepdims=True)).T
    return np.linalg.lstsq(Xc, s - s.mean(), rcond=None)[0]


def test_multi_ticker_hedge_against_lstsq():
    rng = np.random.default_rng(8)
    X = rng.normal(0, 0.01, (3, 250))
    s = 0.8 * X[0] - 0.3 * X[1] + 0.1 * X[2] + rng.normal(0, 0.003, 250)
    res = q.multi_ticker_hedge(s.tolist(), [*X[:2].tolist(), X[2].tolist() + [0.5] * 9], ["A", "B", "C"])
    w = centred_lstsq(s, X)
    np.testing.assert_allclose(res.weights, w, rtol=1e-9)
    r = s - w @ X
    assert res.portfolio_variance == pytest.approx(np.var(r, ddof=1), rel=1e-9)
    assert res.tracking_error == pytest.approx(np.std(r, ddof=1) * SQRT252, rel=1e-9)
    assert res.hedge_effectiveness == pytest.approx(1 - np.var(r, ddof=1) / np.var(s, ddof=1), rel=1e-9)
    assert res.tickers == ["A", "B", "C"]
    assert repr(res) == (f"MultiHedgeResult(weights=[A={w[0]:.4f}, B={w[1]:.4f}, C={w[2]:.4f}], "
                         f"HE={res.hedge_effectiveness:.4f}, tracking_error={res.tracking_error:.4f})")
    one = q.multi_ticker_hedge(s.tolist(), [X[0].tolist()], ["A"])
    assert one.weights[0] == pytest.approx(np.cov(s, X[0])[0, 1] / np.var(X[0], ddof=1), rel=1e-10)
    same = q.multi_ticker_hedge(s.tolist(), [s.tolist()], ["S"])
    assert same.weights == pytest.approx([1.0]) and same.hedge_effectiveness == pytest.approx(1.0)
    assert same.portfolio_variance == pytest.approx(0.0, abs=1e-20)


@pytest.mark.parametrize("rows", ["identical", "scaled", "zero", "near"])
def test_multi_ticker_hedge_redundant_instruments_take_min_norm_weights(rows):
    rng = np.random.default_rng(5)
    a, b = rng.normal(0, 0.01, 200), rng.normal(0, 0.01, 200)
    s = 0.6 * a + 0.4 * b + rng.normal(0, 0.002, 200)
    third = {"identical": a, "scaled": 2 * a, "zero": np.zeros(200), "near": a + 1e-13 * b}[rows]
    X = np.vstack([a, b, third])
    res = q.multi_ticker_hedge(s.tolist(), X.tolist(), ["a", "b", "c"])
    Xc = (X - X.mean(axis=1, keepdims=True))
    ref = np.linalg.pinv(Xc @ Xc.T / 199, rcond=1e-10) @ (Xc @ (s - s.mean()) / 199)
    np.testing.assert_allclose(res.weights, ref, rtol=1e-7, atol=1e-10)
    if rows == "identical":
        assert res.weights[0] == pytest.approx(res.weights[2], rel=1e-9)
    if rows == "zero":
        assert res.weights[2] == 0.0
    # The hedge is as good as the full-rank one.
    full = q.multi_ticker_hedge(s.tolist(), [a.tolist(), b.tolist()], ["a", "b"])
    assert res.hedge_effectiveness == pytest.approx(full.hedge_effectiveness, abs=1e-9)


@pytest.mark.parametrize("spot,rows,tickers,n_weights", [
    ([0.1, 0.2, 0.3], [], ["x"], 0),
    ([0.1, 0.2, 0.3, 0.4], [[0.1, 0.2, 0.3, 0.4]] * 2, ["a", "b", "c"], 2),
    ([0.1, 0.2], [[0.1, 0.2, 0.3]], ["a"], 1),
    ([0.1, 0.2, 0.3, 0.4], [[0.1, 0.2, 0.3, 0.4], [0.1, 0.2]], ["a", "b"], 2),
])
def test_multi_ticker_hedge_degenerate_inputs(spot, rows, tickers, n_weights):
    res = q.multi_ticker_hedge(spot, rows, tickers)
    assert res.weights == [0.0] * n_weights and res.tickers == tickers
    assert (res.hedge_effectiveness, res.portfolio_variance, res.tracking_error) == (0.0, 0.0, 0.0)
    if not rows:
        assert repr(res) == "MultiHedgeResult(weights=[], HE=0.0000, tracking_error=0.0000)"


@pytest.mark.parametrize("args,expected", [
    ((100.0, 50.0, -80.0, 50.0, -0.10), (-0.10, -0.08, -180.0, -500.0, 320.0)),
    ((100.0, 50.0, -80.0, 50.0, 0.05), (0.05, 0.04, 90.0, 250.0, 160.0)),
    ((100.0, 50.0, -80.0, 50.0, 0.05, 0.8, 0.4, 0.0), (0.05, 0.04, 90.0, 250.0, 160.0)),
    ((100.0, 50.0, -80.0, 50.0, 0.05, 0.8, 0.4, 0.2), (0.05, 0.08, -70.0, 250.0, 180.0)),
    ((100.0, 50.0, -80.0, 50.0, 0.0), (0.0, 0.0, 0.0, 0.0, 0.0)),
    ((100.0, INF, -80.0, 50.0, 0.05), (0.05, 0.04, 0.0, 0.0, 0.0)),
])
def test_hedge_scenario(args, expected):
    o = q.hedge_scenario(*args)
    got = (o.spot_move_pct, o.hedge_move_pct, o.portfolio_pnl, o.unhedged_pnl, o.hedge_benefit)
    assert got == pytest.approx(expected, abs=1e-9)


def test_scenario_repr():
    assert repr(q.hedge_scenario(100.0, 50.0, -80.0, 50.0, -0.10)) == (
        "ScenarioOutcome(spot=-10.00%, hedge=-8.00%, portfolio_pnl=-180.00, unhedged_pnl=-500.00, benefit=320.00)")
    assert repr(q.hedge_scenario(1.0, 1.0, 0.0, 1.0, 0.0)).startswith("ScenarioOutcome(spot=+0.00%, hedge=+0.00%")


def test_cost_tracker():
    t = q.HedgeCostTracker()
    assert (t.total_cost(), t.cost_as_pct_of_notional(), t.avg_cost_per_rebalance()) == (0.0, 0.0, 0.0)
    assert repr(t) == "HedgeCostTracker(trades=0, total_cost=0.0000, cost_pct=0.0000%)"
    t.record_trade(10000.0, 5.0, 2.5)
    t.record_trade(notional=-10000.0, commission=-5.0, slippage=-2.5)
    assert t.total_cost() == 15.0 and t.avg_cost_per_rebalance() == 7.5
    assert t.cost_as_pct_of_notional() == pytest.approx(0.075)
    assert repr(t) == "HedgeCostTracker(trades=2, total_cost=15.0000, cost_pct=0.0750%)"
    z = q.HedgeCostTracker()
    z.record_trade(0.0, 1.0, 1.0)
    assert (z.total_cost(), z.cost_as_pct_of_notional(), z.avg_cost_per_rebalance()) == (2.0, 0.0, 2.0)


@pytest.mark.parametrize("args,exc,message", [
    ((NAN, 1.0, 1.0), ValueError, "notional must be finite"),
    ((1.0, INF, 1.0), ValueError, "commission must be finite"),
    ((1.0, 1.0, -INF), ValueError, "slippage must be finite"),
    ((1.0, "x", 1.0), TypeError, "argument 'commission': "),
])
def test_cost_tracker_refuses_bad_trades_and_records_nothing(args, exc, message):
    t = q.HedgeCostTracker()
    t.record_trade(100.0, 1.0, 0.5)
    assert error_text(exc, lambda: t.record_trade(*args)).startswith(message)
    assert repr(t) == "HedgeCostTracker(trades=1, total_cost=1.5000, cost_pct=1.5000%)"


@pytest.mark.parametrize("call", [
    lambda: q.hedge_ratio_ols("abc", [1.0, 2.0]),
    lambda: q.rolling_correlation([1.0], [1.0], -1),
    lambda: q.multi_ticker_hedge([0.1] * 3, [[0.1] * 3], "a"),
    lambda: q.hedge_scenario(1.0, None, 1.0, 1.0, 0.1),
])
def test_conversion_errors(call):
    with pytest.raises((TypeError, OverflowError)) as info:
        call()
    if info.type is TypeError:
        assert str(info.value).startswith("argument '")
