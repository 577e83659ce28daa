"""The entropy_pool module from Python: posteriors against scipy.optimize on
the dual (with non-positive multipliers for "<=" views), the worked tilt,
inequality views that hold at the prior or bind at the optimum, singular and
unreachable views (the latter logged), validation texts and their order,
posterior moments against numpy, records, reprs and docstrings."""
import hashlib
import math

import numpy as np
import pytest
from scipy.optimize import minimize
from scipy.special import logsumexp, softmax

import _quorvel as q
from helpers import error_text

NAN, INF = float("nan"), float("inf")
V = q.ViewConstraint


def scipy_dual(prior, scen, views):
    """L-BFGS-B on the dual of the relative-entropy projection (non-positive
    multipliers for the "<=" views), the view matrix applied to all
    scenarios in one product."""
    a = np.array([v.coefficients for v in views]) @ np.asarray(scen, dtype=float).T
    b = np.array([v.bound for v in views])
    logp = np.log(np.asarray(prior))

    def f(lam):
        return logsumexp(logp + lam @ a) - lam @ b

    def grad(lam):
        return a @ softmax(logp + lam @ a) - b
    bounds = [(None, None) if v.is_equality else (None, 0.0) for v in views]
    res = minimize(f, np.zeros(len(views)), jac=grad, method="L-BFGS-B", bounds=bounds,
                   options={"ftol": 1e-15, "gtol": 1e-12, "maxiter": 1000})
    return softmax(logp + res.x @ a)


def problem(S, n, seed):
    rng = np.random.default_rng(seed)
    scen = rng.normal(size=(S, n))
    prior = rng.uniform(0.5, 1.5, S)
    return (prior / prior.sum()).tolist(), scen.tolist()


def test_registration_and_docs():
    names = q.__all__
    i = names.index("EntropyPoolResult")
    assert names[i:i + 5] == ["EntropyPoolResult", "ViewConstraint", "entropy_pool", "posterior_mean",
                              "posterior_covariance"]
    assert V.__text_signature__ == "(coefficients, bound, is_equality=True)"
    assert V.__doc__.startswith("A linear view constraint on the scenario set.\n\nFor equality:")
    assert q.entropy_pool.__text_signature__ == "(prior_probs, scenarios, views)"
    assert "Prior scenario probabilities (must sum to ~1)." in q.entropy_pool.__doc__
    assert q.EntropyPoolResult.effective_scenarios.__doc__ == "Effective number of scenarios = exp(-sum p_i ln p_i)."
    assert error_text(TypeError, q.EntropyPoolResult) == "No constructor defined for EntropyPoolResult"


def test_view_constraint():
    v = V([1.0, 0.0, -1.0], 0.05)
    assert (v.coefficients, v.bound, v.is_equality) == ([1.0, 0.0, -1.0], 0.05, True)
    assert repr(v) == "ViewConstraint(n_coeffs=3, bound=0.0500, ==)"
    assert repr(V([1.0], 0.1, False)) == "ViewConstraint(n_coeffs=1, bound=0.1000, <=)"
    with pytest.raises(AttributeError):
        v.bound = 1.0
    assert error_text(ValueError, lambda: V([], NAN)) == "coefficients must not be empty"
    assert error_text(ValueError, lambda: V([INF], NAN)) == "bound must be finite"
    assert error_text(ValueError, lambda: V([1.0, NAN], 0.0)) == "non-finite coefficient at index 1"
    assert "argument 'is_equality'" in error_text(TypeError, lambda: V([1.0], 0.0, 1))


def test_worked_tilt():
    r = q.entropy_pool([0.25] * 4, [[0.0], [1.0], [2.0], [3.0]], [V([1.0], 2.0)])
    lam = 0.41962
    ref = np.exp(lam * np.arange(4))
    np.testing.assert_allclose(r.posterior_probs, ref / ref.sum(), atol=1e-5)
    np.testing.assert_allclose(r.posterior_probs, [0.1197, 0.1820, 0.2770, 0.4214], atol=1e-4)
    assert np.dot(r.posterior_probs, range(4)) == pytest.approx(2.0, abs=1e-10)
    assert r.relative_entropy == pytest.approx(0.1024, abs=1e-4)
    assert r.effective_scenarios == pytest.approx(3.611, abs=1e-3)
    assert repr(r) == "EntropyPoolResult(n_scenarios=4, rel_entropy=0.1024, eff_scenarios=3.6)"
    assert r.prior_probs == [0.25] * 4


