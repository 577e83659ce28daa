"""Queue position and fill probability: the worked model from the class
docstring, position updates, running rates, the drain and probability
closed forms, the stateless function, rules (state unchanged on refusal),
reprs and the record."""
import math
import sys

import pytest

import _quorvel as q

NAN, INF = float("nan"), float("inf")


def drain(lam, mu):
    d = 0.3 * mu + 1e-6 + mu
    return d * d / (lam + d)


def test_registration_and_surface():
    i = q.__all__.index("QueueModel")
    assert q.__all__[i:i + 3] == ["QueueModel", "FillProbResult", "queue_fill_prob"]
    assert q.QueueModel.__text_signature__ == "(initial_queue, orders_ahead)"
    assert q.QueueModel.__doc__.startswith("Queue position model for limit order fill probability estimation.")
    assert q.FillProbResult.__doc__ == "Result of a queue fill probability calculation."
    assert q.FillProbResult.expected_time.__doc__ == "Expected time until fill (seconds or periods)."
    with pytest.raises(TypeError, match="No constructor defined for FillProbResult"):
        q.FillProbResult()


def test_worked_model():
    m = q.QueueModel(500.0, 200.0)
    assert (m.queue_position(), m.arrival_rate(), m.cancel_rate()) == (200.0, 0.0, 0.0)
    assert m.fill_probability(60.0) == pytest.approx(-math.expm1(-60 * drain(0, 0) / 200), rel=1e-12)
    assert m.fill_probability(60.0) == pytest.approx(3.0e-7, rel=1e-3)
    assert m.expected_fill_time() == pytest.approx(200 / drain(0, 0), rel=1e-12)
    assert repr(m) == "QueueModel(queue=500, ahead=200, arrival=0.00/t, cancel=0.00/t, updates=0)"

    assert m.update_book(480.0, 10.0, 25.0, 5.0) is None
    pos = 195 * (1 - 25 / 505)
    assert m.queue_position() == pytest.approx(pos, rel=1e-14)
    assert (m.arrival_rate(), m.cancel_rate()) == (10.0, 25.0)
    d = drain(10.0, 25.0)
    assert d == pytest.approx(24.85294, rel=1e-6)
    assert m.fill_probability(60.0) == pytest.approx(1 - math.exp(-60 * d / pos), rel=1e-12)
    assert m.fill_probability(1.0) == pytest.approx(0.12549, abs=1e-5)
    assert m.expected_fill_time() == pytest.approx(pos / d, rel=1e-12)
    assert repr(m) == "QueueModel(queue=480, ahead=185, arrival=10.00/t, cancel=25.00/t, updates=1)"
    r = m.fill_prob_result(1.0)
    assert (r.probability, r.expected_time, r.queue_position) == (m.fill_probability(1.0), m.expected_fill_time(), pos)
    assert repr(r) == "FillProbResult(prob=0.1255, expected_time=7.46, position=185.3)"

    m.update_book(480.0, 0.0, 0.0, 0.0)
    assert (m.arrival_rate(), m.cancel_rate(), m.queue_position()) == (5.0, 12.5, pytest.approx(pos, rel=1e-14))
    assert m.fill_probability(0.0) == 0.0

    m.update_book(0.0, 0.0, 0.0, 0.0)
    assert m.queue_position() == 0.0 and m.fill_probability(5.0) == 1.0 and m.expected_fill_time() == 0.0


def test_position_clamps():
    assert q.QueueModel(100.0, 300.0).queue_position() == 100.0
    m = q.QueueModel(100.0, 50.0)
    m.update_book(100.0, 0.0, 0.0, 80.0)
    assert m.queue_position() == 0.0
    assert q.QueueModel(0.0, 0.0).fill_probability(1.0) == 1.0
    z = q.QueueModel(10.0, 5.0)
    z.update_book(0.0, 0.0, 0.0, 0.0)
    assert z.expected_fill_time() == 0.0  # position 0 wins over the empty queue
    e = q.QueueModel(0.0, 0.0)
    assert e.expected_fill_time() == 0.0


@pytest.mark.parametrize("args,expected", [
    ((0.0, 5.0, 1.0, 1.0, 1.0), 0.0),
    ((100.0, 50.0, 2.0, 4.0, 10.0), 1 - math.exp(-10 * drain(2.0, 4.0) / 50)),
    ((10.0, 0.5, 0.0, 1.0, 1.0), 1 - math.exp(-2.600002)),
    ((10.0, 0.0, 0.0, 0.0, 0.0), 1.0),
    ((10.0, 3.0, 0.0, 0.0, 0.0), 0.0),
])
def test_queue_fill_prob(args, expected):
    assert q.queue_fill_prob(*args) == pytest.approx(expected, rel=1e-12)
    assert q.queue_fill_prob(100.0, 50.0, 2.0, 4.0, 10.0) == pytest.approx(0.52816, abs=1e-5)


def test_unbounded_expected_time():
    m = q.QueueModel(10.0, 5.0)
    m.update_book(10.0, 1e300, 0.0, 0.0)  # arrivals swamp the drain
    assert m.expected_fill_time() == sys.float_info.max


@pytest.mark.parametrize("bad", [-1.0, NAN, INF])
def test_rules_leave_state_unchanged(bad):
    with pytest.raises(ValueError, match="^initial_queue must be a non-negative finite number$"):
        q.QueueModel(bad, 1.0)
    with pytest.raises(ValueError, match="^orders_ahead must be a non-negative finite number$"):
        q.QueueModel(1.0, bad)
    m = q.QueueModel(100.0, 50.0)
    for i, name in enumerate(["queue_size", "arrived", "cancelled", "filled"]):
        args = [10.0, 1.0, 1.0, 1.0]
        args[i] = bad
        with pytest.raises(ValueError) as e:
            m.update_book(*args)
        assert str(e.value) == name + " must be a non-negative finite number"
    assert repr(m) == "QueueModel(queue=100, ahead=50, arrival=0.00/t, cancel=0.00/t, updates=0)"
    with pytest.raises(ValueError, match="^time_horizon must be a non-negative finite number$"):
        m.fill_prob_result(bad)
    with pytest.raises(ValueError, match="^cancel_rate must be a non-negative finite number$"):
        q.queue_fill_prob(1.0, 1.0, 1.0, bad, bad)
    q.QueueModel(-0.0, -0.0).update_book(-0.0, -0.0, -0.0, -0.0)
    with pytest.raises(TypeError, match="argument 'filled'"):
        m.update_book(1.0, 1.0, 1.0, "x")
