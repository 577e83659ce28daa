"""Belief volatility: logit increments with a bounce allowance, an
exponentially weighted warm-up, then one EM step of a two-component Gaussian
mixture per observation; checked step by step against a direct Python
transcription of the model's formulas, plus the phases, clamps and reprs."""

import math
import threading

import numpy as np
import pytest

from _quorvel import BeliefVolSurface


def logit(x):
    x = 1e-15 if x <= 1e-15 else x
    x = 0.999999999999999 if x > 0.999999999999999 else x
    return math.log(x / (1 - x))


class Reference:
    def __init__(self, decay, min_obs):
        self.lam, self.min_obs = min(max(decay, 0.5), 0.9999), min_obs
        self.prev, self.wv, self.dv, self.jv, self.jp, self.n = None, 0.01, 0.01, 0.1, 0.05, 0

    def update(self, price, bid=0.0, ask=0.0):
        lo = logit(price)
        self.n += 1
        if self.prev is None:
            self.prev = lo
            return math.sqrt(self.dv)
        d, self.prev = lo - self.prev, lo
        eta = (logit(ask) - logit(bid)) ** 2 / 12 if 0 < bid < ask else 0.0
        j = d * d - eta
        j = 0.0 if not j >= 0 else j
        lam = self.lam
        if self.n < self.min_obs:
            self.wv = lam * self.wv + (1 - lam) * j
            self.dv = self.wv
            return math.sqrt(self.dv)
        p = min(max(self.jp, 0.001), 0.999)
        a, b = max(self.dv, 1e-10), max(self.jv, 1e-10)
        ld = (1 - p) * math.exp(-d * d / (2 * a)) / math.sqrt(2 * math.pi * a)
        lj = p * math.exp(-d * d / (2 * (a + b))) / math.sqrt(2 * math.pi * (a + b))
        r = lj / (ld + lj) if ld + lj > 1e-30 else p
        self.dv = max(lam * a + (1 - lam) * (1 - r) * j, 1e-10)
        self.jv = max(lam * b + (1 - lam) * r * j, 1e-10)
        self.jp = min(max(lam * p + (1 - lam) * r, 0.001), 0.999)
        return math.sqrt(self.dv)


@pytest.mark.parametrize("decay,min_obs,seed", [(0.99, 20, 1), (0.9, 5, 2), (0.3, 0, 3), (1.0, 1, 4)])
def test_matches_the_model_step_by_step(decay, min_obs, seed):
    rng = np.random.default_rng(seed)
    x = np.cumsum(rng.normal(0, 0.05, 300)) + np.where(rng.random(300) < 0.05, rng.normal(0, 1.0, 300), 0.0)
    prices = 1 / (1 + np.exp(-x))
    ours, ref = BeliefVolSurface(decay, min_obs), Reference(decay, min_obs)
    for i, p in enumerate(prices):
        spread = 0.02 if i % 3 == 0 else 0.0
        bid, ask = p - spread, p + spread
        assert ours.update(p, float(i), bid=bid, ask=ask, volume=5.0) == pytest.approx(ref.update(p, bid, ask),
                                                                                     rel=1e-12)
    assert ours.jump_probability() == pytest.approx(ref.jp, rel=1e-12)
    assert ours.current_vol() == pytest.approx(math.sqrt(ref.dv), rel=1e-12)
    assert 0.001 <= ours.jump_probability() <= 0.999 and ours.current_vol() >= 1e-5
    assert repr(ours) == f"BeliefVolSurface(vol={math.sqrt(ref.dv):.6f}, jump_prob={ref.jp:.4f}, n=300)"


def test_new_object_first_updates_and_reset():
    s = BeliefVolSurface()
    assert (s.current_vol(), s.jump_probability()) == (0.1, 0.05)
    assert repr(s) == "BeliefVolSurface(vol=0.100000, jump_prob=0.0500, n=0)"
    assert s.update(0.5, 0.0) == 0.1
    assert repr(s) == "BeliefVolSurface(vol=0.100000, jump_prob=0.0500, n=1)"
    assert s.update(0.6, 1.0) == pytest.approx(math.sqrt(0.99 * 0.01 + 0.01 * math.log(1.5) ** 2), rel=1e-15)
    assert s.reset() is None
    assert repr(s) == "BeliefVolSurface(vol=0.100000, jump_prob=0.0500, n=0)"
    assert s.update(0.9, 0.0) == 0.1
    # decay and min_observations survive the reset
    assert s.update(0.6, 1.0) == pytest.approx(math.sqrt(0.99 * 0.01 + 0.01 * (logit(0.6) - logit(0.9)) ** 2))