@pytest.mark.parametrize("S, n, seed, specs", [
    (30, 2, 1, [([1.0, 0.0], 0.3, True)]),
    (50, 3, 2, [([1.0, 0.0, 0.0], 0.2, True), ([0.0, 1.0, -1.0], -0.1, True)]),
    (60, 3, 3, [([1.0, 0.0, 0.0], -0.2, False), ([0.0, 1.0, 0.0], 0.1, True)]),
    (40, 2, 4, [([1.0, 0.0], -0.3, False), ([0.0, 1.0], -0.2, False), ([1.0, 1.0], 5.0, False)]),
])
def test_matches_scipy_on_the_dual(S, n, seed, specs):
    prior, scen = problem(S, n, seed)
    views = [V(c, b, eq) for c, b, eq in specs]
    r = q.entropy_pool(prior, scen, views)
    ref = scipy_dual(prior, scen, views)
    np.testing.assert_allclose(r.posterior_probs, ref, rtol=1e-6, atol=1e-9)
    p = np.array(r.posterior_probs)
    for v in views:
        e = p @ (np.array(scen) @ v.coefficients)
        if v.is_equality:
            assert e == pytest.approx(v.bound, abs=1e-9)
        else:
            assert e <= v.bound + 1e-9
    kl = float(np.sum(p * np.log(p / np.array(prior))))
    assert r.relative_entropy == pytest.approx(kl, rel=1e-9)
    assert r.effective_scenarios == pytest.approx(math.exp(-np.sum(p * np.log(p))), rel=1e-12)


