"""Waits for another writer's lock on a store, and a program's own SIGINT handler.

A store call that meets another connection's write lock waits for it up to
5 s in short steps: between them it answers Ctrl-C (KeyboardInterrupt
alone, nothing written) and lets the interpreter lock go, so that a Python
thread of the same program that holds the lock can reach its COMMIT. A
call that holds one of the module's locks runs no Python code; where the
program installed its own SIGINT handler, a signal landing there is left
to that handler, which runs once, and the call finishes.

The stores are locked from this process with Python's sqlite3 (a second
process for the child that makes the call); signals are sent from outside.
"""

import gc
import json
import os
import re
import select
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _quorvel
import _quorvel_testkit as testkit
from _quorvel import Collector, CollectorConfig, Engine, Fill, OrderSide, Side
from helpers import SLOWDOWN, req, rows, trade
from servers import loopback

# Seconds from SIGINT to the child's answer while its call waits for the
# lock (it waits 5 s in all, 4 s more after the signal, when the wait does
# not answer).
ANSWER_WITHIN = min(1.0 * SLOWDOWN, 3.0)
# Seconds a child may take in all.
CHILD_LIMIT = 60.0 * SLOWDOWN

CHILD = """
import signal, sqlite3, sys, time
import numpy as np
import _quorvel as q
DB = {db!r}
rng = np.random.default_rng(0)
count = 0
def own(signum, frame):
    global count
    count += 1
signal.signal(signal.SIGINT, {handler})
{setup}
print("opened", flush=True)
sys.stdin.readline()
print("started", flush=True)
try:
    {call}
except KeyboardInterrupt as exc:
    # Alone: not raised while another exception was being handled.
    print("interrupted", exc.__context__ is None, flush=True)
    sys.exit(0)
print("completed", count, flush=True)
"""

COLLECTOR = "k = q.Collector(q.CollectorConfig(['m'], db_path=DB)); c = sqlite3.connect(DB)"
ENGINE = "e = q.Engine(db_path=DB); c = sqlite3.connect(DB)"


def start_child(tmp_path, setup, call, handler):
    code = textwrap.dedent(CHILD.format(db=str(tmp_path / "store.db"), handler=handler, setup=setup, call=call))
    path = [os.path.dirname(os.path.abspath(_quorvel.__file__))] + os.environ.get("PYTHONPATH", "").split(os.pathsep)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in path if p), QUORVEL_LOG="off")
    child = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    line = child.stdout.readline()
    if line != "opened\n":
        child.kill()
        pytest.fail(f"the child did not start: {line!r} {child.communicate()[1]}")
    return child


def go(child):
    child.stdin.write("go\n")
    child.stdin.flush()
    assert child.stdout.readline() == "started\n"


def finish(child):
    try:
        out, err = child.communicate(timeout=CHILD_LIMIT)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0, err
    return out


# id: (setup, call, state query, state once the call ran). Each setup
# stores what the call works on; the state is read from this process.
STORE_CALLS = {
    "Collector.purge": (
        COLLECTOR + "; c.execute(\"INSERT INTO market_trades(market_id, exchange, price, size, timestamp, "
        "recorded_at) VALUES ('m', 'x', 0.5, 1.0, 1, 1)\"); c.commit()",
        "k.purge(0.0)", "SELECT COUNT(*) FROM market_trades", 0),
    "Collector.record_trades": (
        COLLECTOR,
        "k.record_trades('[{\"trade_id\": \"t1\", \"price\": 0.5, \"size\": 1.0, \"side\": \"BUY\", "
        "\"timestamp\": 1.0}]', 'm', 'x')",
        "SELECT COUNT(*) FROM market_trades", 1),
    "Collector.record_orderbook": (
        COLLECTOR, "k.record_orderbook('m', 'x', '[]', '[]', 0.4, 0.6, 0.5, 0.2, 1.0)",
        "SELECT COUNT(*) FROM orderbook_snapshots", 1),
    "Engine.purge_old_ticks": (
        ENGINE + "; c.execute(\"INSERT INTO feed_ticks(feed_name, price, timestamp, recorded_at) "
        "VALUES ('f', 0.5, 1, 0)\"); c.commit()",
        "e.purge_old_ticks(0.0)", "SELECT COUNT(*) FROM feed_ticks", 0),
    # The order's id is reserved in the journal before anything is sent.
    "Engine.submit_order": (
        ENGINE, "e.submit_order(q.OrderRequest('m', q.Side.Yes, q.OrderSide.Buy, 1.0, 0.5))",
        "SELECT COUNT(*) FROM order_events WHERE status = 'submitted'", 1),
    # The open of a new journal: its write-ahead log is set up once the
    # file's lock frees (a release stopped inside SQLite's close holds it so).
    "Engine()": ("e = None", "q.Engine(db_path=DB)", "PRAGMA journal_mode", "wal"),
}


