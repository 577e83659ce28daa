"""Bivariate copulas: distribution functions against scipy's bivariate normal
and t distributions and the analytic C(1/2, 1/2; rho); fits against a
likelihood maximised by scipy over independently written densities;
selection by AIC; the seeded sampler against Kendall's tau of each family
and the generator's draw order; the rank transform; the input checks and
their texts; registration, reprs and docstrings."""
import math
import random

import numpy as np
import pytest
from scipy import integrate, optimize, stats

import _quorvel as q
from helpers import RefRng, error_text, stable_average_ranks

F = q.CopulaFamily
FAMILIES = [F.Gaussian, F.StudentT, F.Clayton, F.Gumbel, F.Frank]
NAN, INF = float("nan"), float("inf")
LO, HI = 1e-10, 0.9999999999


def test_registration_surface_and_reprs():
    i = q.__all__.index("CopulaFamily")
    assert q.__all__[i:i + 7] == ["CopulaFamily", "CopulaFit", "fit_copula", "best_copula", "copula_sample",
                                  "copula_cdf", "rank_transform"]
    assert [int(f) for f in FAMILIES] == [0, 1, 2, 3, 4]
    assert repr(F.StudentT) == str(F.StudentT) == "CopulaFamily.StudentT"
    assert F.Frank == 4 and F.Frank != F.Gumbel and F.Gaussian != 0.5
    assert q.CopulaFamily.__doc__ == "Copula family for bivariate dependence modeling."
    assert q.copula_sample.__text_signature__ == "(family, parameter, n, seed)"
    assert q.fit_copula.__text_signature__ == "(u, v, family)"
    assert q.fit_copula.__doc__.startswith("Fit a copula of the specified family to pseudo-uniform data.\n\nParameters\n")
    assert "family : CopulaFamily\n    Which copula family to fit.\n\nReturns\n-------\nCopulaFit" in q.fit_copula.__doc__
    assert q.rank_transform.__doc__.endswith("list[float]\n    Pseudo-uniform values in (0, 1).")
    assert q.CopulaFit.aic.__doc__ == "Akaike information criterion (lower is better)."
    for cls in (q.CopulaFit, q.CopulaFamily):
        with pytest.raises(TypeError, match="No constructor defined for " + cls.__name__):
            cls()
    u = [0.1, 0.3, 0.5, 0.7, 0.9]
    fit = q.fit_copula(u, u[::-1], F.Frank)
    assert repr(fit) == (f"CopulaFit(family=Frank, param={fit.parameter:.4f}, ll={fit.log_likelihood:.4f}, "
                         f"aic={fit.aic:.4f}, tau={fit.kendall_tau:.4f})")
    assert fit.family == F.Frank and fit.family is not fit.family


@pytest.mark.parametrize("rho", [-0.99, -0.95, -0.925, -0.6, -1e-13, 0.2, 0.9, 0.93, 0.99])
def test_gaussian_cdf_against_scipy(rho):
    mvn = stats.multivariate_normal([0, 0], [[1, rho], [rho, 1]])
    for u, v in [(0.5, 0.5), (0.3, 0.7), (0.05, 0.1), (0.9, 0.8), (0.999, 0.01)]:
        ref = mvn.cdf([stats.norm.ppf(u), stats.norm.ppf(v)])
        # The shared Phi is Abramowitz-Stegun 7.1.26 (error 7.5e-8); the
        # 5-point Gauss-Legendre rule loses digits as |rho| nears 0.925.
        tol = 3e-7 if abs(rho) <= 0.6 else 1e-5
        assert q.copula_cdf(F.Gaussian, rho, u, v) == pytest.approx(ref, abs=tol), (u, v)
    # C(1/2, 1/2; rho) = 1/4 + asin(rho) / (2 pi) for any rho.
    assert q.copula_cdf(F.Gaussian, rho, 0.5, 0.5) == pytest.approx(0.25 + math.asin(rho) / (2 * math.pi), abs=2e-7)


