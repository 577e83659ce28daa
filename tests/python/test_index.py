"""Index construction: levels, the three weighting rules, rebalancing,
tracking error (numpy's sample standard deviation) and the arbitrage signal,
with their worked examples and degenerate inputs; records, reprs and the
registration order."""
import time

import numpy as np
import pytest

import _quorvel as q
from helpers import error_text

NAN, INF = float("nan"), float("inf")


def test_registration_records_and_reprs():
    i = q.__all__.index("WeightingMethod")
    assert q.__all__[i:i + 12] == [
        "WeightingMethod", "IndexWeight", "IndexLevel", "IndexRebalanceAction", "IndexArbSignal",
        "compute_index_level", "compute_weights_equal", "compute_weights_inverse_vol", "compute_weights_liquidity",
        "rebalance_weights", "index_tracking_error", "index_arb_signal"]
    W = q.WeightingMethod
    assert [int(W.Equal), int(W.InverseVol), int(W.Liquidity), int(W.Custom)] == [0, 1, 2, 3]
    assert repr(W.InverseVol) == str(W.InverseVol) == "WeightingMethod.InverseVol"
    assert q.IndexWeight.__text_signature__ == "(market_id, weight)"
    assert q.compute_index_level.__text_signature__ == "(prices, weights, base_level=100.0)"
    assert q.index_arb_signal.__doc__.endswith("computed from component prices.")
    w = q.IndexWeight(weight=-0.25, market_id="btc")
    assert (w.market_id, w.weight, repr(w)) == ("btc", -0.25, "IndexWeight(market='btc', weight=-0.2500)")
    assert q.IndexWeight("x", NAN).weight != q.IndexWeight("x", NAN).weight
    with pytest.raises(TypeError):
        q.IndexWeight(1, 0.5)
    with pytest.raises(AttributeError):
        w.weight = 1.0
    for cls in (q.IndexLevel, q.IndexRebalanceAction, q.IndexArbSignal):
        with pytest.raises(TypeError, match="No constructor defined for " + cls.__name__):
            cls()


@pytest.mark.parametrize("prices,weights,base,level,n,total", [
    ([0.5, 0.7], [1.0, 1.0], 100.0, 60.0, 2, 2.0),
    ([0.5, 0.7], [0.0, 0.0], 100.0, 100.0, 2, 0.0),
    ([0.5], [1.0, 1.0, 1.0], 100.0, 50.0, 1, 1.0),
    ([], [], 50.0, 50.0, 0, 0.0),
    ([0.2, 0.4, 0.9], [0.5, 0.3, 0.2], 1000.0, 1000 * (0.1 + 0.12 + 0.18), 3, 1.0),
    ([INF, 1.0], [1.0, 1.0], 100.0, 0.0, 2, 2.0),
    ([1.0, 1.0], [NAN, 1.0], 100.0, 0.0, 2, 0.0),
    ([1.0, 1.0], [-1.0, 0.5], 100.0, 100.0, 2, 0.0),
])
def test_compute_index_level(prices, weights, base, level, n, total):
    before = time.time()
    r = q.compute_index_level(prices, weights, base)
    assert r.level == pytest.approx(level, rel=1e-12, abs=0)
    assert (r.num_components, r.total_weight) == (n, pytest.approx(total))
    assert before - 1 <= r.timestamp <= time.time() + 1
    assert repr(r) == f"IndexLevel(level={r.level:.4f}, components={n}, total_weight={r.total_weight:.4f})"


def lane_sums(prices, weights):
    """The weighted sum and the weight sum as the module forms them: eight
    accumulators, term i going to i % 8 up to the last multiple of 8, the
    rest to the first one, combined pairwise."""
    p, s = [0.0] * 8, [0.0] * 8
    m = len(prices) - len(prices) % 8
    for i in range(len(prices)):
        j = i % 8 if i < m else 0
        p[j] += prices[i] * weights[i]
        s[j] += weights[i]

    def combine(a):
        return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]))
    return combine(p), combine(s)


@pytest.mark.parametrize("n", [1003, 5])
def test_index_level_sums_in_a_fixed_order(n):
    """Level and fair level bit for bit from the same eight-accumulator sums
    (widely spread values, so the serial order gives other bits)."""
    rng = np.random.default_rng(11)
    prices = (rng.uniform(0.1, 1.0, n) * 10.0 ** rng.integers(-3, 4, n)).tolist()
    weights = (rng.uniform(0.0, 1.0, n) * 10.0 ** rng.integers(-3, 4, n)).tolist()
    pw, w = lane_sums(prices, weights)
    r = q.compute_index_level(np.array(prices), np.array(weights), 250.0)
    assert (r.level, r.total_weight) == (250.0 * pw / w, w)
    assert q.compute_index_level(prices, weights, 250.0).level == r.level
    assert q.index_arb_signal(100.0, prices, weights, 0.5).fair_level == pw / w
    if n > 8:
        serial_pw, serial_w = 0.0, 0.0
        for x, y in zip(prices, weights):
            serial_pw, serial_w = serial_pw + x * y, serial_w + y
        assert (serial_pw, serial_w) != (pw, w)


