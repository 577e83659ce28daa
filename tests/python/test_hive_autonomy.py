import math
import time

import pytest

import _quorvel as q

M, D = q.AutonomyMode, q.DecisionType
ROUTINE = {"PauseAgent", "ResumeAgent", "ScaleAgent"}
TYPES = ["SpawnAgent", "KillAgent", "PauseAgent", "ResumeAgent", "ScaleAgent", "PromoteAgent", "MutateAgent",
         "AllocateCapital", "RegimePosture", "EvolveGeneration", "DreamCycle", "RiskOff", "RiskOn", "Graduation",
         "InternalCross"]


def decision():
    return q.HiveDecision(D.SpawnAgent, "spawn", "why", 0.5, M.Supervised)


def test_docs_and_status():
    C = q.AutonomyController
    assert C.__text_signature__ == "(initial_mode)"
    assert C.__doc__.startswith("Five-mode progressive autonomy state machine.\n\nObserve -> Suggest")
    assert C.check_permission.__text_signature__ == "($self, decision_type, capital_pct)"
    c = C(M.Suggest)
    st = c.status()
    assert st.pop("time_in_mode") == pytest.approx(0.0, abs=1.0)
    assert st == {"mode": "suggest", "pending_count": 0, "total_suggestions": 0, "total_approvals": 0,
                  "acceptance_rate_14d": 0.0, "resolved_14d": 0, "approval_rate_28d": 0.0, "decisions_28d": 0}
    with pytest.raises(TypeError, match="initial_mode"):
        C(0)


@pytest.mark.parametrize("mode,allowed,reason", [
    (M.Observe, False, "Observe mode: all actions denied"),
    (M.Suggest, False, "Suggest mode: suggestions only, no execution"),
    (M.Autonomous, True, "Autonomous mode: allowed"),
    (M.Skynet, True, "Skynet mode: full autonomy"),
])
def test_permission_by_mode(mode, allowed, reason):
    c = q.AutonomyController(mode)
    for t in TYPES:
        for pct in (0.0, 0.05, 0.5, 3.0):
            assert c.check_permission(getattr(D, t), pct) == (allowed, reason)


def test_supervised_permissions():
    c = q.AutonomyController(M.Supervised)
    for t in TYPES:
        got = c.check_permission(getattr(D, t), 0.1)
        assert got == ((True, "Supervised mode: routine type auto-approved") if t in ROUTINE
                       else (False, f"Supervised mode: {t} requires human approval"))
        assert c.check_permission(getattr(D, t), 0.25) == (False, "Supervised mode: capital_pct 25.0% exceeds 10% limit")
    assert c.check_permission(D.PauseAgent, 0.2)[1] == "Supervised mode: capital_pct 20.0% exceeds 10% limit"


@pytest.mark.parametrize("mode", list(M.__dict__[n] for n in ("Observe", "Suggest", "Supervised", "Autonomous",
                                                               "Skynet")))
@pytest.mark.parametrize("pct", [math.nan, math.inf, -math.inf, -0.01])
def test_bad_capital_share_fails_closed(mode, pct):
    allowed, reason = q.AutonomyController(mode).check_permission(D.PauseAgent, pct)
    assert allowed is False and "capital_pct" in reason


def test_approvals():
    c = q.AutonomyController(M.Observe)
    d1, d2 = decision(), decision()
    d2.decision_id = d1.decision_id = "a" * 16
    d2.reasoning = "second"
    assert c.request_approval(d1) == "a" * 16
    with pytest.raises(ValueError, match="already pending"):
        c.request_approval(d2)
    (p,) = c.pending()
    assert p.reasoning == "why" and p.user_approved is None and c.status()["pending_count"] == 1
    got = c.approve("a" * 16)
    assert got.user_approved is True and c.pending() == [] and c.status()["total_approvals"] == 1
    assert c.approve("a" * 16) is None and c.status()["total_approvals"] == 1
    d3 = decision()
    d3.outcome = "earlier"
    c.request_approval(d3)
    r = c.reject(d3.decision_id, "too risky")
    assert r.user_approved is False and r.outcome == "rejected: too risky" and d3.outcome == "earlier"
    assert c.reject("nope", "x") is None
    st = c.status()
    assert st["total_approvals"] == 2 and st["decisions_28d"] == 2 and st["approval_rate_28d"] == 0.5


