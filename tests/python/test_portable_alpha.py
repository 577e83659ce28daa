"""The portable_alpha module from Python: alpha and beta against
numpy.polyfit, R^2, residuals and tracking error against numpy, factor
exposures per factor, neutrality adjustments, the EWMA beta update, the
worked cases, records, reprs and docstrings."""
import math

import numpy as np
import pytest

import _quorvel as q
from helpers import error_text

NAN, INF = float("nan"), float("inf")


def test_registration_and_docs():
    names = q.__all__
    i = names.index("FactorExposure")
    assert names[i:i + 8] == ["FactorExposure", "AlphaDecomposition", "NeutralityTarget", "NeutralityAdjustment",
                              "beta_decompose", "compute_factor_exposures", "neutrality_adjustment",
                              "incremental_beta_update"]
    assert q.FactorExposure.__text_signature__ == "(factor_name, beta, r_squared, residual_vol)"
    assert q.NeutralityTarget.__text_signature__ == "(factor_name, target_beta=0.0, tolerance=0.05)"
    assert q.incremental_beta_update.__text_signature__ == (
        "(prev_cov, prev_var, new_port_ret, new_factor_ret, decay=0.94)")
    assert q.beta_decompose.__doc__.endswith("Uses OLS regression (Cholesky solve for single factor).")
    for cls in (q.AlphaDecomposition, q.NeutralityAdjustment):
        assert error_text(TypeError, cls) == "No constructor defined for " + cls.__name__


def test_constructed_records():
    t = q.NeutralityTarget("market")
    assert (t.factor_name, t.target_beta, t.tolerance) == ("market", 0.0, 0.05)
    assert repr(t) == "NeutralityTarget(factor='market', target=0.0000, tol=0.0500)"
    e = q.FactorExposure("mom", 1.25, 0.5, -3.0)
    assert (e.factor_name, e.beta, e.r_squared, e.residual_vol) == ("mom", 1.25, 0.5, -3.0)
    assert repr(e) == "FactorExposure(factor='mom', beta=1.2500, R2=0.5000)"
    with pytest.raises(AttributeError):
        e.beta = 0.0
    assert "argument 'factor_name'" in error_text(TypeError, lambda: q.NeutralityTarget(1))


@pytest.mark.parametrize("n, seed", [(5, 1), (60, 2), (500, 3)])
def test_beta_decompose_matches_polyfit(n, seed):
    rng = np.random.default_rng(seed)
    f = rng.normal(0, 0.01, n)
    p = 0.001 + 1.3 * f + rng.normal(0, 0.004, n)
    r = q.beta_decompose(p.tolist(), f.tolist())
    beta, alpha = np.polyfit(f, p, 1)
    assert r.beta == pytest.approx(beta, rel=1e-10)
    assert r.alpha == pytest.approx(alpha, rel=1e-8, abs=1e-15)
    resid = p - alpha - beta * f
    np.testing.assert_allclose(r.residual_returns, resid, atol=1e-14)
    assert r.r_squared == pytest.approx(1 - resid @ resid / np.sum((p - p.mean()) ** 2), rel=1e-10)
    assert r.tracking_error == pytest.approx(np.std(resid, ddof=1), rel=1e-9)
    assert r.information_ratio == pytest.approx(r.alpha / r.tracking_error, rel=1e-12)


def test_beta_decompose_worked_cases():
    x = [0.01, 0.02, 0.03, 0.04]
    r = q.beta_decompose(x, x)
    assert (r.beta, r.alpha, r.r_squared, r.tracking_error, r.information_ratio) == (1.0, 0.0, 1.0, 0.0, 0.0)
    assert r.residual_returns == [0.0] * 4
    r = q.beta_decompose([1.0, 2.0, 3.0], [1.0, 1.0, 1.0])
    assert (r.beta, r.alpha, r.residual_returns, r.r_squared, r.tracking_error, r.information_ratio) == (
        0.0, 2.0, [-1.0, 0.0, 1.0], 0.0, 1.0, 2.0)
    assert repr(r) == "AlphaDecomposition(alpha=2.0000, beta=0.0000, IR=2.0000)"
    r = q.beta_decompose([0.1, 0.2, 0.3, 0.4], [0.5, 0.6])
    assert (r.alpha, r.beta, r.r_squared, r.tracking_error, r.information_ratio) == (0.0,) * 5
    assert r.residual_returns == [0.1, 0.2, 0.3, 0.4]
    assert len(q.beta_decompose([1, 2, 3, 5, 8], [1, 2, 3, 4]).residual_returns) == 4
    r = q.beta_decompose([1.0, INF, 3.0], [1.0, 2.0, 3.0])
    assert (r.alpha, r.beta) == (0.0, 0.0)


