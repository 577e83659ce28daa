"""The robust_portfolio module from Python: robust_optimize against scipy's
SLSQP on the same objective and constraints, the worked two-asset cases,
worst_case_return against its closed form, the frontier's budgets and first
point, validation texts and their order, the record, repr and docstrings."""
import math

import numpy as np
import pytest
from scipy.optimize import minimize

import _quorvel as q
from helpers import error_text

NAN, INF = float("nan"), float("inf")
MU = [0.1, 0.05]
COV = [[0.04, 0.0], [0.0, 0.01]]


def scipy_robust(mu, cov, delta, kappa, lo=0.0, hi=1.0):
    mu, cov, delta = map(np.asarray, (mu, cov, delta))
    lam = 0.5 / np.mean(np.abs(mu))

    def neg(w):
        return -(w @ mu - kappa * np.sqrt(np.sum((w * delta) ** 2) + 1e-300) - lam * w @ cov @ w)
    n = len(mu)
    res = minimize(neg, np.full(n, 1 / n), method="SLSQP", bounds=[(lo, hi)] * n,
                   constraints=[{"type": "eq", "fun": lambda w: w.sum() - 1}], options={"ftol": 1e-14, "maxiter": 500})
    return res.x, -res.fun, lam


def objective(w, mu, cov, delta, kappa, lam):
    w = np.asarray(w)
    return w @ mu - kappa * np.linalg.norm(w * np.asarray(delta)) - lam * w @ np.asarray(cov) @ w


def test_registration_and_docs():
    names = q.__all__
    i = names.index("RobustPortfolioResult")
    assert names[i:i + 4] == ["RobustPortfolioResult", "robust_optimize", "worst_case_return",
                              "robust_efficient_frontier"]
    assert q.robust_optimize.__text_signature__ == (
        "(expected_returns, covariance, return_uncertainty, uncertainty_budget, max_weight=1.0, min_weight=0.0)")
    assert q.robust_efficient_frontier.__text_signature__ == (
        "(expected_returns, covariance, return_uncertainty, n_points=20)")
    assert "Uncertainty radius for each asset's expected return." in q.robust_optimize.__doc__
    assert "(worst_case_return, portfolio_risk) pairs." in q.robust_efficient_frontier.__doc__
    assert q.RobustPortfolioResult.weights.__doc__ == "Optimal portfolio weights (sum to 1)."
    assert error_text(TypeError, q.RobustPortfolioResult) == "No constructor defined for RobustPortfolioResult"


@pytest.mark.parametrize("delta, kappa, hi, lo, weights, wc, nom", [
    ([0.0, 0.0], 0.0, 1.0, 0.0, [0.275, 0.725], 0.06375, 0.06375),
    ([0.0, 0.0], 0.0, 0.6, 0.0, [0.4, 0.6], None, None),
    ([0.05, 0.01], 1.0, 1.0, 0.0, [0.2222, 0.7778], 0.04755, 0.06111),
])
def test_worked_two_asset_cases(delta, kappa, hi, lo, weights, wc, nom):
    r = q.robust_optimize(MU, COV, delta, kappa, hi, lo)
    np.testing.assert_allclose(r.weights, weights, atol=2e-4)
    if wc is not None:
        assert r.worst_case_return == pytest.approx(wc, abs=1e-4)
        assert r.nominal_return == pytest.approx(nom, abs=1e-4)
    assert r.uncertainty_budget == kappa


def test_repr_of_the_mean_variance_case():
    r = q.robust_optimize(MU, COV, [0.0, 0.0], 0.0)
    assert repr(r) == "RobustPortfolioResult(n=2, weights=[0.2750, 0.7250], wc_ret=0.063750, nom_ret=0.063750)"


@pytest.mark.parametrize("n, seed, kappa, lo, hi", [(4, 1, 0.5, 0.0, 1.0), (6, 2, 1.5, 0.0, 0.4), (5, 3, 0.2, -0.2, 0.8)])
def test_matches_scipy_slsqp(n, seed, kappa, lo, hi):
    rng = np.random.default_rng(seed)
    mu = rng.uniform(0.02, 0.15, n)
    a = rng.normal(size=(n, n)) * 0.1
    cov = a @ a.T + np.diag(rng.uniform(0.005, 0.03, n))
    delta = rng.uniform(0.0, 0.05, n)
    r = q.robust_optimize(mu.tolist(), cov.tolist(), delta.tolist(), kappa, hi, lo)
    w_ref, f_ref, lam = scipy_robust(mu, cov, delta, kappa, lo, hi)
    w = np.array(r.weights)
    assert w.sum() == pytest.approx(1.0, abs=1e-9)
    assert (w >= lo - 1e-12).all() and (w <= hi + 1e-12).all()
    # Projected gradient with a shrinking step: close to the optimum in value
    # and in weights.
    assert objective(w, mu, cov, delta, kappa, lam) == pytest.approx(f_ref, abs=1e-6)
    np.testing.assert_allclose(w, w_ref, atol=5e-3)
    assert r.worst_case_return == pytest.approx(w @ mu - kappa * np.linalg.norm(w * delta), abs=1e-12)
    assert r.nominal_return == pytest.approx(w @ mu, abs=1e-12)


