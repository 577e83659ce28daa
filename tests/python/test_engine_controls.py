"""The engine's controls: kill switch, daily P&L figures, netting pairs,
runtime parameters, the event registry, market expiries and the lifecycle
cancellation, eviction of finished orders, and the journal's run record and
tick history.

Positions are entered with Engine.process_fill, which feeds the position book
directly, so exposures are exact without a tick. Journal rows are read back
with Python's own sqlite3 module while the engine is alive (WAL mode allows
it). Log lines are watched in a child process, since the log filter is read
once at import.
"""

import json
import math
import os
import re
import sqlite3
import subprocess
import sys
import textwrap
import time

import pytest

from _quorvel import Engine, Fill, RiskConfig, Side
from helpers import BUY, SELL, req, rows

pytestmark = pytest.mark.usefixtures("release_engines")


def hold(engine, market, size, price, side=Side.Yes):
    engine.process_fill(Fill(f"setup-{market}-{side!r}-{size}", "ext", market, side, BUY, price, size))


def refusal(engine, request):
    with pytest.raises(ValueError) as info:
        engine.submit_order(request)
    return str(info.value)


# ---- kill switch -------------------------------------------------------------------------------

def test_kill_switch_refuses_cancels_and_journals(db):
    engine = Engine(db_path=str(db))
    resting = engine.submit_order(req(price=0.4))
    reason = 'manual "stop"\nnow'

    engine.activate_kill_switch(reason)
    status = engine.status()
    assert (status.kill_switch_active, status.kill_switch_reason) == (True, reason)
    assert engine.open_orders() == [] and status.open_orders == 0
    assert rows(db, "SELECT status, status_reason FROM order_events WHERE order_id = ? ORDER BY id", resting)[-1] \
        == ("canceled", "cancel_all")
    assert refusal(engine, req(price=0.3)) == "risk violation: kill switch active: " + reason
    with pytest.raises(ValueError, match="kill switch active"):
        engine.submit_market_order("m1", Side.Yes, BUY, 1.0)

    # A second activation replaces the reason and is journalled again.
    engine.activate_kill_switch("second")
    assert engine.status().kill_switch_reason == "second"
    assert refusal(engine, req(price=0.3)) == "risk violation: kill switch active: second"

    engine.deactivate_kill_switch()
    engine.deactivate_kill_switch()  # also when already off
    status = engine.status()
    assert (status.kill_switch_active, status.kill_switch_reason) == (False, None)
    assert engine.submit_order(req(price=0.3)).startswith("p")

    events = rows(db, "SELECT event_type, details, typeof(timestamp) FROM risk_events ORDER BY id")
    assert [e[0] for e in events] == ["kill_switch_activated", "kill_switch_activated",
                                      "kill_switch_deactivated", "kill_switch_deactivated"]
    assert json.loads(events[0][1]) == {"reason": reason}
    assert events[0][1] == '{"reason":"manual \\"stop\\"\\nnow"}'  # compact JSON
    assert events[1][1] == '{"reason":"second"}'
    assert [e[1] for e in events[2:]] == [None, None]
    assert {e[2] for e in events} == {"real"}


def test_kill_switch_without_journal():
    engine = Engine()
    engine.submit_order(req())
    engine.activate_kill_switch("r")
    assert engine.open_orders() == []
    assert refusal(engine, req(price=0.2)) == "risk violation: kill switch active: r"


# ---- daily P&L and baselines ---------------------------------------------------------------------

