"""Event labelling from Python: the daily volatility against pandas'
expanding and exponentially weighted deviations, the CUSUM filter and both
labelling functions against a plain transcription on random series, the
worked examples, the vertical-barrier and saturation rules, the rare-class
filter, the record and the validation texts in their order."""

import math

import numpy as np
import pandas as pd
import pytest

import _quorvel as q
from helpers import error_text

NAN, INF = float("nan"), float("inf")
PRICES = [100.0, 101.0, 99.0, 102.0, 104.0, 100.0, 97.0, 99.0, 103.0, 108.0]
TS = [float(i) for i in range(10)]



def fields(label):
    return label.event_idx, label.label, label.ret, label.barrier, label.touch_idx


def test_registration_record_and_signatures():
    names = q.__all__
    i = names.index("BarrierLabel")
    assert names[i:i + 6] == ["BarrierLabel", "get_daily_vol", "cusum_filter", "triple_barrier_labels",
                              "meta_labels", "drop_labels"]
    assert q.triple_barrier_labels.__text_signature__ == \
        "(prices, timestamps, events, pt_sl, min_ret, max_holding, vol_span)"
    assert q.meta_labels.__text_signature__ == "(prices, timestamps, primary_signals, pt_sl, max_holding, vol_span)"
    assert q.BarrierLabel.__doc__.startswith("Result of triple barrier labeling for a single event.")
    assert error_text(TypeError, q.BarrierLabel) == "No constructor defined for BarrierLabel"
    lab = q.triple_barrier_labels(PRICES, TS, [2], (1.0, 1.0), 0.0, 3, 3)[0]
    assert repr(lab) == 'BarrierLabel(event_idx=2, label=1, ret=0.029853, barrier="pt", touch_idx=3)'
    with pytest.raises(AttributeError):
        lab.label = -1
    assert error_text(ValueError, lambda: q.triple_barrier_labels(PRICES, TS, [2], (1.0,), 0.0, 3, 3)) == \
        "expected a sequence of length 2 (got 1)"
    assert error_text(TypeError, lambda: q.triple_barrier_labels(PRICES, TS, [2], 1.0, 0.0, 3, 3)).startswith(
        "argument 'pt_sl': ")
    assert error_text(TypeError, lambda: q.meta_labels(PRICES, TS, [[2, 1]], (1.0, 1.0), 3, 3)).startswith(
        "argument 'primary_signals': ")
    assert error_text(ValueError, lambda: q.meta_labels(PRICES, TS, [(2, 1, 0)], (1.0, 1.0), 3, 3)) == \
        "expected tuple of length 2, but got tuple of length 3"
    assert error_text(TypeError, lambda: q.drop_labels([lab, 3], 0.1)).startswith("argument 'labels': ")


# ---- volatility ------------------------------------------------------------------------------------

def ref_vol(prices, span):
    p = np.asarray(prices, dtype=float)
    with np.errstate(all="ignore"):
        r = np.where((p[:-1] > 0) & (p[1:] > 0), np.log(p[1:] / p[:-1]), 0.0)
    s = pd.Series(r)
    expanding = s.expanding().std().fillna(0.0).to_numpy()
    ewm = s.ewm(span=span, adjust=False).std(bias=True).to_numpy()
    v = np.where(np.arange(len(r)) < span, expanding, ewm)
    return np.concatenate([[0.0], v])


@pytest.mark.parametrize("span", [1, 2, 5, 20, 500])
def test_daily_vol_matches_pandas(span):
    p = (100 * np.exp(np.cumsum(np.random.default_rng(span).normal(0, 0.02, 300)))).tolist()
    p[40] = -1.0  # zeroes both neighbouring returns
    np.testing.assert_allclose(q.get_daily_vol(p, span), ref_vol(p, span), rtol=1e-10, atol=1e-15)


def loop_vol(p, span):
    """The expanding window below the span and the exponential recursion
    from return 1 on, term by term in the order the library computes them."""
    r = [math.log(b / a) if a > 0 and b > 0 else 0.0 for a, b in zip(p, p[1:])]
    alpha = 2.0 / (span + 1.0)
    v = [0.0] * len(r)
    s, sq = r[0], r[0] * r[0]
    for j in range(1, min(len(r), span)):
        s += r[j]
        sq += r[j] * r[j]
        g = float(j + 1)
        mean = s / g
        var = (sq - (mean * g) * mean) / (g - 1.0)
        v[j] = math.sqrt(var) if var > 0 else 0.0
    if len(r) > span:
        mu, var = r[0], 0.0
        for j in range(1, len(r)):
            d = r[j] - mu
            var = (var + d * (alpha * d)) * (1.0 - alpha)
            mu = mu + alpha * d
            if j >= span:
                v[j] = math.sqrt(var) if var > 0 else 0.0
    return [0.0] + v