def test_student_t_cdf_is_the_bivariate_t():
    # One slow reference pass: scipy's quasi-Monte Carlo t CDF.
    for rho in (-0.95, 0.0, 0.5, 0.97):
        mvt = stats.multivariate_t([0, 0], [[1, rho], [rho, 1]], df=4)
        for u, v in [(0.3, 0.7), (0.02, 0.05), (0.9, 0.95), (0.5, 0.5)]:
            ref = mvt.cdf([stats.t.ppf(u, 4), stats.t.ppf(v, 4)], maxpts=200_000, random_state=1)
            assert q.copula_cdf(F.StudentT, rho, u, v) == pytest.approx(ref, abs=1e-5), (rho, u, v)
    # The t copula has tail dependence: more joint mass in the corner than
    # the Gaussian copula of the same rho.
    assert q.copula_cdf(F.StudentT, 0.5, 0.01, 0.01) > q.copula_cdf(F.Gaussian, 0.5, 0.01, 0.01) + 5e-4


@pytest.mark.parametrize("family,theta,u,v,expected", [
    (F.Clayton, 0.0, 0.3, 0.6, 0.18),
    (F.Gumbel, 1.0, 0.3, 0.6, 0.18),
    (F.Frank, 0.0, 0.3, 0.6, 0.18),
    (F.Gaussian, 1.0, 0.3, 0.6, 0.3),
    (F.Gaussian, -1.0, 0.3, 0.6, 0.0),
    (F.Gaussian, -1.0, 0.7, 0.6, 0.3),
    (F.Clayton, 2.0, 0.3, 0.6, (0.3 ** -2 + 0.6 ** -2 - 1) ** -0.5),
    (F.Gumbel, 2.0, 0.3, 0.6, math.exp(-math.hypot(math.log(0.3), math.log(0.6)))),
    (F.Frank, 5.0, 0.3, 0.6, -math.log(1 + math.expm1(-1.5) * math.expm1(-3) / math.expm1(-5)) / 5),
    (F.Clayton, 1.0, 0.0, 0.6, 1e-10),        # u clamped up to 1e-10
    (F.Gumbel, 3.0, 1.5, 0.6, 0.6),           # u clamped down to 0.9999999999
])
def test_cdf_closed_forms_and_clamps(family, theta, u, v, expected):
    assert q.copula_cdf(family, theta, u, v) == pytest.approx(expected, abs=2e-7)


def reference_loglik(family, theta, u, v):
    """ln c summed over the pairs, from scipy's densities (elliptical) or a
    numerical mixed derivative of the textbook distribution functions."""
    u, v = np.clip(u, LO, HI), np.clip(v, LO, HI)
    if family in (F.Gaussian, F.StudentT):
        if family == F.Gaussian:
            x, y = stats.norm.ppf(u), stats.norm.ppf(v)
            joint = stats.multivariate_normal([0, 0], [[1, theta], [theta, 1]]).logpdf(np.c_[x, y])
            return float(np.sum(joint - stats.norm.logpdf(x) - stats.norm.logpdf(y)))
        x, y = stats.t.ppf(u, 4), stats.t.ppf(v, 4)
        joint = stats.multivariate_t([0, 0], [[1, theta], [theta, 1]], df=4).logpdf(np.c_[x, y])
        return float(np.sum(joint - stats.t.logpdf(x, 4) - stats.t.logpdf(y, 4)))
    cdfs = {
        F.Clayton: lambda a, b: (a ** -theta + b ** -theta - 1) ** (-1 / theta),
        F.Gumbel: lambda a, b: np.exp(-((-np.log(a)) ** theta + (-np.log(b)) ** theta) ** (1 / theta)),
        F.Frank: lambda a, b: -np.log1p(np.expm1(-theta * a) * np.expm1(-theta * b) / np.expm1(-theta)) / theta,
    }
    C, h = cdfs[family], 1e-4
    with np.errstate(invalid="ignore", divide="ignore"):  # the derivative underflows at large theta
        dens = (C(u + h, v + h) - C(u + h, v - h) - C(u - h, v + h) + C(u - h, v - h)) / (4 * h * h)
        total = float(np.sum(np.log(dens)))
    return total if math.isfinite(total) else -1e18


