"""The kalman module from Python: KalmanFilter against a numpy Kalman filter
on random linear-Gaussian systems, UnscentedKF against KalmanFilter on the
same linear models (the unscented transform is exact for linear maps), the
worked one-dimensional steps, validation texts, refused setters that leave
the filter unchanged, the singular-innovation fallbacks, reprs, docstrings
and text signatures."""
import math
import threading

import numpy as np
import pytest
from scipy import stats

import _quorvel as q
from helpers import error_text

NAN, INF = float("nan"), float("inf")
LN2PI = math.log(2 * math.pi)
FILTERS = [q.KalmanFilter, q.UnscentedKF]


def random_system(n, m, seed):
    rng = np.random.default_rng(seed)
    F = rng.normal(size=(n, n))
    F *= 0.95 / max(1.0, np.max(np.abs(np.linalg.eigvals(F))))
    H = rng.normal(size=(m, n))
    A = rng.normal(size=(n, n))
    Q = A @ A.T / n + 0.01 * np.eye(n)
    B = rng.normal(size=(m, m))
    R = B @ B.T / m + 0.1 * np.eye(m)
    x = np.zeros(n)
    zs = []
    for _ in range(25):
        x = F @ x + rng.multivariate_normal(np.zeros(n), Q)
        zs.append(H @ x + rng.multivariate_normal(np.zeros(m), R))
    return F, H, Q, R, rng.normal(size=n), zs


def configured(cls, F, H, Q, R, x0, **kw):
    f = cls(F.shape[0], H.shape[0], **kw)
    f.set_transition(F.tolist())
    f.set_observation(H.tolist())
    f.set_process_noise(Q.tolist())
    f.set_measurement_noise(R.tolist())
    f.set_state(x0.tolist())
    return f


def numpy_kalman(F, H, Q, R, x, zs):
    """Textbook Kalman filter: (predicted state, log-likelihood, updated
    state, updated covariance) per measurement."""
    P = np.eye(len(x))
    out = []
    for z in zs:
        x = F @ x
        P = F @ P @ F.T + Q
        S = H @ P @ H.T + R
        ll = stats.multivariate_normal(H @ x, S).logpdf(z)
        K = P @ H.T @ np.linalg.inv(S)
        x_pred = x
        x = x + K @ (z - H @ x)
        P = (np.eye(len(x)) - K @ H) @ P
        out.append((x_pred, ll, x, P))
    return out