def hold_write_lock(path, how="IMMEDIATE"):
    """EXCLUSIVE also keeps a file not yet in WAL mode (a new journal) from
    being read; in WAL mode it is the same as IMMEDIATE."""
    con = sqlite3.connect(path, isolation_level=None)
    con.execute(f"BEGIN {how}")
    return con


def ctrl_c_during_lock_wait(child, path, within, read_line=False):
    """Holds the write lock of the journal at `path` while the child waits for
    it, sends the child SIGINT, and answers whether the child printed within
    `within` seconds, or with `read_line` the first line it printed ("" when
    none), read while the lock is still held (so no later line is read into
    the pipe's buffer, which `finish` would not see); lets the lock go after."""
    holder = hold_write_lock(path)
    try:
        go(child)
        time.sleep(0.5)
        assert child.poll() is None, child.stdout.read()
        child.send_signal(signal.SIGINT)
        answered = bool(select.select([child.stdout], [], [], within)[0])
        if not read_line:
            return answered
        return child.stdout.readline() if answered else ""
    finally:
        holder.execute("ROLLBACK")
        holder.close()


@pytest.mark.parametrize("case", STORE_CALLS)
def test_ctrl_c_ends_a_wait_for_another_process_lock_with_nothing_written(tmp_path, case):
    setup, call, query, _ = STORE_CALLS[case]
    child = start_child(tmp_path, setup, call, "signal.default_int_handler")
    path = str(tmp_path / "store.db")
    before = rows(path, query)
    holder = hold_write_lock(path, "EXCLUSIVE")
    try:
        go(child)
        time.sleep(1.0)
        assert child.poll() is None, child.stdout.read()
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        answered = select.select([child.stdout], [], [], 10.0 * SLOWDOWN)[0]
        delay = time.monotonic() - sent
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    assert answered, "no answer to Ctrl-C"
    assert delay < ANSWER_WITHIN, f"Ctrl-C answered after {delay:.2f} s"
    assert finish(child) == "interrupted True\n"
    assert rows(path, query) == before


@pytest.mark.parametrize("case", STORE_CALLS)
def test_a_programs_own_handler_runs_once_for_a_signal_during_a_lock_wait(tmp_path, case):
    setup, call, query, after = STORE_CALLS[case]
    child = start_child(tmp_path, setup, call, "own")
    path = str(tmp_path / "store.db")
    holder = hold_write_lock(path, "EXCLUSIVE")
    try:
        go(child)
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        time.sleep(0.5)
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    assert finish(child) == "completed 1\n"
    assert rows(path, query) == [(after,)]


# Calls that hold one of the module's locks for a second or more, polling
# for interrupts (id: setup, call).
HELD_CALLS = {
    "Engine.query_ticks": (
        ENGINE + "; c.execute(\"WITH RECURSIVE s(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM s LIMIT 1000000) "
        "INSERT INTO feed_ticks(feed_name, price, timestamp, recorded_at) SELECT 'f', 0.5, x, 0 FROM s\"); "
        "c.commit()",
        "assert len(e.query_ticks('f', 0.0, 1e18, 2**32 - 1)) == 1_000_000"),
    "Collector.query_trades": (
        COLLECTOR + "; c.execute(\"WITH RECURSIVE s(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM s LIMIT 600000) "
        "INSERT INTO market_trades(market_id, exchange, price, size, timestamp, recorded_at) "
        "SELECT 'm', 'x', 0.5, 1.0, x, x FROM s\"); c.commit()",
        "assert len(k.query_trades('m', 0.0, 1e18, 2**32 - 1)) > 2"),
    # each decay walks 300,000 agents under the system's lock
    "ReputationSystem.decay": (
        "r = q.ReputationSystem(); n = 300_000; list(map(r.update, map(str, range(n)), [True] * n, [0.7] * n))",
        "[r.decay(1.0, 1e9) for _ in range(30)]"),
    # the diffusion's steps, worked out under the field's lock for every
    # channel of one market to each of its neighbours, take most of the
    # call (its arguments convert in a few hundredths of a second)
    "PheromoneField.diffuse": (
        "f = q.PheromoneField(); [f.deposit('m0', getattr(q.PheromoneChannel, c), 5.0, 1.0) for c in "
        "('Bullish', 'Bearish', 'Volatility', 'Crowding', 'Opportunity', 'Toxicity', 'Liquidity', 'RegimeTrend', "
        "'RegimeMR')]; nb = {'m0': [(str(i), 1.0) for i in range(500_000)]}",
        "f.diffuse(nb)"),
    # a model's fit holds the model's own lock throughout
    "MarkovRegimeModel.fit": ("m = q.MarkovRegimeModel(4); x = rng.standard_normal(200_000)",
                              "m.fit(x, 30, -1.0)"),
}


