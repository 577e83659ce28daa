"""The streaming detectors of the quant module: OfiTracker, VpinDetector,
CusumDetector and HawkesProcess. Worked examples, closed forms of the
Hawkes intensity, a direct Welford/CUSUM reference, constructor clamps,
reprs, argument errors, and concurrent use of one object from threads
(shared borrows serialised by the object's own lock, never a borrow error)."""
import math
import threading
import time

import numpy as np
import pytest

import _quorvel as q

NAN, INF = float("nan"), float("inf")


def test_class_docs_and_signatures():
    assert q.OfiTracker.__text_signature__ == "()"
    assert q.VpinDetector.__text_signature__ == "(bucket_volume=1000.0, n_buckets=50)"
    assert q.CusumDetector.__text_signature__ == "(threshold=5.0, drift=0.0)"
    assert q.HawkesProcess.__text_signature__ == "(mu=0.1, alpha=0.5, beta=1.0, max_events=1000)"
    assert q.VpinDetector.update.__text_signature__ == "($self, _price, volume, is_buy)"
    assert q.HawkesProcess.expected_events.__doc__ == "Expected number of events in [t, t+horizon] given current state."
    assert q.OfiTracker.__doc__.startswith("Order Flow Imbalance tracker.\n\nTracks changes")


@pytest.mark.parametrize("call, exc, text", [
    (lambda: q.OfiTracker(1), TypeError, "takes 0 positional arguments"),
    (lambda: q.VpinDetector(n_buckets=-1), OverflowError, "negative"),
    (lambda: q.VpinDetector(n_buckets=2.0), TypeError, "argument 'n_buckets': "),
    (lambda: q.VpinDetector().update(0.5, 1, 1), TypeError, "argument 'is_buy': "),
    (lambda: q.VpinDetector().update("p", 1, True), TypeError, "argument '_price': "),
    (lambda: q.HawkesProcess(max_events=-1), OverflowError, "negative"),
    (lambda: q.HawkesProcess(max_events=5.0), TypeError, "argument 'max_events': "),
    (lambda: q.CusumDetector().update(None), TypeError, "argument 'value': "),
])
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc and text in str(info.value)


# ---- OfiTracker ----------------------------------------------------------------------------

def test_ofi_worked_example():
    t = q.OfiTracker()
    assert t.update(10, 5) == 0.0 and t.cumulative() == 0.0
    assert t.update(12, 4) == 3.0 and t.cumulative() == 3.0
    assert t.update(best_bid_qty=12, best_ask_qty=4) == 0.0
    assert repr(t) == "OfiTracker(cumulative=3.0000)"
    t.reset()
    assert t.update(1, 1) == 0.0 and t.cumulative() == 0.0
    with pytest.raises(ValueError, match="^best_bid_qty must be finite$"):
        t.update(INF, 1)
    assert t.cumulative() == 0.0 and repr(t) == "OfiTracker(cumulative=0.0000)"


def test_ofi_matches_numpy_differences():
    rng = np.random.default_rng(3)
    bid, ask = rng.uniform(0, 100, 200), rng.uniform(0, 100, 200)
    t = q.OfiTracker()
    deltas = [t.update(b, a) for b, a in zip(bid, ask)]
    ref = np.diff(bid) - np.diff(ask)
    np.testing.assert_allclose(deltas[1:], ref, rtol=1e-12, atol=1e-12)
    assert t.cumulative() == pytest.approx(ref.sum(), rel=1e-9)


# ---- VpinDetector ------------------------------------------------------------------------------

def test_vpin_carries_overflow_into_following_buckets():
    d = q.VpinDetector(bucket_volume=10, n_buckets=2)
    assert d.update(0.5, 6, True) == 0.0                      # open bucket: buy 6
    assert d.update(0.5, 6, False) == pytest.approx(2 / 10)   # closes (6, 4); 2 sell carried
    assert d.update(0.5, 10, True) == pytest.approx(8 / 20)   # closes (8, 2); 2 buy carried
    assert d.update(0.5, 10, False) == pytest.approx(12 / 20)  # closes (2, 8); (6, 4) dropped
    assert repr(d) == "VpinDetector(buckets=2/2, vpin=0.6000)"
    assert d.current_vpin() == pytest.approx(0.6)


