"""The correlation_regime module from Python: pair correlations against
numpy.corrcoef (common prefix), the regime z-score, contagion scores and
decorrelation ranking against direct numpy computations, the running
correlation update against a full recomputation, the worked cases, records,
reprs and docstrings."""
import math

import numpy as np
import pytest

import _quorvel as q
from helpers import error_text

NAN, INF = float("nan"), float("inf")


def test_registration_and_docs():
    names = q.__all__
    i = names.index("CorrelationEntry")
    assert names[i:i + 9] == ["CorrelationEntry", "RegimeShiftResult", "ContagionAlert", "DecorrelationResult",
                              "live_correlation_matrix", "detect_regime_shift", "contagion_score",
                              "find_decorrelated", "incremental_correlation_update"]
    assert q.CorrelationEntry.__doc__ == "A single entry in a correlation matrix."
    assert q.CorrelationEntry.__text_signature__ == "(market_a, market_b, correlation, num_observations)"
    assert q.contagion_score.__text_signature__ == (
        "(source_market, market_ids, correlations, price_changes, threshold=0.5)")
    assert q.find_decorrelated.__text_signature__ == "(market_ids, returns_matrix, top_n=5)"
    for cls in (q.RegimeShiftResult, q.ContagionAlert, q.DecorrelationResult):
        assert error_text(TypeError, cls) == "No constructor defined for " + cls.__name__


def test_correlation_entry_constructor():
    e = q.CorrelationEntry("A", "B", 0.5, 20)
    assert (e.market_a, e.market_b, e.correlation, e.num_observations) == ("A", "B", 0.5, 20)
    assert repr(e) == "CorrelationEntry(A<->B, corr=0.5000, n=20)"
    with pytest.raises(OverflowError):
        q.CorrelationEntry("A", "B", 0.5, -1)
    assert "argument 'market_a'" in error_text(TypeError, lambda: q.CorrelationEntry(1, "B", 0.5, 1))
    with pytest.raises(AttributeError):
        e.correlation = 0.1


def test_live_matrix_worked_and_ragged():
    es = q.live_correlation_matrix(["A", "B", "C"], [[1, 2, 3], [2, 4, 6], [3, 2, 1]])
    assert [(e.market_a, e.market_b) for e in es] == [("A", "B"), ("A", "C"), ("B", "C")]
    assert [e.correlation for e in es] == [0.9999999999999998, -0.9999999999999998, -0.9999999999999998]
    assert [e.num_observations for e in es] == [3, 3, 3]
    (e,) = q.live_correlation_matrix(["A", "B"], [[1, 2, 3, 4], [2, 4]])
    assert (e.correlation, e.num_observations) == (pytest.approx(1.0), 2)
    (e,) = q.live_correlation_matrix(["A", "B"], [[1], [2]])
    assert (e.correlation, e.num_observations) == (0.0, 1)
    (e,) = q.live_correlation_matrix(["A", "B"], [[1, 1, 1], [1, 2, 3]])
    assert e.correlation == 0.0
    assert len(q.live_correlation_matrix(["A", "B", "C"], [[1, 2], [2, 1]])) == 1
    assert q.live_correlation_matrix([], [[1, 2]]) == []


def test_live_matrix_matches_numpy():
    rng = np.random.default_rng(3)
    x = rng.normal(size=(6, 40))
    x[1] += x[0]
    ids = list("abcdef")
    ref = np.corrcoef(x)
    es = q.live_correlation_matrix(ids, x.tolist())
    got = {(e.market_a, e.market_b): e.correlation for e in es}
    for i in range(6):
        for j in range(i + 1, 6):
            assert got[ids[i], ids[j]] == pytest.approx(ref[i, j], abs=1e-14)


@pytest.mark.parametrize("hist, recent, threshold, shifted, conf", [
    ([0.2, 0.4], [0.6], 2.0, True, 0.3 / math.sqrt(0.02)),
    ([0.2, 0.4], [0.6], 3.0, False, 0.3 / math.sqrt(0.02)),
    ([0.5], [0.9], 2.0, True, 10.0),
    ([0.5, 0.5], [0.5], 2.0, False, 0.0),
    ([0.5, 0.5], [0.6], 2.0, True, 10.0),
    ([0.1, 0.2, 0.3], [5.0], 2.0, True, 10.0),  # capped at 10
    ([0.2, 0.4], [0.6], NAN, False, 0.3 / math.sqrt(0.02)),
])
def test_regime_shift(hist, recent, threshold, shifted, conf):
    r = q.detect_regime_shift(hist, recent, threshold)
    assert r.shifted is shifted
    assert r.confidence == pytest.approx(conf, rel=1e-12)
    assert r.old_mean_corr == pytest.approx(np.mean(hist))
    assert r.new_mean_corr == pytest.approx(np.mean(recent))
    assert r.change_magnitude == pytest.approx(np.mean(recent) - np.mean(hist))


