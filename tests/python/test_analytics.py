"""Forecast scores from Python: log-loss and the Brier score against
scikit-learn, the calibration bins and expected calibration error against
scikit-learn's calibration_curve, the edge-decay curve against a numpy
bucketing, the worked examples (with empty buckets passed over by the
half-life), the records, docstrings and the validation texts."""

import math

import numpy as np
import pytest
from sklearn.calibration import calibration_curve as sk_calibration
from sklearn.metrics import brier_score_loss
from sklearn.metrics import log_loss as sk_log_loss

import _quorvel as q
from helpers import error_text

NAN = float("nan")



def test_registration_records_and_docstrings():
    names = q.__all__
    i = names.index("CalibrationResult")
    assert names[i:i + 5] == ["CalibrationResult", "EdgeDecayResult", "calibration_curve", "log_loss", "edge_decay"]
    assert q.CalibrationResult.__doc__ == "Result of calibration curve computation."
    assert q.CalibrationResult.bins.__doc__ == "Vec of (bin_center, actual_frequency, count) for each bin."
    assert q.CalibrationResult.ece.__doc__ == "Expected Calibration Error."
    assert q.EdgeDecayResult.half_life_hours.__doc__ == "Estimated half-life in hours (time for edge to halve)."
    for cls in ("CalibrationResult", "EdgeDecayResult"):
        assert error_text(TypeError, getattr(q, cls)) == "No constructor defined for " + cls
    assert q.calibration_curve.__text_signature__ == "(predictions, outcomes, n_bins=10)"
    assert q.edge_decay.__text_signature__ == "(entry_prices, outcomes, entry_ts, resolution_ts, n_buckets=20)"
    assert q.log_loss.__doc__ == ("Compute log-loss: -1/N * sum(y*ln(p) + (1-y)*ln(1-p)).\n"
                                  "Predictions clamped to [1e-15, 1-1e-15] for numerical stability.")
    assert q.calibration_curve.__doc__ == (
        "Bin predictions into n_bins buckets, compute actual frequency per bin.\n"
        "Also computes Brier score, log-loss, and ECE in a single O(N) pass.\n\nArgs:\n"
        "    predictions: predicted probabilities (0-1)\n    outcomes: actual outcomes (0.0 or 1.0)\n"
        "    n_bins: number of calibration bins")
    assert q.edge_decay.__doc__ == (
        "Group trades by hours-to-resolution, compute avg edge per bucket.\nEdge = outcome - entry_price for each trade."
        "\n\nArgs:\n    entry_prices: price at trade entry\n    outcomes: actual outcomes (0.0 or 1.0)\n"
        "    entry_ts: UNIX timestamp of each trade entry\n    resolution_ts: UNIX timestamp of each market resolution\n"
        "    n_buckets: number of time buckets")
    r = q.calibration_curve([0.2], [1.0])
    with pytest.raises(AttributeError):
        r.ece = 0.0
    r.bins.clear()
    assert len(r.bins) == 10


# ---- log-loss, Brier score and calibration ------------------------------------------------------------

@pytest.mark.parametrize("n, n_bins", [(50, 10), (1000, 7), (5000, 1), (300, 25)])
def test_scores_match_sklearn(n, n_bins):
    rng = np.random.default_rng(n)
    p = rng.uniform(0.001, 0.999, n)
    y = (rng.uniform(size=n) < p).astype(float)
    assert q.log_loss(p.tolist(), y.tolist()) == pytest.approx(sk_log_loss(y, p), rel=1e-12)
    r = q.calibration_curve(p.tolist(), y.tolist(), n_bins)
    assert r.brier_score == pytest.approx(brier_score_loss(y, p), rel=1e-12)
    assert r.log_loss == pytest.approx(sk_log_loss(y, p), rel=1e-12)
    prob_true, prob_pred = sk_calibration(y, p, n_bins=n_bins, strategy="uniform")
    filled = [b for b in r.bins if b[2] > 0]
    assert [b[0] for b in r.bins] == pytest.approx([(j + 0.5) / n_bins for j in range(n_bins)], rel=1e-15)
    assert sum(b[2] for b in r.bins) == n
    np.testing.assert_allclose([b[1] for b in filled], prob_true, rtol=1e-12)
    counts = np.array([b[2] for b in filled])
    assert r.ece == pytest.approx(np.sum(np.abs(prob_pred - prob_true) * counts / n), rel=1e-10)