def test_fits_maximise_the_likelihood():
    rng = np.random.default_rng(11)
    z = rng.multivariate_normal([0, 0], [[1, 0.55], [0.55, 1]], 300)
    u = q.rank_transform(z[:, 0].tolist())
    v = q.rank_transform(z[:, 1].tolist())
    # Keep the pairs away from the edges where the numerical derivative of
    # the reference loses digits.
    bounds = {F.Gaussian: (-0.999, 0.999), F.StudentT: (-0.999, 0.999), F.Clayton: (0.01, 20),
              F.Gumbel: (1.01, 20), F.Frank: (-20, 20)}
    fits = {}
    for family in FAMILIES:
        fit = fits[family] = q.fit_copula(u, v, family)
        assert fit.log_likelihood == pytest.approx(reference_loglik(family, fit.parameter, u, v), abs=2e-3)
        best = optimize.minimize_scalar(lambda t: -reference_loglik(family, t, u, v), bounds=bounds[family],
                                        method="bounded", options={"xatol": 1e-7})
        assert fit.log_likelihood >= -best.fun - 2e-3
        assert fit.aic == pytest.approx(2 - 2 * fit.log_likelihood, abs=1e-9)
    assert fits[F.Gaussian].parameter == pytest.approx(0.55, abs=0.08)
    # Implied Kendall's tau of each family (Frank through its Debye function).
    t = fits[F.Frank].parameter
    debye = integrate.quad(lambda s: s / math.expm1(s), 0, t)[0] / t
    taus = {F.Gaussian: 2 / math.pi * math.asin(fits[F.Gaussian].parameter),
            F.StudentT: 2 / math.pi * math.asin(fits[F.StudentT].parameter),
            F.Clayton: fits[F.Clayton].parameter / (fits[F.Clayton].parameter + 2),
            F.Gumbel: 1 - 1 / fits[F.Gumbel].parameter, F.Frank: 1 - 4 / t * (1 - debye)}
    for family in FAMILIES:
        assert fits[family].kendall_tau == pytest.approx(taus[family], abs=1e-8)
    assert q.best_copula(u, v).aic == min(f.aic for f in fits.values())


@pytest.mark.parametrize("family,theta", [(F.Clayton, 3.0), (F.Gumbel, 2.5), (F.Frank, -6.0), (F.StudentT, 0.7)])
def test_best_copula_recovers_the_sampled_family(family, theta):
    pairs = q.copula_sample(family, theta, 1500, 5)
    u, v = [p[0] for p in pairs], [p[1] for p in pairs]
    best = q.best_copula(u, v)
    assert best.family == family
    assert best.aic == min(q.fit_copula(u, v, f).aic for f in FAMILIES)
    assert best.kendall_tau == pytest.approx(stats.kendalltau(u, v)[0], abs=0.04)


def test_best_copula_tie_keeps_the_earlier_family():
    # Constant pairs: several families reach the same AIC.
    u = [0.5] * 6
    fits = [q.fit_copula(u, u, f) for f in FAMILIES]
    best = q.best_copula(u, u)
    first = min(range(5), key=lambda i: (fits[i].aic, i))
    assert best.family == FAMILIES[first]


@pytest.mark.parametrize("family,theta,tau", [
    (F.Gaussian, 0.5, 2 / math.pi * math.asin(0.5)),
    (F.StudentT, -0.6, 2 / math.pi * math.asin(-0.6)),
    (F.Clayton, 2.0, 0.5),
    (F.Gumbel, 2.0, 0.5),
    (F.Frank, 8.0, None),
    (F.Gaussian, 5.0, 2 / math.pi * math.asin(0.999)),   # clamped to 0.999
    (F.Clayton, -3.0, 0.01 / 2.01),                       # sampled as theta = 0.01
])
def test_sample_kendall_tau(family, theta, tau):
    pairs = np.array(q.copula_sample(family, theta, 4000, 42))
    if tau is None:
        tau = 1 - 4 / theta * (1 - integrate.quad(lambda s: s / math.expm1(s), 0, theta)[0] / theta)
    assert stats.kendalltau(pairs[:, 0], pairs[:, 1])[0] == pytest.approx(tau, abs=0.03)
    assert pairs.min() >= LO and pairs.max() <= HI
    # Uniform margins.
    for col in (0, 1):
        assert stats.kstest(pairs[:, col], "uniform").pvalue > 1e-3


