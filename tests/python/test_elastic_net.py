"""Elastic-net regression from Python: fits against scikit-learn's
ElasticNet, Lasso and Ridge (same objective scaling, tight tolerances),
cross-validation against a fold-by-fold scikit-learn search with the same
contiguous folds, prediction, the validation texts and their order, and the
record's properties and repr."""
import numpy as np
import pytest
from sklearn.linear_model import ElasticNet, Lasso, Ridge
from sklearn.metrics import r2_score

import _quorvel as q

NAN = float("nan")
RNG = np.random.default_rng(21)


def problem(n=80, p=6, noise=0.5, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, p)) * rng.uniform(0.5, 3.0, p) + rng.normal(size=p)
    beta = np.array([3.0, -2.0, 0.0, 0.0, 1.5, 0.0][:p] + [0.0] * max(p - 6, 0))
    return x, x @ beta + 4.0 + noise * rng.normal(size=n)


def test_registration_order_and_signatures():
    names = q.__all__
    i = names.index("ElasticNetResult")
    assert names[i:i + 6] == ["ElasticNetResult", "elastic_net_fit", "elastic_net_predict", "lasso_fit",
                              "ridge_fit", "elastic_net_cv"]
    assert q.elastic_net_fit.__text_signature__ == "(x, y, alpha=1.0, l1_ratio=0.5, max_iter=1000, tol=1e-6)"
    assert q.elastic_net_cv.__text_signature__ == "(x, y, alphas=None, l1_ratios=None, n_folds=5)"
    assert q.ElasticNetResult.__doc__ is None


@pytest.mark.parametrize("alpha, l1_ratio", [(0.1, 0.5), (1.0, 0.9), (0.01, 0.2), (0.5, 1.0), (0.3, 0.0)])
def test_elastic_net_matches_sklearn(alpha, l1_ratio):
    x, y = problem()
    ours = q.elastic_net_fit(x.tolist(), y.tolist(), alpha, l1_ratio, 100000, 1e-13)
    ref = ElasticNet(alpha=alpha, l1_ratio=l1_ratio, tol=1e-14, max_iter=100000).fit(x, y)
    np.testing.assert_allclose(ours.coefficients, ref.coef_, rtol=1e-8, atol=1e-9)
    assert ours.intercept == pytest.approx(ref.intercept_, rel=1e-8)
    assert ours.r_squared == pytest.approx(ref.score(x, y), rel=1e-9)
    assert ours.nonzero_count == int(np.sum(np.abs(ref.coef_) > 1e-10))
    assert (ours.alpha, ours.l1_ratio) == (alpha, l1_ratio)


@pytest.mark.parametrize("alpha", [0.05, 0.5, 2.0])
def test_lasso_and_ridge_match_sklearn(alpha):
    x, y = problem(n=120, p=6, seed=4)
    lasso = q.lasso_fit(x.tolist(), y.tolist(), alpha)
    ref = Lasso(alpha=alpha, tol=1e-14, max_iter=100000).fit(x, y)
    # The default stop (largest coefficient step below 1e-6) bounds the error.
    np.testing.assert_allclose(lasso.coefficients, ref.coef_, atol=1e-5)
    assert lasso.l1_ratio == 1.0
    ridge = q.ridge_fit(x.tolist(), y.tolist(), alpha)
    # (1/2n)||r||^2 + (alpha/2)||b||^2 is sklearn's ||r||^2 + (n alpha)||b||^2 scaled by 1/2n.
    ref = Ridge(alpha=alpha * len(y)).fit(x, y)
    np.testing.assert_allclose(ridge.coefficients, ref.coef_, atol=1e-5)
    assert ridge.intercept == pytest.approx(ref.intercept_, abs=1e-4)
    assert ridge.l1_ratio == 0.0


def test_worked_examples_and_repr():
    x, y = [[1.0], [2.0], [3.0], [4.0]], [2.0, 4.0, 6.0, 8.0]
    r = q.ridge_fit(x, y, 0.0)
    assert (r.coefficients, r.intercept, r.r_squared, r.nonzero_count) == ([2.0], 0.0, 1.0, 1)
    assert repr(r) == "ElasticNetResult(alpha=0.000000, l1_ratio=0.00, nonzero=1, R²=1.0000)"
    r = q.lasso_fit(x, y, 100.0)
    assert (r.coefficients, r.intercept, r.r_squared, r.nonzero_count) == ([0.0], 5.0, 0.0, 0)
    r = q.elastic_net_fit(x, y, max_iter=0)
    assert (r.coefficients, r.intercept) == ([0.0], 5.0)
    r = q.elastic_net_fit([[1.0, 7.0], [2.0, 7.0], [3.0, 7.0]], [1.0, 2.0, 3.5], 0.0)
    assert r.coefficients[1] == 0.0 and r.coefficients[0] == pytest.approx(1.25)
    assert r.intercept == pytest.approx(2.1666666666666665 - 1.25 * 2.0)
    assert q.ridge_fit(x, [3.0] * 4, 0.1).r_squared == 0.0
    assert q.elastic_net_fit(x, y, l1_ratio=1.5).l1_ratio == 1.0
    assert q.elastic_net_fit(x, y, l1_ratio=-0.2).l1_ratio == 0.0
    with pytest.raises(TypeError, match="No constructor defined for ElasticNetResult"):
        q.ElasticNetResult()
    with pytest.raises(AttributeError):
        r.alpha = 2.0
    c = r.coefficients
    c.append(9.0)
    assert len(r.coefficients) == 2