# Posteriors recorded to the last bit (a digest of the float64 bytes), with
# a zero prior entry, equality and "<=" views: the sums keep their order.
@pytest.mark.parametrize("S, n, seed, specs, digest, rel_entropy, eff", [
    (200, 3, 1, [([1.0, 0.0, 0.0], 0.2, True), ([0.0, 1.0, -1.0], -0.1, True), ([0.0, 0.0, 1.0], 0.3, False)],
     "026f1fc97ba280c3", "0x1.171810bb2bd6ep-4", "0x1.6522dce8cf4a8p+7"),
    (501, 2, 2, [([1.0, 0.5], 0.4, True)], "3326a78c26817e82", "0x1.02f55924ae9dbp-4", "0x1.be6fcbb617f06p+8"),
    (64, 4, 3, [([1.0, 0, 0, 0], 0.1, True), ([0, 1.0, 0, 0], -0.2, True), ([0, 0, 1.0, 1.0], 0.05, True),
                ([0, 0, 0, 1.0], -0.3, False), ([1.0, 1.0, 1.0, 1.0], 5.0, False)],
     "99d5b88473044fa6", "0x1.85277149984c9p-3", "0x1.961c05a05303cp+5"),
])
def test_recorded_posteriors(S, n, seed, specs, digest, rel_entropy, eff):
    rng = np.random.default_rng(seed)
    scen = rng.normal(size=(S, n))
    prior = rng.uniform(0.5, 1.5, S)
    prior[S // 3] = 0.0
    prior /= prior.sum()
    for args in ((prior.tolist(), scen.tolist()), (prior, scen)):
        r = q.entropy_pool(*args, [V(*s) for s in specs])
        assert hashlib.sha256(np.array(r.posterior_probs).tobytes()).hexdigest()[:16] == digest
        assert (r.relative_entropy.hex(), r.effective_scenarios.hex()) == (rel_entropy, eff)


def test_inequality_views_hold_at_the_prior_or_bind():
    prior, scen = problem(20, 1, 7)
    mean = float(np.dot(prior, [s[0] for s in scen]))
    # Already satisfied: the posterior is the prior.
    r = q.entropy_pool(prior, scen, [V([1.0], mean + 0.5, False)])
    np.testing.assert_allclose(r.posterior_probs, prior, rtol=1e-15)
    assert r.relative_entropy == pytest.approx(0.0, abs=1e-15)
    # Violated: binds, exactly as the equality view at the same bound.
    ineq = q.entropy_pool(prior, scen, [V([1.0], mean - 0.3, False)])
    eq = q.entropy_pool(prior, scen, [V([1.0], mean - 0.3, True)])
    np.testing.assert_allclose(ineq.posterior_probs, eq.posterior_probs, rtol=1e-12)
    # An equality that pushes the mean up makes a "<=" view bind only when
    # the push crosses its bound.
    up = q.entropy_pool(prior, scen, [V([1.0], mean + 0.4, True), V([1.0], mean + 1.0, False)])
    only = q.entropy_pool(prior, scen, [V([1.0], mean + 0.4, True)])
    np.testing.assert_allclose(up.posterior_probs, only.posterior_probs, rtol=1e-15)


def test_prior_that_satisfies_the_views():
    prior = [0.25] * 4
    scen = [[0.0], [1.0], [2.0], [3.0]]
    r = q.entropy_pool(prior, scen, [V([1.0], 1.5)])
    assert r.posterior_probs == prior
    assert r.relative_entropy == 0.0 and r.effective_scenarios == pytest.approx(4.0, rel=1e-15)
    # A zero prior keeps a floor weight and takes no part in the entropy.
    r = q.entropy_pool([0.5, 0.5, 0.0], [[0.0], [1.0], [2.0]], [V([1.0], 0.5)])
    assert r.posterior_probs[2] == pytest.approx(math.exp(-30), rel=1e-9)
    # A prior summing to 1.005 passes; the posterior sums to 1.
    r = q.entropy_pool([0.505, 0.5], [[0.0], [1.0]], [V([1.0], 0.3)])
    assert sum(r.posterior_probs) == pytest.approx(1.0, abs=1e-15)
    assert r.prior_probs == [0.505, 0.5]


def test_identical_views_and_unreachable_view(capfd):
    prior, scen = problem(25, 2, 5)
    one = q.entropy_pool(prior, scen, [V([1.0, 0.0], 0.4)])
    two = q.entropy_pool(prior, scen, [V([1.0, 0.0], 0.4), V([1.0, 0.0], 0.4)])
    np.testing.assert_allclose(two.posterior_probs, one.posterior_probs, rtol=1e-7)
    capfd.readouterr()
    r = q.entropy_pool([0.25] * 4, [[0.0], [0.5], [0.8], [1.0]], [V([1.0], 2.0)])
    assert r.posterior_probs[3] > 0.999999 and min(r.posterior_probs) > 0
    assert "entropy pooling did not converge" in capfd.readouterr().out


@pytest.mark.parametrize("prior, scen, views, message", [
    ([1.0], [[1.0], [2.0]], [V([1.0], 0.0)], "need at least 2 scenarios"),
    ([0.5, 0.5], [[1.0]], [V([1.0], 0.0)], "scenarios length must match prior_probs length"),
    ([0.5, 0.5], [[1.0], [2.0]], [], "need at least one view constraint"),
    ([-1.0, 0.5], [[1.0, 2.0], [3.0]], [V([1.0], 0.0)], "scenario 1 has 1 variables, expected 2"),
    ([-1.0, 0.5], [[1.0, NAN], [3.0, 4.0]], [V([1.0], 0.0)], "non-finite value in scenario 0, variable 1"),
    ([0.5, NAN], [[1.0], [2.0]], [V([1.0], 0.0)], "prior_probs[1] must be non-negative and finite"),
    ([-0.1, 1.1], [[1.0], [2.0]], [V([1.0], 0.0)], "prior_probs[0] must be non-negative and finite"),
    ([0.51, 0.51], [[1.0], [2.0]], [V([1.0, 2.0], 0.0)], "prior_probs must sum to ~1 (got 1.02)"),
    ([0.49, 0.5], [[1.0], [2.0]], [V([1.0], 0.0)], "prior_probs must sum to ~1 (got 0.99)"),
    ([0.5, 0.5], [[1.0], [2.0]], [V([1.0], 0.0), V([1.0, 2.0], 0.0)],
     "view 1 has 2 coefficients, expected 1 (one per variable)"),
])
def test_validation(prior, scen, views, message):
    assert error_text(ValueError, lambda: q.entropy_pool(prior, scen, views)) == message


def test_views_argument_conversion():
    assert "argument 'views'" in error_text(TypeError, lambda: q.entropy_pool([0.5, 0.5], [[1.0], [2.0]], [1]))
    q.entropy_pool([0.5, 0.5], [[1.0], [2.0]], (V([1.0], 1.5),))
    q.entropy_pool([-0.0, 1.0], [[1.0], [2.0]], [V([1.0], 1.5)])


@pytest.mark.parametrize("probs, scen, mean, cov", [
    ([0.5, 0.5], [[1.0, 2.0], [3.0, 4.0]], [2.0, 3.0], [[1.0, 1.0], [1.0, 1.0]]),
    ([1.0, 1.0], [[1.0, 2.0], [3.0, 4.0]], [4.0, 6.0], [[10.0, 14.0], [14.0, 20.0]]),
    ([], [], [], []),
    ([1.0], [[]], [], []),
])
def test_posterior_moments(probs, scen, mean, cov):
    assert q.posterior_mean(probs, scen) == mean
    assert q.posterior_covariance(probs, scen) == cov


def test_posterior_moments_against_numpy():
    rng = np.random.default_rng(2)
    x = rng.normal(size=(40, 4))
    p = rng.uniform(size=40)
    p /= p.sum()
    np.testing.assert_allclose(q.posterior_mean(p.tolist(), x.tolist()), p @ x, rtol=1e-13)
    np.testing.assert_allclose(q.posterior_covariance(p.tolist(), x.tolist()),
                               np.cov(x.T, aweights=p, bias=True), rtol=1e-12)
    for fn in (q.posterior_mean, q.posterior_covariance):
        assert error_text(ValueError, lambda: fn([1.0], [])) == "probs and scenarios must have same length"
        assert error_text(ValueError, lambda: fn([1.0, 1.0], [[1.0, 2.0], [1.0]])) == (
            "scenario 1 has 1 variables, expected 2")


def test_tables_that_cannot_fit_raise_memory_error():
    # One view per scenario over 100,000 scenarios: a 10^10-entry view matrix.
    S = 100_000
    view = V([1.0], 0.5)
    with pytest.raises(MemoryError):
        q.entropy_pool([1.0 / S] * S, [[0.0]] * S, [view] * S)
    # A single scenario of 100,000 values asks for a 10^10-entry covariance.
    with pytest.raises(MemoryError):
        q.posterior_covariance([1.0], [[0.0] * S])
