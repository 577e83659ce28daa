"""Vine copulas: structure of C-vine and D-vine fits, the pseudo-observations,
samples that follow the fitted model (Kendall's tau of sampled pairs against
each first-tree pair copula, and a refit of the samples recovering every
pair copula including the conditional ones), seeded sampling, the tail
probability against its sample count, the input checks and their texts,
registration and reprs."""
import math
import random
import subprocess
import sys
import time

import numpy as np
import pytest
from scipy import integrate, stats

import _quorvel as q
from helpers import RefRng, ctrl_c_after, error_text

F, V = q.CopulaFamily, q.VineType
NAN = float("nan")
CORR = np.array([[1, .8, .2, .5], [.8, 1, .5, .3], [.2, .5, 1, .6], [.5, .3, .6, 1]])


def pair_tau(p):
    t = p.parameter
    if p.family in (F.Gaussian, F.StudentT):
        return 2 / math.pi * math.asin(t)
    if p.family == F.Clayton:
        return t / (t + 2)
    if p.family == F.Gumbel:
        return 1 - 1 / t
    a = abs(t)
    tau = 1 - 4 / a * (1 - integrate.quad(lambda s: s / math.expm1(s), 0, a)[0] / a)
    return math.copysign(tau, t)


@pytest.fixture(scope="module")
def data():
    return np.random.default_rng(4).multivariate_normal(np.zeros(4), CORR, 500).T.tolist()


def test_registration_and_reprs(data):
    i = q.__all__.index("VineType")
    assert q.__all__[i:i + 6] == ["VineType", "PairCopula", "VineCopulaResult", "fit_vine", "vine_sample",
                                  "vine_tail_risk"]
    assert repr(V.DVine) == "VineType.DVine" and int(V.DVine) == 1 and V.CVine == 0
    assert q.vine_tail_risk.__text_signature__ == "(vine, threshold, n_sim, seed)"
    assert q.PairCopula.conditioning.__doc__ == "Conditioning variable indices."
    for cls in (q.PairCopula, q.VineCopulaResult, q.VineType):
        with pytest.raises(TypeError, match="No constructor defined for " + cls.__name__):
            cls()
    vine = q.fit_vine(data, V.DVine)
    assert repr(vine).startswith("VineCopulaResult(type=DVine, n_vars=4, n_pairs=6, ll=")
    p = vine.pair_copulas[5]
    assert repr(p) == (f"PairCopula(family={repr(p.family).split('.')[1]}, param={p.parameter:.4f}, "
                       "var1=0, var2=3, cond=[1, 2])")
    assert vine.pair_copulas is not vine.pair_copulas and repr(vine.pair_copulas) == repr(vine.pair_copulas)


@pytest.mark.parametrize("vine_type,pairs", [
    (V.CVine, [(0, 1, []), (0, 2, []), (0, 3, []), (1, 2, [0]), (1, 3, [0]), (2, 3, [0, 1])]),
    (V.DVine, [(0, 1, []), (1, 2, []), (2, 3, []), (0, 2, [1]), (1, 3, [2]), (0, 3, [1, 2])]),
])
def test_fit_structure_and_first_tree(data, vine_type, pairs):
    vine = q.fit_vine(data, vine_type)
    assert vine.vine_type == vine_type and vine.n_variables == 4
    assert [(p.var1, p.var2, p.conditioning) for p in vine.pair_copulas] == pairs
    # First-tree edges are the bivariate fits of the pseudo-observations.
    u = [q.rank_transform(x) for x in data]
    for p in vine.pair_copulas[:3]:
        best = q.best_copula(u[p.var1], u[p.var2])
        assert (p.family, p.parameter) == (best.family, best.parameter)
    assert vine.log_likelihood > 0
    assert q.fit_vine(data, vine_type).log_likelihood == vine.log_likelihood