def test_drawdown_refusal_and_resets():
    engine = Engine(paper_fee_rate=0.0)
    engine.set_daily_baseline(100.0)
    engine.update_daily_pnl(94.0)
    assert refusal(engine, req()) == "risk violation: daily drawdown exceeded: 6.0% (max 5.0%)"
    # Non-finite figures are ignored: the drawdown stays as it was.
    for bad in (math.nan, math.inf, -math.inf):
        assert engine.update_daily_pnl(bad) is None
        assert engine.set_daily_baseline(bad) is None
    assert refusal(engine, req()) == "risk violation: daily drawdown exceeded: 6.0% (max 5.0%)"
    # The status baseline follows set_daily_baseline (and ignores the non-finite ones).
    assert engine.status().daily_pnl == -100.0

    engine.reset_daily_pnl()
    assert engine.status().daily_pnl == 0.0
    assert engine.submit_order(req()).startswith("p")

    # With a zero baseline any loss counts as a 100 % drawdown.
    engine.set_daily_baseline(0.0)
    engine.update_daily_pnl(-1e-15)
    assert refusal(engine, req(price=0.4)) == "risk violation: daily drawdown exceeded: 100.0% (max 5.0%)"
    engine.update_daily_pnl(-1e-16)  # within the tolerance
    assert engine.submit_order(req(price=0.4)).startswith("p")


def test_reset_high_water_mark_takes_the_current_total():
    engine = Engine(paper_fee_rate=0.0)
    hold(engine, "m1", 10.0, 0.5)
    engine.process_fill(Fill("close", "ext", "m1", Side.Yes, SELL, 0.3, 10.0))  # realises -2.0
    assert engine.status().daily_pnl == pytest.approx(-2.0)
    engine.set_daily_baseline(5.0)
    engine.update_daily_pnl(-2.0)
    assert "daily drawdown exceeded" in refusal(engine, req())
    engine.reset_high_water_mark()
    assert engine.status().daily_pnl == 0.0
    assert engine.submit_order(req()).startswith("p")


# ---- netting pairs -------------------------------------------------------------------------------

def test_netting_pairs_register_once_and_refuse_bad_pairs():
    engine = Engine()
    assert engine.netting_pairs() == []
    engine.set_netting_pair("A", "B")
    engine.set_netting_pair("B", "A")
    engine.set_netting_pair("A", "B")
    engine.set_netting_pair("A", "C")
    assert engine.netting_pairs() == [("A", "B"), ("A", "C")]
    for a, b in [("A", "A"), ("", "B"), ("B", ""), ("", "")]:
        with pytest.raises(ValueError, match="invalid netting pair"):
            engine.set_netting_pair(a, b)
    assert engine.netting_pairs() == [("A", "B"), ("A", "C")]
    with pytest.raises(TypeError):
        engine.set_netting_pair("A", 1)


def test_netting_credit_lets_a_hedged_order_pass():
    engine = Engine(risk_config=RiskConfig(max_portfolio_notional=10.0), paper_fee_rate=0.0)
    hold(engine, "A", 10.0, 0.4)  # notional 4.0
    hold(engine, "B", 6.0, 0.6)   # notional 3.6
    order = req("C", size=10.0, price=0.5)  # adds 5.0
    assert refusal(engine, order).startswith("risk violation: portfolio notional exceeded")
    # Hedged size min(10, 6) = 6 at the mean price 0.5 gives a credit of 3.0.
    engine.set_netting_pair("A", "B")
    assert engine.submit_order(order).startswith("p")
    # 7.6 - 3.0 + 6.0 = 10.6: the credit is exactly 3.0, not more.
    assert refusal(engine, req("C", size=10.0, price=0.6)).startswith(
        "risk violation: portfolio notional exceeded")


# ---- runtime parameters ----------------------------------------------------------------------------

def test_params_store():
    engine = Engine()
    assert engine.get_param("spread") is None and engine.get_all_params() == {}
    engine.update_param("spread", 0.5)
    engine.update_param("size", 3)  # an int is stored as a float
    engine.update_param("", math.nan)
    assert engine.get_param("spread") == 0.5
    assert engine.get_param("size") == 3.0 and type(engine.get_param("size")) is float
    assert math.isnan(engine.get_param(""))

    engine.update_params_batch({"spread": 0.25, "edge": -1.0})
    engine.update_params_batch({})
    snapshot = engine.get_all_params()
    assert {k: v for k, v in snapshot.items() if k} == {"spread": 0.25, "size": 3.0, "edge": -1.0}
    snapshot["spread"] = 9.0  # a copy
    assert engine.get_param("spread") == 0.25

    assert engine.remove_param("edge") is True
    assert engine.remove_param("edge") is False
    assert engine.get_param("edge") is None


