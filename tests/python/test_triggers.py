"""Price triggers: TriggerRule, evaluate_trigger and their enums.

Evaluation is pure: cooldown first, then the armed flag, then the rule's
condition. The reason states the comparison that was made with the same
template whether it passed or not, and the result always carries the
rule's threshold as stored.
"""

import math

import pytest

from _quorvel import (
    TriggerActionType,
    TriggerCondition,
    TriggerResult,
    TriggerRule,
    create_trigger,
    evaluate_trigger,
)

C = TriggerCondition
NAN, INF = float("nan"), float("inf")


def rule(condition, t, u=0.0, h=0.0, cooldown=60.0, name="r", action=TriggerActionType.Order):
    return TriggerRule(name, condition, t, action, threshold_upper=u, cooldown_secs=cooldown, hysteresis=h)


@pytest.mark.parametrize(
    "condition, t, u, h, c, p, fired, reason",
    [
        (C.Above, 0.5, 0, 0.1, 0.55, 0, True, "0.5500 > 0.4000"),
        (C.Above, 0.5, 0, 0.1, 0.45, 0, False, "0.4500 > 0.5000"),
        (C.Above, 0.5, 0, 0, 0.5, 0, False, "0.5000 > 0.5000"),
        (C.Above, 0.5, 0, 0, INF, 0, True, "inf > 0.5000"),
        (C.Above, 0.5, 0, 0, NAN, 0, False, "NaN > 0.5000"),
        (C.Below, 0.5, 0, 0, 0.5, 0, False, "0.5000 < 0.5000"),
        (C.Below, 0.5, 0, 0.1, 0.45, 0, True, "0.4500 < 0.6000"),
        (C.Below, 0.5, 0, 0.1, 0.55, 0, False, "0.5500 < 0.5000"),
        (C.CrossAbove, 0.5, 0, 0, 0.6, 0.5, True, "0.6000 crossed above 0.5000"),
        (C.CrossAbove, 0.5, 0, 0, 0.6, 0.55, False, "0.6000 crossed above 0.5000"),
        (C.CrossAbove, 0.0, 0, 0, 0.1, 0.0, True, "0.1000 crossed above 0.0000"),
        (C.CrossBelow, 0.5, 0, 0, 0.4, 0.5, True, "0.4000 crossed below 0.5000"),
        (C.CrossBelow, 0.5, 0, 0, 0.3, 0.4, False, "0.3000 crossed below 0.5000"),
        (C.PercentChange, 0.05, 0, 0, 90.0, 100.0, True, "10.00% change > 5.00%"),
        (C.PercentChange, 0.05, 0, 0, 5.0, 0.0, False, "0.00% change > 5.00%"),
        (C.PercentChange, -0.01, 0, 0, 5.0, 1e-11, True, "0.00% change > -1.00%"),
        (C.PercentChange, 0.05, 0, 0, 5.0, NAN, False, "0.00% change > 5.00%"),
        (C.AbsoluteChange, 0.1, 0, 0, 0.7, 0.5, True, "0.2000 abs change > 0.1000"),
        (C.AbsoluteChange, 0.1, 0, 0, 0.5, 0.5, False, "0.0000 abs change > 0.1000"),
        (C.Between, 0.4, 0.6, 0, 0.4, 0, True, "0.4000 in [0.4000, 0.6000]"),
        (C.Between, 0.4, 0.6, 0, 0.6, 0, True, "0.6000 in [0.4000, 0.6000]"),
        (C.Between, 0.4, 0.6, 0, 0.61, 0, False, "0.6100 in [0.4000, 0.6000]"),
        (C.Between, 0.6, 0.4, 0, 0.5, 0, False, "0.5000 in [0.6000, 0.4000]"),
        (C.Outside, 0.4, 0.6, 0, 0.4, 0, False, "0.4000 outside [0.4000, 0.6000]"),
        (C.Outside, 0.4, 0.6, 0, 0.39, 0, True, "0.3900 outside [0.4000, 0.6000]"),
        (C.Outside, 0.6, 0.4, 0, 0.5, 0, True, "0.5000 outside [0.6000, 0.4000]"),
        (C.Outside, 0.6, 0.4, 0, NAN, 0, False, "NaN outside [0.6000, 0.4000]"),
    ],
)
def test_conditions(condition, t, u, h, c, p, fired, reason):
    r = evaluate_trigger(rule(condition, t, u, h), c, p)
    assert (r.fired, r.reason) == (fired, reason)
    assert r.threshold == t  # as stored, never adjusted or scaled
    assert r.rule_name == "r" and r.action_type == TriggerActionType.Order
    assert r.current_value == c or (math.isnan(c) and math.isnan(r.current_value))