@pytest.mark.parametrize("n, span", [(2, 1), (3, 5), (300, 1), (300, 2), (300, 20), (300, 299), (300, 500)])
def test_daily_vol_bit_for_bit(n, span):
    p = 100 * np.exp(np.cumsum(np.random.default_rng(n + span).normal(0, 0.02, n)))
    p[n // 2] = 0.0
    assert q.get_daily_vol(p, span) == loop_vol(p.tolist(), span)


@pytest.mark.parametrize("prices, span, expected", [
    ([100.0, 110.0], 5, [0.0, 0.0]),
    ([100.0, 110.0, 99.0, 108.9], 10, [0.0, 0.0, 0.141896, 0.115857]),
    ([100.0, 110.0, 99.0, 108.9, 119.79], 2, [0.0, 0.0, 0.141896, 0.0834268, 0.0525539]),
    ([100.0, 110.0, 99.0, 108.9, 119.79], 1, [0.0] * 5),
])
def test_daily_vol_examples(prices, span, expected):
    assert q.get_daily_vol(prices, span) == pytest.approx(expected, abs=1e-6)


# ---- CUSUM -------------------------------------------------------------------------------------------

def ref_cusum(p, h):
    out, sp, sn = [], 0.0, 0.0
    for i in range(1, len(p)):
        d = p[i] - p[i - 1]
        if not math.isfinite(d):
            continue
        sn, sp = max(0.0, sn - d), max(0.0, sp + d)
        if sn >= h or sp >= h:
            out.append(i)
            sp = sn = 0.0
    return out


@pytest.mark.parametrize("prices, threshold, expected", [
    ([1.0, 2.0, 3.0], 1.0, [1, 2]), ([1.0, 1.5, 2.0], 1.0, [2]),
    ([10.0, 9.0, 8.5, 9.0, 10.0, 12.0], 1.5, [2, 4, 5]), ([5.0], 0.0, []), ([5.0], NAN, []), ([], -1.0, []),
    ([1.0, NAN, 3.0, 4.0, INF, 1.0], 1.0, [3]),
])
def test_cusum_examples(prices, threshold, expected):
    assert q.cusum_filter(prices, threshold) == expected


def test_cusum_matches_transcription():
    p = np.cumsum(np.random.default_rng(3).normal(size=2000)).tolist()
    assert q.cusum_filter(p, 2.5) == ref_cusum(p, 2.5)


# ---- triple barrier ------------------------------------------------------------------------------------

def ref_scan(p, i, sigma, up, down, max_holding):
    end = len(p) - 1 if max_holding == 0 else min(len(p) - 1, i + max_holding)
    ua, la = up > 0 and sigma > 0, down > 0 and sigma > 0
    hi, lo = (sigma * up + 1) * p[i], (1 - down * sigma) * p[i]
    touch, kind = end, "vb"
    for j in range(i + 1, end + 1):
        if not math.isfinite(p[j]):
            continue
        if ua and p[j] >= hi:
            touch, kind = j, "up"
            break
        if la and p[j] <= lo:
            touch, kind = j, "down"
            break
    return touch, kind, math.log(p[touch] / p[i]) if p[touch] > 0 else 0.0


def ref_triple(p, events, pt_sl, min_ret, max_holding, span):
    vol = ref_vol(p, span)
    out = []
    for i in events:
        if not (math.isfinite(p[i]) and p[i] > 0):
            out.append((i, 0, 0.0, "vb", i))
            continue
        touch, kind, ret = ref_scan(p, i, vol[i], pt_sl[0], pt_sl[1], max_holding)
        big = not abs(ret) < min_ret
        barrier = {"up": "pt", "down": "sl", "vb": "vb"}[kind]
        label = {"pt": 1, "sl": -1, "vb": (ret > 0) - (ret < 0)}[barrier] if big else 0
        out.append((i, label, ret, barrier, touch))
    return out


@pytest.mark.parametrize("pt_sl, min_ret, max_holding, span", [
    ((1.0, 1.0), 0.0, 5, 10), ((2.0, 0.5), 0.01, 20, 5), ((0.0, 1.5), 0.0, 0, 20), ((1.0, -1.0), NAN, 8, 3),
    ((NAN, 2.0), 0.02, 2 ** 64 - 1, 7),
])
def test_triple_barrier_matches_transcription(pt_sl, min_ret, max_holding, span):
    rng = np.random.default_rng(11)
    p = (100 * np.exp(np.cumsum(rng.normal(0, 0.01, 400)))).tolist()
    p[100], p[200], p[250] = NAN, 0.0, -3.0
    events = [int(e) for e in rng.integers(0, 400, 80)] + [0, 1, 399, 200, 250, 100]
    got = [fields(x) for x in q.triple_barrier_labels(p, [0.0] * 400, events, pt_sl, min_ret, max_holding, span)]
    want = ref_triple(p, events, pt_sl, min_ret, max_holding, span)
    assert [g[:2] + g[3:] for g in got] == [w[:2] + w[3:] for w in want]
    np.testing.assert_allclose([g[2] for g in got], [w[2] for w in want], rtol=1e-12)


def test_triple_barrier_worked_example():
    got = [fields(x) for x in q.triple_barrier_labels(PRICES, TS, [2, 3, 5, 9], (1.0, 1.0), 0.0, 3, 3)]
    assert [g[:2] + g[3:] for g in got] == [(2, 1, "pt", 3), (3, -1, "sl", 6), (5, -1, "sl", 6),
                                            # No move at the vertical barrier is neither gain nor loss.
                                            (9, 0, "vb", 9)]
    assert got[3][2] == 0.0
    assert q.triple_barrier_labels(PRICES, TS, [9], (1.0, 1.0), 0.01, 3, 3)[0].label == 0
    # A flat vertical-barrier event keeps label 0 whatever min_ret is.
    assert q.triple_barrier_labels([1.0, 1.0, 1.0], [0.0] * 3, [1], (1.0, 1.0), NAN, 0, 1)[0].label == 0


@pytest.mark.parametrize("events, pt_sl, max_holding, expected", [
    ([0, 1], (1.0, 1.0), 3, [(0, 1, "vb", 3), (1, 1, "vb", 4)]),  # no volatility yet: no horizontal barrier
    ([3], (0.0, 0.0), 0, [(3, 1, "vb", 9)]),  # only the vertical barrier, at the last price
    ([7], (1.0, 1.0), 2 ** 64 - 1, [(7, 1, "pt", 8)]),  # index + max_holding saturates
])
def test_triple_barrier_rules(events, pt_sl, max_holding, expected):
    got = q.triple_barrier_labels(PRICES, TS, events, pt_sl, 0.0, max_holding, 3)
    assert [(g.event_idx, g.label, g.barrier, g.touch_idx) for g in got] == expected


@pytest.mark.parametrize("entry", [0.0, -5.0, NAN, INF])
def test_bad_entry_prices_label_zero(entry):
    p = PRICES[:4] + [entry] + PRICES[5:]
    for fn in (lambda: q.triple_barrier_labels(p, TS, [4], (1.0, 1.0), 0.0, 3, 3),
               lambda: q.meta_labels(p, TS, [(4, -1)], (1.0, 1.0), 3, 3)):
        assert [fields(x) for x in fn()] == [(4, 0, 0.0, "vb", 4)]


# ---- meta labels ----------------------------------------------------------------------------------------

def test_meta_labels_match_transcription():
    rng = np.random.default_rng(12)
    p = (100 * np.exp(np.cumsum(rng.normal(0, 0.01, 300)))).tolist()
    vol = ref_vol(p, 10)
    signals = [(int(i), int(s)) for i, s in zip(rng.integers(0, 300, 60), rng.choice([-1, 1], 60))]
    got = [fields(x) for x in q.meta_labels(p, [0.0] * 300, signals, (1.5, 0.7), 12, 10)]
    for g, (i, side) in zip(got, signals):
        up, down = (1.5, 0.7) if side == 1 else (0.7, 1.5)
        touch, kind, ret = ref_scan(p, i, vol[i], up, down, 12)
        barrier = "vb" if kind == "vb" else ("pt" if (kind == "up") == (side == 1) else "sl")
        assert g[:2] + g[3:] == (i, int(side * ret > 0), barrier, touch)
        assert g[2] == pytest.approx(ret, rel=1e-12)


def test_short_signal_through_the_lower_barrier_is_profit_taking():
    lab = q.meta_labels(PRICES, TS, [(3, -1), (3, 1)], (1.0, 1.0), 3, 3)
    assert [(x.label, x.barrier, x.touch_idx) for x in lab] == [(1, "pt", 6), (0, "sl", 6)]
    assert lab[0].ret < 0


# ---- validation ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("call, text", [
    (lambda: q.get_daily_vol([1.0], 0), "prices must have at least 2 elements"),
    (lambda: q.get_daily_vol([1.0, 2.0], 0), "span must be > 0"),
    (lambda: q.cusum_filter([1.0, 2.0], 0.0), "threshold must be a positive finite number"),
    (lambda: q.cusum_filter([1.0, 2.0], INF), "threshold must be a positive finite number"),
    (lambda: q.triple_barrier_labels([1.0], [], [5], (1, 1), 0, 0, 0), "prices must have at least 2 elements"),
    (lambda: q.triple_barrier_labels(PRICES, TS[:9], [0], (1, 1), 0, 0, 0),
     "timestamps length (9) must match prices length (10)"),
    (lambda: q.triple_barrier_labels(PRICES, TS, [10], (1, 1), 0, 0, 0), "vol_span must be > 0"),
    (lambda: q.triple_barrier_labels(PRICES, TS, [1, 10, 11], (1, 1), 0, 0, 3),
     "event index 10 is out of bounds (prices length 10)"),
    (lambda: q.meta_labels(PRICES, TS[:3], [(0, 1)], (1, 1), 0, 0), "timestamps length (3) must match prices length (10)"),
    (lambda: q.meta_labels(PRICES, TS, [(12, 0)], (1, 1), 0, 3), "signal index 12 is out of bounds (prices length 10)"),
    (lambda: q.meta_labels(PRICES, TS, [(1, 1), (2, 0), (12, 1)], (1, 1), 0, 3), "signal side must be +1 or -1, got 0"),
    (lambda: q.meta_labels(PRICES, TS, [(1, -2)], (1, 1), 0, 3), "signal side must be +1 or -1, got -2"),
    (lambda: q.drop_labels([], 2.0), "min_pct must be in [0.0, 1.0]"),
    (lambda: q.drop_labels([], NAN), "min_pct must be in [0.0, 1.0]"),
    (lambda: q.drop_labels([], -0.01), "min_pct must be in [0.0, 1.0]"),
])
def test_validation_texts_in_order(call, text):
    assert error_text(ValueError, call) == text


