"""ACD(1,1) duration model: construction rules, the worked update sequence,
surprise and hazard, the log-likelihood against scipy's exponential log
density along the psi recursion, invalid durations skipped, and the grid
fit against a brute-force search in Python."""
import math

import numpy as np
import pytest
from scipy import stats

import _quorvel as q

NAN, INF = float("nan"), float("inf")


def loglik(x, omega, alpha, beta):
    """The psi recursion over the valid durations, scored with scipy's
    exponential log density (vectorised)."""
    psi, prev, valid, psis = omega / max(1 - alpha - beta, 1e-10), None, [], []
    for d in x:
        if not (math.isfinite(d) and d > 0):
            continue
        if prev is not None:
            psi = omega + alpha * prev + beta * psi
        valid.append(d)
        psis.append(psi)
        prev = d
    return float(np.sum(stats.expon.logpdf(valid, scale=psis)))


def test_registration_and_surface():
    i = q.__all__.index("AcdState")
    assert q.__all__[i:i + 4] == ["AcdState", "AcdModel", "acd_log_likelihood", "fit_acd"]
    assert q.AcdModel.__text_signature__ == "(omega=0.1, alpha=0.1, beta=0.8)"
    assert q.AcdModel.hazard_rate.__doc__.endswith("h(t) = 1 / E[d] for exponential ACD.")
    with pytest.raises(TypeError, match="No constructor defined for AcdState"):
        q.AcdState()


@pytest.mark.parametrize("args,message", [
    ((0.1, 0.5, 0.5), "alpha + beta must be < 1 for stationarity"),
    ((0.0,), "omega must be positive, alpha and beta must be non-negative"),
    ((0.1, -0.1), "omega must be positive, alpha and beta must be non-negative"),
    ((NAN,), "omega must be positive, alpha and beta must be non-negative"),
    ((0.1, 0.1, NAN), "omega must be positive, alpha and beta must be non-negative"),
])
def test_construction_rules(args, message):
    with pytest.raises(ValueError) as e:
        q.AcdModel(*args)
    assert str(e.value) == message


def test_worked_updates():
    m = q.AcdModel()
    assert m.expected_duration() == pytest.approx(1.0)
    assert repr(m) == "AcdModel(omega=0.1000, alpha=0.1000, beta=0.8000, events=0)"
    assert m.surprise() == 0.0 and m.hazard_rate(5.0) == pytest.approx(1.0) and m.hazard_rate(-1.0) == 0.0
    s = m.update(100.0)
    assert (s.expected_duration, s.actual_duration, s.surprise, s.is_unusual) == (pytest.approx(1.0), 0.0, 1.0,
                                                                                  False)
    s = m.update(101.0)
    assert (s.expected_duration, s.actual_duration) == (pytest.approx(0.9), 1.0)
    assert s.surprise == pytest.approx(1 / 0.9) and not s.is_unusual
    s = m.update(105.0)
    assert s.expected_duration == pytest.approx(0.1 + 0.1 + 0.8 * 0.9)
    assert s.surprise == pytest.approx(4.0 / 0.92) and s.is_unusual
    assert repr(s) == "AcdState(expected=0.9200, actual=4.0000, surprise=4.3478, unusual=true)"
    assert repr(m).endswith("events=3)")
    assert m.surprise() == pytest.approx(4.0 / 0.92) and m.hazard_rate(0.0) == pytest.approx(1 / 0.92)
    with pytest.raises(ValueError, match="^event_time must be finite$"):
        m.update(NAN)
    assert repr(m).endswith("events=3)")
    s = m.update(104.0)  # earlier than the previous event
    assert (s.actual_duration, s.surprise, s.is_unusual) == (0.0, 0.0, True)
    neg = q.AcdModel()
    for t in (-5.0, -3.0):
        assert neg.update(t).surprise == 1.0
    assert repr(neg).endswith("events=1)")


def test_log_likelihood():
    assert q.acd_log_likelihood([1.0, 3.0, 1.0], 0.1, 0.1, 0.8) == pytest.approx(-5.016, abs=1e-3)
    assert q.acd_log_likelihood([1.0, 3.0, 1.0], 0.1, 0.1, 0.8) == pytest.approx(loglik([1.0, 3.0, 1.0], 0.1, 0.1,
                                                                                        0.8), rel=1e-12)
    for bad in ([1.0, 0.0, 3.0, 1.0], [-2.0, 1.0, 3.0, NAN, 1.0]):
        assert q.acd_log_likelihood(bad, 0.1, 0.1, 0.8) == q.acd_log_likelihood([1.0, 3.0, 1.0], 0.1, 0.1, 0.8)
    for args in (([1.0], 0.1, 0.1, 0.8), ([1.0, 2.0], 0.1, 0.5, 0.5), ([1.0, 2.0], 0.0, 0.1, 0.8)):
        assert q.acd_log_likelihood(*args) == -INF
    x = list(np.random.default_rng(2).exponential(2.0, 300))
    assert q.acd_log_likelihood(x, 0.3, 0.15, 0.7) == pytest.approx(loglik(x, 0.3, 0.15, 0.7), rel=1e-11)


def test_fit_against_brute_force():
    rng = np.random.default_rng(4)
    psi, d, x = 1.0, 1.0, []
    for _ in range(400):
        psi = 0.1 + 0.2 * d + 0.7 * psi
        d = rng.exponential(psi)
        x.append(d)
    m = float(np.mean(x))
    best = (-INF, None)
    for s in (0.01, 0.05, 0.1, 0.2):
        for a in (0.05, 0.1, 0.15, 0.2, 0.3):
            for b in (0.5, 0.6, 0.7, 0.8, 0.85, 0.9):
                if a + b >= 0.99:
                    continue
                ll = loglik(x, (1 - a - b) * s * m, a, b)
                if ll > best[0]:
                    best = (ll, ((1 - a - b) * s * m, a, b))
    model = q.fit_acd(x)
    w, a, b = best[1]
    assert repr(model) == "AcdModel(omega=%.4f, alpha=%.4f, beta=%.4f, events=0)" % (w, a, b)
    assert model.expected_duration() == pytest.approx(w / (1 - a - b))
    with pytest.raises(ValueError, match="^need at least 5 durations to fit ACD model$"):
        q.fit_acd([1.0] * 4)
    with pytest.raises(ValueError, match="^no valid durations$"):
        q.fit_acd([0.0, -1.0, NAN, 0.0, INF])
    with pytest.raises(TypeError):
        q.fit_acd("12345")
