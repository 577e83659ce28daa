import math
import re

import numpy as np
import pytest

import _quorvel as q


def new_status():
    return {"size_jitter": 0.15, "aggression_alpha": 2.0, "aggression_beta": 5.0, "enabled": 1.0, "venues_count": 1.0,
            "plans_created": 0.0, "entropy": 0.0, "entropy_history_len": 0.0}


def test_docs_status_and_slice_record():
    E = q.MetamorphicExecutor
    assert E.__text_signature__ == "(size_jitter=0.15, aggression_alpha=2.0, aggression_beta=5.0, enabled=True)"
    assert E.create_plan.__text_signature__ == ("($self, market_id, side, total_size, urgency=1.0, n_slices=0, "
                                                "add_decoys=False, venues=None)")
    assert E().status() == new_status() and E().behavioral_entropy() == 0.0
    s = q.ExecutionSlice(2.0, 0.5, 0.3, "v", -0.01, True)
    assert re.fullmatch(r"sl-[0-9a-f]{8}", s.slice_id)
    assert (s.size, s.delay_seconds, s.aggression, s.venue, s.price_offset, s.is_decoy) == (2.0, 0.5, 0.3, "v", -0.01,
                                                                                           True)
    with pytest.raises(AttributeError):
        s.size = 1.0


def test_disabled_plan():
    e = q.MetamorphicExecutor(enabled=False)
    p = e.create_plan("m", "buy", 1000.0, add_decoys=True)
    assert re.fullmatch(r"ep-[0-9a-f]{8}", p.plan_id) and (p.market_id, p.side, p.total_size, p.urgency) == (
        "m", "buy", 1000.0, 1.0)
    assert p.n_slices == 10 and [(s.size, s.delay_seconds, s.aggression, s.price_offset, s.venue, s.is_decoy)
                                 for s in p.slices] == [(100.0, 0.0, 0.5, 0.0, "default", False)] * 10
    e.create_plan("m", "buy", 1000.0)
    st = e.status()
    assert st["plans_created"] == 2.0 and st["entropy_history_len"] == 2.0 and st["entropy"] == 0.0
    assert e.behavioral_entropy() == 0.0


@pytest.mark.parametrize("total,n_slices,count", [(50.0, 0, 2), (250.0, 0, 3), (5000.0, 0, 20), (-10.0, 0, 2),
                                                  (math.nan, 0, 2), (1e300, 0, 20), (10.0, 150, 100), (10.0, 1, 1),
                                                  (10.0, 7, 7)])
def test_slice_counts(total, n_slices, count):
    for enabled in (True, False):
        e = q.MetamorphicExecutor(enabled=enabled)
        assert len(e.create_plan("m", "sell", total, n_slices=n_slices).slices) == count


def test_enabled_plans():
    e = q.MetamorphicExecutor()
    for _ in range(50):
        p = e.create_plan("m", "buy", 1234.5, urgency=2.0, venues=["a", "b", "c"])
        real = [s for s in p.slices if not s.is_decoy]
        assert sum(s.size for s in real) == pytest.approx(1234.5, rel=1e-12)
        assert [s.venue for s in real] == ["a", "b", "c", "a", "b", "c", "a", "b", "c", "a", "b", "c", "a"]
        mean = 1234.5 / 13
        assert all(0.85 / 1.15 * mean <= s.size <= 1.15 / 0.85 * mean for s in real)
        assert all(0.0 <= s.aggression <= 1.0 and s.delay_seconds >= 0.0 for s in p.slices)
    assert e.status()["venues_count"] == 1.0


def test_zero_jitter_and_one_slice():
    e = q.MetamorphicExecutor(size_jitter=0.0)
    p = e.create_plan("m", "buy", 900.0)
    assert [s.size for s in p.slices] == pytest.approx([100.0] * 9, rel=1e-15)
    e.create_plan("m", "buy", 900.0, n_slices=1)
    assert e.behavioral_entropy() == pytest.approx(1.0)  # two entropies log2(9) and 0: two bins of one


def test_decoys():
    e = q.MetamorphicExecutor()
    counts = set()
    for _ in range(200):
        p = e.create_plan("m", "buy", 1000.0, add_decoys=True, venues=["x", "y"])
        flags = [s.is_decoy for s in p.slices]
        k = sum(flags)
        counts.add(k)
        assert 1 <= k <= 3 and flags == [False] * 10 + [True] * k and p.n_slices == 10
        assert all(10.0 <= s.size < 50.0 and s.venue in ("x", "y") for s in p.slices if s.is_decoy)
    assert counts == {1, 2, 3}


