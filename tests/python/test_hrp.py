"""The hrp module from Python: hierarchical risk parity against scipy's
single linkage (merge heights and merged sets) and an independent numpy
bisection over the returned order, the worked examples, the Jacobi
eigen-decomposition behind denoising and detoning against numpy.linalg.eigh
and numpy rebuilds of the Marcenko-Pastur clipping, validation texts and
their order, records, reprs and docstrings, and Ctrl-C during a long
decomposition."""
import math

import numpy as np
import pytest
from scipy.cluster.hierarchy import linkage as scipy_linkage
from scipy.spatial.distance import squareform

import _quorvel as q
from helpers import ctrl_c_after, error_text

NAN, INF = float("nan"), float("inf")
SQRT_HALF = math.sqrt(0.5)


def random_cov(n, seed, t=None):
    rng = np.random.default_rng(seed)
    f = rng.normal(size=(t or 3 * n, 2))
    x = f @ rng.normal(size=(2, n)) + rng.normal(size=(t or 3 * n, n)) * rng.uniform(0.5, 2.0, n)
    return np.cov(x.T)


def ref_cluster_variance(cov, idx):
    sub = cov[np.ix_(idx, idx)]
    w = 1.0 / np.maximum(np.diag(sub), 1e-15)
    w /= w.sum()
    return max(float(w @ sub @ w), 1e-30)