def test_sample_determinism_and_draw_order():
    a = q.copula_sample(F.StudentT, 0.3, 10, 7)
    assert a == q.copula_sample(F.StudentT, 0.3, 10, 7)
    assert a[:5] == q.copula_sample(F.StudentT, 0.3, 5, 7)
    assert a != q.copula_sample(F.StudentT, 0.3, 10, 8)
    assert q.copula_sample(F.Gaussian, NAN, 0, 1) == []
    # Frank at theta 0: u and v are the two clamped uniforms of each sample.
    rng = RefRng(2**64 - 1)
    expected = [(rng.uniform(), rng.uniform()) for _ in range(50)]
    assert q.copula_sample(F.Frank, 0.0, 50, 2**64 - 1) == expected
    # Gaussian: one Box-Muller pair per sample.
    rng = RefRng(3)
    out = q.copula_sample(F.Gaussian, 0.0, 20, 3)
    for u, v in out:
        u1, u2 = rng.uniform(), rng.uniform()
        r = math.sqrt(-2 * math.log(u1))
        assert u == pytest.approx(stats.norm.cdf(r * math.cos(2 * math.pi * u2)), abs=2e-7)
        assert v == pytest.approx(stats.norm.cdf(r * math.sin(2 * math.pi * u2)), abs=2e-7)


@pytest.mark.parametrize("call,exc,message", [
    (lambda: q.copula_sample(F.Gaussian, NAN, 1, 1), ValueError, "parameter must be finite"),
    (lambda: q.copula_sample(F.Frank, INF, 3, 1), ValueError, "parameter must be finite"),
    (lambda: q.copula_sample(F.Frank, 1.0, 2**62, 1), ValueError, "n is too large"),
    (lambda: q.fit_copula([0.5] * 4, [0.5] * 4, F.Gaussian), ValueError, "need at least 5 observations"),
    (lambda: q.fit_copula([0.5] * 5, [0.5] * 6, F.Gaussian), ValueError, "u and v must have the same length"),
    (lambda: q.best_copula([0.5] * 3, [0.5] * 4), ValueError, "u and v must have the same length"),
    (lambda: q.fit_copula([0.5, 0.5, 1.0, 0.5, NAN], [0.5] * 5, F.Gumbel), ValueError,
     "values must be in (0, 1) at index 2 (got u=1, v=0.5)"),
    (lambda: q.best_copula([NAN, 2.0, 0.5, 0.5, 0.5], [0.5] * 5), ValueError, "non-finite value at index 0"),
    (lambda: q.best_copula([0.5] * 5, [0.5, 0.5, 0.5, -INF, 0.5]), ValueError, "non-finite value at index 3"),
    (lambda: q.fit_copula("abcde", [0.5] * 5, F.Gaussian), TypeError, None),
    (lambda: q.fit_copula([0.5] * 5, [0.5] * 5, 0), TypeError, None),
    (lambda: q.copula_sample(F.Frank, 1.0, -1, 1), OverflowError, None),
])
def test_argument_errors(call, exc, message):
    text = error_text(exc, call)
    if message is not None:
        assert text == message
    elif exc is TypeError:
        assert text.startswith("argument '")