def test_non_finite_data_flows_to_zero_outputs():
    r = q.elastic_net_fit([[1.0], [NAN], [3.0]], [1.0, 2.0, 3.0])
    assert r.intercept == 0.0 and r.r_squared == 0.0
    assert q.elastic_net_predict([[1.0]], r) == [0.0]


@pytest.mark.parametrize("call, text", [
    (lambda: q.elastic_net_fit([], [], alpha=-1.0), "x and y must not be empty"),
    (lambda: q.elastic_net_fit([[1.0]], []), "x and y must not be empty"),
    (lambda: q.elastic_net_fit([[1.0], [2.0]], [1.0]), "x and y must have the same number of rows"),
    (lambda: q.elastic_net_fit([[], [1.0]], [1.0, 2.0]), "x must have at least one feature"),
    (lambda: q.ridge_fit([[1.0], [2.0, 3.0]], [1.0, 2.0]), "all rows in x must have the same length"),
    (lambda: q.lasso_fit([[1.0], [2.0]], [1.0, 2.0], -1.0), "alpha must be non-negative"),
    (lambda: q.elastic_net_cv([[1.0], [2.0], [3.0]], [1.0, 2.0, 3.0], alphas=[-1.0]), "alpha must be non-negative"),
    (lambda: q.elastic_net_cv([[1.0], [2.0]], [1.0, 2.0], alphas=[]), "alphas must not be empty"),
    (lambda: q.elastic_net_cv([[1.0], [2.0]], [1.0, 2.0], l1_ratios=[]), "l1_ratios must not be empty"),
    (lambda: q.elastic_net_cv([], [], alphas=[]), "x and y must not be empty"),
])
def test_validation_texts(call, text):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == text


@pytest.mark.parametrize("call, exc, text", [
    (lambda: q.elastic_net_fit("ab", [1.0]), TypeError, "argument 'x': "),
    (lambda: q.elastic_net_fit([[1.0]], [1.0], max_iter=-1), OverflowError, "negative"),
    (lambda: q.elastic_net_cv([[1.0]], [1.0], n_folds=2.0), TypeError, "argument 'n_folds': "),
    (lambda: q.elastic_net_predict([[1.0]], "r"), TypeError, "argument 'result': 'str' object cannot be converted"),
])
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc and text in str(info.value)


def test_predict():
    x, y = problem(n=50, p=3, seed=9)
    r = q.elastic_net_fit(x.tolist(), y.tolist(), 0.2, 0.4)
    ref = x @ np.array(r.coefficients) + r.intercept
    np.testing.assert_allclose(q.elastic_net_predict(x.tolist(), r), ref, rtol=1e-13)
    assert q.elastic_net_predict([], r) == []
    with pytest.raises(ValueError, match="^feature dimension mismatch$"):
        q.elastic_net_predict([[1.0, 2.0, 3.0], [1.0, 2.0]], r)


def cv_reference(x, y, alphas, ratios, n_folds):
    """Contiguous folds (the last takes the remainder), sklearn fits, best mean test R^2."""
    n = len(y)
    k = min(n, max(n_folds, 2))
    size = n // k
    best, best_score = (alphas[0], ratios[0]), -np.inf
    for a in alphas:
        for l1 in ratios:
            scores = []
            for f in range(k):
                lo, hi = f * size, (n if f == k - 1 else (f + 1) * size)
                test = np.arange(lo, hi)
                train = np.setdiff1d(np.arange(n), test)
                m = ElasticNet(alpha=a, l1_ratio=l1, tol=1e-14, max_iter=100000).fit(x[train], y[train])
                scores.append(r2_score(y[test], m.predict(x[test])))
            if np.mean(scores) > best_score:
                best, best_score = (a, l1), np.mean(scores)
    return best


@pytest.mark.parametrize("n_folds", [3, 5])
def test_cross_validation_picks_the_sklearn_best_pair(n_folds):
    x, y = problem(n=60, p=6, noise=1.0, seed=2)
    alphas, ratios = [0.001, 0.3, 3.0, 30.0], [0.2, 1.0]
    best = cv_reference(x, y, alphas, ratios, n_folds)
    r = q.elastic_net_cv(x.tolist(), y.tolist(), alphas, ratios, n_folds)
    assert (r.alpha, r.l1_ratio) == best
    full = q.elastic_net_fit(x.tolist(), y.tolist(), *best)
    assert r.coefficients == full.coefficients


