"""Lead-lag analysis from Python: lagged correlations against numpy's
corrcoef on each lag's window, the Hayashi-Yoshida sum against a brute-force
transcription (sorted and unsorted timestamps) and the realized covariance
of synchronous series, the network's edges and rankings, the Granger F
statistics against statsmodels' grangercausalitytests with the p-value
against scipy's F tail, the records, and the validation texts in order."""

import math
import warnings

import numpy as np
import pytest
from scipy.stats import f as f_dist
from statsmodels.tsa.stattools import grangercausalitytests

import _quorvel as q
from helpers import error_text

NAN, INF = float("nan"), float("inf")
X = [1.0, 3.0, 2.0, 5.0, 4.0, 6.0]
Y = [0.0, 1.0, 3.0, 2.0, 5.0, 4.0]



def test_registration_records_and_docstrings():
    names = q.__all__
    i = names.index("LeadLagResult")
    assert names[i:i + 7] == ["LeadLagResult", "GrangerResult", "LeadLagNetwork", "hayashi_yoshida",
                              "cross_correlation_lags", "granger_causality", "lead_lag_network"]
    assert q.LeadLagResult.__doc__ == "Result of a lead-lag analysis between two series."
    assert q.LeadLagResult.lag_periods.__doc__ == "Lag (in periods) at which peak correlation occurs."
    assert q.GrangerResult.is_significant.__doc__ == "Whether the test is significant at the 5% level."
    assert q.LeadLagNetwork.edges.__doc__ == "Directed edges: (leader, lagger, correlation)."
    for cls in ("LeadLagResult", "GrangerResult", "LeadLagNetwork"):
        assert error_text(TypeError, getattr(q, cls)) == "No constructor defined for " + cls
    assert q.hayashi_yoshida.__text_signature__ == "(ts_a, prices_a, ts_b, prices_b)"
    assert q.granger_causality.__text_signature__ == "(x, y, max_lag)"
    for fn, summary, returns in [
        (q.hayashi_yoshida, "Hayashi-Yoshida asynchronous covariance estimator.", "Hayashi-Yoshida covariance estimate."),
        (q.cross_correlation_lags, "Compute cross-correlation between two series at multiple lags.",
         "List of (lag, correlation) tuples sorted by lag."),
        (q.lead_lag_network, "Build a lead-lag network from pairwise cross-correlation analysis.",
         "LeadLagNetwork with directed edges and leader/lagger rankings."),
        (q.granger_causality, "Granger causality F-test.", "GrangerResult with the best lag order (lowest p-value)."),
    ]:
        assert fn.__doc__.startswith(summary) and ("Returns:\n    " + returns) in fn.__doc__
    assert "Tests whether past values of x help predict y beyond y's own past values." in q.granger_causality.__doc__
    with pytest.raises(OverflowError):
        q.cross_correlation_lags(X, Y, 2 ** 31)
    assert error_text(OverflowError, lambda: q.granger_causality(X, Y, -1)) == "can't convert negative int to unsigned"


# ---- lagged correlations ------------------------------------------------------------------------------

@pytest.mark.parametrize("n, max_lag", [(50, 5), (8, 100), (3, 1), (200, 30)])
def test_cross_correlations_match_numpy(n, max_lag):
    rng = np.random.default_rng(n)
    x = rng.normal(size=n)
    y = np.roll(x, 2) + 0.5 * rng.normal(size=n)
    got = q.cross_correlation_lags(x.tolist(), y.tolist(), max_lag)
    big_l = min(n - 2, max_lag)
    assert [k for k, _ in got] == list(range(-big_l, big_l + 1))
    for k, r in got:
        xs, ys = (x[:n - k], y[k:]) if k >= 0 else (x[-k:], y[:n + k])
        assert r == pytest.approx(np.corrcoef(xs, ys)[0, 1], abs=1e-12)