@pytest.mark.parametrize("bad", [{"a": 1.0, "b": "x"}, {"a": 1.0, 2: 1.0}, [("a", 1.0)]])
def test_params_batch_is_all_or_nothing(bad):
    engine = Engine()
    with pytest.raises(TypeError, match="params"):
        engine.update_params_batch(bad)
    assert engine.get_all_params() == {}


# ---- event registry -------------------------------------------------------------------------------------

def test_event_registry_and_exposure():
    engine = Engine(paper_fee_rate=0.0)
    hold(engine, "M1", 4.0, 0.5)
    hold(engine, "M1", 1.0, 0.5, Side.No)
    hold(engine, "M2", 2.0, 0.5)
    hold(engine, "M3", 7.0, 0.5)

    engine.register_event("E1", ["M1", "M2"])
    assert engine.event_exposure("E1") == 7.0
    assert sorted((p.market_id, int(p.side)) for p in engine.event_positions("E1")) == \
        [("M1", 0), ("M1", 1), ("M2", 0)]

    # Re-registering replaces the list but not the reverse map of dropped markets.
    engine.register_event("E1", ["M1", "M1"])
    engine.register_event("E2", ["M1"])
    assert engine.registered_events() == {"E1": ["M1", "M1"], "E2": ["M1"]}
    assert engine.market_event_id("M1") == "E2"
    assert engine.market_event_id("M2") == "E1"
    assert engine.market_event_id("M9") is None
    assert engine.event_exposure("E1") == 10.0  # a repeated market counts twice
    assert len(engine.event_positions("E1")) == 2  # but its positions appear once

    assert engine.event_exposure("nope") == 0.0 and engine.event_positions("nope") == []
    engine.register_event("empty", [])
    assert math.copysign(1.0, engine.event_exposure("empty")) == -1.0
    with pytest.raises(TypeError, match="market_ids"):
        engine.register_event("E3", "M1")


def test_per_event_limit_on_submit():
    engine = Engine(risk_config=RiskConfig(max_position_per_event=10.0), paper_fee_rate=0.0)
    hold(engine, "M1", 6.0, 0.5)
    assert engine.submit_order(req("M2", size=5.0)).startswith("p")  # no event registered yet
    engine.register_event("E", ["M1", "M2"])
    assert refusal(engine, req("M2", size=5.0, price=0.4)) == \
        "risk violation: event position limit exceeded: projected 11.0 (max 10.0)"
    assert engine.submit_order(req("M2", size=4.0, price=0.4)).startswith("p")


# ---- market expiries and lifecycle ----------------------------------------------------------------

def test_lifecycle_cancels_near_expiry_and_journals(db):
    engine = Engine(db_path=str(db))
    assert engine.check_lifecycle() == []
    now = time.time()
    engine.set_market_expiry("soon", now + 100)
    engine.set_market_expiry("later", now + 400)
    engine.set_market_expiry("past", now - 1)
    engine.set_market_expiry("idle", now + 50)
    engine.set_market_expiry("nan", math.nan)
    near = engine.submit_order(req("soon", price=0.4))
    far = engine.submit_order(req("later", price=0.4))
    engine.submit_order(req("past", price=0.4))

    assert engine.market_expiries()["soon"] == now + 100
    assert [engine.is_market_expired(m) for m in ("soon", "past", "nan", "unknown")] == [False, True, False, False]

    assert engine.check_lifecycle() == ["soon"]
    canceled = [o for o in engine.open_orders() if o.id == near]
    assert canceled == []
    assert rows(db, "SELECT status, status_reason FROM order_events WHERE order_id = ? ORDER BY id", near) == \
        [("submitted", None), ("canceled", "lifecycle_expiry")]
    assert engine.check_lifecycle() == []  # nothing open there any more

    engine.set_lifecycle_lead_secs(600)
    assert engine.check_lifecycle() == ["later"]
    assert sorted(o.market_id for o in engine.open_orders()) == ["past"]  # an expired market is left alone
    assert far not in {o.id for o in engine.open_orders()}