def test_regime_shift_empty_and_repr():
    for h, r in (([], [0.5]), ([0.5], [])):
        res = q.detect_regime_shift(h, r)
        assert (res.shifted, res.old_mean_corr, res.new_mean_corr, res.change_magnitude, res.confidence) == (
            False, 0.0, 0.0, 0.0, 0.0)
    assert repr(q.detect_regime_shift([0.5], [0.8])) == "RegimeShiftResult(shifted=true, change=+0.3000, conf=10.0000)"
    assert repr(q.detect_regime_shift([0.8], [0.5])) == "RegimeShiftResult(shifted=true, change=-0.3000, conf=10.0000)"
    assert q.detect_regime_shift([INF, 0.0], [0.0]).old_mean_corr == 0.0


@pytest.mark.parametrize("threshold, affected, avg, score", [
    (0.5, ["B", "C"], 0.7, (0.1 * 0.7) * 2),
    (0.7, ["B"], 0.8, 0.1 * 0.8),
    (0.6, ["B", "C"], 0.7, (0.1 * 0.7) * 2),  # equality counts
    (NAN, [], 0.0, 0.0),
])
def test_contagion(threshold, affected, avg, score):
    a = q.contagion_score("A", ["A", "B", "C"], [1.0, 0.8, -0.6], [0.1, 0.5, 0.5], threshold)
    assert (a.source_market, a.affected_markets) == ("A", affected)
    assert a.avg_correlation == pytest.approx(avg, rel=1e-15)
    assert a.contagion_score == pytest.approx(score, rel=1e-15)


def test_contagion_without_source_and_repr():
    a = q.contagion_score("Z", ["A", "B"], [0.9, 0.8], [0.3, 0.4, 0.5])
    assert a.affected_markets == ["A", "B"] and a.contagion_score == 0.0
    a = q.contagion_score("A", ["A", "B", "C"], [1.0, 0.8, -0.6], [0.1, 0.5, 0.5])
    assert repr(a) == "ContagionAlert(source='A', score=0.1400, affected=2)"


def test_find_decorrelated_matches_numpy_ranking():
    rng = np.random.default_rng(11)
    x = rng.normal(size=(5, 60))
    x[1] += 0.9 * x[0]
    x[2] += 0.5 * x[0]
    ids = ["m0", "m1", "m2", "m3", "m4"]
    c = np.abs(np.corrcoef(x))
    np.fill_diagonal(c, np.nan)
    avg = np.nanmean(c, axis=1)
    order = sorted(range(5), key=lambda i: -(1 - avg[i]))
    rs = q.find_decorrelated(ids, x.tolist(), 3)
    assert [r.market_id for r in rs] == [ids[i] for i in order[:3]]
    for r, i in zip(rs, order):
        assert r.avg_correlation == pytest.approx(avg[i], abs=1e-14)
        assert r.max_correlation == pytest.approx(np.nanmax(c[i]), abs=1e-14)
        assert r.diversification_score == pytest.approx(1 - avg[i], abs=1e-14)
    assert len(q.find_decorrelated(ids, x.tolist(), 99)) == 5


def test_find_decorrelated_edges():
    assert q.find_decorrelated(["a", "b"], [[1, 2], [2, 1]], 0) == []
    (r,) = q.find_decorrelated(["solo"], [[1, 2, 3]])
    assert (r.avg_correlation, r.max_correlation, r.diversification_score) == (0.0, 0.0, 1.0)
    assert repr(r) == "DecorrelationResult(market='solo', avg_corr=0.0000, div_score=1.0000)"
    # Equal scores keep market order.
    rs = q.find_decorrelated(["x", "y", "z"], [[1, 1], [2, 2], [3, 3]])
    assert [r.market_id for r in rs] == ["x", "y", "z"]


def test_incremental_update_worked_and_against_numpy():
    s = q.incremental_correlation_update(0, 0, 0, 0, 0, 0, 1, 2)
    assert s == (1, 1.0, 2.0, 2.0, 1.0, 4.0, 0.0)
    s = q.incremental_correlation_update(*s[:6], 2, 4)
    assert s == (2, 3.0, 6.0, 10.0, 5.0, 20.0, 1.0)
    rng = np.random.default_rng(5)
    xs, ys = rng.normal(size=50), rng.normal(size=50)
    state = (0, 0.0, 0.0, 0.0, 0.0, 0.0)
    for x, y in zip(xs, ys):
        out = q.incremental_correlation_update(*state, x, y)
        state = out[:6]
    assert out[6] == pytest.approx(np.corrcoef(xs, ys)[0, 1], abs=1e-12)
    assert out[0] == 50
    # The count saturates instead of wrapping.
    assert q.incremental_correlation_update(2**64 - 1, 0, 0, 0, 0, 0, 1, 1)[0] == 2**64 - 1