@pytest.mark.parametrize("case", HELD_CALLS)
def test_a_programs_own_handler_runs_once_for_a_signal_under_a_lock(tmp_path, case):
    setup, call = HELD_CALLS[case]
    child = start_child(tmp_path, setup, call, "own")
    go(child)
    time.sleep(0.3)
    assert child.poll() is None, f"the call ended before the signal: {child.stdout.read()}"
    child.send_signal(signal.SIGINT)
    assert finish(child) == "completed 1\n"


# Trade batches of this many values: their JSON text takes about a second
# to read in a release build (a quarter of it under the sanitizers).
BATCH_VALUES = 15_000_000 // (4 if os.environ.get("QUORVEL_SANITIZER") else 1)


def test_ctrl_c_ends_the_reading_of_a_large_trade_batch(tmp_path):
    # Numbers with an exponent are read slowest for the memory they take;
    # the text is broken at its end, so only its reading could take long.
    child = start_child(tmp_path, COLLECTOR + f"; text = '[' + '1e-5,' * {BATCH_VALUES} + 'x]'",
                        "k.record_trades(text, 'm', 'x')", "signal.default_int_handler")
    go(child)
    time.sleep(0.3)
    assert child.poll() is None, f"the call ended before the signal: {child.stdout.read()}"
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    answered = select.select([child.stdout], [], [], 10.0 * SLOWDOWN)[0]
    delay = time.monotonic() - sent
    assert answered and delay < 0.4 * SLOWDOWN, f"Ctrl-C answered after {delay:.2f} s"
    assert finish(child) == "interrupted True\n"


# ---- a Python thread of the same program holding the lock ----------------------------------------


def thread_in_write_transaction(path, table_row, hold=0.3):
    """Starts a thread that opens a write transaction on `path` with
    Python's sqlite3, inserts `table_row` (SQL), then does Python work for
    `hold` seconds before its COMMIT; returns it once the transaction is open."""
    opened = threading.Event()
    failure = []

    def run():
        con = sqlite3.connect(path, isolation_level=None)
        try:
            con.execute("BEGIN IMMEDIATE")
            con.execute(table_row)
            opened.set()
            deadline = time.monotonic() + hold
            while time.monotonic() < deadline:
                sum(range(1_000))
            con.execute("COMMIT")
        except Exception as e:  # reported by the test
            failure.append(e)
            opened.set()
        finally:
            con.close()

    t = threading.Thread(target=run)
    t.failure = failure
    t.start()
    assert opened.wait(10 * SLOWDOWN)
    return t


RISK_ROW = "INSERT INTO risk_events(event_type, details, timestamp) VALUES ('other', 'thread', 0)"


# Each opens its store and returns the write to make while the thread holds
# the lock; the write returns the query (and its arguments) that counts
# what it stored.
def journal_submit(path):
    e = Engine(db_path=path)

    def write():
        oid = e.submit_order(req("m1"))
        return "SELECT COUNT(*) FROM order_events WHERE order_id = ? AND status = 'submitted'", (oid,)
    return write


def journal_fill(path):
    e = Engine(db_path=path)
    oid = e.submit_order(req("m1"))

    def write():
        e.process_fill(Fill("f1", oid, "m1", Side.Yes, OrderSide.Buy, 0.5, 10.0, 0.0, time.time()))
        return "SELECT COUNT(*) FROM fills WHERE fill_id = 'f1'", ()
    return write