@pytest.mark.parametrize("vine_type", [V.CVine, V.DVine])
def test_samples_follow_the_fitted_model(data, vine_type):
    vine = q.fit_vine(data, vine_type)
    samples = q.vine_sample(vine, 3000, 17)
    assert len(samples) == 4 and all(len(s) == 3000 for s in samples)
    assert min(map(min, samples)) >= 1e-10 and max(map(max, samples)) <= 0.9999999999
    for p in vine.pair_copulas:
        if not p.conditioning:
            tau = stats.kendalltau(samples[p.var1], samples[p.var2])[0]
            assert tau == pytest.approx(pair_tau(p), abs=0.04), p
    # Every pair copula, conditional ones included, is recovered from the
    # samples (a sampler or fit that conditions on the wrong values misses
    # the conditional edges).
    refit = q.fit_vine(samples, vine_type)
    for a, b in zip(vine.pair_copulas, refit.pair_copulas):
        assert pair_tau(b) == pytest.approx(pair_tau(a), abs=0.05), (a, b)


def test_sampling_determinism_and_tail_risk(data):
    vine = q.fit_vine(data, V.CVine)
    a = q.vine_sample(vine, 10, 5)
    assert a == q.vine_sample(vine, 10, 5)
    assert [s[:5] for s in a] == q.vine_sample(vine, 5, 5)
    assert a != q.vine_sample(vine, 10, 6)
    assert q.vine_sample(vine, 0, 9) == [[], [], [], []]
    # Variable 0 is the clamped uniforms at positions 0, k, 2k, ...
    rng = RefRng(5)
    draws = [rng.uniform() for _ in range(40)]
    assert a[0] == [min(max(x, 1e-10), 0.9999999999) for x in draws[::4]]
    s = np.array(q.vine_sample(vine, 400, 8))
    expected = np.mean(np.all(s > 0.6, axis=0))
    assert q.vine_tail_risk(vine, 0.6, 400, 8) == expected > 0
    assert q.vine_tail_risk(vine, 0.6, 0, 8) == 0.0


@pytest.mark.parametrize("call,exc,message", [
    (lambda d, v: q.fit_vine(d[:2], V.CVine), ValueError, "vine copula requires at least 3 variables"),
    (lambda d, v: q.fit_vine([], V.CVine), ValueError, "vine copula requires at least 3 variables"),
    (lambda d, v: q.fit_vine([[0.1] * 9] * 3, V.CVine), ValueError, "need at least 10 observations per variable"),
    (lambda d, v: q.fit_vine([[0.1] * 9, [0.2] * 20, [0.3] * 20], V.CVine), ValueError,
     "need at least 10 observations per variable"),
    (lambda d, v: q.fit_vine([[0.1] * 10, [0.2] * 10, [0.3] * 9], V.DVine), ValueError,
     "variable 2 has 9 observations, expected 10"),
    (lambda d, v: q.fit_vine([[0.1] * 10, [0.2] * 4 + [NAN] + [0.2] * 5, [0.3] * 10], V.DVine), ValueError,
     "non-finite value at variable 1, index 4"),
    (lambda d, v: q.fit_vine([[NAN] * 10, [0.2] * 4 + [NAN] + [0.2] * 5, [0.3] * 9], V.DVine), ValueError,
     "non-finite value at variable 0, index 0"),
    (lambda d, v: q.fit_vine(d, 1), TypeError, None),
    (lambda d, v: q.vine_tail_risk(v, 0.0, 10, 1), ValueError, "threshold must be in (0, 1)"),
    (lambda d, v: q.vine_tail_risk(v, 1.0, 10, 1), ValueError, "threshold must be in (0, 1)"),
    (lambda d, v: q.vine_tail_risk(v, NAN, 10, 1), ValueError, "threshold must be in (0, 1)"),
    (lambda d, v: q.vine_sample(v, -1, 1), OverflowError, None),
    (lambda d, v: q.vine_sample(v, 2**62, 1), ValueError, "n is too large"),
    (lambda d, v: q.vine_sample(v.pair_copulas[0], 1, 1), TypeError, None),
])
def test_argument_errors(data, call, exc, message):
    vine = q.fit_vine([x[:20] for x in data[:3]], V.CVine)
    text = error_text(exc, lambda: call(data, vine))
    if message is not None:
        assert text == message
    elif exc is TypeError:
        assert text.startswith("argument '") and ("VineType" in text or "VineCopulaResult" in text)