@pytest.mark.parametrize("bid,ask,bounce", [
    (0.0, 0.0, False), (0.55, 0.55, False), (0.6, 0.5, False), (-0.1, 0.7, False), (0.4, 0.8, True),
])
def test_bounce_allowance(bid, ask, bounce):
    s = BeliefVolSurface(0.9, 100)
    s.update(0.5, 0.0)
    j = logit(0.6) ** 2 - ((logit(ask) - logit(bid)) ** 2 / 12 if bounce else 0.0)
    assert s.update(0.6, 1.0, bid, ask) == pytest.approx(math.sqrt(0.9 * 0.01 + 0.1 * max(j, 0.0)), rel=1e-14)


@pytest.mark.parametrize("price", [0.0, 1.0, -3.0, 7.0, float("inf"), float("-inf")])
def test_prices_are_clamped_before_the_logit(price):
    s = BeliefVolSurface(0.9, 100)
    s.update(0.5, 0.0)
    clamped = 1e-15 if price <= 1e-15 else 0.999999999999999
    assert s.update(price, 1.0) == pytest.approx(math.sqrt(0.9 * 0.01 + 0.1 * logit(clamped) ** 2), rel=1e-14)


@pytest.mark.parametrize("args, name", [
    ((float("nan"), 2.0), "price"),
    ((0.6, 2.0, float("nan"), 0.7), "bid"),
    ((0.6, 2.0, 0.5, float("nan")), "ask"),
])
def test_nan_quote_is_refused_and_changes_nothing(args, name):
    # A NaN price was taken as a move of zero: it shrank the volatility and
    # moved the jump estimate, silently.
    s, twin = BeliefVolSurface(0.9, 2), BeliefVolSurface(0.9, 2)
    for x in (s, twin):
        x.update(0.5, 0.0)
        x.update(0.6, 1.0)
    with pytest.raises(ValueError, match=f"^{name} must not be NaN$"):
        s.update(*args)
    for p in (0.7, 0.65, 0.8):
        assert s.update(p, 9.0) == twin.update(p, 9.0)
    assert (s.jump_probability(), s.current_vol()) == (twin.jump_probability(), twin.current_vol())


def test_surface_point():
    s = BeliefVolSurface()
    assert s.surface_point(4.0) == pytest.approx(0.2)
    assert s.surface_point(4.0, logit_moneyness=3.0) == s.surface_point(4.0)
    for t in (0.0, -1.0, float("nan")):
        assert s.surface_point(t) == pytest.approx(1e-3 * 0.1)
    assert s.surface_point(float("inf")) == 0.0


def test_arguments_and_signatures():
    s = BeliefVolSurface(min_observations=3)
    with pytest.raises(TypeError, match="^argument 'price'"):
        s.update("0.5", 0.0)
    assert repr(s).endswith("n=0)")
    with pytest.raises(TypeError, match="^argument 'volume'"):
        s.update(0.5, 0.0, volume="x")
    with pytest.raises(TypeError, match="^argument 'min_observations'"):
        BeliefVolSurface(0.9, 2.0)
    with pytest.raises(OverflowError):
        BeliefVolSurface(0.9, -1)
    assert BeliefVolSurface.__text_signature__ == "(decay=0.99, min_observations=20)"
    assert BeliefVolSurface.update.__text_signature__ == "($self, price, timestamp, bid=0.0, ask=0.0, volume=0.0)"
    assert BeliefVolSurface.reset.__doc__ == "Reset all state."
    assert BeliefVolSurface.jump_probability.__doc__ == "EM-estimated jump probability."


def test_threads_share_one_object():
    s = BeliefVolSurface(0.95, 5)

    def run(k):
        for i in range(500):
            s.update(0.3 + 0.4 * ((i * (k + 1)) % 7) / 7, float(i))
    threads = [threading.Thread(target=run, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert repr(s).endswith("n=2000)")
