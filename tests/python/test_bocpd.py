"""The bocpd module from Python: BocpdDetector's run-length posteriors
against a numpy recursion over scipy's Student-t predictive, the change
classification rule, the 2000-entry cap (the tail joins the longest kept
run), trimming, batches that apply entirely or not at all, validation
texts, reprs, the read-only BocpdResult and docstrings."""
import math

import numpy as np
import pytest
from scipy import stats

import _quorvel as q
from helpers import ctrl_c_after, error_text

NAN, INF = float("nan"), float("inf")


def reference_posteriors(xs, hazard_rate=250.0, mu0=0.0, kappa0=1.0, alpha0=1.0, beta0=1.0):
    """Run-length posteriors step by step: constant hazard, Normal-Inverse-
    Gamma runs with Student-t predictives, tail entries below 1e-30 trimmed."""
    h = 1.0 / hazard_rate
    p = np.array([1.0])
    mu, ka, al, be = (np.array([v]) for v in (mu0, kappa0, alpha0, beta0))
    out = []
    for x in xs:
        scale = np.sqrt((ka + 1.0) * be / (ka * al))
        pred = stats.t.logpdf(x, df=2.0 * al, loc=mu, scale=scale)
        lp = np.log(np.maximum(p, 1e-300)) + pred
        grow, change = lp + np.log(max(1.0 - h, 1e-300)), lp + np.log(h)
        m = max(grow.max(), change.max())
        p = np.concatenate([[np.exp(change - m).sum()], np.exp(grow - m)])
        p /= p.sum()
        mu, ka, al, be = (np.concatenate([[mu0], (ka * mu + x) / (ka + 1.0)]),
                          np.concatenate([[kappa0], ka + 1.0]),
                          np.concatenate([[alpha0], al + 0.5]),
                          np.concatenate([[beta0], be + (x - mu) ** 2 * ka / (2.0 * (ka + 1.0))]))
        while len(p) >= 2 and p[-1] < 1e-30:
            p, mu, ka, al, be = p[:-1], mu[:-1], ka[:-1], al[:-1], be[:-1]
        out.append(p.copy())
    return out


def shifted_series(seed, n1=60, n2=40, shift=4.0):
    rng = np.random.default_rng(seed)
    return np.concatenate([rng.normal(0.0, 1.0, n1), rng.normal(shift, 1.0, n2)])


@pytest.mark.parametrize("kw,seed", [
    ({}, 0),
    ({"hazard_rate": 30.0, "mu0": 1.0, "kappa0": 0.5, "alpha0": 2.0, "beta0": 3.0}, 1),
    ({"hazard_rate": 0.5}, 2),  # H > 1: the growth term is floored at 1e-300
])
def test_posteriors_match_student_t_recursion(kw, seed):
    xs = shifted_series(seed)
    d = q.BocpdDetector(**kw)
    for x, ref in zip(xs, reference_posteriors(xs, **kw)):
        r = d.update(float(x))
        got = d.run_length_distribution()
        assert len(got) == len(ref)
        np.testing.assert_allclose(got, ref, rtol=1e-9, atol=1e-300)
        assert r.change_prob == got[0]
        assert r.most_likely_run_length == len(got) - 1 - int(np.argmax(got[::-1]))
        assert d.expected_run_length() == pytest.approx(np.dot(np.arange(len(ref)), ref), rel=1e-9)


def test_change_shows_in_the_run_length_and_classification_rule():
    xs = shifted_series(3, 80, 20, shift=8.0).tolist()
    results = q.BocpdDetector(hazard_rate=100.0).run_batch(xs)
    # With a constant hazard the mass at run length 0 is the hazard itself;
    # a change shows as the most likely run length starting over.
    assert all(r.change_prob == pytest.approx(0.01, rel=1e-9) for r in results)
    assert results[79].most_likely_run_length >= 75
    assert all(r.most_likely_run_length <= i - 79 for i, r in enumerate(results) if 80 <= i < 90)
    assert not any(r.is_changepoint for r in results)
    # A hazard above 0.3 classifies short runs as changes.
    for hazard_rate in (2.5, 1.5):
        for r in q.BocpdDetector(hazard_rate=hazard_rate).run_batch(xs):
            cp, rl = r.change_prob, r.most_likely_run_length
            assert r.is_changepoint == (cp > 0.5 or (cp > 0.3 and rl < 2))
    assert any(r.is_changepoint for r in q.BocpdDetector(hazard_rate=1.5).run_batch(xs))


