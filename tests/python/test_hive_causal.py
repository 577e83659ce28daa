import math
import warnings

import numpy as np
import pytest
from scipy import special, stats

import _quorvel as q


def feed(engine, market, prices):
    for p in prices:
        engine.update_price(market, float(p))


def returns_of(prices):
    return [math.log(b / a) for a, b in zip(prices, prices[1:])]


def pair_prices(n, coupling, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(0, 1, n)  # n returns: n + 1 prices
    y = rng.normal(0, 1, n)
    y[1:] += coupling * x[:-1]
    return list(np.exp(np.concatenate([[0.0], np.cumsum(x)]))), list(np.exp(np.concatenate([[0.0], np.cumsum(y)])))


def edge_map(graph):
    return {(e.source, e.target): e for e in graph.edges}


def statsmodels_granger(x, y):
    from statsmodels.tsa.stattools import grangercausalitytests
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = grangercausalitytests(np.column_stack([y, x]), maxlag=[5])
    f, p, df2, df1 = res[5][0]["ssr_ftest"]
    return f, p, df2


@pytest.mark.parametrize("n,coupling,seed", [(120, 0.0, 1), (300, 0.05, 2), (499, 0.02, 3), (60, 0.1, 4)])
def test_granger_against_statsmodels(n, coupling, seed):
    px, py = pair_prices(n, coupling, seed)
    e = q.CausalEngine()
    feed(e, "x", px)
    feed(e, "y", py)
    g = e.build_causal_graph(["x", "y"], granger_pvalue_threshold=2.0)
    rx, ry = returns_of(px), returns_of(py)
    for (src, dst), (a, b) in {("x", "y"): (rx, ry), ("y", "x"): (ry, rx)}.items():
        f, p, df2 = statsmodels_granger(a, b)
        edge = edge_map(g)[(src, dst)]
        assert f < 100 and edge.weight * 100 == pytest.approx(f, rel=1e-8)
        assert edge.granger_pvalue == pytest.approx(p, rel=1e-8, abs=1e-9)
        assert edge.granger_pvalue == pytest.approx(stats.f.sf(edge.weight * 100, 5, df2), rel=1e-8, abs=1e-9)
        assert df2 == n - 16


def test_strong_coupling_p_value_matches_betainc():
    px, py = pair_prices(400, 0.3, 9)
    e = q.CausalEngine()
    feed(e, "x", px)
    feed(e, "y", py)
    edge = edge_map(e.build_causal_graph(["x", "y"], granger_pvalue_threshold=2.0))[("x", "y")]
    f = statsmodels_granger(returns_of(px), returns_of(py))[0]
    df2 = 400 - 16
    assert edge.weight == pytest.approx(min(f, 100) / 100, rel=1e-8)
    if f < 100:
        expect = special.betainc(df2 / 2, 2.5, df2 / (df2 + 5 * f))
        assert edge.granger_pvalue == pytest.approx(expect, abs=1e-12)
    assert edge.granger_pvalue < 1e-3


def np_tertiles(v):
    s = sorted(v)
    idx = [min(max(int(math.floor(b / 3 * (len(v) - 1) + 0.5)), 0), len(v) - 1) for b in (1, 2)]
    t1, t2 = s[idx[0]], s[idx[1]]
    return [(x > t1) + (x > t2) for x in v]


def np_transfer_entropy(x, y, n):
    bx, by = np_tertiles(x), np_tertiles(y)
    cnt = np.zeros((3, 3, 3))
    for t in range(5, n):
        cnt[by[t], by[t - 1], bx[t - 1]] += 1
    nbc, nab, nb = cnt.sum(0), cnt.sum(2), cnt.sum((0, 2))
    te = sum(cnt[a, b, c] / (n - 5) * math.log((cnt[a, b, c] / nbc[b, c]) / (nab[a, b] / nb[b]))
             for a in range(3) for b in range(3) for c in range(3) if cnt[a, b, c] > 0)
    return max(te, 0.0)


def np_lead_lag(x, y, n):
    x, y = np.asarray(x[:n]), np.asarray(y[:n])
    dx, dy = x - x.mean(), y - y.mean()
    d = math.sqrt((dx @ dx) * (dy @ dy))
    lim = min(n // 3, 20)
    best, lag = 0.0, 0
    for k in range(-lim, lim + 1):
        t = np.arange(max(0, -k), min(n, n - k))
        r = (dy[t] @ dx[t + k]) / d
        if abs(r) > abs(best):
            best, lag = r, k
    return lag


def test_transfer_entropy_lag_and_alignment():
    rng = np.random.default_rng(5)
    px = list(np.exp(np.cumsum(rng.normal(0, 1, 101))))
    py = list(np.exp(np.cumsum(rng.normal(0, 1, 41))))
    e = q.CausalEngine()
    feed(e, "x", px)
    feed(e, "y", py)
    g = e.build_causal_graph(None, granger_pvalue_threshold=2.0, min_observations=40)
    rx, ry = returns_of(px), returns_of(py)
    assert len(rx) == 100 and len(ry) == 40 and sorted(g.markets) == ["x", "y"]
    for (src, dst), (a, b) in {("x", "y"): (rx, ry), ("y", "x"): (ry, rx)}.items():
        edge = edge_map(g)[(src, dst)]
        assert edge.transfer_entropy == pytest.approx(np_transfer_entropy(a, b, 40), rel=1e-12, abs=1e-15)
        assert edge.lag == np_lead_lag(a, b, 40)
        f = statsmodels_granger(a[:40], b[:40])[0]
        assert edge.weight * 100 == pytest.approx(min(f, 100), rel=1e-8)


def test_shifted_series_lead():
    rng = np.random.default_rng(6)
    r = rng.normal(0, 1, 302)
    e = q.CausalEngine()
    feed(e, "lead", np.exp(np.concatenate([[0], np.cumsum(r[1:301])])))  # lead[t] = r[t+1]
    feed(e, "follow", np.exp(np.concatenate([[0], np.cumsum(r[0:300])])))  # follow[t] = r[t]
    edges = edge_map(e.build_causal_graph(granger_pvalue_threshold=0.05, te_threshold=0.5))
    fwd = edges[("lead", "follow")]
    assert fwd.lag == -1 and fwd.transfer_entropy > 0.8 * math.log(3) and fwd.weight == 1.0
    assert e.causal_parents("follow") == ["lead"]
    assert edges.get(("follow", "lead")) is None or edges[("follow", "lead")].lag == 1


def test_buffers_and_bad_prices():
    e = q.CausalEngine()
    e.update_price("m", 100.0)
    assert e.status()["markets_tracked"] == 0
    for bad in (0.0, -0.0, -1.0, math.nan, math.inf):
        e.update_price("m", bad)
        e.update_price("n", bad)
    e.update_price("m", 110.0)
    assert e.status() == {"markets_tracked": 1, "min_observations": 1, "max_observations": 1, "has_graph": False,
                          "edge_count": 0, "has_prev_graph": False}
    for i in range(598):
        e.update_price("m", 100.0 + i % 7)
    assert e.status()["max_observations"] == 499
    with pytest.raises(TypeError, match="markets"):
        e.build_causal_graph("ab")
    with pytest.raises(OverflowError):
        e.build_causal_graph(None, 0.05, 0.01, -1)


def test_constant_prices_and_short_buffers():
    e = q.CausalEngine()
    for m in ("a", "b"):
        feed(e, m, [5.0] * 20)
    feed(e, "short", [1.0, 2.0, 3.0])
    g = e.build_causal_graph(["a", "b", "short", "ghost"], min_observations=13)
    assert g.markets == ["a", "b", "short", "ghost"]
    assert sorted(edge_map(g)) == [("a", "b"), ("b", "a")]
    for edge in g.edges:
        assert (edge.granger_pvalue, edge.weight, edge.lag) == (0.0, 1.0, 0)
    assert e.information_flow_map() == {"a": [("b", 1.0)], "b": [("a", 1.0)]}
    assert e.build_causal_graph(["a", "b"], min_observations=20).edges == []


def test_graph_history_and_breaks():
    e = q.CausalEngine()
    assert e.detect_causal_break() is False and e.causal_parents("a") == [] and e.information_flow_map() == {}
    g = e.build_causal_graph()
    assert g.edges == [] and g.markets == [] and e.status()["has_graph"] and not e.status()["has_prev_graph"]
    assert e.detect_causal_break(1.0) is False
    for m in ("a", "b"):
        feed(e, m, [5.0] * 40)
    e.build_causal_graph()
    assert e.detect_causal_break(0.1) is True and e.status()["has_prev_graph"]
    e.build_causal_graph()
    assert e.detect_causal_break(1.0) is False
    e.build_causal_graph(["a"])
    assert e.detect_causal_break(1e-9) is True and e.detect_causal_break(0.0) is False
    e.build_causal_graph(["a"])
    assert e.detect_causal_break(1.0) is False


def test_market_listed_twice_tests_itself():
    e = q.CausalEngine()
    feed(e, "a", [5.0] * 40)
    g = e.build_causal_graph(["a", "a"])
    assert [(x.source, x.target) for x in g.edges] == [("a", "a"), ("a", "a")]


def test_build_answers_interrupts():
    import signal
    import threading

    rng = np.random.default_rng(7)
    e = q.CausalEngine()
    for i in range(120):
        feed(e, f"m{i}", np.exp(np.cumsum(rng.normal(0, 0.01, 300))))
    timer = threading.Timer(0.05, lambda: signal.pthread_kill(threading.main_thread().ident, signal.SIGINT))
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        for _ in range(1000):
            e.build_causal_graph()
    timer.join()
    assert e.status()["markets_tracked"] == 120
    e.build_causal_graph(["m0", "m1"])
    assert e.status()["edge_count"] >= 0