@pytest.mark.parametrize("fn,values,expected", [
    (q.compute_weights_liquidity, [0.0, -5.0, NAN], [1 / 3] * 3),
    (q.compute_weights_liquidity, [1.0, 3.0, 0.0], [0.25, 0.75, 0.0]),
    (q.compute_weights_liquidity, [2.0, INF, 2.0], [0.5, 0.0, 0.5]),
    (q.compute_weights_liquidity, [], []),
    (q.compute_weights_inverse_vol, [0.1, 0.2, 0.0], [2 / 3, 1 / 3, 0.0]),
    (q.compute_weights_inverse_vol, [0.0, 0.0], [0.5, 0.5]),
    (q.compute_weights_inverse_vol, [0.5, NAN, -1.0, 0.25], [1 / 3, 0.0, 0.0, 2 / 3]),
    (q.compute_weights_inverse_vol, [], []),
])
def test_weighting_rules(fn, values, expected):
    assert fn(values) == pytest.approx(expected, rel=1e-15)


@pytest.mark.parametrize("fn, raw", [
    (q.compute_weights_inverse_vol, lambda x: 1.0 / x),
    (q.compute_weights_liquidity, lambda x: x),
])
def test_weights_bit_for_bit(fn, raw):
    """Raw weights summed in order, each divided by the total (an array
    argument, with invalid entries at zero)."""
    x = np.random.default_rng(5).uniform(0.05, 2.0, 1000)
    x[[3, 500]] = [NAN, -1.0]
    r = [raw(v) if v > 0 else 0.0 for v in x.tolist()]
    total = 0.0
    for v in r:
        total += v
    assert fn(x) == [v / total for v in r]


def test_equal_weights():
    assert q.compute_weights_equal(0) == []
    assert q.compute_weights_equal(4) == [0.25] * 4
    with pytest.raises(OverflowError):
        q.compute_weights_equal(-1)
    with pytest.raises(MemoryError):
        q.compute_weights_equal(2**62)


def test_rebalance_weights():
    acts = q.rebalance_weights(["a", "b"], [0.5, 0.5], [0.5])
    assert [(x.market_id, x.current_weight, x.target_weight, x.delta) for x in acts] == [("a", 0.5, 0.5, 0.0)]
    acts = q.rebalance_weights(["a", "b", "c"], [0.3, 0.2, INF], [0.25, 0.25, 1.0])
    assert [x.delta for x in acts] == pytest.approx([-0.05, 0.05, 0.0])
    assert [repr(x) for x in acts] == ["IndexRebalanceAction(market='a', delta=-0.0500)",
                                       "IndexRebalanceAction(market='b', delta=+0.0500)",
                                       "IndexRebalanceAction(market='c', delta=+0.0000)"]


def test_tracking_error_against_numpy():
    rng = np.random.default_rng(2)
    p, i = rng.normal(0, 0.01, 300), rng.normal(0, 0.01, 250)
    assert q.index_tracking_error(p.tolist(), i.tolist()) == pytest.approx(np.std(p[:250] - i, ddof=1), rel=1e-12)
    assert q.index_tracking_error([0.1], [0.2]) == 0.0
    assert q.index_tracking_error(p.tolist(), p.tolist()) == 0.0
    assert q.index_tracking_error([0.1, INF, 0.2], [0.0, 0.0, 0.0]) == 0.0


@pytest.mark.parametrize("args,fair,dev,strength", [
    ((105.0, [100.0], [1.0]), 100.0, 5.0, 5.0),
    ((105.0, [100.0], [1.0], 0.1), 100.0, 5.0, 0.0),
    ((150.0, [100.0], [1.0]), 100.0, 50.0, 10.0),
    ((105.0, [100.0], [1.0], 0.0), 100.0, 5.0, 0.0),
    ((105.0, [], [1.0]), 105.0, 0.0, 0.0),
    ((105.0, [100.0, 110.0], [0.0, 0.0]), 105.0, 0.0, 0.0),
    ((95.0, [90.0, 110.0], [3.0, 1.0, 7.0]), 95.0, 0.0, 0.0),
    ((94.0, [90.0, 110.0], [3.0, 1.0]), 95.0, -1.0, (1 / 95) / 0.01),
])
def test_index_arb_signal(args, fair, dev, strength):
    s = q.index_arb_signal(*args)
    assert (s.index_level, s.fair_level, s.deviation) == (args[0], pytest.approx(fair), pytest.approx(dev))
    assert s.signal_strength == pytest.approx(strength)
    assert repr(s) == (f"IndexArbSignal(index={s.index_level:.4f}, fair={s.fair_level:.4f}, "
                       f"dev={s.deviation:+.4f}, strength={s.signal_strength:.4f})")


def test_str_is_refused_where_a_list_is_expected():
    assert error_text(TypeError, lambda: q.compute_weights_liquidity("abc")).startswith("argument 'volumes': ")
    assert error_text(TypeError, lambda: q.rebalance_weights("ab", [0.1], [0.2])).startswith(
        "argument 'market_ids': ")
