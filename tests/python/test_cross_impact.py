"""Cross-impact estimation: the ridge regression, symmetrisation, eigenvalues
and PSD projection against numpy (lstsq-free normal equations and eigh),
including a symmetrised matrix with a negative dominant eigenvalue; the
input checks and their texts; the rolling estimator's window; reprs."""
import math

import numpy as np
import pytest

import _quorvel as q

NAN = float("nan")


def reference(R, V):
    R, V = np.asarray(R), np.asarray(V)
    X = V.T
    G = X.T @ X + 1e-8 * np.eye(len(V))
    B = np.linalg.solve(G, X.T @ R.T).T
    S = (B + B.T) / 2
    w, vecs = np.linalg.eigh(S)
    order = np.argsort(-np.abs(w), kind="stable")
    clipped = np.maximum(w[order], 0)
    A = sum(c * np.outer(vecs[:, i], vecs[:, i]) for c, i in zip(clipped, order))
    return A, clipped, bool(np.all(w >= -1e-10))


def make(n, t, seed, impact):
    rng = np.random.default_rng(seed)
    V = rng.normal(0, 1, (n, t))
    R = impact @ V + rng.normal(0, 0.01, (n, t))
    return R, V


def test_registration_and_surface():
    i = q.__all__.index("CrossImpactMatrix")
    assert q.__all__[i:i + 3] == ["CrossImpactMatrix", "CrossImpactEstimator", "estimate_cross_impact"]
    assert q.CrossImpactEstimator.__text_signature__ == "(n_markets, lookback)"
    assert q.CrossImpactMatrix.is_psd.__doc__ == "Whether the matrix is positive semi-definite (after projection)."
    with pytest.raises(TypeError, match="No constructor defined for CrossImpactMatrix"):
        q.CrossImpactMatrix()


@pytest.mark.parametrize("impact", [
    np.array([[0.5, 0.1, 0.0], [0.1, 0.3, 0.05], [0.0, 0.05, 0.2]]),
    np.array([[-0.9, 0.1], [0.1, 0.2]]),                     # negative dominant eigenvalue
    np.array([[0.4, -0.6, 0.1, 0.0], [0.2, 0.1, 0.0, 0.3], [0.0, 0.0, -0.2, 0.1], [0.5, 0.1, 0.1, 0.6]]),
])
def test_estimate_against_numpy(impact):
    n = len(impact)
    R, V = make(n, 200, n, impact)
    names = [f"m{i}" for i in range(n)]
    res = q.estimate_cross_impact(R.tolist(), V.tolist(), names)
    A, eig, psd = reference(R, V)
    np.testing.assert_allclose(res.matrix, A, atol=1e-9)
    np.testing.assert_allclose(res.eigenvalues, eig, atol=1e-9)
    assert res.is_psd == psd and res.market_names == names
    assert min(res.eigenvalues) >= 0.0
    assert psd == (np.linalg.eigvalsh((impact + impact.T) / 2).min() > 0)


def test_degenerate_and_reprs():
    res = q.estimate_cross_impact([[0.1, 0.2, 0.3]] * 2, [[0.0] * 3] * 2, ["a", "b"])
    assert res.matrix == [[0.0, 0.0], [0.0, 0.0]] and res.eigenvalues == [0.0, 0.0] and res.is_psd
    assert repr(res) == "CrossImpactMatrix(n_markets=2, eigenvalues=[0.0000, 0.0000], psd=true)"
    R, V = make(4, 50, 1, np.diag([0.4, -0.3, 0.2, 0.1]))
    r4 = repr(q.estimate_cross_impact(R.tolist(), V.tolist(), list("abcd")))
    assert r4.startswith("CrossImpactMatrix(n_markets=4, eigenvalues=[0.4") and r4.endswith(", ...], psd=false)")