def test_seeded_results_are_the_same_in_another_process(data):
    code = """
import _quorvel as q
data = %r
vine = q.fit_vine(data, q.VineType.DVine)
print(repr(q.vine_sample(vine, 20, 99)), repr(q.copula_sample(q.CopulaFamily.StudentT, 0.4, 20, 99)))
""" % ([x[:40] for x in data],)
    vine = q.fit_vine([x[:40] for x in data], V.DVine)
    here = repr(q.vine_sample(vine, 20, 99)) + " " + repr(q.copula_sample(F.StudentT, 0.4, 20, 99))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=True)
    assert out.stdout.strip() == here


def test_long_sampling_answers_ctrl_c(data):
    vine = q.fit_vine(data, V.CVine)
    start = time.monotonic()
    with ctrl_c_after(0.2), pytest.raises(KeyboardInterrupt):
        q.vine_tail_risk(vine, 0.5, 10**9, 1)
    assert time.monotonic() - start < 5


def test_three_variable_c_vine_samples_by_the_plain_recursion(data):
    """For three variables the C-vine sampler is the plain recursion written
    out here with copula_cdf: 80-step bisections of central differences."""
    vine = q.fit_vine(data[:3], V.CVine)
    edges = {(p.var1, p.var2): (p.family, p.parameter) for p in vine.pair_copulas}

    def clamp(x):
        return min(max(x, 1e-10), 0.9999999999)

    def h(edge, c, v):
        fam, th = edge
        cp, cm = clamp(c + 1e-5), clamp(c - 1e-5)
        r = (q.copula_cdf(fam, th, cp, v) - q.copula_cdf(fam, th, cm, v)) / (cp - cm)
        return 0.0 if math.isnan(r) else clamp(r)

    def h_inv(edge, c, y):
        c, y = clamp(c), clamp(y)
        lo, hi = 1e-10, 0.9999999999
        for _ in range(80):
            mid = (lo + hi) / 2
            if h(edge, c, mid) < y:
                lo = mid
            else:
                hi = mid
        return clamp((lo + hi) / 2)

    rng = RefRng(21)
    expected = [[], [], []]
    for _ in range(4):
        w = [clamp(rng.uniform()) for _ in range(3)]
        x0 = d0 = w[0]
        x1 = h_inv(edges[(0, 1)], d0, w[1])
        d1 = h(edges[(0, 1)], d0, x1)
        x2 = h_inv(edges[(0, 2)], d0, h_inv(edges[(1, 2)], d1, w[2]))
        for col, x in zip(expected, (x0, x1, x2)):
            col.append(x)
    assert q.vine_sample(vine, 4, 21) == expected


# The fits of a fixed data set, recorded to the last bit: (log-likelihood, [(family, parameter), ...]).
@pytest.mark.parametrize("vine_type, ll, pairs", [
    ("CVine", 186.15282931739023, [("Gaussian", 0.8970060829326688), ("Gumbel", 1.0178417737729413),
                                   ("StudentT", 0.09250309503313903), ("Frank", 0.21084449408431283),
                                   ("Clayton", 0.14054997517707862), ("StudentT", -0.09605855877489725)]),
    ("DVine", 187.55452107775258, [("Gaussian", 0.8970060829326688), ("Gumbel", 1.0152395838233417),
                                   ("StudentT", -0.09884831261009673), ("Frank", -0.18062178720292246),
                                   ("StudentT", 0.13211240757090653), ("Gaussian", -0.02968718738780314)]),
])
def test_fits_are_bit_for_bit_the_recorded_ones(vine_type, ll, pairs):
    r = random.Random(9)
    d = [[r.gauss(0, 1) for _ in range(200)] for _ in range(4)]
    d[1] = [a + 0.5 * b for a, b in zip(d[0], d[1])]
    d[3] = [a * b + c for a, b, c in zip(d[1], d[2], d[3])]
    v = q.fit_vine(d, getattr(q.VineType, vine_type))
    assert v.log_likelihood == ll
    assert [(getattr(F, f), t) for f, t in pairs] == [(p.family, p.parameter) for p in v.pair_copulas]