# ---- rare classes -----------------------------------------------------------------------------------------

def test_drop_labels():
    labs = q.triple_barrier_labels(PRICES, TS, [2, 3, 5, 9, 2, 2, 3, 4, 8, 0], (1.0, 1.0), 0.0, 3, 3)
    classes = [x.label for x in labs]
    counts = {c: classes.count(c) for c in classes}
    kept = q.drop_labels(labs, 0.3)  # ceil(0.3 * 10) is 4: 3.0000000000000004 rounds up
    assert [fields(x) for x in kept] == [fields(x) for x in labs if counts[x.label] >= 4]
    assert 0 < len(kept) < len(labs)
    assert [fields(x) for x in q.drop_labels(labs, 0.0)] == [fields(x) for x in labs]
    assert [fields(x) for x in q.drop_labels(labs, -0.0)] == [fields(x) for x in labs]
    assert q.drop_labels(labs, 1.0) == []
    same = q.triple_barrier_labels(PRICES, TS, [2, 2, 2], (1.0, 1.0), 0.0, 3, 3)
    assert len(q.drop_labels(same, 1.0)) == 3
    assert q.drop_labels([], 0.5) == []
    assert kept[0] is not labs[0]


def test_timestamps_values_take_no_part():
    a = q.triple_barrier_labels(PRICES, TS, [2, 3], (1.0, 1.0), 0.0, 3, 3)
    b = q.triple_barrier_labels(PRICES, [NAN] * 10, [2, 3], (1.0, 1.0), 0.0, 3, 3)
    assert [fields(x) for x in a] == [fields(x) for x in b]