def test_factor_exposures():
    rng = np.random.default_rng(4)
    m = rng.normal(size=(3, 80))
    p = 0.5 * m[0] - 0.2 * m[2] + rng.normal(0, 0.5, 80)
    ex = q.compute_factor_exposures(p.tolist(), ["a", "b"], m.tolist())
    assert [e.factor_name for e in ex] == ["a", "b"]
    for e, row in zip(ex, m):
        beta, alpha = np.polyfit(row, p, 1)
        assert e.beta == pytest.approx(beta, rel=1e-10)
        assert e.residual_vol == pytest.approx(np.std(p - alpha - beta * row, ddof=1), rel=1e-10)
        assert e.r_squared == pytest.approx(np.corrcoef(row, p)[0, 1] ** 2, rel=1e-9)
    assert len(q.compute_factor_exposures(p.tolist(), ["a", "b", "c"], m[:1].tolist())) == 1
    (e,) = q.compute_factor_exposures([0.1, 0.2, 0.3, 0.4], ["f"], [[0.5, 0.6]])
    assert (e.beta, e.r_squared) == (0.0, 0.0)
    assert e.residual_vol == pytest.approx(np.std([0.1, 0.2, 0.3, 0.4], ddof=1), rel=1e-14)


@pytest.mark.parametrize("current, target, tol, hedge, ok", [
    (1.2, 1.0, 0.1, -0.2, False),
    (1.2, 1.0, 0.25, -0.2, True),
    (1.0, 1.0, 0.0, -0.0, True),
    (1.0, 1.0, -0.1, -0.0, False),
    (NAN, 1.0, 1.0, 0.0, False),
    (1.0, 0.0, NAN, -1.0, False),
])
def test_neutrality_adjustment(current, target, tol, hedge, ok):
    (a,) = q.neutrality_adjustment([current], ["market"], [target], [tol])
    assert a.hedge_ratio == pytest.approx(hedge, abs=1e-15)
    assert math.copysign(1, a.hedge_ratio) == math.copysign(1, hedge)
    assert a.is_within_tolerance is ok
    assert a.factor_name == "market"


def test_neutrality_repr_and_cut():
    (a,) = q.neutrality_adjustment([1.2], ["market"], [1.0], [0.1])
    assert repr(a) == "NeutralityAdjustment(factor='market', hedge_ratio=-0.2000, ok=false)"
    (a,) = q.neutrality_adjustment([1.0], ["market"], [1.0], [0.1])
    assert repr(a) == "NeutralityAdjustment(factor='market', hedge_ratio=-0.0000, ok=true)"
    assert len(q.neutrality_adjustment([1, 2, 3], ["a", "b"], [0, 0, 0], [1, 1, 1])) == 2


@pytest.mark.parametrize("args, expected", [
    ((0.0, 0.0, 0.02, 0.01), (1.2e-5, 6e-6, 2.0)),
    ((0.3, 0.2, 0.02, 0.01, 1.0), (0.3, 0.2, 1.5)),
    ((0.3, 0.2, 0.02, 0.01, 1.5), (0.3, 0.2, 1.5)),
    ((0.3, 0.2, 0.02, 0.01, -0.5), (0.0002, 0.0001, 2.0)),
    ((0.0, 0.0, 0.02, 1e-11, 0.0), (2e-13, 1e-22, 0.0)),
])
def test_incremental_beta_update(args, expected):
    np.testing.assert_allclose(q.incremental_beta_update(*args), expected, rtol=1e-12, atol=0)


def test_incremental_beta_update_tracks_an_ewma():
    rng = np.random.default_rng(8)
    f = rng.normal(size=200)
    p = 0.7 * f + 0.3 * rng.normal(size=200)
    cov = var = 0.0
    for x, y in zip(p, f):
        cov, var, beta = q.incremental_beta_update(cov, var, x, y, 0.9)
    w = 0.1 * 0.9 ** np.arange(199, -1, -1)
    assert cov == pytest.approx(np.sum(w * f * p), rel=1e-12)
    assert beta == pytest.approx(np.sum(w * f * p) / np.sum(w * f * f), rel=1e-12)
    c, v, b = q.incremental_beta_update(0.0, 0.0, 1.0, 1.0, NAN)
    assert math.isnan(c) and math.isnan(v) and b == 0.0