def test_new_detector_and_first_step():
    d = q.BocpdDetector()
    assert d.change_probability() == 1.0
    assert d.most_likely_run_length() == 0
    assert d.expected_run_length() == 0.0
    assert d.run_length_distribution() == [1.0]
    assert d.n_observations() == 0
    r = d.update(0.0)
    assert r.change_prob == pytest.approx(0.004, rel=1e-12)
    assert not r.is_changepoint and r.most_likely_run_length == 1
    assert len(d.run_length_distribution()) == 2 and d.n_observations() == 1
    # A huge observation stays finite (its squared distance overflows).
    assert math.isfinite(q.BocpdDetector().update(1e300).change_prob)


def test_cap_folds_the_tail_into_the_longest_run():
    xs = np.random.default_rng(4).normal(size=2100).tolist()
    d = q.BocpdDetector()
    results = d.run_batch(xs)
    dist = d.run_length_distribution()
    assert len(dist) == 2000
    assert sum(dist) == pytest.approx(1.0, rel=1e-12)
    # No change-probability spike when the run passes the cap.
    assert max(r.change_prob for r in results[1:]) < 0.05
    assert d.most_likely_run_length() == 1999
    assert d.n_observations() == 2100


def test_trimming_shortens_the_distribution():
    d = q.BocpdDetector()
    d.run_batch([0.0] * 50 + [1000.0] * 3)
    dist = d.run_length_distribution()
    assert len(dist) < d.n_observations() + 1
    assert min(dist[1:]) >= 1e-30 or len(dist) == 1


def test_batch_equals_updates_and_is_all_or_nothing():
    xs = shifted_series(5).tolist()
    a, b = q.BocpdDetector(), q.BocpdDetector()
    batch = a.run_batch(xs)
    single = [b.update(x) for x in xs]
    assert [repr(r) for r in batch] == [repr(r) for r in single]
    assert a.run_length_distribution() == b.run_length_distribution()
    assert error_text(ValueError, lambda: a.run_batch([1.0, NAN, 2.0])) == "observation[1] is not finite: NaN"
    assert error_text(ValueError, lambda: a.run_batch([-INF])) == "observation[0] is not finite: -inf"
    assert a.n_observations() == len(xs) and a.run_length_distribution() == b.run_length_distribution()
    assert a.run_batch([]) == [] and a.n_observations() == len(xs)


def test_interrupted_batch_changes_nothing():
    d = q.BocpdDetector()
    d.update(0.5)
    before = d.run_length_distribution()
    xs = np.random.default_rng(6).normal(size=300_000).tolist()
    with ctrl_c_after(0.2), pytest.raises(KeyboardInterrupt):
        d.run_batch(xs)
    assert d.n_observations() == 1 and d.run_length_distribution() == before


@pytest.mark.parametrize("obs", [NAN, INF, -INF])
def test_update_refuses_non_finite(obs):
    d = q.BocpdDetector()
    d.update(1.0)
    assert error_text(ValueError, lambda: d.update(obs)) == "observation must be finite"
    assert d.n_observations() == 1 and len(d.run_length_distribution()) == 2


def test_reset_keeps_hazard_and_prior():
    d = q.BocpdDetector(hazard_rate=40.0, mu0=2.0)
    xs = shifted_series(7).tolist()
    first = d.run_batch(xs)
    assert d.reset() is None
    assert d.change_probability() == 1.0 and d.n_observations() == 0 and d.run_length_distribution() == [1.0]
    assert [repr(r) for r in d.run_batch(xs)] == [repr(r) for r in first]


