import math
import signal
import threading

import pytest

import _quorvel as q

NAMES = ["spawn", "kill", "pause", "resume", "scale", "approve", "reject", "evolve", "observe"]


def act(kind="spawn", **kw):
    return q.ImprintAction(1.0, kind, **kw)


def test_action_record():
    a = q.ImprintAction(5.0, "kill", {"k": "v"}, {"f": 1.5}, 2.0, "trend", 0.3, 3600.0, 6)
    assert (a.timestamp, a.action_type, a.action_params, a.feed_snapshots, a.pnl, a.regime, a.volatility,
            a.time_of_day, a.day_of_week) == (5.0, "kill", {"k": "v"}, {"f": 1.5}, 2.0, "trend", 0.3, 3600.0, 6)
    a.action_params["x"] = "y"
    assert a.action_params == {"k": "v"}
    with pytest.raises(AttributeError):
        a.pnl = 1.0
    with pytest.raises(OverflowError):
        q.ImprintAction(1.0, "kill", day_of_week=256)
    with pytest.raises(TypeError, match="action_params"):
        q.ImprintAction(1.0, "kill", action_params={"a": 1})
    assert q.ImprintAction.__text_signature__ == ("(timestamp, action_type, action_params=..., feed_snapshots=..., "
                                                  "pnl=0.0, regime=..., volatility=0.0, time_of_day=0.0, day_of_week=0)")
    assert q.ImprintSystem.__text_signature__ == "(enabled=True, min_actions=100)"
    assert q.ImprintSystem.train.__doc__ == ("Train the MLP on recorded actions. Returns training stats.\nIf "
                                             "force=false, requires at least min_actions observations.")


def test_new_system():
    s = q.ImprintSystem()
    assert s.status() == {"enabled": True, "actions_observed": 0, "action_buffer_size": 0, "correction_buffer_size": 0,
                          "model_trained": False, "total_trained": 0, "train_epochs": 0, "min_actions": 100,
                          "action_distribution": dict.fromkeys(NAMES, 0)}
    assert s.predict_action(act()) == ("observe", 0.0) and s.suggest(act()) is None
    with pytest.raises(TypeError):
        q.ImprintSystem(enabled=1)
    with pytest.raises(OverflowError):
        q.ImprintSystem(min_actions=-1)


def test_observe_filters_names():
    s = q.ImprintSystem()
    for kind in NAMES + ["Spawn", "kill ", "", "unknown"]:
        s.observe(act(kind))
    st = s.status()
    assert st["actions_observed"] == 9 and st["action_distribution"] == dict.fromkeys(NAMES, 1)
    s.record_correction(act("bogus"), "kill")
    s.record_correction(act("kill"), "Kill")
    assert s.status()["correction_buffer_size"] == 1


def test_disabled_system():
    s = q.ImprintSystem(enabled=False)
    s.observe(act())
    s.record_correction(act(), "kill")
    assert s.train(True) == {"total_samples": 0.0, "trained": 0.0, "reason": -1.0}
    assert s.status()["actions_observed"] == 0 and s.predict_action(act()) == ("observe", 0.0)


def test_refusals_and_counts():
    s = q.ImprintSystem(min_actions=100)
    for i in range(99):
        s.observe(act(NAMES[i % 9]))
    s.record_correction(act(), "pause")
    assert s.train() == {"total_samples": 100.0, "trained": 0.0, "reason": -2.0}
    assert q.ImprintSystem().train(True)["reason"] == -3.0
    assert q.ImprintSystem(min_actions=0).train() == {"total_samples": 0.0, "trained": 0.0, "reason": -3.0}
    r = s.train(True)
    assert r["trained"] == 1.0 and r["samples"] == 102.0 and r["epochs"] == 10.0
    s2 = q.ImprintSystem(min_actions=10)
    for i in range(12):
        s2.observe(act(NAMES[i % 3]))
    s2.record_correction(act(), "kill")
    s2.record_correction(act(), "scale")
    r1 = s2.train()
    assert (r1["total_samples"], r1["samples"], r1["epochs"], r1["total_trained"], r1["train_epochs"]) == (
        14.0, 18.0, 10.0, 18.0, 10.0)
    assert math.isfinite(r1["avg_loss"]) and math.isfinite(r1["final_loss"])
    r2 = s2.train()
    assert (r2["total_trained"], r2["train_epochs"]) == (36.0, 20.0)
    st = s2.status()
    assert st["model_trained"] and st["total_trained"] == 36 and st["train_epochs"] == 20