def vpin_reference(trades, bv, n):
    """Volume poured unit by unit into buckets of size bv (integer volumes)."""
    buckets, buy, sell, out = [], 0, 0, []
    for vol, is_buy in trades:
        for _ in range(int(abs(vol))):
            buy, sell = buy + is_buy, sell + (not is_buy)
            if buy + sell == bv:
                buckets.append((buy, sell))
                buy = sell = 0
        held = buckets[-n:]
        v = sum(b + s for b, s in held)
        out.append(sum(abs(b - s) for b, s in held) / v if v else 0.0)
    return out


def test_vpin_matches_unit_volume_reference():
    rng = np.random.default_rng(5)
    trades = [(int(v), bool(b)) for v, b in zip(rng.integers(1, 60, 300), rng.integers(0, 2, 300))]
    d = q.VpinDetector(25.0, 7)
    got = [d.update(0.5, float(v) * (-1 if i % 3 == 0 else 1), b) for i, (v, b) in enumerate(trades)]
    np.testing.assert_allclose(got, vpin_reference(trades, 25, 7), rtol=1e-12)


def test_vpin_huge_trade_fills_the_window_at_once():
    d = q.VpinDetector(10.0, 50)
    d.update(0.5, 4, False)
    assert d.update(0.5, 96, True) == pytest.approx(92 / 100)  # (6, 4) then nine (10, 0)
    assert repr(d) == "VpinDetector(buckets=10/50, vpin=0.9200)"
    assert d.update(0.5, 1e9, True) == 1.0  # fills every held bucket with buys
    assert repr(d) == "VpinDetector(buckets=50/50, vpin=1.0000)"
    with pytest.raises(ValueError, match="^volume must be finite$"):
        q.VpinDetector(10.0, 3).update(0.5, INF, True)
    big = q.VpinDetector(1.0, 2 ** 62)
    assert big.update(0.5, 1e12, False) == 1.0
    assert repr(big) == f"VpinDetector(buckets=1000000000000/{2 ** 62}, vpin=1.0000)"


@pytest.mark.parametrize("kwargs, shown", [
    ({"bucket_volume": 0}, "/50"), ({"bucket_volume": -5}, "/50"), ({"bucket_volume": NAN}, "/50"),
    ({"n_buckets": 0}, "/1"),
])
def test_vpin_constructor_clamps(kwargs, shown):
    d = q.VpinDetector(**kwargs)
    assert repr(d) == f"VpinDetector(buckets=0{shown}, vpin=0.0000)"
    if "bucket_volume" in kwargs:  # 1000.0 is used instead
        assert d.update(0.5, 999.0, True) == 0.0 and d.update(0.5, 1.0, True) == 1.0


def test_vpin_reset_keeps_settings():
    d = q.VpinDetector(10.0, 2)
    d.update(0.5, 10.0, True)
    assert d.update(0.5, 100.0, False) == 1.0
    d.reset()
    assert d.current_vpin() == 0.0 and repr(d) == "VpinDetector(buckets=0/2, vpin=0.0000)"
    d.update(0.5, 5.0, True)
    assert d.update(0.5, 5.0, False) == 0.0


# ---- CusumDetector -------------------------------------------------------------------------------

def test_cusum_worked_examples():
    d = q.CusumDetector(threshold=0.5)
    assert d.update(0.0) is False
    assert d.update(1.0) is True and d.upper() == 0.0 and d.lower() == 0.0
    d = q.CusumDetector()
    assert [d.update(0.0), d.update(1.0)] == [False, False]
    assert d.upper() == pytest.approx(math.sqrt(0.5)) and d.lower() == 0.0
    assert repr(d) == "CusumDetector(upper=0.7071, lower=0.0000, threshold=5.0)"
    d.reset()
    assert repr(d) == "CusumDetector(upper=0.0000, lower=0.0000, threshold=5.0)"
    assert d.update(100.0) is False and d.upper() == 0.0  # a first observation again


@pytest.mark.parametrize("threshold", [0.0, -1.0, NAN])
def test_cusum_threshold_floor(threshold):
    assert repr(q.CusumDetector(threshold)) == "CusumDetector(upper=0.0000, lower=0.0000, threshold=0.0)"


def test_cusum_constant_series_and_negative_drift():
    d = q.CusumDetector()
    assert not any(d.update(3.0) for _ in range(50))
    d = q.CusumDetector(5.0, -3.0)
    assert [d.update(7.0), d.update(7.0)] == [False, True]