def test_expire_stale():
    c = q.AutonomyController(M.Observe)
    old, new = decision(), decision()
    old.decision_id, new.decision_id = "old", "new"
    old.timestamp = time.time() - 100.0
    new.timestamp = time.time() + 100.0
    c.request_approval(old)
    c.request_approval(new)
    assert c.expire_stale(50.0) == 1 and [d.decision_id for d in c.pending()] == ["new"]
    assert c.expire_stale(-1000.0) == 1 and c.status()["total_approvals"] == 0


def suggest(c, accepted, rejected, open_=0):
    for i in range(accepted + rejected + open_):
        c.record_suggestion(f"s{i}")
        if i < accepted:
            c.record_suggestion_accepted(f"s{i}")
        elif i < accepted + rejected:
            c.record_suggestion_rejected(f"s{i}")


@pytest.mark.parametrize("acc,rej,open_,expect", [
    (8, 2, 0, M.Supervised), (8, 1, 1, None), (10, 0, 0, M.Supervised), (7, 3, 0, None), (9, 0, 0, None),
])
def test_graduation_from_suggest(acc, rej, open_, expect):
    c = q.AutonomyController(M.Suggest)
    suggest(c, acc, rej, open_)
    assert c.status()["resolved_14d"] == acc + rej
    assert c.evaluate_graduation(0, 0.0, 0.0, 0, 0) == expect


def test_suggestion_outcome_marks_newest_entry():
    c = q.AutonomyController(M.Suggest)
    c.record_suggestion("x")
    c.record_suggestion("x")
    c.record_suggestion_accepted("x")
    c.record_suggestion_rejected("unknown")
    st = c.status()
    assert st["total_suggestions"] == 2 and st["resolved_14d"] == 1 and st["acceptance_rate_14d"] == 1.0


@pytest.mark.parametrize("sharpe,expect", [(0.5, M.Autonomous), (0.0, None), (math.nan, None)])
def test_graduation_from_supervised(sharpe, expect):
    c = q.AutonomyController(M.Supervised)
    for i in range(21):
        d = decision()
        d.decision_id = str(i)
        c.request_approval(d)
        c.approve(str(i)) if i < 20 else c.reject(str(i), "no")
    assert c.evaluate_graduation(0, sharpe, 0.0, 0, 0) == expect


@pytest.mark.parametrize("mode,args,expect", [
    (M.Observe, (99, 0.0, 0.0, 0, 0), None),
    (M.Observe, (100, 0.0, 0.0, 0, 0), M.Suggest),
    (M.Autonomous, (0, 1.2, 1.0, 0, 6), M.Skynet),
    (M.Autonomous, (0, 1.2, 1.0, 0, 5), None),
    (M.Autonomous, (0, 1.2, 1.0, 1, 6), None),
    (M.Autonomous, (0, 1.0, 1.0, 0, 6), None),
    (M.Skynet, (10**6, 9.0, 0.0, 0, 99), None),
])
def test_graduation_table(mode, args, expect):
    c = q.AutonomyController(mode)
    assert c.evaluate_graduation(*args) == expect
    assert c.status()["mode"] == mode.value


def test_set_mode_and_argument_errors():
    c = q.AutonomyController(M.Skynet)
    time.sleep(0.01)
    c.set_mode(M.Skynet)
    assert c.status()["time_in_mode"] < 0.01
    c.set_mode(M.Observe)
    assert c.status()["mode"] == "observe"
    with pytest.raises(OverflowError):
        c.evaluate_graduation(-1, 0.0, 0.0, 0, 0)
    with pytest.raises(TypeError, match="decision"):
        c.request_approval("x")
    with pytest.raises(TypeError, match="decision_type"):
        c.check_permission(2, 0.0)