@pytest.mark.parametrize("lead", [-5.0, math.nan, 0.0])
def test_lifecycle_with_no_lead_time_never_acts(lead):
    engine = Engine()
    engine.set_market_expiry("m1", time.time() + 1)
    engine.submit_order(req())
    engine.set_lifecycle_lead_secs(lead)
    assert engine.check_lifecycle() == []
    assert len(engine.open_orders()) == 1


# ---- eviction --------------------------------------------------------------------------------------------

def test_eviction_drops_finished_orders_and_keeps_the_venue_consistent():
    engine = Engine(paper_fee_rate=0.0)
    assert engine.evict_stale_orders() == 0
    filled = engine.submit_order(req("m1", size=1.0, price=0.6))
    canceled = engine.submit_order(req("m1", size=2.0, price=0.3))
    open_a = engine.submit_order(req("m1", size=3.0, price=0.2))
    open_b = engine.submit_order(req("m2", size=4.0, price=0.2))
    assert engine.tick("m1", 0.55) == 1
    engine.cancel(canceled)
    time.sleep(0.01)

    # Young finished orders stay in the engine; NaN evicts nothing there.
    assert engine.evict_stale_orders() == 0
    assert engine.evict_stale_orders(math.nan) == 0
    assert in_table(engine, filled) and in_table(engine, canceled)

    assert engine.evict_stale_orders(0.0) == 2
    assert not in_table(engine, filled) and not in_table(engine, canceled)
    assert engine.evict_stale_orders(-1.0) == 0
    assert sorted(o.id for o in engine.open_orders()) == sorted([open_a, open_b])
    assert engine.status().open_orders == 2

    # The paper venue dropped its finished orders too and still finds the
    # open ones, whose positions in its table moved.
    assert engine.amend_order(open_a, new_price=0.25) == open_a
    assert engine.tick("m1", 0.25) == 1
    engine.cancel(open_b)
    assert engine.open_orders() == []
    later = engine.submit_order(req("m2", size=1.0, price=0.3))
    assert engine.tick("m2", 0.3) == 1
    assert [f.order_id for f in engine.recent_fills()][-1] == later
    assert engine.evict_stale_orders(-1.0) == 3


def in_table(engine, order_id):
    """Whether the engine's order table still holds the (finished) order."""
    try:
        engine.amend_order(order_id, new_price=0.45)
    except ValueError as e:
        assert str(e) == "order not found: " + order_id
        return False
    except RuntimeError:  # the venue refuses to amend a finished order
        return True
    raise AssertionError("a finished order was amended")


# ---- run bookkeeping and tick journal ----------------------------------------------------------------

def test_without_journal_everything_is_empty():
    engine = Engine()
    assert engine.has_persistence() is False
    assert engine.db_run_id() is None
    assert engine.start_run("s") is None and engine.end_run() is None
    assert engine.record_tick("btc", "m1") is False
    assert engine.query_ticks("btc", 0.0, 1e12) == []
    assert engine.tick_count("btc") == 0
    assert engine.purge_old_ticks(0.0) == 0


def test_run_rows(db):
    engine = Engine(db_path=str(db))
    assert engine.has_persistence() is True
    run_id = engine.db_run_id()
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}", run_id)
    engine.end_run()  # before any start: no row, no error
    assert rows(db, "SELECT COUNT(*) FROM strategy_runs") == [(0,)]

    before = time.time()
    engine.start_run("mm")
    engine.start_run("other")  # the run id is the key: logged, first row kept
    assert engine.db_run_id() == run_id
    [(rid, name, venues, started, ended, config)] = rows(db, "SELECT * FROM strategy_runs")
    assert (rid, name, venues, ended, config) == (run_id, "mm", "paper", None, None)
    assert before <= started <= time.time()
    engine.end_run()
    [(ended,)] = rows(db, "SELECT ended_at FROM strategy_runs")
    assert ended >= started


