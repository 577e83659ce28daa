"""The statistics of the quant module from Python: registration order,
signatures, argument conversion, and every function against an independent
reference (scipy, statsmodels, scikit-learn, numpy closed forms) or the
worked values of its definition, with the degenerate inputs that return a
neutral value."""
import math
from collections import Counter

import numpy as np
import pytest
import statsmodels.api as sm
from scipy import special, stats
from sklearn.metrics import mutual_info_score
from statsmodels.stats.multitest import multipletests

import _quorvel as q
from helpers import stable_average_ranks

NAN, INF = float("nan"), float("inf")
RNG = np.random.default_rng(7)

QUANT_ORDER = [
    "shannon_entropy", "joint_entropy", "kl_divergence", "mutual_information", "transfer_entropy",
    "kyles_lambda", "amihud_ratio", "roll_spread", "effective_spread", "realized_spread",
    "lob_imbalance", "weighted_mid", "cornish_fisher_var", "cornish_fisher_cvar",
    "prediction_greeks", "PredictionGreeks", "information_coefficient", "signal_half_life",
    "hurst_exponent", "variance_ratio", "deflated_sharpe", "bonferroni_threshold",
    "benjamini_hochberg", "VpinDetector", "CusumDetector", "OfiTracker", "HawkesProcess",
    "ledoit_wolf_shrinkage",
]


def test_registration_order_and_signatures():
    names = q.__all__
    i = names.index("shannon_entropy")
    assert names[i:i + len(QUANT_ORDER)] == QUANT_ORDER
    assert q.transfer_entropy.__text_signature__ == "(source, target, lag=1, n_bins=10)"
    assert q.prediction_greeks.__text_signature__ == "(price, size, is_yes, t_hours=24.0, vol=0.2)"
    assert q.deflated_sharpe.__doc__ == ("Deflated Sharpe Ratio p-value.\n"
                                         "Tests whether observed Sharpe is significant given multiple trials.")
    assert q.lob_imbalance.__text_signature__ == "(bids, asks, levels=5)"