@pytest.mark.parametrize("n, n_folds", [(1, 5), (2, 5), (3, 5), (4, 1), (3, 100)])
def test_cross_validation_degenerate_folds_keep_the_first_pair(n, n_folds):
    x = [[float(i)] for i in range(n)]
    y = [2.0 * i + 1.0 for i in range(n)]
    r = q.elastic_net_cv(x, y, [0.5, 0.001], [0.3, 1.0], n_folds)
    if n <= 3:
        assert (r.alpha, r.l1_ratio) == (0.5, 0.3)
    else:  # two folds of two rows: the smaller penalty fits better
        assert r.alpha == 0.001


def test_a_long_fit_answers_ctrl_c():
    import signal
    import time

    def on_alarm(signum, frame):
        raise KeyboardInterrupt

    x, y = problem(n=200, p=6)
    previous = signal.signal(signal.SIGALRM, on_alarm)
    try:
        start = time.monotonic()
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        with pytest.raises(KeyboardInterrupt):
            q.elastic_net_fit(x.tolist(), y.tolist(), 0.1, 0.5, 10 ** 15, 0.0)  # tol 0: never stops
        assert time.monotonic() - start < 5.0
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def exact_design(n, p):
    """A design and response built with exact arithmetic only."""
    x = [[((i * 7919 + j * 104729) % 997) / 997.0 - 0.5 + 0.01 * j for j in range(p)] for i in range(n)]
    y = [sum((j + 1) * 0.5 * (-1) ** j * row[j] for j in range(p)) + ((i * 31) % 17) / 17.0 for i, row in enumerate(x)]
    return x, y


# Fits of exact_design(240, 7), digit for digit: (coefficients, intercept, R^2) as float.hex.
FITS = {
    "elastic net": (lambda x, y: q.elastic_net_fit(x, y, 0.01, 0.5),
                    ["0x1.58e995fd63787p-2", "-0x1.97e38d3400afdp-2", "0x1.6d733311d1668p-1", "-0x1.35afbd8208b6cp+0",
                     "0x1.486a8f9be84d0p+0", "-0x1.b3fcd865da215p+0", "0x1.6e5ab834b52b8p+1"],
                    "0x1.d75101204660ep-2", "0x1.a737271c98bbep-1"),
    "lasso": (lambda x, y: q.lasso_fit(x, y, 0.003),
              ["0x1.1aa0339d0cfcdp-1", "-0x1.8412553725f1cp-1", "0x1.3fe0b205a8a28p+0", "-0x1.cc7991e60275ep+0",
               "0x1.150847a30b0ecp+1", "-0x1.5c2d4856965d1p+1", "0x1.b6e8059af4bb5p+1"],
              "0x1.dc9187337acc4p-2", "0x1.cc88cbb90a38bp-1"),
    "ridge": (lambda x, y: q.ridge_fit(x, y, 0.2),
              ["-0x1.a48ab10a564e0p-6", "-0x1.b659b447a0172p-4", "0x1.1928d54784034p-5", "-0x1.1b4e8647931c7p-3",
               "0x1.8c149b32d20dep-3", "0x1.f7cfee628047cp-6", "0x1.4d30996bef6b0p-1"],
              "0x1.fcc2964de1856p-2", "0x1.28eb006319bbep-2"),
    "cross-validated": (lambda x, y: q.elastic_net_cv(x, y, [0.001, 0.01], [0.5, 1.0], 4),
                        ["0x1.49ab965a9cb0dp-1", "-0x1.d9dd5850906b9p-1", "0x1.6f42d99c1abfdp+0",
                         "-0x1.f51cd4a1f87c5p+0", "0x1.2e168d24236dcp+1", "-0x1.740af23fbf3eap+1",
                         "0x1.c1f139ddf8e4fp+1"],
                        "0x1.dd673aa078a87p-2", "0x1.cf1a3147f202ep-1"),
    "no iterations": (lambda x, y: q.elastic_net_fit(x, y, 0.1, 0.5, 0), ["0x0.0p+0"] * 7, "0x1.10c84ca387a54p-1",
                      "0x0.0p+0"),
}


@pytest.mark.parametrize("name", FITS)
@pytest.mark.parametrize("layout", ["lists", "array", "Fortran array", "rows of arrays"])
def test_fits_are_digit_for_digit_the_same_from_lists_and_arrays(name, layout):
    x, y = exact_design(240, 7)
    a = np.array(x)
    x = {"lists": x, "array": a, "Fortran array": np.asfortranarray(a), "rows of arrays": list(a)}[layout]
    fit, coefficients, intercept, r_squared = FITS[name]
    r = fit(x, np.array(y) if layout != "lists" else y)
    assert [c.hex() for c in r.coefficients] == coefficients
    assert (r.intercept.hex(), r.r_squared.hex()) == (intercept, r_squared)
    predicted = q.elastic_net_predict(x, r)
    assert predicted == q.elastic_net_predict(a.tolist(), r)