@pytest.mark.parametrize("n,m,seed", [(1, 1, 0), (2, 1, 1), (3, 2, 2), (5, 3, 3), (8, 8, 4)])
def test_kalman_matches_numpy_filter(n, m, seed):
    F, H, Q, R, x0, zs = random_system(n, m, seed)
    kf = configured(q.KalmanFilter, F, H, Q, R, x0)
    for z, (x_pred, ll, x_upd, P_upd) in zip(zs, numpy_kalman(F, H, Q, R, x0, zs)):
        np.testing.assert_allclose(kf.predict(), x_pred, rtol=1e-9, atol=1e-12)
        assert kf.log_likelihood(z.tolist()) == pytest.approx(ll, rel=1e-9, abs=1e-12)
        np.testing.assert_allclose(kf.update(z.tolist()), x_upd, rtol=1e-9, atol=1e-12)
        np.testing.assert_allclose(kf.covariance(), P_upd, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(kf.state(), x_upd, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("n,m,seed,kw,tol", [
    (1, 1, 10, {}, 1e-6),
    (3, 2, 11, {}, 1e-6),
    (4, 4, 12, {"alpha": 1.0, "beta": 0.0, "kappa": 0.0}, 1e-10),
    (6, 2, 13, {"alpha": 0.5, "beta": 2.0, "kappa": 1.0}, 1e-10),
])
def test_unscented_equals_linear_filter_on_linear_models(n, m, seed, kw, tol):
    F, H, Q, R, x0, zs = random_system(n, m, seed)
    kf = configured(q.KalmanFilter, F, H, Q, R, x0)
    ukf = configured(q.UnscentedKF, F, H, Q, R, x0, **kw)
    for z in zs:
        np.testing.assert_allclose(ukf.predict(), kf.predict(), rtol=tol, atol=tol)
        assert ukf.log_likelihood(z.tolist()) == pytest.approx(kf.log_likelihood(z.tolist()), rel=tol)
        np.testing.assert_allclose(ukf.update(z.tolist()), kf.update(z.tolist()), rtol=tol, atol=tol)
        np.testing.assert_allclose(ukf.covariance(), kf.covariance(), rtol=tol, atol=tol)


@pytest.mark.parametrize("cls", FILTERS)
def test_one_dimensional_steps(cls):
    f = cls(1, 1)
    assert f.log_likelihood([0.0]) == pytest.approx(-0.5 * (LN2PI + math.log(2)), rel=1e-12)
    assert f.update([1.0]) == pytest.approx([0.5], rel=1e-9)
    assert f.covariance()[0] == pytest.approx([0.5], rel=1e-9)
    g = cls(1, 1)
    assert g.predict() == [0.0]
    assert g.covariance()[0] == pytest.approx([1.01], rel=1e-9)
    assert math.isnan(g.log_likelihood([NAN]))


@pytest.mark.parametrize("cls", FILTERS)
def test_initial_observation_matrix(cls):
    # H starts as the leading identity block; with obs_dim 2 and state_dim 1
    # the second measurement sees nothing, so its innovation never moves x.
    f = cls(1, 2)
    f.set_covariance([[4.0]])
    f.update([0.0, 100.0])
    assert f.state() == pytest.approx([0.0], abs=1e-9)
    g = cls(2, 1)
    g.update([1.0])
    x = g.state()
    assert x[0] == pytest.approx(0.5, rel=1e-9) and x[1] == pytest.approx(0.0, abs=1e-9)


@pytest.mark.parametrize("cls", FILTERS)
@pytest.mark.parametrize("dims,text", [
    ((0, 65), "state_dim and obs_dim must be >= 1"),
    ((1, 0), "state_dim and obs_dim must be >= 1"),
    ((65, 1), "state_dim and obs_dim must be <= 64"),
    ((1, 65), "state_dim and obs_dim must be <= 64"),
])
def test_dimension_checks(cls, dims, text):
    assert error_text(ValueError, lambda: cls(*dims)) == text


@pytest.mark.parametrize("cls", FILTERS)
def test_dimension_limits_and_conversion_errors(cls):
    assert cls(64, 64).state() == [0.0] * 64
    assert error_text(TypeError, lambda: cls(1.5, 1)).startswith("argument 'state_dim': ")
    assert error_text(OverflowError, lambda: cls(1, -1)) == "can't convert negative int to unsigned"
    f = cls(2, 1)
    assert error_text(TypeError, lambda: f.set_state("ab")).startswith("argument 'state': ")
    assert error_text(TypeError, lambda: f.set_transition([[1.0, "x"], [0.0, 1.0]])).startswith(
        "argument 'f_matrix': ")
    assert error_text(TypeError, lambda: f.update(measurement=None)).startswith("argument 'measurement': ")


SETTER_CASES = [
    ("set_transition", [[1.0, 0.0]], "F must have 2 rows, got 1"),
    ("set_transition", [[1.0, INF], [0.0]], "F contains non-finite values"),
    ("set_transition", [[1.0, 0.0], [0.0]], "F row 1 must have 2 cols, got 1"),
    ("set_transition", [[NAN, 0.0], [0.0, 1.0]], "F contains non-finite values"),
    ("set_observation", [[1.0, 0.0], [0.0, 1.0]], "H must have 1 rows, got 2"),
    ("set_observation", [[1.0]], "H row 0 must have 2 cols, got 1"),
    ("set_observation", [[1.0, NAN]], "H contains non-finite values"),
    ("set_process_noise", [[1.0, 0.0], [0.0, 1.0, 2.0]], "Q row 1 must have 2 cols, got 3"),
    ("set_process_noise", [[1.0, 0.0], [0.0, -INF]], "Q contains non-finite values"),
    ("set_measurement_noise", [], "R must have 1 rows, got 0"),
    ("set_measurement_noise", [[NAN]], "R contains non-finite values"),
    ("set_covariance", [[1.0, 0.0], [0.0]], "covariance row 1 must have 2 cols, got 1"),
    ("set_covariance", [[1.0, 0.0]], "covariance must have 2 rows, got 1"),
    ("set_covariance", [[NAN, 0.0], [0.0, 1.0]], "covariance contains non-finite values"),
    ("set_state", [1.0], "state must have 2 elements, got 1"),
    ("set_state", [1.0, INF], "state contains non-finite values"),
]


@pytest.mark.parametrize("cls", FILTERS)
@pytest.mark.parametrize("setter,value,text", SETTER_CASES)
def test_refused_setters_leave_filter_unchanged(cls, setter, value, text):
    f = cls(2, 1)
    f.update([1.0])
    before = (f.state(), f.covariance(), f.predict(), f.log_likelihood([0.3]))
    f = cls(2, 1)
    f.update([1.0])
    assert error_text(ValueError, lambda: getattr(f, setter)(value)) == text
    assert (f.state(), f.covariance(), f.predict(), f.log_likelihood([0.3])) == before


@pytest.mark.parametrize("cls", FILTERS)
@pytest.mark.parametrize("z,text", [
    ([1.0, 2.0], "measurement must have 1 elements, got 2"),
    ([], "measurement must have 1 elements, got 0"),
    ([NAN], "measurement contains non-finite values"),
    ([-INF], "measurement contains non-finite values"),
])
def test_refused_measurements(cls, z, text):
    f = cls(2, 1)
    f.update([0.7])
    before = (f.state(), f.covariance())
    assert error_text(ValueError, lambda: f.update(z)) == text
    assert (f.state(), f.covariance()) == before
    if len(z) != 1:
        assert error_text(ValueError, lambda: f.log_likelihood(z)) == text


@pytest.mark.parametrize("cls", FILTERS)
def test_singular_innovation_covariance(cls):
    f = cls(1, 2)
    f.set_observation([[1.0], [1.0]])
    f.set_measurement_noise([[0.0, 0.0], [0.0, 0.0]])
    f.set_covariance([[1.0]])
    # S = [[1, 1], [1, 1]]: its Cholesky factor has a zero last pivot.
    assert f.log_likelihood([0.0, 0.0]) == pytest.approx(
        -0.5 * (2 * LN2PI + 2 * math.log(1e-300)), rel=1e-9)
    # The inverse falls back to 1e-6 I, so x moves by 1e-6 (y1 + y2).
    assert f.update([1.0, 2.0]) == pytest.approx([3e-6], rel=1e-6)


@pytest.mark.parametrize("kw", [{"alpha": 0.0}, {"alpha": -0.0}, {"alpha": -1.0}, {"alpha": INF},
                                {"alpha": NAN}])
def test_unscented_alpha_check(kw):
    assert error_text(ValueError, lambda: q.UnscentedKF(1, 1, **kw)) == "alpha must be > 0 and finite"
    assert error_text(ValueError, lambda: q.UnscentedKF(0, 1, **kw)) == "state_dim and obs_dim must be >= 1"


@pytest.mark.parametrize("kw,text", [
    # kappa = -n makes n + lambda zero: infinite weights, NaN estimates.
    ({"kappa": -1.0}, "state_dim + lambda = alpha^2 * (kappa + state_dim) must be > 0, got 0"),
    ({"alpha": 1.0, "kappa": -3.0}, "state_dim + lambda = alpha^2 * (kappa + state_dim) must be > 0, got -2"),
    # alpha^2 is lost beside n.
    ({"alpha": 1e-310}, "state_dim + lambda = alpha^2 * (kappa + state_dim) must be > 0, got 0"),
    ({"alpha": 1e-9}, "state_dim + lambda = alpha^2 * (kappa + state_dim) must be > 0, got 0"),
    ({"kappa": INF}, "sigma-point weights must be finite, got state_dim + lambda = inf"),
    ({"kappa": NAN}, "state_dim + lambda = alpha^2 * (kappa + state_dim) must be > 0, got NaN"),
])
def test_unscented_refuses_degenerate_scaling(kw, text):
    assert error_text(ValueError, lambda: q.UnscentedKF(1, 1, **kw)) == text
    assert q.UnscentedKF(1, 1, alpha=1e-7).predict() == [0.0]


def test_reprs():
    assert repr(q.KalmanFilter(3, 2)) == "KalmanFilter(state_dim=3, obs_dim=2)"
    assert repr(q.UnscentedKF(2, 1)) == "UnscentedKF(state_dim=2, obs_dim=1, alpha=0.0010, beta=2.0, kappa=0.0)"
    assert repr(q.UnscentedKF(3, 2, alpha=0.5, beta=2.0, kappa=1.0)) == \
        "UnscentedKF(state_dim=3, obs_dim=2, alpha=0.5000, beta=2.0, kappa=1.0)"
    assert repr(q.UnscentedKF(1, 1, alpha=12.34567, beta=NAN, kappa=-0.25)) == \
        "UnscentedKF(state_dim=1, obs_dim=1, alpha=12.3457, beta=NaN, kappa=-0.2)"


def test_docstrings_and_signatures():
    assert q.KalmanFilter.__text_signature__ == "(state_dim, obs_dim)"
    assert q.UnscentedKF.__text_signature__ == "(state_dim, obs_dim, alpha=0.001, beta=2.0, kappa=0.0)"
    assert q.KalmanFilter.__doc__.startswith("Standard linear Kalman filter with configurable matrices.\n\n")
    assert q.KalmanFilter.__doc__.endswith("  z_t     = H * x_t + v,  v ~ N(0, R)")
    assert q.UnscentedKF.__doc__.endswith("deterministic sigma points instead of linearization.")
    names = ["set_transition", "set_observation", "set_process_noise", "set_measurement_noise", "set_state",
             "set_covariance", "predict", "update", "state", "covariance", "log_likelihood"]
    for cls in FILTERS:
        assert [k for k in vars(cls) if not k.startswith("__")] == names
        assert cls.update.__text_signature__ == "($self, measurement)"
        assert cls.predict.__text_signature__ == "($self)"
        assert cls.set_transition.__doc__ == "Set the state transition matrix F (state_dim x state_dim)."
    assert q.KalmanFilter.log_likelihood.__doc__.startswith(
        "Compute the log-likelihood of a measurement under the current\npredicted distribution. Call between")
    assert q.UnscentedKF.predict.__doc__ == (
        "Predict step: propagate sigma points through state model.\n\nReturns:\n    Predicted state vector.")
    i = q.__all__.index("KalmanFilter")
    assert q.__all__[i + 1] == "UnscentedKF"


@pytest.mark.parametrize("cls", FILTERS)
def test_calls_from_threads_run_one_after_another(cls):
    f = cls(3, 2)
    errors = []

    def work():
        try:
            for _ in range(200):
                f.predict()
                f.update([0.1, -0.2])
                f.covariance()
        except Exception as e:  # noqa: BLE001 - any failure is the finding
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert all(math.isfinite(v) for v in f.state())