@pytest.mark.parametrize("R,V,names,message", [
    ([[0.1] * 5], [[0.1] * 5], ["a"], "need at least 2 markets"),
    ([[0.1] * 5] * 2, [[0.1] * 5] * 3, ["a", "b"], "returns_matrix and volume_matrix must have same number of markets"),
    ([[0.1] * 5] * 2, [[0.1] * 5] * 2, ["a"], "names must match number of markets"),
    ([[0.1] * 3] * 3, [[0.1] * 3] * 3, list("abc"), "need more observations than number of markets"),
    ([[0.1] * 4, [0.1] * 3, [0.1] * 4], [[0.1] * 4] * 3, list("abc"), "inconsistent length at market 1"),
    ([[0.1, 0.1, NAN, 0.1], [0.1] * 4, [0.1] * 4], [[0.1] * 4] * 3, list("abc"),
     "non-finite value at market 0, index 2"),
    ([[0.1] * 4] * 3, [[0.1] * 4, [0.1, float("inf"), 0.1, 0.1], [0.1] * 4], list("abc"),
     "non-finite value at market 1, index 1"),
])
def test_input_checks(R, V, names, message):
    with pytest.raises(ValueError) as e:
        q.estimate_cross_impact(R, V, names)
    assert str(e.value) == message
    q.estimate_cross_impact([[0.1, 0.2, 0.3, 0.4]] * 3, [[1.0, 2.0, 3.0, 5.0]] * 3, list("abc"))
    with pytest.raises(TypeError):
        q.estimate_cross_impact("abc", [[0.1]], ["a"])


def test_estimator_window():
    with pytest.raises(ValueError, match="^lookback must be at least 10$"):
        q.CrossImpactEstimator(2, 9)
    with pytest.raises(ValueError, match="^need at least 2 markets$"):
        q.CrossImpactEstimator(1, 5)
    with pytest.raises(OverflowError):
        q.CrossImpactEstimator(-2, 10)
    with pytest.raises((ValueError, MemoryError)):
        q.CrossImpactEstimator(2 ** 62, 10)
    est = q.CrossImpactEstimator(3, 10)
    R, V = make(3, 25, 9, np.diag([0.3, 0.2, 0.1]))
    for t in range(3):
        est.add_observation(list(R[:, t]), list(V[:, t]))
    with pytest.raises(ValueError, match=r"^need at least 4 observations \(got 3\)$"):
        est.estimate()
    with pytest.raises(ValueError, match="^expected 3 returns, got 2$"):
        est.add_observation([0.1, 0.2], [0.1, 0.2, 0.3])
    with pytest.raises(ValueError, match="^expected 3 volumes, got 4$"):
        est.add_observation([0.1, 0.2, 0.3], [0.1, 0.2, 0.3, 0.4])
    est.add_observation(list(R[:, 3]), list(V[:, 3]))
    res = est.estimate()
    assert res.market_names == ["market_0", "market_1", "market_2"]
    np.testing.assert_allclose(res.matrix, reference(R[:, :4], V[:, :4])[0], atol=1e-9)
    for t in range(4, 25):
        est.add_observation(list(R[:, t]), list(V[:, t]))
    # the window now holds observations 16..25 (indices 15..24)
    np.testing.assert_allclose(est.estimate().matrix, reference(R[:, 15:], V[:, 15:])[0], atol=1e-9)
    # a non-finite value is refused and the window keeps what it held (it
    # was stored as a plausible 0.0 before)
    est2 = q.CrossImpactEstimator(2, 10)
    rows = [([0.5, 0.2], [1.0, 2.0]), ([0.1, 0.3], [2.0, -1.0]), ([0.3, 0.1], [0.5, 1.5])]
    for k, (r, v) in enumerate(rows):
        est2.add_observation(r, v)
        if k == 0:
            with pytest.raises(ValueError, match=r"^returns\[0\] is not finite$"):
                est2.add_observation([NAN, 0.2], [1.0, 2.0])
            with pytest.raises(ValueError, match=r"^signed_volumes\[1\] is not finite$"):
                est2.add_observation([0.1, 0.2], [1.0, -float("inf")])
    ref = q.estimate_cross_impact([[0.5, 0.1, 0.3], [0.2, 0.3, 0.1]], [[1.0, 2.0, 0.5], [2.0, -1.0, 1.5]], ["a", "b"])
    assert est2.estimate().matrix == ref.matrix
