"""Information-driven bars from Python: the four worked examples, a pandas
reference for the fixed-threshold kinds, a direct reference for the
adaptive kinds, the partition invariant (bars cover the ticks in order and
their tick counts add up to n), the empty and degenerate cases, argument
errors, and the Bar record."""
import math

import numpy as np
import pandas as pd
import pytest

import _quorvel as q

NAN, INF = float("nan"), float("inf")
FIXED = [q.tick_bars, q.volume_bars, q.dollar_bars]
ADAPTIVE = [q.tick_imbalance_bars, q.volume_imbalance_bars, q.tick_run_bars, q.volume_run_bars]
ALL = FIXED + ADAPTIVE
RNG = np.random.default_rng(17)


def ticks(n, seed=0):
    rng = np.random.default_rng(seed)
    prices = 100 + np.cumsum(rng.choice([-0.5, 0.0, 0.5], n))
    return list(map(float, range(n))), list(prices), list(rng.integers(1, 20, n).astype(float))


def fields(b):
    return (b.timestamp, b.open, b.high, b.low, b.close, b.volume, b.vwap, b.n_ticks)


def test_registration_and_record():
    names = q.__all__
    i = names.index("Bar")
    assert names[i:i + 8] == ["Bar", "tick_bars", "volume_bars", "dollar_bars", "tick_imbalance_bars",
                              "volume_imbalance_bars", "tick_run_bars", "volume_run_bars"]
    assert q.tick_bars.__text_signature__ == "(timestamps, prices, volumes, threshold)"
    assert q.tick_run_bars.__text_signature__ == "(timestamps, prices, volumes, initial_estimate)"
    assert q.volume_bars.__doc__.endswith("    volumes: tick volumes\n    threshold: cumulative volume threshold per bar")
    assert q.Bar.__doc__ == "A single OHLCV bar sampled from tick data."
    with pytest.raises(TypeError, match="No constructor defined for Bar"):
        q.Bar()
    b = q.tick_bars([0.0], [1.0], [1.0], 1)[0]
    with pytest.raises(AttributeError):
        b.open = 2.0


def test_tick_bars_worked_example():
    bars = q.tick_bars([0, 1, 2, 3, 4], [10, 11, 9, 12, 12], [1, 2, 1, 0, 3], 2)
    assert [fields(b) for b in bars] == [
        (0.0, 10.0, 11.0, 10.0, 11.0, 3.0, pytest.approx(32 / 3), 2),
        (2.0, 9.0, 12.0, 9.0, 12.0, 1.0, 9.0, 2),
        (4.0, 12.0, 12.0, 12.0, 12.0, 3.0, 12.0, 1),
    ]
    assert repr(bars[0]) == ("Bar(ts=0.000, o=10.000000, h=11.000000, l=10.000000, c=11.000000, "
                             "vol=3.00, vwap=10.666667, ticks=2)")


def test_dollar_bars_worked_example():
    bars = q.dollar_bars([0, 1, 2], [10, 10, 10], [1, 1, 1], 20)
    assert [b.n_ticks for b in bars] == [2, 1]


def expected_after(e0, lengths):
    e, span = e0, e0
    for L in lengths:
        a = 2 / (span + 1)
        e, span = e * (1 - a) + L * a, L
    return e


def test_adaptive_worked_examples():
    bars = q.tick_imbalance_bars(list(range(6)), [1, 2, 3, 4, 5, 6], [1] * 6, 1.5)
    assert [b.n_ticks for b in bars] == [2, 2, 2]
    assert expected_after(1.5, [2, 2, 2]) == pytest.approx(179 / 90)
    bars = q.tick_run_bars(list(range(8)), [10, 11, 10, 10, 9, 10, 11, 12], [1] * 8, 3)
    assert [b.n_ticks for b in bars] == [5, 3]


def reference_fixed(t, p, v, kind, threshold):
    """Bars by cumulative sums: a bar ends at the first tick whose running
    total within the bar reaches the threshold."""
    ends, total, count = [], 0.0, 0
    for k in range(len(t)):
        count += 1
        total += {"tick": 1.0, "volume": v[k], "dollar": p[k] * v[k]}[kind]
        if total >= threshold:
            ends.append(k)
            total, count = 0.0, 0
    if not ends or ends[-1] != len(t) - 1:
        ends.append(len(t) - 1)
    df = pd.DataFrame({"t": t, "p": p, "v": v, "pv": np.multiply(p, v)})
    df["bar"] = np.searchsorted(ends, np.arange(len(t)))
    g = df.groupby("bar")
    out = pd.DataFrame({"t": g.t.first(), "o": g.p.first(), "h": g.p.max(), "l": g.p.min(), "c": g.p.last(),
                        "v": g.v.sum(), "n": g.size()})
    out["vwap"] = np.where(out.v > 0, g.pv.sum() / out.v.where(out.v > 0, 1), out.c)
    return [(r.t, r.o, r.h, r.l, r.c, r.v, r.vwap, r.n) for r in out.itertuples()]


@pytest.mark.parametrize("fn, kind, threshold", [
    (q.tick_bars, "tick", 7), (q.tick_bars, "tick", 1), (q.volume_bars, "volume", 55.0),
    (q.dollar_bars, "dollar", 4000.0), (q.volume_bars, "volume", 1e9),
])
def test_fixed_bars_match_pandas_reference(fn, kind, threshold):
    t, p, v = ticks(400, seed=3)
    got = [fields(b) for b in fn(t, p, v, threshold)]
    ref = reference_fixed(t, p, v, kind, threshold)
    assert len(got) == len(ref)
    np.testing.assert_allclose(np.array(got, float), np.array(ref, float), rtol=1e-12)