def test_identical_assets_keep_the_uniform_start():
    r = q.robust_optimize([0.1] * 3, np.diag([0.04] * 3).tolist(), [0.0] * 3, 0.0)
    assert r.weights == [0.3333333333333333] * 3


def test_short_positions_allowed_by_a_negative_minimum():
    r = q.robust_optimize([0.2, 0.01], [[0.01, 0.0], [0.0, 0.01]], [0.0, 0.0], 0.0, 1.5, -0.5)
    assert r.weights[1] < 0 and sum(r.weights) == pytest.approx(1.0)


@pytest.mark.parametrize("args, expected", [
    (([0.5, 0.5], [0.1, 0.05], [0.02, 0.02], 2.0), 0.075 - 2 * math.sqrt(0.0002)),
    (([], [], [], 1.0), 0.0),
    (([1.0], [0.1], [0.1], -1.0), 0.2),
    (([1.0], [NAN], [0.1], 1.0), -0.1),
])
def test_worst_case_return(args, expected):
    assert q.worst_case_return(*args) == pytest.approx(expected, abs=1e-15)


def test_frontier():
    delta = [0.05, 0.01]
    pts = q.robust_efficient_frontier(MU, COV, delta, 3)
    assert len(pts) == 3
    first = q.robust_optimize(MU, COV, delta, 0.0)
    w = first.weights
    # The risk w' (COV w), summed in index order as the module does (not
    # with BLAS, whose kernels differ between CPUs).
    risk = 0.0
    for wi, row in zip(w, COV):
        s = 0.0
        for c, wj in zip(row, w):
            s += c * wj
        risk += wi * s
    assert pts[0] == (first.worst_case_return, math.sqrt(risk))
    for (ret, risk), kappa in zip(pts, [0.0, 0.25, 0.5]):
        r = q.robust_optimize(MU, COV, delta, kappa)
        assert ret == r.worst_case_return
    assert [p[0] for p in pts] == sorted((p[0] for p in pts), reverse=True)
    assert len(q.robust_efficient_frontier(MU, COV, delta)) == 20


@pytest.mark.parametrize("args, message", [
    (([0.1], [[0.04]], [0.0], 0.0), "need at least 2 assets"),
    ((MU, [[0.04, 0.0]], [0.0, 0.0], 0.0), "covariance matrix rows must match number of assets"),
    ((MU, [[0.04, NAN], [0.0]], [0.0, 0.0], 0.0), "non-finite value in covariance at (0, 1)"),
    ((MU, [[0.04, 0.0], [0.0]], [0.0, 0.0], 0.0), "covariance matrix row 1 has wrong length"),
    ((MU, COV, [0.0], 0.0), "return_uncertainty must match number of assets"),
    (([0.1, INF], COV, [NAN, 0.0], 0.0), "non-finite expected return at index 1"),
    ((MU, COV, [0.0, -0.1], 0.0), "return_uncertainty[1] must be non-negative and finite"),
    ((MU, COV, [0.0, 0.0], NAN), "uncertainty_budget must be non-negative and finite"),
    ((MU, COV, [0.0, 0.0], -1.0), "uncertainty_budget must be non-negative and finite"),
    ((MU, COV, [0.0, 0.0], 0.0, INF), "weight bounds must be finite"),
    ((MU, COV, [0.0, 0.0], 0.0, 0.3, 0.4), "min_weight must be <= max_weight"),
    ((MU, COV, [0.0, 0.0], 0.0, 1.0, 0.6), "min_weight * n_assets > 1: infeasible"),
    ((MU, COV, [0.0, 0.0], 0.0, 0.4), "max_weight * n_assets < 1: infeasible"),
])
def test_optimize_validation(args, message):
    assert error_text(ValueError, lambda: q.robust_optimize(*args)) == message


def test_accepted_edges_and_other_errors():
    q.robust_optimize(MU, COV, [0.0, -0.0], -0.0)
    r = q.robust_optimize(MU, COV, [0.0, 0.0], 0.0, 1.0, 0.5)
    assert r.weights == [0.5, 0.5]
    assert error_text(ValueError, lambda: q.worst_case_return([1.0], [1.0, 2.0], [0.0], 1.0)) == (
        "all vectors must have the same length")
    assert error_text(ValueError, lambda: q.robust_efficient_frontier(MU, COV, [0.0, 0.0], 1)) == (
        "n_points must be at least 2")
    assert error_text(ValueError, lambda: q.robust_efficient_frontier([0.1], [[1.0]], [0.0], 1)) == (
        "need at least 2 assets")
    with pytest.raises(MemoryError):
        q.robust_efficient_frontier(MU, COV, [0.0, 0.0], 2**62)