@pytest.mark.parametrize(
    "last_fire, now, cooldown, armed, reason",
    [
        (100.0, 0.0, 60.0, True, "0.9000 > 0.5000"),  # now 0: never in cooldown
        (100.0, 130.0, 60.0, False, "cooldown active"),  # cooldown is tested before armed
        (100.0, 160.0, 60.0, True, "0.9000 > 0.5000"),  # gap equal to the cooldown: out
        (100.0, 90.0, 60.0, True, "cooldown active"),  # clock went back
        (100.0, 90.0, 0.0, True, "cooldown active"),
        (100.0, 100.0, 0.0, True, "0.9000 > 0.5000"),
        (0.0, 130.0, 60.0, False, "not armed"),
    ],
)
def test_cooldown_then_armed(last_fire, now, cooldown, armed, reason):
    r = evaluate_trigger(rule(C.Above, 0.5, cooldown=cooldown), 0.9, 0.0, last_fire, now, armed)
    assert r.reason == reason
    assert r.fired == (reason == "0.9000 > 0.5000")


def test_rule_fields_defaults_and_reprs():
    r = TriggerRule("spread", C.CrossBelow, NAN, TriggerActionType.KillSwitch)
    assert (r.name, r.condition, r.threshold_upper, r.action_type, r.cooldown_secs, r.hysteresis) == (
        "spread", C.CrossBelow, 0.0, TriggerActionType.KillSwitch, 60.0, 0.0)
    assert math.isnan(r.threshold)
    assert repr(r) == "TriggerRule(name='spread', condition=CrossBelow, threshold=NaN)"
    made = create_trigger(name="x", condition=C.Between, threshold=-1.0, action_type=TriggerActionType.Alert,
                          threshold_upper=-2.0, cooldown_secs=-5.0, hysteresis=INF)
    assert (made.threshold, made.threshold_upper, made.cooldown_secs, made.hysteresis) == (-1.0, -2.0, -5.0, INF)
    res = evaluate_trigger(rule(C.Above, 0.5), 0.9)
    assert repr(res) == "TriggerResult(rule='r', fired=true, reason='0.9000 > 0.5000')"
    assert repr(evaluate_trigger(rule(C.Above, 0.5), 0.1)).startswith("TriggerResult(rule='r', fired=false")
    assert TriggerRule.__text_signature__ == (
        "(name, condition, threshold, action_type, threshold_upper=0.0, cooldown_secs=60.0, hysteresis=0.0)")
    assert evaluate_trigger.__text_signature__ == (
        "(rule, current_value, previous_value=0.0, last_fire_time=0.0, now=0.0, armed=True)")
    # Values, not identities: no value comparison, read-only fields.
    assert TriggerRule("a", C.Above, 1.0, TriggerActionType.Alert) != TriggerRule("a", C.Above, 1.0,
                                                                                  TriggerActionType.Alert)
    with pytest.raises(AttributeError):
        r.threshold = 1.0
    assert r.condition == C.CrossBelow and r.condition is not C.CrossBelow


def test_enum_protocol():
    assert str(C.Above) == repr(C.Above) == "TriggerCondition.Above"
    assert str(TriggerActionType.KillSwitch) == "TriggerActionType.KillSwitch"
    assert C.Between == 6 and int(C.Outside) == 7 and C.Above == False  # noqa: E712 (bool is an int)
    # Another enum with the same value, or a text, is not equal (NotImplemented both ways).
    assert (C.Above == TriggerActionType.Alert) is False
    assert (C.Above == "Above") is False
    assert hash(C.Below) == hash(TriggerRule("a", C.Below, 0, TriggerActionType.Alert).condition)
    with pytest.raises(TypeError):
        C.Above < C.Below  # noqa: B015
    for cls in (TriggerCondition, TriggerActionType, TriggerResult):
        with pytest.raises(TypeError):
            cls()


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: TriggerRule("n", 0, 0.5, TriggerActionType.Alert), "condition"),
        (lambda: TriggerRule(1, C.Above, 0.5, TriggerActionType.Alert), "name"),
        (lambda: TriggerRule("n", C.Above, "x", TriggerActionType.Alert), "threshold"),
        (lambda: create_trigger("n", C.Above, 0.5, C.Above), "action_type"),
        (lambda: evaluate_trigger(rule(C.Above, 0.5), 1.0, armed=1), "armed"),
        (lambda: evaluate_trigger("rule", 1.0), "rule"),
        (lambda: evaluate_trigger(rule(C.Above, 0.5), None), "current_value"),
    ],
)
def test_argument_errors_name_the_argument(call, name):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        call()
