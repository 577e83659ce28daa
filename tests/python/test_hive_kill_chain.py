import gc
import os
import subprocess
import sys
import textwrap
import time
import weakref

import pytest

import _quorvel as q

S = q.Severity


def test_severity_and_incident_record():
    assert [int(getattr(S, n)) for n in ("Sev1Critical", "Sev2High", "Sev3Medium", "Sev4Low")] == [1, 2, 3, 4]
    assert S.Sev4Low.value == 4 and str(S.Sev2High) == repr(S.Sev2High) == "Severity.Sev2High" and S.Sev2High == 2
    with pytest.raises(TypeError):
        S.Sev1Critical < S.Sev2High
    i = q.Incident()
    assert (i.severity, i.trigger, i.affected_agents, i.pnl_impact, i.state) == (S.Sev4Low, "", [], 0.0, "detected")
    assert i.root_cause is None and i.resolved_at is None and len(i.incident_id) == 12
    assert int(i.incident_id, 16) >= 0 and i.created_at == pytest.approx(time.time(), abs=5)
    assert i.severity is not i.severity
    i.root_cause = "x"
    i.resolved_at = None
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del i.state
    with pytest.raises(TypeError, match="affected_agents"):
        q.Incident(affected_agents="ab")
    assert q.Incident.__text_signature__ == "(severity=..., trigger=..., affected_agents=..., pnl_impact=0.0)"


def test_new_chain():
    k = q.KillChain()
    assert k.status() == {"active_count": 0, "resolved_count": 0, "blacklisted_count": 0, "callbacks_registered": 0}
    assert k.incident_history(10) == [] and k.active_incidents() == [] and k.critical_count(1) == 0
    assert q.KillChain.__doc__.startswith("Six-phase automated incident response pipeline.\n\nDetect -> Contain")


def recorder(k):
    seen = []
    for phase in ("contain", "preserve", "diagnose", "remediate", "learn"):
        getattr(k, "on_" + phase)(lambda i, p=phase: seen.append((p, i.state, i.resolved_at)))
    return seen


@pytest.mark.parametrize("sev,phases", [
    (S.Sev1Critical, ["contain", "preserve", "diagnose", "remediate", "learn"]),
    (S.Sev2High, ["contain", "preserve", "diagnose", "remediate", "learn"]),
    (S.Sev3Medium, ["contain", "preserve", "diagnose", "learn"]),
    (S.Sev4Low, ["contain", "preserve", "diagnose", "learn"]),
])
def test_phases(sev, phases):
    k = q.KillChain()
    seen = recorder(k)
    inc = k.trigger(sev, "dd", ["a1", "a2"], -5.0)
    states = {"contain": "contained", "preserve": "preserved", "diagnose": "diagnosed", "remediate": "remediated",
              "learn": "resolved"}
    assert [(p, s) for p, s, _ in seen] == [(p, states[p]) for p in phases]
    assert all(r is None for p, _, r in seen if p != "learn") and seen[-1][2] is not None
    assert inc.state == "resolved" and inc.resolved_at >= inc.created_at and inc.affected_agents == ["a1", "a2"]
    assert k.status()["callbacks_registered"] == 5 and k.incident_history(5)[0].incident_id == inc.incident_id


def test_callback_copy_does_not_reach_chain():
    k = q.KillChain()
    k.on_diagnose(lambda i: setattr(i, "root_cause", "x"))
    assert k.trigger(S.Sev3Medium, "t", [], 0.0).root_cause is None
    assert k.incident_history(1)[0].root_cause is None


def test_raising_callback_fails_incident():
    k = q.KillChain()
    seen = recorder(k)
    k.on_preserve(lambda i: (_ for _ in ()).throw(ValueError("bad\nline\x1b[31m")))
    inc = k.trigger(S.Sev1Critical, "t", [], 0.0)
    assert inc.state == "failed" and inc.resolved_at is None
    assert [p for p, *_ in seen] == ["contain", "diagnose", "remediate", "learn"] and seen[-1][1] == "failed"
    assert k.incident_history(1)[0].state == "failed"


def run_child(code):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, QUORVEL_LOG="warn", NO_COLOR="1",
                                   PYTHONPATH=os.path.dirname(q.__file__)))
    return proc