def test_rank_transform():
    assert q.rank_transform([3.0, 1.0, 2.0]) == [0.625, 0.125, 0.375]
    assert q.rank_transform([1.0, 1.0]) == [1 / 3, 1 / 3]
    assert q.rank_transform([]) == []
    assert q.rank_transform([0.0, 0.6e-15, 1.2e-15]) == [0.25, 0.25, 0.625]
    x = np.random.default_rng(1).normal(size=200).round(1)
    np.testing.assert_allclose(q.rank_transform(x.tolist()), (stats.rankdata(x) - 0.5) / 201, rtol=0, atol=1e-15)
    assert len(q.rank_transform([NAN, 1.0, NAN])) == 3


def chained_ranks(x):
    """(rank - 0.5) / (n + 1) of each stable average rank (runs of values
    within 1e-15 of their first share one), held inside the open unit
    interval."""
    return [min(max((r - 0.5) / (len(x) + 1.0), 1e-10), 0.9999999999) for r in stable_average_ranks(x)]


# Heavy ties, signed zeros, chains of near-ties and distinct values: the
# ranks to the last bit, from a list and from an array.
@pytest.mark.parametrize("x", [
    np.random.default_rng(2).normal(size=5000).round(1),
    np.random.default_rng(3).normal(size=3001),
    np.array([0.0, -0.0, 1.0, 0.0, -0.0, -1.0, 1.0 + 4e-16, 1.0 + 8e-16, 1.0 + 1.2e-15, -0.0, 2.0, 1.0]),
    np.random.default_rng(4).integers(-3, 4, 2000) * np.array([1.0, -1.0])[np.random.default_rng(5).integers(0, 2, 2000)],
])
def test_rank_transform_bit_for_bit(x):
    expected = chained_ranks(x.tolist())
    assert q.rank_transform(x.tolist()) == expected
    assert q.rank_transform(x) == expected


# Past a million items the ranking sort runs in pieces, polling for Ctrl-C
# between them: the ranks stay exact, with heavy ties and without (whole
# numbers, so runs of equal values are the only ties).
@pytest.mark.parametrize("x", [
    np.random.default_rng(6).integers(-500, 500, 3 * 2**20 + 7).astype(float),
    np.random.default_rng(7).permutation(3 * 2**20 + 7).astype(float),
])
def test_rank_transform_of_a_long_input(x):
    _, inverse, counts = np.unique(x, return_inverse=True, return_counts=True)
    ends = np.cumsum(counts)
    ranks = ((ends - counts) + 1.0 + ends) * 0.5
    expected = np.clip((ranks[inverse] - 0.5) / (len(x) + 1.0), 1e-10, 0.9999999999)
    assert q.rank_transform(x) == expected.tolist()


# ---- fixed results of the fits ----------------------------------------------------------------------

def golden_data(kind, n, seed):
    """Deterministic pairs: rank-transformed correlated normals (u and v
    share their values; "ties" also repeats values within a margin), or raw
    uniforms whose u and v values all differ."""
    r = random.Random(seed)
    if kind == "raw":
        u = [r.random() * 0.98 + 0.01 for _ in range(n)]
        return u, [min(max(x + 0.2 * (r.random() - 0.5), 0.001), 0.999) for x in u]
    rho = {"pos": 0.6, "neg": -0.5, "ties": 0.4}[kind]
    z1 = [r.gauss(0, 1) for _ in range(n)]
    z2 = [rho * a + math.sqrt(1 - rho * rho) * r.gauss(0, 1) for a in z1]
    if kind == "ties":
        z1, z2 = [round(a, 1) for a in z1], [round(b, 1) for b in z2]
    return q.rank_transform(z1), q.rank_transform(z2)