@pytest.mark.parametrize("call, exc, text", [
    (lambda: q.joint_entropy("0.5"), TypeError, "argument 'probs': "),
    (lambda: q.mutual_information([1.0], [1.0], -1), OverflowError, "can't convert negative int"),
    (lambda: q.variance_ratio([1.0], 2.0), TypeError, "argument 'period': "),
    (lambda: q.effective_spread(0.5, 0.5, 1), TypeError, "argument 'is_buy': "),
    (lambda: q.lob_imbalance([(0.5, 1.0, 2.0)], []), ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    (lambda: q.weighted_mid([(0.5, 1.0)], [[0.5, 1.0]]), TypeError, "argument 'asks': "),
    (lambda: q.ledoit_wolf_shrinkage([[1.0], "ab"]), TypeError, "argument 'returns': "),
    (lambda: q.kl_divergence([0.5], p=[0.5]), TypeError, "got multiple values for argument 'p'"),
])
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc and text in str(info.value)


@pytest.mark.parametrize("call, text", [
    (lambda: q.kl_divergence([0.5, 0.5], [1.0, 0.0, 0.0]), "p and q must have the same length"),
    (lambda: q.mutual_information([1.0], [1.0, 2.0]), "x and y must have the same length"),
    (lambda: q.transfer_entropy([1.0], [1.0, 2.0]), "source and target must have the same length"),
    (lambda: q.amihud_ratio([0.1], []), "returns and volumes must have the same length"),
    (lambda: q.kyles_lambda([0.1], []), "price_changes and signed_volumes must have the same length"),
    (lambda: q.information_coefficient([1.0, 2.0], [1.0, 2.0, 3.0]),
     "predictions and outcomes must have the same length"),
    (lambda: q.ledoit_wolf_shrinkage([[1.0, 2.0]]), "Need at least 2 observations"),
    (lambda: q.ledoit_wolf_shrinkage([]), "Need at least 2 observations"),
    (lambda: q.ledoit_wolf_shrinkage([[], []]), "Empty returns"),
    (lambda: q.ledoit_wolf_shrinkage([[1.0, 2.0], [1.0, 2.0, 3.0]]), "All rows must have the same length"),
])
def test_validation_errors(call, text):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == text


# ---- information measures -----------------------------------------------------------------------

@pytest.mark.parametrize("p", [0.5, 0.1, 0.9, 1e-9, 0.3])
def test_shannon_entropy_matches_scipy(p):
    assert q.shannon_entropy(p) == pytest.approx(stats.entropy([p, 1 - p], base=2), rel=1e-12)


@pytest.mark.parametrize("fn, args, expected", [
    (q.shannon_entropy, (0.0,), 0.0), (q.shannon_entropy, (1.0,), 0.0), (q.shannon_entropy, (-0.2,), 0.0),
    (q.shannon_entropy, (1.5,), 0.0), (q.shannon_entropy, (NAN,), 0.0),
    (q.joint_entropy, ([0.5, 0.5],), 1.0), (q.joint_entropy, ([0.5, 0.5, 0.0, -1.0, NAN, INF],), 1.0),
    (q.joint_entropy, ([],), 0.0), (q.joint_entropy, ([2.0],), -2.0),
    (q.kl_divergence, ([0.5, 0.5], [0.5, 0.5]), 0.0), (q.kl_divergence, ([], []), 0.0),
    (q.kl_divergence, ([0.5, 0.5], [1.0, 0.0]), 0.5 * math.log(0.5) + 0.5 * math.log(0.5 / 1e-15)),
    (q.kl_divergence, ([0.5, 0.5], [1.0, NAN]), 0.5 * math.log(0.5) + 0.5 * math.log(0.5 / 1e-15)),
    (q.mutual_information, ([0.0, 1.0], [0.0, 1.0]), math.log(2)),
    (q.mutual_information, ([1.0, 2.0, 3.0], [4.0, 4.0, 4.0]), 0.0),
    (q.mutual_information, ([1.0], [1.0]), 0.0),
])
def test_information_worked_values(fn, args, expected):
    assert fn(*args) == pytest.approx(expected, rel=1e-12, abs=1e-15)


def test_joint_entropy_and_kl_match_scipy():
    p = RNG.dirichlet(np.ones(6))
    r = RNG.dirichlet(np.ones(6))
    assert q.joint_entropy(list(p)) == pytest.approx(stats.entropy(p, base=2), rel=1e-12)
    assert q.kl_divergence(list(p), list(r)) == pytest.approx(special.rel_entr(p, r).sum(), rel=1e-12)


def bins(v, b):
    """Equal-width bins of one series, NaN in bin 0, the maximum in the last bin."""
    v = np.asarray(v, float)
    lo, hi = np.nanmin(v), np.nanmax(v)
    w = max(hi - lo, 1e-15)
    k = np.floor((v - lo) / w * b)
    k = np.where(np.isnan(k) | (k < 0), 0, k)
    return np.minimum(k, b - 1).astype(int)


@pytest.mark.parametrize("n, n_bins", [(500, 10), (40, 3), (2000, 25), (30, 1)])
def test_mutual_information_matches_sklearn(n, n_bins):
    x = RNG.normal(size=n)
    y = 0.6 * x + RNG.normal(size=n)
    b = max(n_bins, 2)
    ref = mutual_info_score(bins(x, b), bins(y, b))
    assert q.mutual_information(list(x), list(y), n_bins) == pytest.approx(ref, rel=1e-10, abs=1e-14)


def test_mutual_information_nan_sample_falls_in_bin_zero():
    x = [NAN, 0.0, 1.0, 2.0, 3.0, 0.1]
    y = [0.0, 0.0, 5.0, 9.0, 3.0, 1.0]
    ref = mutual_info_score(bins(x, 4), bins(y, 4))
    assert q.mutual_information(x, y, 4) == pytest.approx(ref, rel=1e-12)


def te_reference(src, tgt, lag, b):
    """Transfer entropy from the joint, pair and single histograms:
    sum p(f,p,s) ln[p(p) p(f,p,s) / (p(p,s) p(f,p))]."""
    L = max(lag, 1)
    b = max(b, 2)
    T = len(tgt) - L
    f, p, s = bins(tgt[L:], b), bins(tgt[:T], b), bins(src[:T], b)
    c3, cfp, cps, cp = Counter(zip(f, p, s)), Counter(zip(f, p)), Counter(zip(p, s)), Counter(p)
    return max(sum(k / T * math.log((cp[pp] / T) * (k / T) / ((cps[(pp, ss)] / T) * (cfp[(ff, pp)] / T)))
                   for (ff, pp, ss), k in c3.items()), 0.0)


@pytest.mark.parametrize("lag, n_bins", [(1, 10), (2, 4), (0, 6), (3, 1)])
def test_transfer_entropy_matches_histogram_reference(lag, n_bins):
    src = RNG.normal(size=800)
    tgt = np.roll(src, 2) * 0.8 + RNG.normal(size=800) * 0.5
    got = q.transfer_entropy(list(src), list(tgt), lag, n_bins)
    assert got == pytest.approx(te_reference(src, tgt, lag, n_bins), rel=1e-9)
    if lag == 0:
        assert got == q.transfer_entropy(list(src), list(tgt), 1, n_bins)


def test_transfer_entropy_direction_and_short_series():
    src = RNG.normal(size=3000)
    tgt = np.concatenate([[0.0], src[:-1]]) + 0.1 * RNG.normal(size=3000)
    assert q.transfer_entropy(list(src), list(tgt)) > 5 * q.transfer_entropy(list(tgt), list(src))
    assert q.transfer_entropy([1.0, 2.0, 3.0], [1.0, 3.0, 2.0], 2) == 0.0  # n = lag + 1


@pytest.mark.parametrize("fn, n_bins", [(q.mutual_information, 10 ** 6), (q.transfer_entropy, 5000),
                                        (q.transfer_entropy, 2 ** 63)])
def test_histograms_refuse_bin_counts_too_large_to_allocate(fn, n_bins):
    x = [1.0, 2.0, 3.0, 4.0]
    with pytest.raises(ValueError, match="n_bins is too large"):
        fn(x, x, n_bins=n_bins)


# ---- market quality ---------------------------------------------------------------------------

@pytest.mark.parametrize("fn, args, expected", [
    (q.roll_spread, ([0.01, -0.01, 0.01, -0.01],), 0.02),
    (q.roll_spread, ([0.01, 0.02, 0.03, 0.04],), 0.0),
    (q.roll_spread, ([0.01],), 0.0),
    (q.amihud_ratio, ([0.01, -0.02], [100.0, 0.0]), 0.0001),
    (q.amihud_ratio, ([0.01, -0.02], [0.0, 0.0]), 0.0),
    (q.amihud_ratio, ([0.01, NAN, 0.03], [10.0, 10.0, INF]), 0.001),
    (q.kyles_lambda, ([0.1, 0.2, 0.3], [5.0, 5.0, 5.0]), 0.0),
    (q.effective_spread, (0.52, 0.5, True), 0.04),
    (q.effective_spread, (0.52, 0.5, False), -0.04),
    (q.realized_spread, (0.52, 0.5, True), 0.04),
    (q.realized_spread, (0.48, 0.5, False), 0.04),
    (q.lob_imbalance, ([(0.5, 10.0)], [(0.51, 30.0)]), -0.5),
    (q.lob_imbalance, ([(0.5, 10.0), (0.49, 50.0)], [(0.51, 30.0), (0.52, 1.0)], 1), -0.5),
    (q.lob_imbalance, ([(0.5, 10.0), (0.49, 50.0)], [(0.51, 30.0)], 0), -0.5),
    (q.lob_imbalance, ([], []), 0.0),
    (q.weighted_mid, ([(0.50, 30.0)], [(0.52, 10.0)]), 0.515),
    (q.weighted_mid, ([(0.50, 0.0)], [(0.52, 0.0)]), 0.51),
    (q.weighted_mid, ([], [(0.52, 10.0)]), 0.0),
])
def test_market_quality_worked_values(fn, args, expected):
    assert fn(*args) == pytest.approx(expected, rel=1e-12, abs=1e-15)


def test_roll_spread_and_kyles_lambda_match_references():
    r = RNG.normal(size=300)
    r = r[1:] - 0.7 * r[:-1]  # MA(1): negative autocovariance
    m = r.mean()
    cov = np.sum((r[1:] - m) * (r[:-1] - m)) / (len(r) - 1)
    assert q.roll_spread(list(r)) == pytest.approx(2 * math.sqrt(-cov), rel=1e-12)
    sv = RNG.normal(size=200)
    dp = 0.3 * sv + RNG.normal(size=200) * 0.1
    assert q.kyles_lambda(list(dp), list(sv)) == pytest.approx(stats.linregress(sv, dp).slope, rel=1e-10)


# ---- risk, multiple testing, shrinkage -------------------------------------------------------------

def cf_level(r, conf):
    r = np.asarray(r)
    mu, sigma = r.mean(), r.std()
    S, K = stats.skew(r), stats.kurtosis(r, fisher=False)
    z = stats.norm.ppf(1 - conf)
    zcf = z + (z * z - 1) * S / 6 + (z ** 3 - 3 * z) * (K - 3) / 24 - (2 * z ** 3 - 5 * z) * S * S / 36
    return mu + sigma * zcf


@pytest.mark.parametrize("conf", [0.95, 0.99, 0.9])
def test_cornish_fisher_matches_scipy_moments(conf):
    # Its own generator: the module's shared one is in a different state
    # under each test order (parallel workers), and some draws leave no
    # return beyond the 99% level.
    r = np.random.default_rng(29).standard_t(4, size=500) * 0.01
    level = cf_level(r, conf)
    assert (r <= level).any()
    assert q.cornish_fisher_var(list(r), conf) == pytest.approx(-level, rel=1e-7)
    tail = r[r <= level]
    assert q.cornish_fisher_cvar(list(r), conf) == pytest.approx(-tail.mean(), rel=1e-7)


@pytest.mark.parametrize("fn, returns, expected", [
    (q.cornish_fisher_var, [0.01, 0.02], 0.0),
    (q.cornish_fisher_var, [0.01] * 5, 0.0),
    (q.cornish_fisher_cvar, [-0.02] * 5, 0.02),
    (q.cornish_fisher_cvar, [0.02] * 5, 0.0),
    (q.cornish_fisher_cvar, [0.02, 0.01], 0.0),
])
def test_cornish_fisher_degenerate(fn, returns, expected):
    assert fn(returns) == pytest.approx(expected, abs=1e-15)


@pytest.mark.parametrize("sr, n_obs, n_trials, skew, kurt", [
    (0.1, 252, 10, 0.0, 3.0), (0.3, 100, 100, -0.5, 5.0), (0.05, 1000, 2, 0.2, 4.0), (-0.1, 50, 7, 0.0, 3.0),
])
def test_deflated_sharpe_matches_scipy(sr, n_obs, n_trials, skew, kurt):
    g = 0.5772156649
    sr0 = (1 - g) * stats.norm.ppf(1 - 1 / n_trials) + g * stats.norm.ppf(1 - 1 / (n_trials * math.e))
    var = (1 - skew * sr + (kurt - 1) / 4 * sr * sr) / (n_obs - 1)
    ref = stats.norm.sf((sr - sr0) / math.sqrt(var))
    assert q.deflated_sharpe(sr, n_obs, n_trials, skew, kurt) == pytest.approx(ref, abs=3e-7)


def test_deflated_sharpe_single_trial_uses_zero_benchmark():
    # One trial: no selection, so the p-value is that of SR against 0.
    var = (1 - 0.0 + 2 / 4 * 0.01) / 99
    ref = stats.norm.sf(0.1 / math.sqrt(var))
    assert q.deflated_sharpe(0.1, 100, 1, 0.0, 3.0) == pytest.approx(ref, abs=3e-7)
    assert q.deflated_sharpe(-0.5, 100, 1, 0.0, 3.0) > 0.99


@pytest.mark.parametrize("args, expected", [
    ((1.0, 100, 0, 0.0, 3.0), 1.0), ((1.0, 0, 5, 0.0, 3.0), 1.0), ((1.0, 1, 5, 0.0, 3.0), 1.0),
    ((5.0, 1000, 5, 0.0, 3.0), 0.0), ((-5.0, 1000, 5, 0.0, 3.0), 1.0), ((NAN, 100, 5, 0.0, 3.0), 1.0),
])
def test_deflated_sharpe_limits(args, expected):
    assert q.deflated_sharpe(*args) == pytest.approx(expected, abs=1e-9)


def test_bonferroni():
    assert q.bonferroni_threshold(0.05, 10) == pytest.approx(0.005, rel=1e-15)
    assert q.bonferroni_threshold(0.05, 0) == 0.05
    assert q.bonferroni_threshold(INF, 3) == 0.0


@pytest.mark.parametrize("p, alpha, expected", [
    ([0.01, 0.04, 0.03, 0.2], 0.05, [True, False, False, False]),
    ([0.01, 0.02, 0.5], 0.1, [True, True, False]),
    ([0.04, 0.045, 0.9], 0.1, [True, True, False]),
    ([], 0.05, []),
    # A NaN p-value is never rejected and leaves the other verdicts alone.
    ([NAN, 0.01, 0.02, 0.5], 0.1, [False, True, True, False]),
    ([0.5, NAN, 0.001], 2.0, [True, False, True]),
])
def test_benjamini_hochberg_cases(p, alpha, expected):
    assert q.benjamini_hochberg(p, alpha) == expected


def test_benjamini_hochberg_matches_statsmodels():
    p = np.concatenate([RNG.uniform(0, 0.01, 20), RNG.uniform(0, 1, 80)])
    RNG.shuffle(p)
    for alpha in (0.01, 0.05, 0.2):
        assert q.benjamini_hochberg(list(p), alpha) == list(multipletests(p, alpha, "fdr_bh")[0])


def bh_reference(p, alpha):
    """The procedure written out: a stable sort by p-value with NaN as 1.0,
    the largest qualifying rank, the ranks before it rejected unless NaN."""
    m = len(p)
    order = sorted(range(m), key=lambda i: 1.0 if math.isnan(p[i]) else p[i])
    k = max((j for j in range(1, m + 1) if p[order[j - 1]] <= (j / m) * alpha), default=0)
    out = [False] * m
    for i in order[:k]:
        out[i] = not math.isnan(p[i])
    return out


def _bh_ties(n):
    # Few distinct values, many repeats: ties straddle every cut-off.
    return list(np.random.default_rng(3).choice([0.0, -0.0, 0.001, 0.002, 0.01, 0.04, 0.5, 1.0, NAN], n))


@pytest.mark.parametrize("p, alpha", [
    (list(np.random.default_rng(1).uniform(0, 1, 5000)), 0.05),
    (list(np.random.default_rng(2).uniform(0, 0.1, 5000)), 0.05),
    (_bh_ties(3000), 0.05), (_bh_ties(3000), 1.0), (_bh_ties(3000), 2.5), (_bh_ties(300), -0.5),
    (_bh_ties(300), NAN), (_bh_ties(300), INF), (_bh_ties(300), -INF),
    ([-0.3, 0.2, -1.0, NAN, 0.0, -0.0, 0.01], 0.05), ([-0.3, 0.2, -1.0, NAN, 0.0, -0.0], -0.1),
    ([1.0, NAN, 1.0, NAN, 0.9], 1.0), ([NAN] * 4, 5.0),
    (list(np.random.default_rng(4).choice([-1.0, -0.5, -0.0, 0.0, 0.01, 0.5, INF, -INF, NAN], 3000)), 2.0),
    (list(np.random.default_rng(5).uniform(-1, 1, 4000)), 0.5),
])
def test_benjamini_hochberg_matches_plain_procedure(p, alpha):
    assert q.benjamini_hochberg(p, alpha) == bh_reference(p, alpha)


def lw_reference(x):
    x = np.asarray(x)
    T, N = x.shape
    d = x - x.mean(0)
    C = d.T @ d / (T - 1)
    mu = np.trace(C) / N
    d2 = np.sum((C - mu * np.eye(N)) ** 2)
    b2 = sum(np.sum((np.outer(row, row) - C) ** 2) for row in d)
    delta = 1.0 if d2 <= 1e-15 else min(max(b2 / T ** 2 / d2, 0.0), 1.0)
    return C * (1 - delta) + mu * delta * np.eye(N), delta


@pytest.mark.parametrize("T, N", [(60, 5), (10, 8), (3, 2)])
def test_ledoit_wolf_matches_numpy(T, N):
    x = RNG.normal(size=(T, N)) @ RNG.normal(size=(N, N))
    S, delta = q.ledoit_wolf_shrinkage(x.tolist())
    ref_s, ref_d = lw_reference(x)
    assert delta == pytest.approx(ref_d, rel=1e-10)
    np.testing.assert_allclose(S, ref_s, rtol=1e-10, atol=1e-14)


def test_ledoit_wolf_one_column():
    S, delta = q.ledoit_wolf_shrinkage([[1.0], [2.0], [4.0]])
    assert delta == 1.0 and S == [[pytest.approx(np.var([1, 2, 4], ddof=1))]]


# ---- prediction greeks ------------------------------------------------------------------------------

def test_prediction_greeks_record():
    g = q.prediction_greeks(0.5, 1.0, True)
    phi = 0.3989422804014327
    assert (g.delta, g.gamma, g.theta, g.vega) == pytest.approx((phi, 5 * phi, -phi / 240, phi), rel=1e-15)
    assert repr(g) == "PredictionGreeks(delta=0.3989, gamma=1.9947, theta=-0.0017, vega=0.3989)"
    with pytest.raises(TypeError, match="No constructor defined for PredictionGreeks"):
        q.PredictionGreeks()
    with pytest.raises(AttributeError):
        g.delta = 1.0
    assert q.PredictionGreeks.__doc__ == "Prediction market Greeks result."


@pytest.mark.parametrize("price, size, is_yes, t_hours, vol", [
    (0.3, 2.0, True, 48.0, 0.4), (0.8, 5.0, False, 6.0, 0.1), (0.0, 1.0, True, 24.0, 0.2),
    (1.0, 1.0, False, 24.0, 0.2), (0.5, 1.0, True, 0.0, 0.2), (0.5, 1.0, True, -5.0, 0.0),
])
def test_prediction_greeks_closed_form(price, size, is_yes, t_hours, vol):
    p = min(max(price, 0.01), 0.99)
    T = max(t_hours / 24, 1e-6)
    phi = stats.norm.pdf(stats.norm.ppf(p))
    g = q.prediction_greeks(price, size, is_yes, t_hours, vol)
    ref = (phi * size * (1 if is_yes else -1), size * phi / (vol * math.sqrt(T)) if vol > 1e-10 else 0.0,
           -vol * size * phi / (2 * math.sqrt(T)) / 24, size * phi * math.sqrt(T))
    assert (g.delta, g.gamma, g.theta, g.vega) == pytest.approx(ref, rel=1e-8, abs=1e-15)


@pytest.mark.parametrize("price, size", [(NAN, 1.0), (0.5, NAN)])
def test_prediction_greeks_nan_inputs_give_zeros(price, size):
    g = q.prediction_greeks(price, size, True)
    assert (g.delta, g.gamma, g.theta, g.vega) == (0.0, 0.0, 0.0, 0.0)


# ---- persistence and predictive power ----------------------------------------------------------------

@pytest.mark.parametrize("pred, out, expected", [
    ([1, 2, 3], [10, 20, 30], 1.0), ([1, 2, 3], [30, 20, 10], -1.0), ([1, 2, 3], [5, 5, 5], 0.0),
    ([1], [2], 0.0), ([1, 2, 2, 3], [1, 2, 3, 4], stats.spearmanr([1, 2, 2, 3], [1, 2, 3, 4])[0]),
])
def test_information_coefficient_cases(pred, out, expected):
    assert q.information_coefficient(pred, out) == pytest.approx(expected, rel=1e-12)


def test_information_coefficient_matches_scipy_with_ties():
    a = RNG.integers(0, 20, 300).astype(float)
    b = a + RNG.normal(size=300) * 5
    assert q.information_coefficient(list(a), list(b)) == pytest.approx(stats.spearmanr(a, b)[0], rel=1e-10)


# More than 16 equal values: past the library sort's insertion-sort cut-off.
@pytest.mark.parametrize("values", [
    [INF] * 5, [INF] * 20, [-INF] * 200,
    [INF, 2.0, -INF, INF, 2.0, -INF, 0.5] * 9,
])
def test_equal_infinities_rank_in_input_order(values):
    n = len(values)
    ranks = stable_average_ranks(values)
    assert q.rank_transform(values) == [(r - 0.5) / (n + 1) for r in ranks]
    assert q.information_coefficient(values, ranks) == pytest.approx(1.0, rel=1e-12)
    if len(set(values)) == 1:
        assert q.information_coefficient(values, list(range(n))) == pytest.approx(1.0, rel=1e-12)


def test_signal_half_life_matches_statsmodels_ar1():
    x = [0.0]
    for e in RNG.normal(size=400):
        x.append(0.8 * x[-1] + e)
    fit = sm.OLS(np.array(x[1:]), sm.add_constant(np.array(x[:-1]))).fit()
    assert q.signal_half_life(x) == pytest.approx(-math.log(2) / math.log(fit.params[1]), rel=1e-9)


@pytest.mark.parametrize("values, expected", [
    ([8.0, 4.0, 2.0, 1.0, 0.5], 1.0),             # lag-one slope 0.5: one step
    ([1.0, 2.0, 4.0, 8.0, 16.0], 0.0),            # slope 2
    ([1.0, -1.0, 1.0, -1.0, 1.0], 0.0),           # negative slope
    ([3.0, 3.0, 3.0, 3.0], 0.0), ([1.0, 2.0], 0.0),
])
def test_signal_half_life_cases(values, expected):
    assert q.signal_half_life(values) == pytest.approx(expected, rel=1e-12)


def hurst_reference(x):
    x = np.asarray(x)
    n, pts, w = len(x), [], 8
    while w <= n // 2:
        c = x[:n // w * w].reshape(-1, w)
        s = c.std(axis=1)
        y = np.cumsum(c - c.mean(axis=1, keepdims=True), axis=1)
        ok = s >= 1e-15
        if ok.any():
            rs = ((y.max(1) - y.min(1))[ok] / s[ok]).mean()
            if rs > 0:
                pts.append((math.log(w), math.log(rs)))
        w *= 2
    if len(pts) < 2:
        return 0.5
    return min(max(np.polyfit(*zip(*pts), 1)[0], 0.0), 1.0)


@pytest.mark.parametrize("series", [
    RNG.normal(size=1000), np.cumsum(RNG.normal(size=700)), np.sin(np.arange(300) / 5.0), RNG.normal(size=64),
])
def test_hurst_matches_rescaled_range_reference(series):
    assert q.hurst_exponent(list(series)) == pytest.approx(hurst_reference(series), rel=1e-9, abs=1e-12)


@pytest.mark.parametrize("series", [list(range(19)), list(RNG.normal(size=31)), [2.0] * 100])
def test_hurst_neutral_cases(series):
    assert q.hurst_exponent(series) == 0.5


def test_hurst_separates_trend_from_noise():
    noise = RNG.normal(size=4096)
    assert q.hurst_exponent(list(np.cumsum(noise))) > 0.9 > 0.65 > q.hurst_exponent(list(noise))


@pytest.mark.parametrize("period", [2, 3, 10])
def test_variance_ratio_matches_numpy(period):
    r = RNG.normal(size=500)
    sums = np.convolve(r, np.ones(period), "valid")
    ref = sums.var(ddof=1) / (period * r.var(ddof=1))
    assert q.variance_ratio(list(r), period) == pytest.approx(ref, rel=1e-10)


def test_variance_ratio_neutral_cases():
    r = list(RNG.normal(size=50))
    assert q.variance_ratio(r, 0) == q.variance_ratio(r, 1) == q.variance_ratio(r, 2)
    assert q.variance_ratio([0.1, 0.2, 0.3], 3) == 1.0
    assert q.variance_ratio([0.1] * 10) == 1.0
    assert q.variance_ratio(r, 2 ** 64 - 1) == 1.0
    assert abs(q.variance_ratio(list(RNG.normal(size=20000)), 4) - 1.0) < 0.05


def test_ledoit_wolf_keeps_its_results_from_lists_and_arrays():
    # Exact inputs; the reference values (float.hex) hold to 1e-12 relative,
    # and every layout of the same matrix gives the same digits.
    x = [[((i * 7919 + j * 104729) % 997) / 997.0 - 0.5 + 0.01 * j for j in range(5)] for i in range(240)]
    a = np.array(x)
    S, delta = q.ledoit_wolf_shrinkage(x)
    assert delta == pytest.approx(float.fromhex("0x1.58b75fb1092fbp-6"), rel=1e-12)
    row0 = ["0x1.5391f4cfafdeep-4", "0x1.ccd965b3928ddp-5", "0x1.40a318e47b2acp-5", "0x1.69e12b7de846bp-6",
            "0x1.3267c0a389ff6p-8"]
    assert S[0] == pytest.approx([float.fromhex(h) for h in row0], rel=1e-12)
    assert S[4][4] == pytest.approx(float.fromhex("0x1.5b50b6be989abp-4"), rel=1e-12)
    for same in (a, np.asfortranarray(a), a[::-1][::-1], list(a), tuple(map(tuple, x))):
        assert q.ledoit_wolf_shrinkage(same) == (S, delta)


def mean_reverting(n):
    rng = np.random.default_rng(n)
    x = rng.normal(size=n)
    x = x - 0.4 * np.roll(x, 1)
    return x, 0.5 * x + rng.normal(size=n)


@pytest.mark.parametrize("n,roll,mi_gapped,mi_37", [
    (1001, 1.2360834149589728, "0x1.286d4c71c86d0p-3", "0x1.07be0f978cba0p-1"),
    (200003, 1.2625054435158898, "0x1.addd23afb9971p-4", "0x1.02806802975adp-3"),
])
def test_roll_spread_and_mutual_information_keep_their_results(n, roll, mi_gapped, mi_37):
    # The Roll sums may be added in any order (1e-12 relative to the serial
    # sums); the histogram counts are exact, so mutual information keeps
    # every bit, NaN entries and an odd bin count included.
    x, y = mean_reverting(n)
    gapped = x.copy()
    gapped[::37] = math.nan
    assert q.roll_spread(x) == pytest.approx(roll, rel=1e-12)
    assert q.roll_spread(x.tolist()) == q.roll_spread(x)
    assert q.mutual_information(gapped, y) == float.fromhex(mi_gapped)
    assert q.mutual_information(x.tolist(), y.tolist(), 37) == float.fromhex(mi_37)