@pytest.mark.parametrize("message, shown", [
    # Escaped as every log field is: no C0 or C1 control, nor a line or
    # paragraph separator, splits the line or reaches the terminal.
    ('"bad\\nline\\x1b[31m\\x85X\\x9b2J\\u2028Y\\u2029Z"', "bad\\nline\\u001b[31m\\u0085X\\u009b2J\\u2028Y\\u2029Z"),
    # A file name as os.fsdecode gives it: the byte that is no UTF-8 is a
    # lone surrogate, written as its escape; the rest of the message is kept.
    ('"cannot read " + b"data\\xff.csv\\n".decode("utf-8", "surrogateescape")',
     "cannot read data\\udcff.csv\\n"),
], ids=["controls", "lone surrogate"])
def test_warning_text_is_one_escaped_line(message, shown):
    proc = run_child(f"""
        import _quorvel as q
        k = q.KillChain()
        def bad(i):
            raise ValueError({message})
        k.on_contain(bad)
        print(k.trigger(q.Severity.Sev4Low, "t", [], 0.0).state)
    """)
    lines = proc.stdout.splitlines()
    assert len(lines) == 2 and lines[1] == "failed", proc.stderr
    assert lines[0].endswith(" WARN _quorvel::hive::kill_chain: KillChain callback error: ValueError: " + shown)


@pytest.mark.parametrize("bad", [5, None, "f"])
def test_non_callable_refused(bad):
    k = q.KillChain()
    with pytest.raises(TypeError, match="callable"):
        k.on_learn(bad)
    assert k.status()["callbacks_registered"] == 0


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupts_propagate_after_bookkeeping(exc):
    k = q.KillChain()
    seen = recorder(k)

    def stop(i):
        raise exc()
    k.on_diagnose(stop)
    with pytest.raises(exc):
        k.trigger(S.Sev2High, "t", [], 0.0)
    assert [p for p, *_ in seen] == ["contain", "preserve"]
    (inc,) = k.incident_history(10)
    assert inc.state == "failed" and inc.resolved_at is None


def test_unbounded_reentry_is_recursion_error():
    k = q.KillChain()
    k.on_contain(lambda i: k.trigger(S.Sev4Low, "again", [], 0.0))
    with pytest.raises(RecursionError):
        k.trigger(S.Sev4Low, "t", [], 0.0)
    assert k.status()["resolved_count"] > 10
    k.on_contain(lambda i: None)
    assert k.trigger(S.Sev4Low, "t", [], 0.0).state == "resolved"


@pytest.mark.parametrize("phase", ["on_contain", "on_preserve", "on_diagnose", "on_remediate", "on_learn"])
@pytest.mark.parametrize("kind", ["bound method", "closure"])
def test_a_callback_that_refers_to_the_chains_owner_is_collected(phase, kind):
    class Owner:
        def __init__(self):
            self.chain = q.KillChain()
            self.seen = []
            getattr(self.chain, phase)(self.handle if kind == "bound method" else lambda i: self.handle(i))

        def handle(self, incident):
            self.seen.append(incident.state)

    owner = Owner()
    owner.chain.trigger(S.Sev1Critical, "t", [], 0.0)
    assert len(owner.seen) == 1
    gone = weakref.ref(owner)
    del owner
    gc.collect()
    assert gone() is None


def test_bounded_reentry_and_replacement():
    k = q.KillChain()
    depth = []

    def cb(i):
        if len(depth) < 3:
            depth.append(i.trigger)
            k.trigger(S.Sev4Low, "inner", [], 0.0)
    k.on_contain(lambda i: None)
    k.on_contain(cb)
    k.trigger(S.Sev4Low, "outer", [], 0.0)
    assert k.status()["callbacks_registered"] == 1 and k.status()["resolved_count"] == 4
    assert [i.trigger for i in k.incident_history(10)] == ["outer", "inner", "inner", "inner"]


def test_history_bound_and_order():
    k = q.KillChain()
    ids = [k.trigger(S.Sev4Low, str(n), [], 0.0).trigger for n in range(501)]
    assert k.status()["resolved_count"] == 500
    hist = k.incident_history(1000)
    assert [i.trigger for i in hist] == ids[:0:-1]
    assert k.incident_history(0) == [] and [i.trigger for i in k.incident_history(2)] == ["500", "499"]


def test_critical_count_and_blacklist():
    k = q.KillChain()
    for s in (S.Sev1Critical, S.Sev2High, S.Sev3Medium):
        k.trigger(s, "t", [], 0.0)
    assert k.critical_count(1) == 2 and k.critical_count(0) == 0
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        k.critical_count(4294967296)
    with pytest.raises(OverflowError):
        k.incident_history(-1)
    k.blacklist_genome("abc")
    k.blacklist_genome("abc")
    assert k.is_blacklisted("abc") and not k.is_blacklisted("ABC") and k.status()["blacklisted_count"] == 1