@pytest.mark.parametrize("scale", [2.0 ** -70, 2.0 ** 70])
def test_cusum_gives_the_same_answers_in_any_units(scale):
    # Power-of-two units scale every step exactly: the alarms and sums must
    # be the very same (a fixed spread floor took values of 1e-21 for a
    # constant series and never alarmed).
    xs = [1.0 + (i % 3) for i in range(30)] + [10.0] * 5
    unit, scaled = q.CusumDetector(5.0, 0.0), q.CusumDetector(5.0, 0.0)
    got = [(unit.update(x), unit.upper(), unit.lower()) for x in xs]
    assert any(a for a, _, _ in got)
    assert [(scaled.update(x * scale), scaled.upper(), scaled.lower()) for x in xs] == got


def cusum_reference(xs, threshold, drift):
    out, up, lo = [], 0.0, 0.0
    for n in range(1, len(xs) + 1):
        x, seen = xs[n - 1], np.asarray(xs[:n])
        s = seen.std(ddof=1) if n > 1 else 0.0
        z = (x - seen.mean()) / s if s > 1e-15 else 0.0
        up, lo = max(up + z - drift, 0.0), max(lo - z - drift, 0.0)
        alarm = up > threshold or lo > threshold
        if alarm:
            up = lo = 0.0
        out.append((alarm, up, lo))
    return out


def test_cusum_matches_direct_standardisation():
    rng = np.random.default_rng(11)
    xs = list(np.concatenate([rng.normal(0, 1, 150), rng.normal(2.5, 1, 150)]))
    d = q.CusumDetector(4.0, 0.5)
    got = [(d.update(x), d.upper(), d.lower()) for x in xs]
    ref = cusum_reference(xs, 4.0, 0.5)
    assert [g[0] for g in got] == [r[0] for r in ref]
    np.testing.assert_allclose([g[1:] for g in got], [r[1:] for r in ref], rtol=1e-9, atol=1e-12)
    assert any(a for a, _, _ in got[150:])


# ---- HawkesProcess -------------------------------------------------------------------------------

def test_hawkes_worked_example():
    h = q.HawkesProcess()
    h.add_event(0.0)
    assert h.intensity(1.0) == pytest.approx(0.1 + 0.5 * math.exp(-1), rel=1e-15)
    assert h.intensity(0.0) == 0.1 and h.intensity(-1.0) == 0.1
    assert h.expected_events(0.0, 1.0) == pytest.approx(0.1 + 0.5 * (1 - math.exp(-1)), rel=1e-15)
    assert h.branching_ratio() == 0.5 and h.event_count() == 1
    assert repr(h) == "HawkesProcess(mu=0.1000, alpha=0.5000, beta=1.0000, events=1)"


def test_hawkes_matches_closed_form_and_quadrature():
    from scipy.integrate import quad
    rng = np.random.default_rng(2)
    times = np.sort(rng.uniform(0, 10, 40))
    h = q.HawkesProcess(0.3, 0.8, 2.0, 100)
    for t in times:
        h.add_event(t)
    lam = lambda t: 0.3 + sum(0.8 * math.exp(-2.0 * (t - ti)) for ti in times if t > ti)
    for t in (5.0, 10.0, 12.5):
        assert h.intensity(t) == pytest.approx(lam(t), rel=1e-12)
    assert h.expected_events(10.0, 3.0) == pytest.approx(quad(lam, 10.0, 13.0)[0], rel=1e-9)
    assert h.expected_events(10.0, -1.0) == 0.0  # negative horizon: floored at zero


def test_hawkes_bounded_history_and_clamps():
    h = q.HawkesProcess(max_events=5)  # raised to 10
    for t in range(12):
        h.add_event(float(t))
    assert h.event_count() == 10
    assert h.intensity(2.5) == pytest.approx(0.1 + 0.5 * math.exp(-0.5))  # events 0 and 1 are gone
    h.reset()
    assert h.event_count() == 0 and h.intensity(5.0) == 0.1
    c = q.HawkesProcess(mu=-1, alpha=NAN, beta=0)
    assert repr(c) == "HawkesProcess(mu=0.0000, alpha=0.0000, beta=0.0000, events=0)"
    assert c.branching_ratio() == 0.0
    c.add_event(0.0)
    assert c.intensity(1e-3) == 0.0


def test_hawkes_intensity_now_uses_the_wall_clock():
    h = q.HawkesProcess(0.1, 1.0, 1.0)
    now = time.time()
    h.add_event(now - 1.0)
    assert h.intensity_now() == pytest.approx(0.1 + math.exp(-1.0), rel=1e-3)
    assert h.intensity(INF) == 0.1 and q.HawkesProcess(mu=INF).intensity(0.0) == 0.0


# ---- non-finite input ------------------------------------------------------------------------------