def journal_snapshot(path):
    e = Engine(db_path=path, paper_fee_rate=0.0)
    trade(e, "m1", OrderSide.Buy, 10.0, 0.5)

    def write():
        assert e.snapshot_positions() == 1
        return "SELECT COUNT(*) FROM position_snapshots", ()
    return write


def collector_orderbook(path):
    k = Collector(CollectorConfig(["m"], db_path=path))

    def write():
        k.record_orderbook("m", "x", "[[0.4, 1.0]]", "[[0.6, 1.0]]", 0.4, 0.6, 0.5, 0.2, 1.0)
        return "SELECT COUNT(*) FROM orderbook_snapshots", ()
    return write


def collector_trades(path):
    k = Collector(CollectorConfig(["m"], db_path=path))

    def write():
        assert k.record_trades('[{"trade_id": "t1", "price": 0.5, "size": 1.0}]', "m", "x") == 1
        return "SELECT COUNT(*) FROM market_trades", ()
    return write


def collector_loop(path, request):
    """A recording loop's poll: its write meets the lock, fails at once and
    is tried again at the loop's next step until the lock frees."""
    servers = request.getfixturevalue("servers")
    testkit.route("clob.polymarket.com", servers.https_port)
    testkit.time_scale(0.1 * SLOWDOWN)  # the loop's 1-s period: 0.1 s, its 30-s request time-out 3 s
    request.addfinalizer(lambda: testkit.time_scale(1.0))
    trades = [{"id": f"t{i}", "price": "0.5", "size": "1", "side": "BUY", "match_time": str(1700000000 + i)}
              for i in range(3)]
    answer = threading.Event()  # the first poll's answer waits for the lock to be taken
    servers.script("/trades", loopback.Reply(200, json.dumps(trades), hold=answer))
    k = Collector(CollectorConfig(["m"], db_path=path, orderbook_interval_secs=1e9,
                                  trade_poll_interval_secs=1.0, metadata_interval_secs=1e9))
    k.start()
    request.addfinalizer(answer.set)

    def write():
        answer.set()  # the poll's trades meet the other connection's lock
        deadline = time.monotonic() + 10 * SLOWDOWN
        while k.status().trades_total < 3:
            assert time.monotonic() < deadline, "the loop's trades were not stored"
            time.sleep(0.01)
        k.stop()
        s = k.status()
        assert (s.errors_total, s.last_error) == (0, "")
        return "SELECT COUNT(*) = 3 FROM market_trades", ()
    return write


@pytest.mark.parametrize("store", [journal_submit, journal_fill, journal_snapshot, collector_orderbook,
                                   collector_trades, collector_loop], ids=lambda f: f.__name__)
def test_a_write_waits_for_a_python_thread_holding_the_lock_and_loses_nothing(tmp_path, store, request):
    path = str(tmp_path / "store.db")
    write = store(path, request) if store is collector_loop else store(path)
    thread = thread_in_write_transaction(path, RISK_ROW, hold=0.5 if store is collector_loop else 0.3)
    started = time.monotonic()
    query, args = write()
    took = time.monotonic() - started
    thread.join()
    assert not thread.failure, thread.failure
    assert rows(path, query, *args) == [(1,)]
    assert rows(path, "SELECT details FROM risk_events") == [("thread",)]
    # The write went in once the thread committed, not at the wait's end.
    assert took < 4.0 * max(1.0, SLOWDOWN / 2)


# ---- a placement the journal cannot record ------------------------------------------------------