# (data, family fitted (None: best_copula), family reported, (parameter, log_likelihood, aic, kendall_tau)),
# recorded to the last bit: the golden-section path, and so every digit, depends on each likelihood bit.
@pytest.mark.parametrize("data, family, chosen, expected", [
    (("ties", 300, 3), 'Gaussian', "Gaussian", (0.4019722218733127, 25.046607379988675, -48.09321475997735, 0.26335032911323125)),
    (("ties", 300, 3), 'StudentT', "StudentT", (0.35648249272631083, 18.735134530606693, -35.470269061213386, 0.2320481146659952)),
    (("ties", 300, 3), 'Clayton', "Clayton", (0.46227620044389556, 17.39320409332654, -32.78640818665308, 0.18774343851455702)),
    (("ties", 300, 3), 'Gumbel', "Gumbel", (1.315651247641181, 22.214909364270188, -42.429818728540376, 0.23992015224939678)),
    (("ties", 300, 3), 'Frank', "Frank", (2.437278661733246, 22.808700599286144, -43.61740119857229, 0.25617973733951904)),
    (("ties", 300, 3), None, "Gaussian", (0.4019722218733127, 25.046607379988675, -48.09321475997735, 0.26335032911323125)),
    (("raw", 400, 5), 'Gaussian', "Gaussian", (0.9349242354257142, 421.2673819861849, -840.5347639723698, 0.7690656456788436)),
    (("raw", 400, 5), 'StudentT', "StudentT", (0.9486287324858939, 430.61297821826645, -859.2259564365329, 0.7950574140426829)),
    (("raw", 400, 5), 'Clayton', "Clayton", (3.9982606507796654, 289.7795150949589, -577.5590301899178, 0.6665700081339353)),
    (("raw", 400, 5), 'Gumbel', "Gumbel", (4.070237433591088, 383.6917187405601, -765.3834374811202, 0.7543140869996569)),
    (("raw", 400, 5), 'Frank', "Frank", (19.99999999512922, 561.8153136165058, -1121.6306272330116, 0.8164493401949442)),
    (("raw", 400, 5), None, "Frank", (19.99999999512922, 561.8153136165058, -1121.6306272330116, 0.8164493401949442)),
    (("neg", 800, 2), 'Gaussian', "Gaussian", (-0.5005154826291759, 113.20131593698308, -224.40263187396616, -0.33371233244747317)),
    (("neg", 800, 2), 'StudentT', "StudentT", (-0.45607412386944984, 94.90773639943264, -187.81547279886527, -0.30148962853311073)),
    (("neg", 800, 2), 'Clayton', "Clayton", (0.010000003938573797, -2.8486373565846876, 7.697274713169375, 0.0049751263278501965)),
    (("neg", 800, 2), 'Gumbel', "Gumbel", (1.0100000037415466, -5.371623645898497, 12.743247291796994, 0.009900993766833288)),
    (("neg", 800, 2), 'Frank', "Frank", (-3.3591634050477497, 107.88746475263055, -213.7749295052611, -0.3377662782544051)),
    (("neg", 800, 2), None, "Gaussian", (-0.5005154826291759, 113.20131593698308, -224.40263187396616, -0.33371233244747317)),
    (("pos", 5, 1), 'Gaussian', "Gaussian", (0.7274027431591178, 1.1600386444810407, -0.3200772889620813, 0.5185455163870212)),
    (("pos", 5, 1), 'StudentT', "StudentT", (0.6362106265527596, 0.8622881353937214, 0.2754237292125572, 0.4389981368539731)),
    (("pos", 5, 1), 'Clayton', "Clayton", (0.8504905078199507, 0.5071395633379592, 0.9857208733240816, 0.2983663708006536)),
    (("pos", 5, 1), 'Gumbel', "Gumbel", (2.106978352616099, 1.2851978041171424, -0.5703956082342847, 0.5253866757774874)),
    (("pos", 5, 1), 'Frank', "Frank", (5.419832811393701, 1.1452481152585992, -0.2904962305171983, 0.4820852260282916)),
    (("pos", 5, 1), None, "Gumbel", (2.106978352616099, 1.2851978041171424, -0.5703956082342847, 0.5253866757774874)),
])
def test_fits_are_bit_for_bit_the_recorded_ones(data, family, chosen, expected):
    u, v = golden_data(*data)
    r = q.best_copula(u, v) if family is None else q.fit_copula(u, v, getattr(F, family))
    assert r.family == getattr(F, chosen)
    assert (r.parameter, r.log_likelihood, r.aic, r.kendall_tau) == expected