@pytest.mark.parametrize("x, y, max_lag, expected", [
    ([1.0, 2.0, 3.0], [1.0, 2.0, 3.0], 5, [(-1, 1.0), (0, 1.0), (1, 1.0)]),
    (X, Y, 0, [(0, 0.6)]),
    ([2.0] * 5, [1.0, 5.0, 2.0, 4.0, 3.0], 2, [(k, 0.0) for k in range(-2, 3)]),
    ([1.0, NAN, 3.0, 4.0], [1.0, 2.0, 4.0, 3.0], 1, [(-1, 0.0), (0, 0.0), (1, 0.0)]),
    ([1.0, INF, 3.0, 4.0], [1.0, 2.0, 4.0, 3.0], 0, [(0, 0.0)]),
])
def test_cross_correlation_examples(x, y, max_lag, expected):
    assert q.cross_correlation_lags(x, y, max_lag) == pytest.approx(expected, abs=1e-15)


def test_lead_of_one_step():
    got = dict(q.cross_correlation_lags(X, Y, 1))
    assert got[-1] == pytest.approx(0.904, abs=5e-4) and got[0] == pytest.approx(0.6) and got[1] == pytest.approx(1.0)
    wide = dict(q.cross_correlation_lags(X, Y, 4))
    assert (wide[-4], wide[4]) == (1.0, -1.0)


# ---- Hayashi-Yoshida -------------------------------------------------------------------------------------

def ref_hy(ta, pa, tb, pb):
    s = 0.0
    for k in range(len(ta) - 1):
        for m in range(len(tb) - 1):
            if min(ta[k + 1], tb[m + 1]) > max(ta[k], tb[m]):
                s += (pa[k + 1] - pa[k]) * (pb[m + 1] - pb[m])
    return s


# Both clocks in order (bounds swept forward), one clock shuffled (bounds
# searched, or every pair tried); the sums must agree to the last bit.
@pytest.mark.parametrize("seed, shuffle", [(0, ""), (1, ""), (2, "b"), (3, ""), (4, "a")])
def test_hayashi_yoshida_matches_brute_force(seed, shuffle):
    rng = np.random.default_rng(seed)
    ta = np.cumsum(rng.exponential(1.0, 120)).round(1)  # rounding makes shared and zero-length intervals
    tb = np.cumsum(rng.exponential(1.5, 90)).round(1)
    if shuffle:
        rng.shuffle(ta if shuffle == "a" else tb)
    pa = np.cumsum(rng.normal(size=120)).tolist()
    pb = np.cumsum(rng.normal(size=90)).tolist()
    assert q.hayashi_yoshida(ta.tolist(), pa, tb.tolist(), pb) == ref_hy(ta.tolist(), pa, tb.tolist(), pb)


def test_hayashi_yoshida_cases():
    rng = np.random.default_rng(7)
    t = np.cumsum(rng.uniform(0.5, 1.5, 50)).tolist()
    a, b = np.cumsum(rng.normal(size=50)), np.cumsum(rng.normal(size=50))
    assert q.hayashi_yoshida(t, a.tolist(), t, b.tolist()) == pytest.approx(np.sum(np.diff(a) * np.diff(b)), rel=1e-12)
    assert q.hayashi_yoshida([0.0, 1.0], [1.0, 2.0], [5.0, 6.0], [1.0, 3.0]) == 0.0
    assert q.hayashi_yoshida([0.0, 1.0], [1.0, 2.0], [1.0, 2.0], [1.0, 3.0]) == 0.0  # intervals only touch
    assert q.hayashi_yoshida([0.0, 2.0], [1.0, 2.0], [1.0, 3.0], [1.0, 3.0]) == 2.0
    assert q.hayashi_yoshida([0.0, 2.0], [0.0, 1e308], [0.0, 2.0], [0.0, 1e308]) == 0.0  # overflow gives 0.0