@pytest.mark.parametrize("kw,text", [
    ({"hazard_rate": 0.0}, "hazard_rate must be > 0 and finite"),
    ({"hazard_rate": -1.0}, "hazard_rate must be > 0 and finite"),
    ({"hazard_rate": INF}, "hazard_rate must be > 0 and finite"),
    ({"kappa0": NAN}, "kappa0 must be > 0 and finite"),
    ({"kappa0": 0.0, "mu0": NAN}, "kappa0 must be > 0 and finite"),
    ({"alpha0": -1.0}, "alpha0 must be > 0 and finite"),
    ({"beta0": INF}, "beta0 must be > 0 and finite"),
    ({"beta0": 0.0, "alpha0": 0.0}, "alpha0 must be > 0 and finite"),
    ({"mu0": NAN}, "mu0 must be finite"),
    ({"mu0": -INF}, "mu0 must be finite"),
])
def test_constructor_checks(kw, text):
    assert error_text(ValueError, lambda: q.BocpdDetector(**kw)) == text


def test_argument_errors():
    assert error_text(TypeError, lambda: q.BocpdDetector(hazard_rate=None)).startswith("argument 'hazard_rate': ")
    d = q.BocpdDetector()
    assert error_text(TypeError, lambda: d.update("1")).startswith("argument 'observation': ")
    assert error_text(TypeError, lambda: d.run_batch("12")).startswith("argument 'observations': ")


def test_reprs_and_records():
    d = q.BocpdDetector()
    assert repr(d) == "BocpdDetector(hazard_rate=250, n_obs=0, run_lengths=1, change_prob=1.0000)"
    r = d.update(0.0)
    assert repr(r) == "BocpdResult(change_prob=0.004000, run_length=1, is_changepoint=false)"
    assert repr(d) == "BocpdDetector(hazard_rate=250, n_obs=1, run_lengths=2, change_prob=0.0040)"
    assert repr(q.BocpdDetector(hazard_rate=0.5)) == \
        "BocpdDetector(hazard_rate=0, n_obs=0, run_lengths=1, change_prob=1.0000)"
    assert isinstance(r.is_changepoint, bool) and isinstance(r.most_likely_run_length, int)
    with pytest.raises(AttributeError):
        r.change_prob = 0.5
    assert error_text(TypeError, lambda: q.BocpdResult()) == "No constructor defined for BocpdResult"
    docs = {k: v.__doc__ for k, v in vars(q.BocpdResult).items() if not k.startswith("__")}
    assert docs == {
        "change_prob": "Probability that the most recent observation is a change point.",
        "most_likely_run_length": "Most likely run length (number of observations since last change).",
        "is_changepoint": "Whether this observation is classified as a change point\n"
                          "(change_prob exceeds the implicit threshold based on run length).",
    }


def test_docstrings_and_registration():
    assert q.BocpdDetector.__text_signature__ == "(hazard_rate=250.0, mu0=0.0, kappa0=1.0, alpha0=1.0, beta0=1.0)"
    assert q.BocpdDetector.__doc__.startswith("Bayesian Online Change Point Detector.\n\nDetects abrupt changes")
    assert q.BocpdDetector.__doc__.endswith("Normal-Inverse-Gamma conjugate prior for Gaussian data.")
    assert q.BocpdResult.__doc__ == "Result of a single BOCPD update step."
    assert q.BocpdDetector.run_length_distribution.__doc__.endswith(
        "Returns:\n    List of probabilities. Index r = P(run_length = r | data).")
    methods = ["update", "run_length_distribution", "most_likely_run_length", "change_probability", "reset",
               "n_observations", "run_batch", "expected_run_length"]
    assert [k for k in vars(q.BocpdDetector) if not k.startswith("__")] == methods
    i = q.__all__.index("BocpdDetector")
    assert q.__all__[i + 1] == "BocpdResult"
    assert q.__all__.index("ParticleFilter") == i - 2 and q.__all__.index("UnscentedKF") == i - 3