def _ofi_feed(d, i):
    return d.update(10.0 + i % 7, 5.0 + i % 3)


def _vpin_feed(d, i):
    return d.update(0.5, 3.0 + i % 5, i % 3 != 0)


def _cusum_feed(d, i):
    return d.update((i % 4) * 0.25 + (3.0 if i >= 30 else 0.0))  # a level shift at 30


def _hawkes_feed(d, i):
    d.add_event(float(i))
    return d.intensity(i + 0.5)


DETECTORS = {
    "ofi": (q.OfiTracker, _ofi_feed, lambda d: d.cumulative()),
    "vpin": (lambda: q.VpinDetector(10.0, 4), _vpin_feed, lambda d: d.current_vpin()),
    "cusum": (lambda: q.CusumDetector(2.0), _cusum_feed, lambda d: (d.upper(), d.lower())),
    "hawkes": (q.HawkesProcess, _hawkes_feed, lambda d: d.event_count()),
}


@pytest.mark.parametrize("kind, bad, text", [
    ("ofi", lambda d: d.update(NAN, 5.0), "best_bid_qty must be finite"),
    ("ofi", lambda d: d.update(5.0, -INF), "best_ask_qty must be finite"),
    ("ofi", lambda d: d.update(1.7e308, -1.7e308), "order flow imbalance overflows"),
    ("vpin", lambda d: d.update(0.5, NAN, True), "volume must be finite"),
    ("vpin", lambda d: d.update(0.5, -INF, False), "volume must be finite"),
    ("cusum", lambda d: d.update(NAN), "value must be finite"),
    ("cusum", lambda d: d.update(INF), "value must be finite"),
    ("ofi", lambda d: d.update(3.0, 2e300), "order flow imbalance overflows"),
    ("cusum", lambda d: d.update(1e300), "running variance overflows"),
    ("cusum", lambda d: d.update(-2e144), "running variance overflows"),
    ("hawkes", lambda d: d.add_event(NAN), "timestamp must be finite"),
    ("hawkes", lambda d: d.add_event(-INF), "timestamp must be finite"),
])
@pytest.mark.parametrize("when", ["in the stream", "first", "first after reset"])
def test_non_finite_input_is_refused_and_the_state_kept(kind, bad, text, when):
    # One detector gets the bad input, a twin never sees it: both must report
    # the same afterwards (a NaN kept in the state used to freeze VPIN, make
    # the OFI sum NaN and silence CUSUM for good; a huge first value let in
    # made every ordinary value after it overflow).
    make, feed, summary = DETECTORS[kind]
    hit, twin = make(), make()
    for i in range(0 if when == "first" else 20):
        assert feed(hit, i) == feed(twin, i)
    if when == "first after reset":
        hit.reset()
        twin.reset()
    before = (repr(hit), summary(hit))
    with pytest.raises(ValueError, match=text):
        bad(hit)
    assert (repr(hit), summary(hit)) == before
    out_hit = [feed(hit, i) for i in range(20, 60)]
    assert out_hit == [feed(twin, i) for i in range(20, 60)]
    assert (repr(hit), summary(hit)) == (repr(twin), summary(twin))
    if kind == "cusum":
        assert any(out_hit)  # the level shift still alarms


@pytest.mark.parametrize("kind, huge", [
    ("ofi", lambda d, i: d.update(1e300 * (-1) ** i, -1e300 * (-1) ** i)),
    ("cusum", lambda d, i: d.update(1e144 * (-1) ** i)),
])
def test_values_at_the_limit_never_block_ordinary_ones(kind, huge):
    # The largest values accepted, first and many times over, leave the
    # running sums finite: every ordinary value after them is taken.
    make, feed, summary = DETECTORS[kind]
    d = make()
    for i in range(1000):
        huge(d, i)
    for i in range(60):
        feed(d, i)
    assert all(math.isfinite(v) for v in (summary(d) if kind == "cusum" else (summary(d),)))


# ---- one object shared by threads ------------------------------------------------------------------

def test_shared_objects_serialise_calls_from_threads():
    cusum, hawkes, vpin = q.CusumDetector(), q.HawkesProcess(max_events=100000), q.VpinDetector(10.0, 5)
    errors = []

    def work():
        try:
            for i in range(2000):
                cusum.update(float(i % 7))
                hawkes.add_event(float(i))
                vpin.update(0.5, 3.0, i % 2 == 0)
                repr(hawkes)
        except Exception as e:  # a borrow error would land here
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and hawkes.event_count() == 8000