@pytest.mark.parametrize("args, text", [
    (([0.0], [1.0, 2.0], [0.0], [1.0, 2.0]), "ts_a and prices_a must have the same length"),
    (([0.0, 1.0], [1.0, 2.0], [0.0], [1.0, 2.0]), "ts_b and prices_b must have the same length"),
    (([0.0], [1.0], [0.0, 1.0], [1.0, 2.0]), "each series must have at least 2 observations"),
    (([0.0, NAN], [1.0, 2.0], [0.0, 1.0], [NAN, 2.0]), "ts_a/prices_a[1] is not finite"),
    (([0.0, 1.0], [1.0, 2.0], [0, 1, 2, 3], [1.0, 2.0, 3.0, NAN]), "ts_b/prices_b[3] is not finite"),
])
def test_hayashi_yoshida_validation(args, text):
    assert error_text(ValueError, lambda: q.hayashi_yoshida(*args)) == text


# ---- network ------------------------------------------------------------------------------------------------

def test_network_examples():
    net = q.lead_lag_network([X, Y], ["x", "y"], 1)
    assert net.edges == [("x", "y", pytest.approx(1.0))] and (net.leaders, net.laggers) == (["x"], ["y"])
    assert repr(net) == 'LeadLagNetwork(edges=1, leaders=["x"], laggers=["y"])'
    assert q.lead_lag_network([X, Y], ["x", "y"], 4).edges == [("y", "x", 1.0)]
    none = q.lead_lag_network([[1.0, 2.0, 3.0], [2.0, 4.0, 6.0]], ["a", "b"], 1)  # all peaks tie at lag -1
    assert none.edges == [("b", "a", 1.0)]
    flat = q.lead_lag_network([[1.0] * 5, X[:5]], ["a", "b"], 2)
    assert (flat.edges, flat.leaders, flat.laggers) == ([], [], [])
    net.edges.clear()
    assert len(net.edges) == 1


def test_network_rankings_follow_net_counts():
    rng = np.random.default_rng(9)
    base = rng.normal(size=300)
    s0 = base
    s1 = np.roll(base, 1) + 0.3 * rng.normal(size=300)  # s0 leads s1 by one step
    s2 = np.roll(base, 3) + 0.3 * rng.normal(size=300)  # and s2 by three, s1 leads s2 by two
    net = q.lead_lag_network([s2.tolist(), s0.tolist(), s1.tolist()], ["c", "a", "b"], 4)
    assert sorted(e[:2] for e in net.edges) == [("a", "b"), ("a", "c"), ("b", "c")]
    assert (net.leaders, net.laggers) == (["a"], ["c"])


def test_network_names_are_escaped_in_repr():
    net = q.lead_lag_network([X, Y], ['q"1\\', "t\tr\rn\n\x01\x7f\x85é"], 1)
    assert repr(net) == ('LeadLagNetwork(edges=1, leaders=["q\\"1\\\\"], '
                         'laggers=["t\\tr\\rn\\n\\u{1}\\u{7f}\\u{85}é"])')


@pytest.mark.parametrize("args, text", [
    (([X], ["a", "b"], 0), "series and names must have the same length"),
    (([X], ["a"], 0), "need at least 2 series to build a network"),
    (([X, Y], ["a", "b"], 0), "max_lag must be at least 1"),
    (([X[:5], X[:4], X], ["a", "b", "c"], 1), "series[1] has length 4, expected 5"),
    (([[1.0, 2.0], [2.0, 1.0]], ["a", "b"], 1), "series must have at least 3 observations"),
    (([X, Y[:5]], ["a", "b"], -1), "max_lag must be at least 1"),
])
def test_network_validation(args, text):
    assert error_text(ValueError, lambda: q.lead_lag_network(*args)) == text


@pytest.mark.parametrize("args, text", [
    ((X, Y[:5], -1), "x and y must have the same length"),
    ((X, Y, -1), "max_lag must be non-negative"),
    (([1.0, 2.0], [1.0, 2.0], 0), "series must have at least 3 observations"),
])
def test_cross_correlation_validation(args, text):
    assert error_text(ValueError, lambda: q.cross_correlation_lags(*args)) == text