def test_tick_journal_round_trip(db):
    engine = Engine(db_path=str(db))
    # No feed has delivered a reading, so nothing is recorded.
    assert engine.record_tick("btc", "m1") is False
    now = time.time()
    con = sqlite3.connect(str(db))
    with con:
        con.executemany(
            "INSERT INTO feed_ticks (feed_name, market_id, price, bid, ask, volume_24h, source, timestamp,"
            " recorded_at) VALUES (?,?,?,?,?,?,?,?,?)",
            [("btc", "m1", 101.0, 100.5, 101.5, 7.0, "ws", 20.0, now - 1000),
             ("btc", "m1", 100.0, 99.5, 100.5, 6.0, "ws", 10.0, now - 1000),
             ("btc", "", 102.0, 0.0, 0.0, 0.0, "", 30.0, now - 10),
             ("eth", "m2", 5.0, 4.0, 6.0, 1.0, "rest", 15.0, now - 10)])
    con.close()

    assert engine.query_ticks("btc", 0.0, 100.0) == [
        ("btc", 100.0, 99.5, 100.5, 6.0, "ws", 10.0),
        ("btc", 101.0, 100.5, 101.5, 7.0, "ws", 20.0),
        ("btc", 102.0, 0.0, 0.0, 0.0, "", 30.0)]
    assert [t[6] for t in engine.query_ticks("btc", 10.0, 20.0)] == [10.0, 20.0]  # both ends included
    assert [t[6] for t in engine.query_ticks("btc", 20.0, 20.0)] == [20.0]
    assert [t[6] for t in engine.query_ticks("btc", 0.0, 100.0, limit=2)] == [10.0, 20.0]
    assert engine.query_ticks("btc", 0.0, 100.0, 0) == []
    assert engine.query_ticks("btc", 30.0, 10.0) == []
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        engine.query_ticks("btc", 0.0, 100.0, 4294967296)

    assert (engine.tick_count("btc"), engine.tick_count("eth"), engine.tick_count("none")) == (3, 1, 0)
    # Age counts from recorded_at, not from the feed's timestamp.
    assert engine.purge_old_ticks(500.0) == 2
    assert (engine.tick_count("btc"), engine.tick_count("eth")) == (1, 1)
    assert engine.purge_old_ticks(0.0) == 2
    assert engine.purge_old_ticks(0.0) == 0


def test_log_lines(tmp_path):
    code = textwrap.dedent(f"""
        import time
        from _quorvel import Engine, OrderRequest, OrderSide, Side
        e = Engine(db_path={str(tmp_path / "j.db")!r})
        e.activate_kill_switch("manual stop")
        e.deactivate_kill_switch()
        e.set_netting_pair("A", "B")
        e.set_netting_pair("B", "A")
        e.register_event("E", ["M1", "M2"])
        e.set_market_expiry("m1", time.time() + 100)
        e.submit_order(OrderRequest("m1", Side.Yes, OrderSide.Buy, 1.0, 0.5))
        e.check_lifecycle()
        e.evict_stale_orders(-1.0)
        e.start_run("mm")
        e.start_run("again")
        e.reset_daily_pnl()
        e.reset_high_water_mark()
        print("-- end", flush=True)
    """)
    env = dict(os.environ, QUORVEL_LOG="debug", NO_COLOR="1")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout.split("-- end")[0]
    expected = [
        " WARN _quorvel::engine: KILL SWITCH ACTIVATED reason=manual stop\n",
        " INFO _quorvel::engine: kill switch deactivated\n",
        " INFO _quorvel::engine: event registered event=E markets=[\"M1\", \"M2\"]\n",
        " INFO _quorvel::engine: lifecycle: auto-canceled orders near expiry market=m1 orders_canceled=1"
        " time_to_expiry=",
        " DEBUG _quorvel::engine: evicted terminal orders count=1\n",
        " INFO _quorvel::db: strategy run started run_id=",
        " ERROR _quorvel::engine: database operation failed op=start_run error=",
        " INFO _quorvel::engine: daily PnL baseline reset baseline=0\n",
        " INFO _quorvel::engine: high-water mark reset to current P&L baseline=0\n",
    ]
    for line in expected:
        assert line in out, line
    assert out.count("netting pair registered market_a=A market_b=B\n") == 1