@pytest.mark.parametrize("p, y, expected", [
    ([0.5], [1.0], math.log(2)), ([0.0], [1.0], 34.538776394910684), ([1.0], [1.0], 1.0000000000000009e-15),
    ([0.3, 2.0, -1.0], [7.0, -3.0, 0.0], None),
])
def test_log_loss_examples(p, y, expected):
    got = q.log_loss(p, y)
    if expected is None:  # clamps: p to [1e-15, 1 - 1e-15] and outcomes to [0, 1]
        expected = -(math.log(0.3) + math.log(1 - 0.999999999999999) + math.log(1 - 1e-15)) / 3
    assert got == pytest.approx(expected, rel=1e-12)
    assert math.isnan(q.log_loss([NAN, 0.5], [1.0, 0.0]))


def exact_log_loss(p, y):
    """The mean log term of every item, subtracted in index order, by math's
    logs: one log where the clamped outcome is 0 or 1, both terms otherwise."""
    total = 0.0
    for pi, yi in zip(p, y):
        pi = 1e-15 if pi < 1e-15 else (0.999999999999999 if pi > 0.999999999999999 else pi)
        yi = 0.0 if yi < 0.0 else (1.0 if yi > 1.0 else yi)
        if yi == 0.0:
            total -= math.log(1.0 - pi)
        elif yi == 1.0:
            total -= math.log(pi)
        else:
            total -= math.log(1.0 - pi) * (1.0 - yi) + math.log(pi) * yi
    return total / len(p)


@pytest.mark.parametrize("n", [1, 3, 4, 7, 127, 128, 129, 1000, 4099])
@pytest.mark.parametrize("special", [False, True])
def test_log_loss_bits_match_the_item_by_item_sum(n, special):
    # Outcomes 0 and 1 (one log each) over every length a block can end
    # with; with `special`, clamped values, signed zeros, infinities, a
    # fractional outcome in some blocks and a NaN in the last one.
    rng = np.random.default_rng(n)
    p = rng.uniform(0.0, 1.0, n).tolist()
    y = [float(v) for v in rng.integers(0, 2, n)]
    if special:
        for i, (pv, yv) in enumerate([(0.3, -0.0), (2.0, 0.0), (-0.0, 0.25), (-1.0, 1.0), (0.5, 7.0),
                                      (math.inf, -3.0), (-math.inf, 1.0), (0.0, -math.inf), (1.0, math.inf)]):
            if i * 131 < n:
                p[i * 131], y[i * 131] = pv, yv
        if n == 4099:
            p[-1] = NAN
    expected = exact_log_loss(p, y)
    for got in (q.log_loss(p, y), q.log_loss(np.array(p), np.array(y)), q.calibration_curve(p, y).log_loss):
        assert got == expected or (math.isnan(got) and math.isnan(expected))


def test_calibration_examples():
    r = q.calibration_curve([0.1, 0.9, 1.0, 0.0], [0, 1, 1, 0], 2)
    assert r.bins == [(0.25, 0.0, 2), (0.75, 1.0, 2)]
    assert (r.brier_score, r.ece) == (pytest.approx(0.005), pytest.approx(0.05))
    assert repr(r) == "CalibrationResult(bins=2, brier=0.0050, log_loss=0.0527, ece=0.0500)"
    assert [b[2] for b in q.calibration_curve([0.5, 0.49999, 1.5, -2.0], [1, 0, 1, 0], 2).bins] == [2, 2]
    one = q.calibration_curve([0.2, 0.7], [0, 1], 0)
    assert one.bins == [(0.5, 0.5, 2)]
    ten = q.calibration_curve([0.3, 0.3, 0.8], [1, 0, 1])
    assert ten.bins[3] == (0.35, 0.5, 2) and ten.bins[8] == (0.85, 1.0, 1)
    assert [b for j, b in enumerate(ten.bins) if j not in (3, 8)] == \
        [((j + 0.5) / 10, 0.0, 0) for j in range(10) if j not in (3, 8)]
    bad = q.calibration_curve([NAN, 0.9], [1.0, 1.0], 2)
    assert math.isnan(bad.bins[0][1]) is False and bad.bins[0][2] == 1
    assert math.isnan(bad.brier_score) and math.isnan(bad.log_loss)