# ---- Granger -------------------------------------------------------------------------------------------------

def paulson(f, d1, d2):
    if f == 0:
        return 1.0
    a, b, c = 2 / (9 * d1), 2 / (9 * d2), f ** 0.3333333333333333
    z = (c * (1 - b) - (1 - a)) / math.sqrt(a + b * c * c)
    return min(max(0.5 * math.erfc(z / math.sqrt(2)), 0.0), 1.0)


def statsmodels_f(x, y, max_lag):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        res = grangercausalitytests(np.column_stack([y, x]), max_lag)
    return {p: res[p][0]["ssr_ftest"] for p in res}


@pytest.mark.parametrize("seed, n, max_lag, coupling", [(0, 120, 4, 0.6), (1, 300, 6, 0.0), (2, 60, 3, 0.8),
                                                       (3, 500, 2, 0.1)])
def test_granger_matches_statsmodels(seed, n, max_lag, coupling):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    y = np.zeros(n)
    for t in range(2, n):
        y[t] = 0.4 * y[t - 1] + coupling * x[t - 2] + rng.normal()
    ref = statsmodels_f(x, y, max_lag)
    got = q.granger_causality(x.tolist(), y.tolist(), max_lag)
    # The reported lag is the one of smallest approximate p-value (ties: the smaller lag).
    ps = {p: paulson(f, d1, d2) for p, (f, _, d2, d1) in ref.items()}
    best = min(p for p in ps if ps[p] == min(ps.values()))
    if ps[best] >= 1.0:
        best = 1
    assert got.lag == best
    assert got.f_statistic == pytest.approx(ref[best][0], rel=1e-8)
    assert got.p_value == pytest.approx(ps[best], abs=2e-6)
    assert got.p_value == pytest.approx(f_dist.sf(ref[best][0], best, ref[best][2]), abs=5e-3)
    assert got.is_significant == (got.p_value < 0.05)
    if coupling >= 0.3:
        assert got.is_significant and got.lag >= 2


@pytest.mark.parametrize("x, y, max_lag", [
    ([1.0, 2.0, 3.0, 4.0], [1.0, 3.0, 2.0, 4.0], 1),
    ([1.0, 2.0, 3.0, 4.0, 6.0], [1.0, 3.0, 2.0, 4.0, 1.0], 1),
    ([0.0] * 30, list(np.random.default_rng(1).normal(size=30)), 3),  # singular: every lag skipped
])
def test_granger_default_result(x, y, max_lag):
    got = q.granger_causality(x, y, max_lag)
    assert (got.f_statistic, got.p_value, got.lag, got.is_significant) == (0.0, 1.0, 1, False)
    assert repr(got) == "GrangerResult(F=0.0000, p=1.0000, lag=1, significant=false)"


@pytest.mark.parametrize("x, y, max_lag, text", [
    ([1.0] * 5, [1.0] * 4, 0, "x and y must have the same length"),
    ([1.0] * 5, [1.0] * 5, 0, "max_lag must be at least 1"),
    ([1.0] * 2, [1.0] * 2, 0, "max_lag must be at least 1"),
    ([1.0] * 5, [1.0] * 5, 3, "series too short for the given max_lag"),
    ([1.0], [1.0], 2 ** 64 - 1, "series too short for the given max_lag"),
    ([1.0] * 10, [1.0] * 7 + [NAN, 1.0, 1.0], 2, "x[7] or y[7] is not finite"),
    ([1.0] * 3 + [INF] + [1.0] * 6, [1.0] * 10, 2, "x[3] or y[3] is not finite"),
])
def test_granger_validation(x, y, max_lag, text):
    assert error_text(ValueError, lambda: q.granger_causality(x, y, max_lag)) == text