def test_learns_a_rule_and_suggests():
    s = q.ImprintSystem(min_actions=1)
    for i in range(300):
        s.observe(act("kill", regime="trend", day_of_week=i % 7))
        s.observe(act("pause", regime="mr", day_of_week=i % 7))
    r = None
    for _ in range(6):
        r = s.train()
    assert r["final_loss"] < r["avg_loss"] < math.log(9)
    assert s.predict_action(act("x", regime="trend"))[0] == "kill"
    name, p = s.predict_action(act("x", regime="mean_reverting"))
    assert name == "pause" and p > 0.7
    sug = s.suggest(act("x", regime="mr"))
    assert sug["action"] == "pause" and sug["regime"] == "mr" and len(sug["confidence"]) == 6
    assert float(sug["confidence"]) == pytest.approx(p, abs=5e-5)
    assert sug["alt_1"] == "pause:" + sug["confidence"] and set(sug) == {"action", "confidence", "regime", "alt_1",
                                                                        "alt_2", "alt_3"}
    probs = [float(sug[f"alt_{i}"].split(":")[1]) for i in (1, 2, 3)]
    assert probs == sorted(probs, reverse=True)


def test_bounded_buffers():
    s = q.ImprintSystem()
    a = act("scale")
    for _ in range(50001):
        s.observe(a)
    for _ in range(10001):
        s.record_correction(a, "kill")
    st = s.status()
    assert st["action_buffer_size"] == 50000 and st["actions_observed"] == 50001
    assert st["correction_buffer_size"] == 10000


def test_non_finite_context_keeps_weights_finite():
    s = q.ImprintSystem(min_actions=1)
    for i in range(20):
        odd = i % 2 or i % 3 == 0
        a = act("kill", pnl=math.nan if i % 2 else 1.0, volatility=math.inf if i % 3 == 0 else 0.1)
        if odd:
            with pytest.raises(ValueError):
                s.observe(a)
        else:
            s.observe(a)
    assert s.status()["actions_observed"] == 6
    r = s.train()
    assert r["trained"] == 1.0 and math.isfinite(r["avg_loss"])
    name, p = s.predict_action(act("x", pnl=1.0, volatility=0.1))
    assert name in NAMES and math.isfinite(p)


@pytest.mark.parametrize("kw, text", [
    ({"pnl": 1e308}, "^pnl must be finite and at most 1e150 in magnitude, got "),
    ({"pnl": -1e151}, "^pnl must be finite and at most 1e150 in magnitude, got "),
    ({"volatility": 1e300}, "^volatility must be finite and at most 1e150 in magnitude, got "),
    ({"pnl": math.nan}, "^pnl must be finite and at most 1e150 in magnitude, got NaN$"),
    ({"volatility": -math.inf}, "^volatility must be finite and at most 1e150 in magnitude, got -inf$"),
    ({"time_of_day": math.nan}, "^time_of_day must be finite, got NaN$"),
])
def test_actions_that_would_overflow_the_network_are_refused(kw, text):
    # One action with pnl 1e308 trained "successfully" (final_loss 0.0) into a
    # network that predicted ('observe', nan) for every context.
    s = q.ImprintSystem(min_actions=1)
    for i in range(9):
        s.observe(act(NAMES[i], pnl=0.5 * i, volatility=0.2))
    s.train()
    before = s.status()
    good = act("kill", pnl=1.0, volatility=0.2)
    prediction = s.predict_action(good)
    bad = act("kill", **kw)
    for call in (lambda: s.observe(bad), lambda: s.record_correction(bad, "pause"),
                 lambda: s.predict_action(bad), lambda: s.suggest(bad)):
        with pytest.raises(ValueError, match=text):
            call()
    assert s.status() == before and s.predict_action(good) == prediction
    s.observe(act("kill", pnl=1e150, volatility=-1e150, time_of_day=-1e300))  # the limits themselves pass


def test_training_that_diverges_is_not_reported_as_success():
    # Inputs within the limit can still make the weights overflow after a
    # few steps: the network then predicts NaN, so it is neither kept nor
    # reported as trained (it reported success with final_loss 0.0).
    s = q.ImprintSystem(min_actions=1)
    for i in range(60):
        s.observe(act(NAMES[i % 3], pnl=1e100 if i % 2 else -1e100, volatility=0.1))
    assert s.train() == {"total_samples": 60.0, "trained": 0.0, "reason": -4.0}
    st = s.status()
    assert not st["model_trained"] and st["train_epochs"] == 0 and st["total_trained"] == 0
    assert s.predict_action(act("kill", pnl=1e100)) == ("observe", 0.0)


def test_training_answers_interrupts():
    s = q.ImprintSystem(min_actions=1)
    for i in range(50000):
        s.observe(act(NAMES[i % 9], pnl=i * 1e-4))
    timer = threading.Timer(0.05, lambda: signal.pthread_kill(threading.main_thread().ident, signal.SIGINT))
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        for _ in range(100):
            s.train()
    timer.join()
    st = s.status()
    assert st["train_epochs"] % 10 == 0
    s.observe(act())
    assert s.status()["actions_observed"] == 50001