def test_a_network_placement_the_journal_cannot_record_is_not_sent(servers, db, capfd):
    import _quorvel_testkit as testkit
    from servers.alpaca import AlpacaVenue

    testkit.time_scale(0.05 * SLOWDOWN)
    try:
        venue = AlpacaVenue(servers)
        e = Engine(**venue.engine_kwargs(db_path=db))
        # The journal refuses every row written before a placement's request.
        rows(db, "CREATE TRIGGER no_pending BEFORE INSERT ON order_events WHEN NEW.status = 'new' "
                 "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END")
        with pytest.raises(RuntimeError, match="order not sent to alpaca: the journal could not record it before "
                                               "its placement: refused by the test"):
            e.submit_order(req("AAPL", size=3.0))
        assert venue.requests("POST") == [] and venue.orders == {}
        assert e.open_orders() == []
        assert rows(db, "SELECT COUNT(*) FROM order_events") == [(0,)]
        log = re.sub(r"\x1b\[[0-9;]*m", "", capfd.readouterr().out)
        assert re.search(r"ERROR _quorvel::engine: database operation failed op=order_pending "
                         r"error=refused by the test order_id=[0-9a-f-]{36}", log), log
        # Once the journal takes rows again, the placement goes out.
        rows(db, "DROP TRIGGER no_pending")
        oid = e.submit_order(req("AAPL", size=3.0))
        assert [o["id"] for o in venue.orders.values()] == [oid]
        # An amendment's replacement is a placement too: its original is
        # canceled, the replacement not sent.
        rows(db, "CREATE TRIGGER no_pending BEFORE INSERT ON order_events WHEN NEW.status = 'new' "
                 "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END")
        with pytest.raises(RuntimeError, match=re.escape(
                "replacement not sent to alpaca: the journal could not record it before its placement, and the "
                f"original order {oid} was already cancelled at the venue: refused by the test")):
            e.amend_order(oid, new_price=0.55)
        assert len(venue.requests("POST")) == 1 and len(venue.requests("DELETE")) == 1
        assert e.open_orders() == []
        assert rows(db, "SELECT status FROM order_events WHERE order_id = ? ORDER BY id DESC LIMIT 1",
                    oid) == [("canceled",)]
        del e
    finally:
        testkit.time_scale(1.0)


# ---- a contingent order the journal cannot record -------------------------------------------------

STOP = "AAPL", Side.Long, OrderSide.Sell, 1.0, 5.0


def venue_kwargs(name, servers):
    from servers.alpaca import AlpacaVenue

    return {} if name == "paper" else AlpacaVenue(servers).engine_kwargs()


def restored(path, kwargs):
    """The contingent orders the next run's recovery restores from the journal."""
    e = Engine(**kwargs, db_path=path)
    e.recover_state()
    ids = [o.id for o in e.pending_contingent_orders()]
    del e
    gc.collect()
    return ids


@pytest.mark.parametrize("name", ["paper", "alpaca"])
def test_a_stop_loss_the_journal_cannot_record_is_not_added(servers, db, name):
    """Another connection holds the journal's write lock through the 5 s wait: the add raises
    and arms nothing; once the lock is gone a retry is added; a restart restores just that."""
    kwargs = venue_kwargs(name, servers)
    e = Engine(**kwargs, db_path=db)
    holder = hold_write_lock(db)
    try:
        with pytest.raises(RuntimeError, match="^order error: stop-loss not added: the journal could not record it: "
                                               "database is locked$"):
            e.add_stop_loss(*STOP)
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    assert e.pending_contingent_orders() == []
    stop = e.add_stop_loss(*STOP)
    assert [o.id for o in e.pending_contingent_orders()] == [stop]
    del e
    gc.collect()
    assert restored(db, kwargs) == [stop]


@pytest.mark.parametrize("name", ["paper", "alpaca"])
def test_ctrl_c_during_a_stop_loss_lock_wait_adds_nothing(servers, tmp_path, name):
    """Ctrl-C during the wait ends the add with KeyboardInterrupt alone, nothing written and
    nothing armed: a restart restores nothing."""
    kwargs = venue_kwargs(name, servers)
    route = "" if name == "paper" else (
        "import _quorvel_testkit as testkit; testkit.route(%r, %d); testkit.trust(%r); "
        % (loopback.TLS_HOST, servers.https_port, servers.ca_pem))
    # What the child's engine holds once the call ended, however it ended.
    setup = route + "e = q.Engine(**%r, db_path=DB); c = sqlite3.connect(DB)" % (kwargs,) + textwrap.dedent("""
        def add():
            try:
                e.add_stop_loss('AAPL', q.Side.Long, q.OrderSide.Sell, 1.0, 5.0)
            finally:
                print("armed", len(e.pending_contingent_orders()), flush=True)""")
    call = "add()"
    child = start_child(tmp_path, setup, call, "signal.default_int_handler")
    path = str(tmp_path / "store.db")
    assert ctrl_c_during_lock_wait(child, path, 10.0 * SLOWDOWN), "no answer to Ctrl-C"
    assert finish(child) == "armed 0\ninterrupted True\n"
    assert rows(path, "SELECT COUNT(*) FROM contingent_orders") == [(0,)]
    assert restored(path, kwargs) == []