def ref_bisection(cov, order):
    w = np.ones(len(order))
    stack = [(list(order), 1.0)]
    while stack:
        items, f = stack.pop()
        if len(items) == 1:
            w[items[0]] = f
            continue
        left, right = items[: len(items) // 2], items[len(items) // 2:]
        vl, vr = ref_cluster_variance(cov, left), ref_cluster_variance(cov, right)
        a = (1 / vl) / (1 / vl + 1 / vr)
        stack += [(left, f * a), (right, f * (1 - a))]
    return w / w.sum()


def test_registration_records_and_docs():
    names = q.__all__
    i = names.index("HRPResult")
    assert names[i:i + 5] == ["HRPResult", "DenoisedCov", "hrp_weights", "denoise_covariance", "detone_covariance"]
    assert q.hrp_weights.__text_signature__ == "(covariance)"
    assert q.denoise_covariance.__text_signature__ == "(covariance, n_observations)"
    assert "Returns an `HRPResult` with weights summing to 1.0." in q.hrp_weights.__doc__
    assert q.HRPResult.__doc__ == "Result of Hierarchical Risk Parity allocation."
    assert q.HRPResult.linkage.__doc__ == "Linkage matrix: Vec of (cluster_a, cluster_b, distance)."
    assert q.DenoisedCov.n_noise.__doc__ == "Number of noise eigenvalues (below Marcenko-Pastur threshold)."
    for cls in (q.HRPResult, q.DenoisedCov):
        assert error_text(TypeError, cls) == "No constructor defined for " + cls.__name__
    r = q.hrp_weights([[0.04, 0.0], [0.0, 0.01]])
    with pytest.raises(AttributeError):
        r.weights = [1.0]
    r.weights.append(9.0)
    assert r.weights == [0.2, 0.8]


@pytest.mark.parametrize("cov, weights, order, link", [
    ([[2.5]], [1.0], [0], []),
    ([[0.04, 0.0], [0.0, 0.01]], [0.2, 0.8], [0, 1], [(0, 1, SQRT_HALF)]),
    (np.eye(3).tolist(), [0.3333333333333333, 0.33333333333333337, 0.33333333333333337], [0, 1, 2],
     [(0, 1, SQRT_HALF), (3, 2, SQRT_HALF)]),
    # Perfect correlation merges first at distance 0; -1 gives distance 1.
    ([[1.0, -1.0, 1.0], [-1.0, 1.0, -1.0], [1.0, -1.0, 1.0]], None, [0, 2, 1], [(0, 2, 0.0), (3, 1, 1.0)]),
])
def test_worked_examples(cov, weights, order, link):
    r = q.hrp_weights(cov)
    if weights is not None:
        assert r.weights == weights
    assert r.sorted_indices == order
    assert r.linkage == link


@pytest.mark.parametrize("n, seed", [(5, 1), (12, 2), (30, 3)])
def test_matches_scipy_single_linkage_and_numpy_bisection(n, seed):
    cov = random_cov(n, seed)
    r = q.hrp_weights(cov.tolist())
    sd = np.sqrt(np.diag(cov))
    dist = np.sqrt(np.maximum(0.5 * (1 - np.clip(cov / np.outer(sd, sd), -1, 1)), 0))
    np.fill_diagonal(dist, 0.0)
    z = scipy_linkage(squareform(dist, checks=False), method="single")
    np.testing.assert_allclose([d for _, _, d in r.linkage], z[:, 2], rtol=0, atol=1e-12)

    def members(z_or_ours, k, scipy_style):
        a, b = (int(z_or_ours[k][0]), int(z_or_ours[k][1]))
        out = set()
        for c in (a, b):
            out |= {c} if c < n else members(z_or_ours, c - n, scipy_style)
        return out
    assert [members(r.linkage, k, False) for k in range(n - 1)] == [members(z, k, True) for k in range(n - 1)]
    assert sorted(r.sorted_indices) == list(range(n)) and r.sorted_indices[0] == 0
    np.testing.assert_allclose(r.weights, ref_bisection(cov, r.sorted_indices), rtol=1e-12)
    assert sum(r.weights) == pytest.approx(1.0, abs=1e-14)


def test_degenerate_covariances_never_raise():
    # A zero-variance asset draws almost all of each budget it takes part in;
    # NaN and infinite off-diagonal entries are absorbed.
    r = q.hrp_weights([[0.04, 0.0, 0.0], [0.0, 0.0, 0.0], [0.0, 0.0, 0.09]])
    assert r.weights[1] > 0.999999
    r = q.hrp_weights([[1.0, NAN, INF], [NAN, 1.0, 0.0], [-INF, 0.0, 1.0]])
    assert all(math.isfinite(w) for w in r.weights) and sum(r.weights) == pytest.approx(1.0)
    assert r.linkage[0] == (0, 1, 0.0)  # NaN correlation: distance 0


@pytest.mark.parametrize("fn", [q.hrp_weights, q.detone_covariance, lambda c: q.denoise_covariance(c, 10)])
@pytest.mark.parametrize("cov, message", [
    ([], "matrix must not be empty"),
    ([[1.0, 0.0], [0.0]], "matrix must be square: row 1 has length 1 but expected 2"),
    ([[0.04, 0.0], [0.0, -0.01]], "diagonal element [1][1] = -0.01 is negative (not a valid covariance matrix)"),
    ([[NAN, 0.0], [0.0, -1.0]], "diagonal element [0][0] is not finite"),
    ([[1.0, 0.0], [0.0, INF]], "diagonal element [1][1] is not finite"),
])
def test_validation(fn, cov, message):
    assert error_text(ValueError, lambda: fn(cov)) == message


def test_repr():
    assert repr(q.hrp_weights(np.eye(3).tolist())) == "HRPResult(n_assets=3, weights=[0.3333, 0.3333, 0.3333])"
    assert repr(q.hrp_weights(np.eye(4).tolist())) == "HRPResult(n_assets=4, weights=[0.2500, 0.2500, 0.2500, ...])"


# ---- eigen-decomposition, denoising, detoning ------------------------------------------------------------

def ref_denoise(cov, t):
    w, v = np.linalg.eigh(cov)
    w, v = w[::-1], v[:, ::-1]
    n = len(w)
    edge = max(w.sum() / n, 1e-15) * (1 + math.sqrt(n / t)) ** 2
    noise = w <= edge
    clipped = w.copy()
    if noise.any():
        clipped[noise] = max(w[noise].mean(), 1e-15)
    return v @ np.diag(clipped) @ v.T, w, int((~noise).sum())


@pytest.mark.parametrize("n, t", [(2, 1000), (8, 20), (25, 60), (40, 400)])
def test_denoise_matches_numpy_eigh(n, t):
    cov = random_cov(n, n + t, t=max(t, n + 1))
    r = q.denoise_covariance(cov.tolist(), t)
    ref, w, signals = ref_denoise(cov, t)
    np.testing.assert_allclose(r.eigenvalues, w, rtol=0, atol=1e-12 * w[0])
    assert (r.n_signals, r.n_noise) == (signals, n - signals)
    np.testing.assert_allclose(r.covariance, ref, rtol=0, atol=1e-11 * w[0])
    c = np.array(r.covariance)
    assert (c == c.T).all()


@pytest.mark.parametrize("n", [2, 6, 20])
def test_detone_matches_numpy_eigh(n):
    cov = random_cov(n, 7 * n)
    w, v = np.linalg.eigh(cov)
    ref = v[:, :-1] @ np.diag(w[:-1]) @ v[:, :-1].T
    np.testing.assert_allclose(q.detone_covariance(cov.tolist()), ref, rtol=0, atol=1e-11 * w[-1])


def jacobi_reference(a):
    """The decomposition written out: a full row-major scan for the first
    largest off-diagonal entry before every rotation, the rotation formulas
    evaluated left to right, eigenvalues sorted stably descending."""
    n = len(a)
    a = [list(r) for r in a]
    v = [[float(i == j) for j in range(n)] for i in range(n)]
    for _ in range(100 * n * n):
        best, p, q_ = 0.0, 0, 1
        for i in range(n):
            for j in range(i + 1, n):
                if abs(a[i][j]) > best:
                    best, p, q_ = abs(a[i][j]), i, j
        if best < 1e-12:
            break
        f, g, h = a[p][p], a[q_][q_], a[p][q_]
        theta = 0.7853981633974483 if abs(f - g) < 1e-30 else 0.5 * math.atan((h + h) / (f - g))
        c, s = math.cos(theta), math.sin(theta)
        colp, colq = [r[p] for r in a], [r[q_] for r in a]
        for k in range(n):
            if k not in (p, q_):
                a[k][p] = a[p][k] = s * colq[k] + c * colp[k]
                a[k][q_] = a[q_][k] = c * colq[k] - s * colp[k]
        hh = h * ((c + c) * s)
        a[p][p] = (f * (c * c) + hh) + g * (s * s)
        a[q_][q_] = (f * (s * s) - hh) + g * (c * c)
        a[p][q_] = a[q_][p] = 0.0
        for r in v:
            vp, vq = r[p], r[q_]
            r[p], r[q_] = s * vq + c * vp, c * vq - s * vp
    values = [a[k][k] if math.isfinite(a[k][k]) else 0.0 for k in range(n)]
    order = sorted(range(n), key=lambda k: -values[k])
    return [values[k] for k in order], [[r[k] for k in order] for r in v]


def reconstruct_reference(values, v):
    n = len(values)
    m = [[0.0] * n for _ in range(n)]
    for i in range(n):
        for k in range(i, n):
            t = 0.0
            for j in range(n):
                t += (v[i][j] * values[j]) * v[k][j]
            m[i][k] = m[k][i] = t if math.isfinite(t) else 0.0
    return m


def _equicorrelated(n, rho):
    return [[1.0 if i == j else rho for j in range(n)] for i in range(n)]


def _repeated_entries(n, seed):
    # Symmetric, entries drawn from a handful of values: equal magnitudes
    # (and opposite signs) compete for the pivot all the time.
    rng = np.random.default_rng(seed)
    m = rng.choice([-0.5, -0.25, 0.25, 0.5, 0.0], (n, n))
    m = np.triu(m, 1)
    return (m + m.T + np.diag(rng.choice([2.0, 3.0], n))).tolist()


@pytest.mark.parametrize("cov", [
    random_cov(9, 1).tolist(), random_cov(16, 2).tolist(), _equicorrelated(7, 0.3),
    _equicorrelated(6, -0.1), _repeated_entries(8, 3), _repeated_entries(13, 4),
    [[2.0, 1.0, 1.0, 0.0], [1.0, 2.0, 0.0, 1.0], [1.0, 0.0, 2.0, 1.0], [0.0, 1.0, 1.0, 2.0]],
    np.diag([1.0, 3.0, 3.0, 2.0]).tolist(),
    # Not symmetric: the rotations read the columns as they stand.
    [[2.0, 1.0, 0.5, 0.1], [0.9, 3.0, 0.2, 0.7], [0.4, 0.3, 1.0, -0.2], [0.1, 0.6, -0.25, 2.0]],
])
def test_decomposition_is_bit_identical_to_full_pivot_scan(cov):
    values, v = jacobi_reference(cov)
    r = q.denoise_covariance(cov, 50)
    assert r.eigenvalues == values
    trace, noise_sum, n_noise = -0.0, 0.0, 0
    for x in values:
        trace += x
    root = math.sqrt(len(values) / 50) + 1.0
    edge = max(trace / len(values), 1e-15) * (root * root)
    for x in values:
        if x <= edge:
            noise_sum, n_noise = noise_sum + x, n_noise + 1
    fill = max(noise_sum / n_noise, 1e-15) if n_noise else 1e-15
    clipped = [fill if x <= edge else x for x in values]
    assert r.covariance == reconstruct_reference(clipped, v)
    assert q.detone_covariance(cov) == reconstruct_reference([0.0] + values[1:], v)


def test_worked_denoise_and_detone():
    r = q.denoise_covariance([[2.0, 1.0], [1.0, 2.0]], 10)
    assert (r.eigenvalues, r.n_signals, r.n_noise) == ([3.0, 1.0], 0, 2)
    np.testing.assert_allclose(r.covariance, [[2.0, 0.0], [0.0, 2.0]], atol=1e-15)
    assert repr(r) == "DenoisedCov(n=2, n_signals=0, n_noise=2)"
    r = q.denoise_covariance([[2.0, 1.0], [1.0, 2.0]], 1000)
    assert (r.n_signals, r.n_noise) == (1, 1)
    np.testing.assert_allclose(r.covariance, [[2.0, 1.0], [1.0, 2.0]], atol=1e-15)
    # A diagonal matrix needs no rotation: the sort swaps the columns.
    r = q.denoise_covariance([[1.0, 0.0], [0.0, 3.0]], 2)
    assert r.eigenvalues == [3.0, 1.0]
    r = q.denoise_covariance([[4.0]], 2)
    assert (r.covariance, r.eigenvalues, r.n_signals, r.n_noise) == ([[4.0]], [4.0], 1, 0)
    assert q.detone_covariance([[4.0]]) == [[0.0]]
    np.testing.assert_allclose(q.detone_covariance([[2.0, 1.0], [1.0, 2.0]]), [[0.5, -0.5], [-0.5, 0.5]], atol=1e-15)


@pytest.mark.parametrize("value, exc, message", [
    (1, ValueError, "n_observations must be at least 2"),
    (0, ValueError, "n_observations must be at least 2"),
    (-1, OverflowError, None),
    (2.5, TypeError, "argument 'n_observations': 'float' object cannot be interpreted as an integer"),
])
def test_n_observations(value, exc, message):
    text = error_text(exc, lambda: q.denoise_covariance([[1.0]], value))
    if message:
        assert text == message
    # The matrix is checked first.
    assert error_text(ValueError, lambda: q.denoise_covariance([], 1)) == "matrix must not be empty"


def test_long_decomposition_answers_ctrl_c():
    cov = random_cov(400, 5).tolist()
    with ctrl_c_after(0.3), pytest.raises(KeyboardInterrupt):
        q.detone_covariance(cov)


def naive_single_linkage(cov):
    """The merge loop written out: full scan of active pairs in (i, j) order,
    strictly smaller distance wins, minimum distances after each merge."""
    n = len(cov)
    sd = [max(math.sqrt(max(cov[i][i], 0.0)), 1e-15) for i in range(n)]
    d = [[0.0] * n for _ in range(n)]
    for i in range(n):
        for j in range(i + 1, n):
            rho = cov[i][j] / (sd[i] * sd[j])
            rho = min(1.0, max(-1.0, rho))
            d[i][j] = d[j][i] = math.sqrt(max(0.5 * (1.0 - rho), 0.0))
    active, cluster, out = [True] * n, list(range(n)), []
    for k in range(n - 1):
        best, bi, bj = INF, -1, -1
        for i in range(n):
            for j in range(i + 1, n):
                if active[i] and active[j] and d[i][j] < best:
                    best, bi, bj = d[i][j], i, j
        out.append((cluster[bi], cluster[bj], best))
        for l in range(n):
            if active[l] and l not in (bi, bj):
                d[bi][l] = d[l][bi] = min(d[bi][l], d[bj][l])
        active[bj], cluster[bi] = False, n + k
    return out


@pytest.mark.parametrize("seed", range(6))
def test_linkage_equals_the_plain_merge_loop_with_ties(seed):
    # Correlations from a few levels make many equal distances, so the
    # tie rule (first pair in scan order) decides most merges.
    rng = np.random.default_rng(seed)
    n = 14
    c = rng.choice([-1.0, -0.5, 0.0, 0.5, 1.0], size=(n, n))
    c = np.triu(c, 1)
    cov = (c + c.T + np.eye(n)) * 0.04
    assert q.hrp_weights(cov.tolist()).linkage == naive_single_linkage(cov.tolist())
