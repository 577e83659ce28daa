import math
import time

import numpy as np
import pytest

import _quorvel as q

FIELDS = ["correlation_convergence", "contagion_score", "regime_shift_detected", "hurst_exponent",
          "vol_signature_noise", "two_scale_vol_ratio", "market_entropy", "transfer_entropy_surge", "vpin_aggregate",
          "liquidity_score", "spread_widening", "amihud_ratio", "bocpd_probability", "cusum_trigger_count",
          "vine_tail_risk"]


def returns(prices):
    p = np.asarray(prices, float)
    with np.errstate(all="ignore"):
        r = np.log(p[1:] / p[:-1])
    r[~np.isfinite(r)] = 0.0
    return r


def corr(a, b):
    m = min(len(a), len(b))
    if m < 2:
        return 0.0
    a, b = a[:m] - a[:m].mean(), b[:m] - b[:m].mean()
    d = math.sqrt((a @ a) * (b @ b))
    return 0.0 if d < 1e-15 else max(-1.0, min(1.0, (a @ b) / d))


def hurst(x):
    if len(x) < 20:
        return 0.5
    pts = []
    for w in (10, 20, 40, 80, 160, 320):
        if w > len(x):
            continue
        vals = []
        for c in range(len(x) // w):
            ch = x[c * w:(c + 1) * w]
            s = ch.std()
            if s < 1e-15:
                continue
            y = np.cumsum(ch - ch.mean())
            vals.append((y.max() - y.min()) / s)
        if vals and np.mean(vals) > 0:
            pts.append((math.log(w), math.log(np.mean(vals))))
    if len(pts) < 2:
        return 0.5
    return float(min(1.0, max(0.0, np.polyfit(*zip(*pts), 1)[0])))


def te(a, b):
    m = min(len(a), len(b))
    if m < 10:
        return 0.0
    sym = [np.where(v[:m] < -0.5 * v[:m].std(), 0, np.where(v[:m] > 0.5 * v[:m].std(), 2, 1)) for v in (a, b)]
    sx, sy = sym
    c = np.zeros((3, 3, 3))
    for t in range(1, m):
        c[sy[t - 1], sx[t - 1], sy[t]] += 1
    yx, yy, y0 = c.sum(2), c.sum(1), c.sum((1, 2))
    v = sum(c[i, j, k] / (m - 1) * math.log((c[i, j, k] / yx[i, j]) / (yy[i, k] / y0[i]))
            for i in range(3) for j in range(3) for k in range(3) if c[i, j, k])
    return max(v, 0.0)


def reference(prices, volumes):
    names = sorted(k for k in prices if len(prices[k]) >= 2)
    series = [returns(prices[k]) for k in names]
    pooled = np.concatenate(series) if series else np.zeros(0)
    n, N = len(series), len(pooled)
    out = {}
    if n >= 2:
        c = np.eye(n)
        for i in range(n):
            for j in range(i + 1, n):
                c[i, j] = c[j, i] = corr(series[i], series[j])
        out["correlation_convergence"] = np.abs(c[np.triu_indices(n, 1)]).mean()
        out["contagion_score"] = min(1.0, max(0.0, np.linalg.eigvalsh(c)[-1] / n))
        out["transfer_entropy_surge"] = max(te(series[a], series[b]) for a in range(n) for b in range(n) if a != b)
    out["hurst_exponent"] = hurst(pooled)
    vol = [math.sqrt(np.mean(pooled[::k] ** 2)) if 0 < k <= N else 0.0 for k in (1, 2, 5, 10, 20)]
    out["vol_signature_noise"] = float(np.std(vol))
    out["two_scale_vol_ratio"] = 1.0 if vol[4] < 1e-15 else vol[0] / vol[4]
    if N:
        span = pooled.max() - pooled.min()
        if span < 1e-15:
            out["market_entropy"] = 0.0
        else:
            b = np.minimum(19, np.floor((pooled - pooled.min()) / span * 19 + 0.5)).astype(int)
            p = np.bincount(b, minlength=20) / N
            p = p[p > 0]
            out["market_entropy"] = min(1.0, max(0.0, -(p * np.log(p)).sum() / math.log(20)))
    terms = [abs(r[l]) / volumes[k][l] for k, r in zip(names, series) if k in volumes
             for l in range(min(len(r), len(volumes[k]))) if volumes[k][l] > 1e-15]
    out["amihud_ratio"] = float(np.mean(terms)) if terms else 0.0
    out["cusum_trigger_count"] = int((np.abs(pooled) > 2 * pooled.std()).sum()) if N >= 2 else 0
    return out


def market_data(seed, n_markets=5, length=400, factor=0.8):
    rng = np.random.default_rng(seed)
    common = rng.normal(0, 0.01, length)
    prices, volumes = {}, {}
    for i in range(n_markets):
        r = factor * common + rng.standard_t(3, length) * 0.01
        prices[f"m{i}"] = list(100 * np.exp(np.cumsum(r)))[: length - 7 * i]
        volumes[f"m{i}"] = list(rng.uniform(0.0, 5.0, length // 2))
    prices["one"] = [5.0]
    volumes["stray"] = [1.0, 2.0]
    return prices, volumes


@pytest.mark.parametrize("seed,n_markets,factor", [(1, 5, 0.8), (2, 3, 0.0), (3, 8, 2.0), (4, 2, 1.0)])
def test_indicators_against_numpy(seed, n_markets, factor):
    prices, volumes = market_data(seed, n_markets, factor=factor)
    rep = q.CriticalityMonitor().compute_report(prices, volumes, {"a": 0.1, "b": 0.3})
    ref = reference(prices, volumes)
    for k, v in ref.items():
        assert getattr(rep, k) == pytest.approx(v, rel=1e-9, abs=1e-12), k
    assert rep.liquidity_score == pytest.approx(0.8) and rep.spread_widening == 0.0


# Complementary outcomes of one event move against each other. For two
# markets the largest eigenvalue is 1 + |rho|.
@pytest.mark.parametrize("loadings,noise", [
    ([1.0, -1.0], 0.0), ([1.0, -1.0], 0.0096), ([1.0, 0.3], 0.01), ([1.0, -0.5, 0.8], 0.005),
    ([1.0, -1.0, 1.0, -1.0], 0.003),
])
def test_contagion_counts_anti_correlated_markets(loadings, noise):
    rng = np.random.default_rng(11)
    common = rng.normal(0, 0.01, 300)
    prices = {f"m{i}": list(100 * np.exp(np.cumsum(w * common + noise * rng.normal(0, 1, 300))))
              for i, w in enumerate(loadings)}
    got = q.CriticalityMonitor().compute_report(prices, {}, {}).contagion_score
    assert got == pytest.approx(reference(prices, {})["contagion_score"], rel=1e-9, abs=1e-12)
    if len(loadings) == 2:
        assert got == pytest.approx((1.0 + abs(corr(returns(prices["m0"]), returns(prices["m1"])))) / 2.0, rel=1e-9)


def test_empty_report_and_defaults():
    r = q.CriticalityReport()
    assert r.warning_count() == 0 and r.is_critical(0) and not r.is_critical(1)
    assert set(r.to_dict()) == set(FIELDS) and r.timestamp == pytest.approx(time.time(), abs=5)
    m = q.CriticalityMonitor()
    e = m.compute_report({}, {}, {})
    got = {k: getattr(e, k) for k in FIELDS}
    assert got == {**dict(zip(FIELDS, [0.0, 0.0, False, 0.5, 0.0, 1.0, 1.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0, 0.0]))}
    with pytest.raises(AttributeError):
        e.hurst_exponent = 0.1


def test_regime_shift_and_constant_prices():
    m = q.CriticalityMonitor()
    rng = np.random.default_rng(3)
    base = np.cumsum(rng.normal(0, 0.01, 200))
    same = {"a": list(np.exp(base)), "b": list(np.exp(base + rng.normal(0, 1e-4, 200)))}
    first = m.compute_report(same, {}, {})
    assert first.correlation_convergence > 0.9 and first.regime_shift_detected
    assert m.compute_report(same, {}, {}).regime_shift_detected is False
    flat = m.compute_report({"c": [3.0] * 50}, {}, {})
    assert flat.regime_shift_detected and flat.market_entropy == 0.0 and flat.hurst_exponent == 0.5
    assert flat.cusum_trigger_count == 0


def test_transfer_entropy_needs_ten_returns():
    rng = np.random.default_rng(4)
    for length, positive in ((11, True), (10, False)):
        p = {k: list(np.exp(np.cumsum(rng.normal(0, 1, length)))) for k in "ab"}
        v = q.CriticalityMonitor().compute_report(p, {}, {}).transfer_entropy_surge
        assert (v > 0) == positive and v == pytest.approx(reference(p, {}).get("transfer_entropy_surge", 0.0))


def test_spread_history():
    m = q.CriticalityMonitor()
    for i in range(121):
        r = m.compute_report({}, {}, {"f": 0.001 * i})
    assert r.spread_widening == pytest.approx(0.001) and r.liquidity_score == pytest.approx(0.88)
    for i in range(5):
        r = m.compute_report({}, {}, {"f": 0.5 - 0.1 * i})
    assert r.spread_widening > 0
    m2 = q.CriticalityMonitor()
    for i in range(5):
        r = m2.compute_report({}, {}, {"f": 0.5 - 0.1 * i})
    assert r.spread_widening == 0.0
    assert m2.compute_report({}, {}, {"f": 2.0}).liquidity_score == 0.0


@pytest.mark.parametrize("spreads, text", [
    ({"f": 0.1, "g": math.nan}, r"^feed_spreads\['g'\] must be finite, got NaN$"),
    ({"f": math.inf}, r"^feed_spreads\['f'\] must be finite, got inf$"),
    ({"f": 1.5e308, "g": 1.5e308}, r"^feed_spreads are too large: their mean overflows$"),
])
def test_non_finite_spread_is_refused_and_widening_still_seen(spreads, text):
    # A NaN spread kept in the history hid any widening for 120 reports.
    m = q.CriticalityMonitor()
    m.compute_report({}, {}, {"f": 0.01})
    with pytest.raises(ValueError, match=text):
        m.compute_report({}, {}, spreads)
    for i in range(2, 6):
        r = m.compute_report({}, {}, {"f": 0.01 * i})
    assert r.spread_widening == pytest.approx(0.01) and r.liquidity_score == pytest.approx(0.95)


def test_warnings_counted():
    m = q.CriticalityMonitor()
    r = m.compute_report({}, {}, {"f": 0.9}, vpin_aggregate=0.8, bocpd_probability=math.nan, vine_tail_risk=0.2)
    assert r.warning_count() == 3 and r.is_critical(3) and not r.is_critical(4)
    assert r.to_dict()["vpin_aggregate"] == 0.8
    with pytest.raises(OverflowError):
        r.is_critical(2**32)


def test_avalanche_reserve():
    m = q.CriticalityMonitor()
    start = 0.15 * 100000.0
    assert m.reserve_remaining() == start
    assert m.avalanche_check(0.3) == 0.0
    assert m.avalanche_check(-0.45) == pytest.approx(start / 2) and m.reserve_remaining() == pytest.approx(start / 2)
    assert m.avalanche_check(0.9) == pytest.approx(start / 2) and m.reserve_remaining() == 0.0
    assert m.avalanche_check(0.9) == 0.0
    m.replenish_reserve(1e9)
    assert m.reserve_remaining() == start
    m.replenish_reserve(0.0)
    for bad in (-1.0, math.nan, -math.inf):
        with pytest.raises(ValueError, match="non-negative"):
            m.replenish_reserve(bad)
    assert m.reserve_remaining() == start
    odd = q.CriticalityMonitor(0.5, 0.0, 10.0)
    assert odd.avalanche_check(0.1) == 5.0