# id: (setup beyond the engine, call, contingent orders pending once the call ran, its journalled status).
CONTINGENT_CALLS = {
    "add_stop_loss": ("", "e.add_stop_loss('AAPL', q.Side.Long, q.OrderSide.Sell, 1.0, 5.0)", 1, "pending"),
    "add_take_profit": ("", "e.add_take_profit('AAPL', q.Side.Long, q.OrderSide.Sell, 1.0, 9.0)", 1, "pending"),
    "cancel_contingent": ("; stop = e.add_stop_loss('AAPL', q.Side.Long, q.OrderSide.Sell, 1.0, 5.0)",
                          "assert e.cancel_contingent(stop)", 0, "canceled"),
}


@pytest.mark.parametrize("case", CONTINGENT_CALLS)
def test_a_programs_own_handler_runs_during_a_contingent_journal_wait(tmp_path, case):
    """Another connection holds the journal's write lock: a SIGINT during the
    wait runs the program's own handler at once, as the other waits do, and
    the call then goes on and writes its row once the lock is let go."""
    more, call, pending, status = CONTINGENT_CALLS[case]
    setup = ENGINE + more + "; print_pending = lambda: print('pending', len(e.pending_contingent_orders()))"
    handler = "lambda s, f: (own(s, f), print('handled', flush=True))"
    child = start_child(tmp_path, setup, call + "; print_pending()", handler)
    path = str(tmp_path / "store.db")
    line = ctrl_c_during_lock_wait(child, path, ANSWER_WITHIN, read_line=True)
    assert line == "handled\n", "the handler did not run during the wait"
    assert finish(child) == f"pending {pending}\ncompleted 1\n"
    assert rows(path, "SELECT status FROM contingent_orders") == [(status,)]


# id: a call that reserves a block of ids in the journal first (an engine's
# first order, its first stop).
RESERVING_CALLS = {
    "submit_order": ("e.submit_order(q.OrderRequest('m', q.Side.Yes, q.OrderSide.Buy, 1.0, 0.5))",
                     "SELECT COUNT(DISTINCT order_id) FROM order_events"),
    "add_stop_loss": ("e.add_stop_loss('AAPL', q.Side.Long, q.OrderSide.Sell, 1.0, 5.0)",
                      "SELECT COUNT(*) FROM contingent_orders"),
}


@pytest.mark.parametrize("call", RESERVING_CALLS)
def test_a_handlers_call_needing_the_ids_its_thread_reserves_is_refused_at_once(tmp_path, call):
    """Another connection holds the journal while the call reserves its ids:
    the program's own SIGINT handler, run during that wait, makes the same
    call, which would wait for its own thread's reservation. It is refused
    at once with the busy error, having done nothing, and the interrupted
    call goes on once the lock is let go."""
    text, count = RESERVING_CALLS[call]
    setup = ENGINE + textwrap.dedent(f"""
        def nested():
            try:
                {text}
                print("answered", flush=True)
            except RuntimeError as x:
                print(x, flush=True)""")
    child = start_child(tmp_path, setup, text, "lambda s, f: nested()")
    path = str(tmp_path / "store.db")
    try:
        line = ctrl_c_during_lock_wait(child, path, ANSWER_WITHIN, read_line=True)
        assert line.startswith(call + ": the engine is busy with a call on this thread: "), line
        assert "nothing was done" in line
        assert finish(child) == "completed 0\n"
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert rows(path, count) == [(1,)]


# ---- one call's waits add up to the limit ----------------------------------------------------------

# The journal's wait limit, and what a call that meets a lock held
# throughout may take beyond it.
LOCK_WAIT_LIMIT = 5.0
BEYOND_LIMIT = 2.5 * SLOWDOWN


def released(e):
    e.pop()
    gc.collect()


# id: call on a list holding the engine. Each call journals three orders
# (their fills and states, or their cancellations).
ENGINE_WRITES = {
    "tick filling three orders": lambda e: e[0].tick("m1", 0.5),
    "release with three open orders": released,
}