def reference_adaptive(p, v, e0, kind):
    lengths, e, span, sign, stat_state, n = [], e0, e0, 1.0, None, 0
    for k in range(len(p)):
        if k > 0 and p[k] != p[k - 1] and not math.isnan(p[k] - p[k - 1]):
            sign = 1.0 if p[k] > p[k - 1] else -1.0
        if n == 0:
            stat_state = [0.0, 0.0, 0.0]
        n += 1
        if kind == "ti":
            stat_state[0] += sign
            stat = abs(stat_state[0])
        elif kind == "vi":
            stat_state[0] += sign * v[k]
            stat = abs(stat_state[0])
        else:
            w = 1.0 if kind == "tr" else v[k]
            stat_state[1 if sign > 0 else 2] += w
            stat = max(stat_state[1], stat_state[2])
        if stat >= e:
            lengths.append(n)
            a = 2 / (span + 1)
            e, span, n = e * (1 - a) + n * a, n, 0
    return lengths + ([n] if n else [])


@pytest.mark.parametrize("fn, kind, e0", [
    (q.tick_imbalance_bars, "ti", 5.0), (q.volume_imbalance_bars, "vi", 40.0),
    (q.tick_run_bars, "tr", 6.0), (q.volume_run_bars, "vr", 60.0), (q.tick_run_bars, "tr", 0.5),
])
def test_adaptive_bars_match_reference(fn, kind, e0):
    t, p, v = ticks(600, seed=8)
    bars = fn(t, p, v, e0)
    assert [b.n_ticks for b in bars] == reference_adaptive(p, v, e0, kind)


@pytest.mark.parametrize("fn", ALL)
def test_bars_partition_the_ticks(fn):
    t, p, v = ticks(500, seed=1)
    fourth = 9 if fn is q.tick_bars else (30.0 if fn in (q.volume_bars, q.volume_imbalance_bars, q.volume_run_bars)
                                          else 2000.0 if fn is q.dollar_bars else 4.0)
    bars = fn(t, p, v, fourth)
    assert sum(b.n_ticks for b in bars) == 500 and all(b.n_ticks >= 1 for b in bars)
    starts = np.cumsum([0] + [b.n_ticks for b in bars[:-1]])
    assert [b.timestamp for b in bars] == [t[s] for s in starts]
    assert [b.open for b in bars] == [p[s] for s in starts]
    assert [b.close for b in bars] == [p[s + b.n_ticks - 1] for s, b in zip(starts, bars)]
    assert sum(b.volume for b in bars) == pytest.approx(sum(v))


@pytest.mark.parametrize("fn", ALL)
def test_empty_and_degenerate_fourth_parameter(fn):
    assert fn([], [], [], 1 if fn is q.tick_bars else 1.0) == []
    with pytest.raises(ValueError, match="^timestamps, prices, and volumes must have the same length$"):
        fn([0.0, 1.0, 2.0], [1.0, 1.0, 1.0], [1.0, 1.0], 0)
    t, p, v = ticks(10)
    assert fn(t, p, v, 0) == []
    if fn is not q.tick_bars:
        assert fn(t, p, v, -5.0) == []
        assert [b.n_ticks for b in fn(t, p, v, NAN)] == [10]


@pytest.mark.parametrize("fn", ADAPTIVE)
def test_adaptive_infinite_estimate_gives_one_bar(fn):
    t, p, v = ticks(25)
    assert [b.n_ticks for b in fn(t, p, v, INF)] == [25]


def test_special_cases():
    bars = q.tick_bars([0, 1, 2], [1.0, 2.0, 3.0], [1, 1, 1], 1)
    assert [(b.open, b.high, b.low, b.close) for b in bars] == [(x,) * 4 for x in (1.0, 2.0, 3.0)]
    assert [b.n_ticks for b in q.tick_bars(list(range(5)), [1.0] * 5, [1.0] * 5, 2)] == [2, 2, 1]
    assert [b.n_ticks for b in q.volume_bars([0, 1, 2], [1.0] * 3, [1.0, 9.0, 1.0], 5.0)] == [2, 1]
    zero = q.volume_bars([0, 1], [2.0, 3.0], [1.0, -1.0], 100.0)[0]
    assert zero.vwap == 3.0 and repr(zero).endswith("vol=0.00, vwap=3.000000, ticks=2)")
    nan_price = q.tick_bars([0, 1, 2], [1.0, NAN, 0.5], [1, 1, 1], 3)[0]
    assert (nan_price.high, nan_price.low, nan_price.close) == (1.0, 0.5, 0.5)
    # A constant price keeps the sign +1: imbalance bars close when the count reaches E.
    assert [b.n_ticks for b in q.tick_imbalance_bars(list(range(7)), [5.0] * 7, [1.0] * 7, 3.0)] == [3, 3, 1]
    assert [b.n_ticks for b in q.tick_run_bars(list(range(7)), [5.0] * 7, [1.0] * 7, 3.0)] == [3, 3, 1]


@pytest.mark.parametrize("call, exc, text", [
    (lambda: q.tick_bars([0.0], [1.0], [1.0], -1), OverflowError, "negative"),
    (lambda: q.tick_bars([0.0], [1.0], [1.0], 2.0), TypeError, "argument 'threshold': "),
    (lambda: q.volume_bars([0.0], [1.0], [1.0], "x"), TypeError, "argument 'threshold': "),
    (lambda: q.tick_run_bars("abc", [1.0], [1.0], 1.0), TypeError, "argument 'timestamps': "),
    (lambda: q.dollar_bars([0.0], [None], [1.0], 1.0), TypeError, "argument 'prices': "),
])
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc and text in str(info.value)