@pytest.mark.parametrize("call, text", [
    (lambda: q.log_loss([0.1, 0.2, 0.3], [1.0, 0.0]), "predictions (3) and outcomes (2) must have same length"),
    (lambda: q.calibration_curve([0.1, 0.2, 0.3], [1.0, 0.0]), "predictions (3) and outcomes (2) must have same length"),
    (lambda: q.log_loss([], []), "predictions must not be empty"),
    (lambda: q.calibration_curve([], [], 0), "predictions must not be empty"),
    (lambda: q.edge_decay([0.5], [1.0], [0.0], []), "all input vectors must have the same length"),
    (lambda: q.edge_decay([], [], [], [0.0]), "all input vectors must have the same length"),
])
def test_validation_texts(call, text):
    assert error_text(ValueError, call) == text


def test_unholdable_bin_counts_raise_memory_error():
    with pytest.raises(MemoryError):
        q.calibration_curve([0.5], [1.0], 2 ** 62)
    with pytest.raises(MemoryError):
        q.edge_decay([0.5], [1.0], [0.0], [10.0], 2 ** 64 - 1)
    assert q.edge_decay([], [], [], [], 2 ** 64 - 1).decay_curve == []
    with pytest.raises(OverflowError):
        q.calibration_curve([0.5], [1.0], -1)


# ---- edge decay -----------------------------------------------------------------------------------------

def test_edge_decay_matches_numpy_bucketing():
    rng = np.random.default_rng(4)
    n, nb = 500, 12
    price = rng.uniform(0.05, 0.95, n)
    out = (rng.uniform(size=n) < price + 0.1).astype(float)
    res_ts = rng.uniform(1e9, 1.1e9, n)
    ent_ts = res_ts - rng.exponential(3600 * 30, n)
    ent_ts[:5] = res_ts[:5] + 100  # entered after resolution: 0 hours
    r = q.edge_decay(price.tolist(), out.tolist(), ent_ts.tolist(), res_ts.tolist(), nb)
    hours = np.maximum(res_ts - ent_ts, 0) / 3600
    width = max(hours.max(), 1.0) / nb
    idx = np.minimum(np.floor(hours / width).astype(int), nb - 1)
    edge = out - price
    avg = [edge[idx == j].mean() if np.any(idx == j) else 0.0 for j in range(nb)]
    np.testing.assert_allclose([c[0] for c in r.decay_curve], width * (np.arange(nb) + 0.5), rtol=1e-14)
    np.testing.assert_allclose([c[1] for c in r.decay_curve], avg, rtol=1e-12, atol=1e-15)
    peak = max(abs(a) for a in avg)
    half = next((width * (j + 0.5) for j in range(nb) if np.any(idx == j) and abs(avg[j]) <= peak / 2),
                max(hours.max(), 1.0))
    assert r.half_life_hours == pytest.approx(half, rel=1e-14)


@pytest.mark.parametrize("args, curve, half_life", [
    # The empty bucket next to resolution is passed over; the 0.0 average of bucket 3 is a decayed edge.
    (([0.5] * 4, [1, 1, 1, 0], [-36000.0, -72000.0, -108000.0, -144000.0], [0.0] * 4, 4),
     [(5.0, 0.0), (15.0, 0.5), (25.0, 0.5), (35.0, 0.0)], 35.0),
    (([0.2, 0.3], [1, 1], [0, 0], [1800, 5400], 2), [(0.375, 0.8), (1.125, 0.7)], 1.5),
    (([0.2, 0.8], [0.8, 0.2], [0, 0], [3600, 3600], 3), [(1 / 6, 0.0), (0.5, 0.0), (5 / 6, 0.0)], 0.0),
    (([0.3], [1], [100.0], [50.0], 0), [(0.5, 0.7)], 1.0),
    (([0.5, 0.5], [1, 0], [0.0, 0.0], [7200.0, NAN], 2), [(0.5, -0.5), (1.5, 0.5)], 2.0),
    (([0.5, NAN, 0.5], [1, 1, 0.6], [0.0] * 3, [36000.0, 0.0, 72000.0], 2), [(5.0, NAN), (15.0, 0.3)], 20.0),
])
def test_edge_decay_examples(args, curve, half_life):
    r = q.edge_decay(*args)
    assert [v for c in r.decay_curve for v in c] == pytest.approx([v for c in curve for v in c], nan_ok=True)
    assert r.half_life_hours == pytest.approx(half_life)


def test_edge_decay_reprs():
    assert repr(q.edge_decay([], [], [], [])) == "EdgeDecayResult(buckets=0, half_life=0.0h)"
    assert repr(q.edge_decay([0.5] * 4, [1, 1, 1, 0], [-36000.0, -72000.0, -108000.0, -144000.0], [0.0] * 4, 4)) == \
        "EdgeDecayResult(buckets=4, half_life=35.0h)"