@pytest.mark.parametrize("case", ENGINE_WRITES)
def test_a_calls_waits_for_another_writer_add_up_to_the_limit(tmp_path, case, capfd):
    path = str(tmp_path / "journal.db")
    e = [Engine(db_path=path, paper_fee_rate=0.0)]
    ids = [e[0].submit_order(req("m1", OrderSide.Buy, size, 0.5 if case.startswith("tick") else 0.3))
           for size in (1.0, 2.0, 3.0)]
    capfd.readouterr()
    holder = hold_write_lock(path)
    try:
        started = time.monotonic()
        ENGINE_WRITES[case](e)
        took = time.monotonic() - started
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    assert LOCK_WAIT_LIMIT - 0.1 <= took < LOCK_WAIT_LIMIT + BEYOND_LIMIT, f"the call took {took:.2f} s"
    # Every row the journal could not take is still logged, naming its order.
    log = re.sub(r"\x1b\[[0-9;]*m", "", capfd.readouterr().out)
    failed = [line for line in log.splitlines() if "database operation failed" in line and "database is locked" in line]
    assert all(any(f"order_id={oid} " in line for line in failed) for oid in ids), log


# ---- a collector whose loops meet another connection's lock ----------------------------------------

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# A collector of ten markets whose trade loops poll 100 trades each every
# 20 ms (scaled for slow builds), against a loopback venue in the child
# itself.
POLLING_COLLECTOR = textwrap.dedent("""
    import json, os
    sys.path[:0] = [{tests!r}, {tests_python!r}]
    import _quorvel_testkit as testkit
    from servers import loopback
    servers = loopback.LoopbackServers()
    testkit.route('clob.polymarket.com', servers.https_port)
    testkit.trust(servers.ca_pem)
    slow = float(os.environ.get('QUORVEL_TEST_SLOWDOWN', '1'))
    testkit.time_scale(0.02 * slow)
    trades = [{{'id': 't%d' % i, 'price': '0.5', 'size': '1', 'side': 'BUY', 'match_time': str(1700000000 + i)}}
              for i in range(100)]
    servers.script('/trades', loopback.Reply(200, json.dumps(trades)))
    k = q.Collector(q.CollectorConfig(['m%d' % i for i in range(10)], db_path=DB, orderbook_interval_secs=1e9,
                                      trade_poll_interval_secs=1.0, metadata_interval_secs=1e9))
    k.start()
    c = sqlite3.connect(DB)
    deadline = time.monotonic() + 30 * slow
    while c.execute('SELECT COUNT(*) FROM market_trades').fetchone()[0] == 0:
        assert time.monotonic() < deadline, 'no poll recorded'
        time.sleep(0.01)
    """).format(tests=TESTS_DIR, tests_python=os.path.join(TESTS_DIR, "python"))


@pytest.mark.parametrize("handler", ["signal.default_int_handler", "own"])
def test_a_collectors_loops_waiting_for_a_lock_hold_up_no_call_and_stop_answers_ctrl_c(tmp_path, handler):
    """Another connection holds the store's write lock while ten trade loops
    record their polls of 100 trades: a query answers at once, and a SIGINT
    during stop()'s wait for the lock (to close its run's row) is answered
    within a second with Python's handler (the loops torn down, the row left
    open); with the program's own, stop() closes the row once the lock frees
    and the handler runs once."""
    call = ("time.sleep(0.5); k.query_trades('m0'); print('queried', flush=True); time.sleep(0.5); "
            "print('stopping', flush=True); k.stop()")
    child = start_child(tmp_path, POLLING_COLLECTOR, call, handler)
    path = str(tmp_path / "store.db")
    holder = hold_write_lock(path)
    try:
        go(child)
        queried = select.select([child.stdout], [], [], 0.5 + ANSWER_WITHIN)[0]
        assert queried and child.stdout.readline() == "queried\n", "the query waited for the loops' writes"
        assert child.stdout.readline() == "stopping\n"
        time.sleep(0.3)
        assert child.poll() is None, child.stdout.read()
        child.send_signal(signal.SIGINT)
        if handler == "own":
            time.sleep(0.3)
        else:
            answered = select.select([child.stdout], [], [], ANSWER_WITHIN)[0]
            assert answered and child.stdout.readline() == "interrupted True\n", "no answer to Ctrl-C in stop()"
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    out = finish(child)
    [(ended,)] = rows(path, "SELECT ended_at FROM collector_runs")
    if handler == "own":
        assert out == "completed 1\n" and ended is not None
    else:
        assert ended is None  # the row could not be closed, as the log says