def test_draw_distributions():
    e = q.MetamorphicExecutor(aggression_alpha=2.0, aggression_beta=5.0)
    aggr, delay, decoy_delay, offsets = [], [], [], []
    for _ in range(600):
        p = e.create_plan("m", "buy", 2000.0, urgency=2.0, add_decoys=True)
        for s in p.slices:
            (decoy_delay if s.is_decoy else delay).append(s.delay_seconds)
            aggr.append(s.aggression)
            if not s.is_decoy:
                offsets.append(s.price_offset)
    a, d, dd, o = map(np.asarray, (aggr, delay, decoy_delay, offsets))
    var = 2 * 5 / (49 * 8)
    assert abs(a.mean() - 2 / 7) < 6 * math.sqrt(var / len(a)) and a.var() == pytest.approx(var, rel=0.1)
    assert abs(d.mean() - 0.5) < 6 * 0.5 / math.sqrt(len(d)) and abs(dd.mean() - 1.0) < 6 / math.sqrt(len(dd))
    assert abs(o.mean()) < 6 * 0.001 / math.sqrt(len(o)) and o.std() == pytest.approx(0.001, rel=0.1)


@pytest.mark.parametrize("alpha,beta", [(0.5, 0.5), (0.01, 3.0), (30.0, 30.0)])
def test_aggression_beta_shapes(alpha, beta):
    e = q.MetamorphicExecutor(aggression_alpha=alpha, aggression_beta=beta)
    a = np.array([s.aggression for _ in range(150) for s in e.create_plan("m", "b", 2000.0).slices])
    mean = alpha / (alpha + beta)
    sd = math.sqrt(alpha * beta / ((alpha + beta) ** 2 * (alpha + beta + 1)))
    assert abs(a.mean() - mean) < 6 * sd / math.sqrt(len(a)) + 1e-3 and ((a >= 0) & (a <= 1)).all()


@pytest.mark.parametrize("urgency", [0.0, -1.0, math.nan, 0.01])
def test_low_urgency_rate(urgency):
    e = q.MetamorphicExecutor()
    d = np.array([s.delay_seconds for _ in range(100) for s in e.create_plan("m", "b", 2000.0, urgency=urgency).slices])
    assert abs(d.mean() - 100.0) < 6 * 100.0 / math.sqrt(len(d))


def test_randomization_and_constructor_clamps():
    e = q.MetamorphicExecutor()
    for op, factor, expect in [("increase", 2.0, 0.3), ("increase", -2.0, 0.6), ("increase", 10.0, 1.0),
                               ("decrease", 4.0, 0.25), ("decrease", 0.0, 1.0), ("increase", 0.0, 0.0)]:
        getattr(e, op + "_randomization")(factor)
        assert e.status()["size_jitter"] == pytest.approx(expect)
    # a non-finite factor is refused: NaN was kept as the size jitter
    for op in ("increase", "decrease"):
        for factor in (math.nan, math.inf):
            with pytest.raises(ValueError, match="^factor must be finite, got "):
                getattr(e, op + "_randomization")(factor)
    assert e.status()["size_jitter"] == 0.0
    st = q.MetamorphicExecutor(1.5, 0.0, math.nan).status()
    assert (st["size_jitter"], st["aggression_alpha"], st["aggression_beta"]) == (1.0, 0.01, 0.01)
    assert q.MetamorphicExecutor(-0.2).status()["size_jitter"] == 0.0


def test_venues():
    e = q.MetamorphicExecutor()
    e.set_venues([])
    assert e.status()["venues_count"] == 1.0
    e.set_venues(["only"])
    assert e.status()["venues_count"] == 1.0 and {s.venue for s in e.create_plan("m", "b", 500.0).slices} == {"only"}
    with pytest.raises(ValueError, match="venue"):
        e.create_plan("m", "b", 500.0, venues=[])
    assert e.status()["plans_created"] == 1.0
    with pytest.raises(TypeError, match="venues"):
        e.create_plan("m", "b", 500.0, venues="abc")


def test_entropy_history():
    e = q.MetamorphicExecutor(enabled=False)
    for n in range(1, 11):
        e.create_plan("m", "b", 100.0, n_slices=n)
    values = [0.0] + [math.log2(n) for n in range(2, 11)]
    lo, hi = min(values), max(values)
    bins = np.bincount([min(9, int(math.floor((v - lo) / (hi - lo) * 9 + 0.5))) for v in values], minlength=10)
    p = bins[bins > 0] / len(values)
    assert e.behavioral_entropy() == pytest.approx(-(p * np.log2(p)).sum(), rel=1e-12)
    for _ in range(1000):
        e.create_plan("m", "b", 100.0, n_slices=3)
    st = e.status()
    assert st["entropy_history_len"] == 1000.0 and st["plans_created"] == 1010.0 and st["entropy"] == 0.0
