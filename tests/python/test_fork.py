"""A forked child and the objects it inherits.

An Engine or a Collector a child inherits belongs to the parent: in the
child, every call on it raises RuntimeError, its release frees nothing the
parent uses (no cancels, no journal or store rows, no wait for threads the
child does not have), and the child holds none of the parent's locks. A
child builds and uses objects of its own as any process does, except on a
journal the parent had open at the fork, which it is refused.

Each case runs a script in a process of its own that forks (this test
process never forks with threads running). The script's parent waits for
its child with a deadline and kills a child that hangs; the child leaves
through `sys.exit`, so the interpreter's exit releases what it holds.
"""

import json
import os
import subprocess
import sys

import pytest

from helpers import SLOWDOWN

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILT = "created in another process (before a fork): build a new {} in the child"

HEAD = r"""
import gc, json, os, signal, sqlite3, sys, time
sys.path[:0] = [%r, %r]
import _quorvel_testkit as testkit
from _quorvel import Collector, CollectorConfig, Engine, RiskConfig
from helpers import req
from servers import loopback
from servers.alpaca import AlpacaVenue
from servers.loopback import Reply

case, db, deadline = sys.argv[1], sys.argv[2], float(sys.argv[3])
servers = loopback.LoopbackServers()
for host in (loopback.TLS_HOST, loopback.PLAIN_HOST, "clob.polymarket.com", "gamma-api.polymarket.com"):
    testkit.route(host, servers.https_port if host != loopback.PLAIN_HOST else servers.http_port)
testkit.trust(servers.ca_pem)
results = {}


def fork(child):
    # Runs child() in a forked child, which then leaves through sys.exit
    # with what it returned (or raised) sent back through a pipe.
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            out = child()
        except BaseException as e:
            out = "%%s: %%s" %% (type(e).__name__, e)
        with os.fdopen(w, "w") as f:
            f.write(json.dumps(out))
        sys.exit(0)
    os.close(w)
    return pid, r


def join(pid, r):
    # The child's exit code and answer, or "hung" for a child still there at
    # the deadline (then killed).
    end = time.monotonic() + deadline
    while os.waitpid(pid, os.WNOHANG) == (0, 0):
        if time.monotonic() > end:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(r)
            return "hung"
        time.sleep(0.01)
    with os.fdopen(r) as f:
        text = f.read()
    return json.loads(text) if text else None


def tried(*calls):
    out = []
    for call in calls:
        try:
            call()
            out.append(None)
        except Exception as e:
            out.append("%%s: %%s" %% (type(e).__name__, e))
    return out


def journal():
    con = sqlite3.connect(db)
    try:
        names = [n for (n,) in con.execute("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")]
        return {n: con.execute("SELECT * FROM %%s" %% n).fetchall() for n in names}
    finally:
        con.close()


def alpaca_engine(**kw):
    venue = AlpacaVenue(servers)
    risk = RiskConfig(price_max=1e4, max_portfolio_notional=1e9, dedup_window_ms=0)
    return venue, Engine(**venue.engine_kwargs(), risk_config=risk, **kw)
""" % (TESTS_DIR, os.path.join(TESTS_DIR, "python"))

CASES = {
    # A network venue's engine: the child that leaves must not wait for the
    # runtime's threads, and the calls on it raise instead of hanging.
    "network": r"""
venue, engine = alpaca_engine(db_path=db)
oid = engine.submit_order(req("AAPL", size=4.0, price=10.0))
before = journal()
def child():
    global engine
    out = tried(lambda: engine.submit_order(req("AAPL", size=1.0, price=10.0)), engine.poll_fills,
                engine.cancel_all, engine.open_orders)
    del engine
    gc.collect()
    return out
results["child"] = join(*fork(child))
results["journal kept"] = journal() == before
results["venue order"] = venue.orders[oid]["status"]
engine.cancel_all()
results["parent"] = [o.status.name for o in engine.open_orders()], venue.orders[oid]["status"]
""",
    # A paper engine on a journal, ended with the child's script.
    "paper": r"""
engine = Engine(db_path=db)
oid = engine.submit_order(req("m1", size=2.0, price=0.4))
before = journal()
results["child"] = join(*fork(lambda: tried(lambda: engine.tick("m1", 0.4))))
results["journal kept"] = journal() == before
results["parent"] = engine.tick("m1", 0.4), [(p.market_id, p.size) for p in engine.positions()]
""",
    # A feed's runtime.
    "feed": r"""
servers.script("/snap", Reply(200, json.dumps({"price": 0.5})))
engine = Engine()
engine.start_feed("f", "rest", url=servers.url("/snap"), interval=0.02)
while engine.feed_metrics("f").update_count < 1:
    time.sleep(0.01)
results["child"] = join(*fork(lambda: tried(lambda: engine.feed_snapshot("f"))))
results["parent"] = engine.is_feed_running("f")
""",
    # A running collector: its run stays the parent's.
    "collector": r"""
k = Collector(CollectorConfig(["m"], db_path=db, orderbook_interval_secs=1e9, trade_poll_interval_secs=1e9,
                              metadata_interval_secs=1e9))
k.start()
results["child"] = join(*fork(lambda: tried(k.stop, k.status)))
results["run open"] = [e for (e,) in sqlite3.connect(db).execute("SELECT ended_at FROM collector_runs")] == [None]
results["parent"] = k.status().is_running
k.stop()
""",
    # Beside an inherited network engine, the child builds an engine of its
    # own on a journal and trades; its release at the child's exit journals
    # as any engine's does.
    "own": r"""
venue, engine = alpaca_engine()
def child():
    own = Engine(db_path=db)
    own.submit_order(req("m1", size=3.0, price=0.4))
    own.tick("m1", 0.4)
    return [(p.market_id, p.size) for p in own.positions()]
results["child"] = join(*fork(child))
results["snapshots"] = len(journal()["position_snapshots"])
""",
    # An idle child must not keep the parent's presence lock on the journal:
    # the parent's next engine there is the only one writing it.
    "lock": r"""
engine = Engine(db_path=db)
go_r, go_w = os.pipe()
pid, r = fork(lambda: os.close(go_w) or os.read(go_r, 1) and None)  # ends at the parent's end too
del engine
gc.collect()
print("second engine", flush=True)
engine = Engine(db_path=db)
os.write(go_w, b"x")
results["child"] = join(pid, r)
""",
    # A multiprocessing child (fork start method) that calls the inherited
    # engine and then builds one of its own. (A pipe, not a queue: a queue
    # starts a thread in the child.)
    "multiprocessing": r"""
import multiprocessing
venue, engine = alpaca_engine()
def work(conn):
    out = tried(engine.poll_fills)
    own = Engine()
    own.submit_order(req("m1", size=1.0, price=0.5))
    conn.send(out + [len(own.open_orders())])
ctx = multiprocessing.get_context("fork")
mine, theirs = ctx.Pipe()
p = ctx.Process(target=work, args=(theirs,))
p.start()
p.join(deadline)
if p.is_alive():
    p.kill()
    p.join()
    results["child"] = "hung"
else:
    results["child"] = mine.recv() if mine.poll() else p.exitcode
""",
    # Children forked (by os.fork and by multiprocessing's fork method)
    # while the parent's engine has the journal open try to build their own
    # on it; then one forked once the parent's engine was released.
    "journal": r"""
import multiprocessing
engine = Engine(db_path=db)
engine.submit_order(req("m1", size=2.0, price=0.4))
def own():
    e = Engine(db_path=db)
    e.submit_order(req("m2", size=1.0, price=0.4))
    return "opened"
def work(conn):
    conn.send(tried(own)[0] or "opened")
results["fork"] = join(*fork(own))
ctx = multiprocessing.get_context("fork")
mine, theirs = ctx.Pipe()
p = ctx.Process(target=work, args=(theirs,))
p.start()
p.join(deadline)
results["multiprocessing"] = mine.recv() if mine.poll() else p.exitcode
del engine
gc.collect()
results["after the release"] = join(*fork(own))
results["orders"] = sorted(m for (m,) in sqlite3.connect(db).execute("SELECT DISTINCT market_id FROM order_events"))
""",
    # A child's own engines on a journal of its own while the parent's
    # engine has another open: two at once, then one opened again once both
    # were released. The child's connections are its own, not inherited.
    "own journal": r"""
engine = Engine(db_path=db)
mine = db + ".child"
def child():
    first = Engine(db_path=mine)
    second = Engine(db_path=mine)
    second.submit_order(req("m1", size=1.0, price=0.4))
    del first, second
    gc.collect()
    again = Engine(db_path=mine)
    again.submit_order(req("m2", size=1.0, price=0.4))
    kept = again.has_persistence()
    del again
    gc.collect()
    return [kept, sorted(m for (m,) in sqlite3.connect(mine).execute("SELECT DISTINCT market_id FROM order_events"))]
results["child"] = join(*fork(child))
""",
}

# The parent's own objects are released while the servers still answer.
TAIL = r"""
print("results", json.dumps(results), flush=True)
for name in ("engine", "k"):
    globals().pop(name, None)
gc.collect()
servers.close()
"""


def run_case(case, db):
    env = dict(os.environ, QUORVEL_LOG="warn", NO_COLOR="1")
    proc = subprocess.run([sys.executable, "-c", HEAD + CASES[case] + TAIL, case, db, str(10 * SLOWDOWN)],
                          capture_output=True, text=True, env=env, timeout=120 * SLOWDOWN)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Exception ignored" not in proc.stderr, proc.stderr
    lines = proc.stdout.splitlines()
    [results] = [json.loads(line[8:]) for line in lines if line.startswith("results ")]
    return results, lines


def raised(name):
    return "RuntimeError: " + name + " was " + BUILT.format(name)


# The sanitizers' allocator (GCC 12's) is not fork-safe: a child forked while
# another thread of the parent is inside malloc waits for that thread's lock
# for ever. The cases whose parent runs threads (a runtime, a collector) are
# left to the plain build there.
THREADED = pytest.mark.skipif(bool(os.environ.get("QUORVEL_SANITIZER")),
                              reason="the sanitizer's allocator is not fork-safe while other threads allocate")


@pytest.mark.parametrize("case, expect", [
    pytest.param("network", {"child": [raised("Engine")] * 4, "journal kept": True, "venue order": "accepted",
                             "parent": [[], "canceled"]}, marks=THREADED),
    ("paper", {"child": [raised("Engine")], "journal kept": True, "parent": [1, [["m1", 2.0]]]}),
    ("own journal", {"child": [True, ["m1", "m2"]]}),
    pytest.param("feed", {"child": [raised("Engine")], "parent": True}, marks=THREADED),
    pytest.param("collector", {"child": [raised("Collector")] * 2, "run open": True, "parent": True},
                 marks=THREADED),
    pytest.param("own", {"child": [["m1", 3.0]], "snapshots": 1}, marks=THREADED),
    pytest.param("multiprocessing", {"child": [raised("Engine"), 1]}, marks=THREADED),
])
def test_a_child_leaves_what_it_inherited_to_the_parent(db, case, expect):
    results, _ = run_case(case, db)
    assert results == expect


def test_a_child_forked_while_the_parent_had_the_journal_open_is_refused_it(db):
    """SQLite's record of the journal's locks is carried over a fork while
    none of the parent's locks are: a child's engine there would hold none,
    and the parent's release would delete the log under it. Such a child is
    refused the journal, saying how to start it instead; one forked once the
    parent's engine was released opens it."""
    results, _ = run_case("journal", db)
    for how in ("fork", "multiprocessing"):
        assert results[how].startswith(f"RuntimeError: Engine: the journal {db} is not opened in this process"), results
        assert "spawn or forkserver" in results[how]
    assert results["after the release"] == "opened"
    assert results["orders"] == ["m1", "m2"]


def test_an_idle_child_holds_no_presence_lock_of_the_parent(db):
    results, log = run_case("lock", db)
    assert results == {"child": None}
    second = log.index("second engine")
    assert not [line for line in log[second:] if "another engine is writing this journal" in line]


# Threads that live inside SQLite without the interpreter lock (the
# program's own `sqlite3`, first to initialise SQLite so that its memory
# statistics stay on, and an engine's journal writes) while the main thread
# forks children that each build an engine, on the parent's journal (which
# they are refused once the parent's engine has it open) or a file of their
# own, and leave. A child that finds one of SQLite's
# process-wide mutexes held by a thread it does not have waits for ever;
# the first one still there at the deadline ends the run.
BUSY_FORKS = r"""
import os, signal, sqlite3, sys, threading, time
sqlite3.connect(":memory:").close()
sys.path[:0] = [%r, %r]
from _quorvel import Engine
from helpers import req
folder, forks, deadline = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
db = os.path.join(folder, "parent.db")
stop = threading.Event()


def own_sqlite(i):
    con = sqlite3.connect(os.path.join(folder, "busy%%d.db" %% i), isolation_level=None, check_same_thread=False)
    con.execute("CREATE TABLE IF NOT EXISTS t (x)")
    while not stop.is_set():
        con.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
                    " SELECT group_concat(i) FROM n").fetchall()
        con.execute("INSERT INTO t VALUES (1)")
        sqlite3.connect(":memory:").close()


def journal_writes():
    engine = Engine(db_path=db)
    while not stop.is_set():
        engine.submit_order(req("m1", size=1.0, price=0.4))
        engine.tick("m1", 0.4)


threads = [threading.Thread(target=own_sqlite, args=(i,)) for i in range(2)]
threads.append(threading.Thread(target=journal_writes))
for t in threads:
    t.start()
done, hung = 0, None
for k in range(forks):
    pid = os.fork()
    if pid == 0:
        try:
            Engine(db_path=db if k %% 2 else os.path.join(folder, "child%%d.db" %% (k %% 4)))
        except RuntimeError as e:
            # Refused the parent's journal once the parent's engine opened it.
            os._exit(0 if k %% 2 and "spawn or forkserver" in str(e) else 1)
        os._exit(0)
    end = time.monotonic() + deadline
    while (status := os.waitpid(pid, os.WNOHANG)) == (0, 0) and time.monotonic() < end:
        time.sleep(0.002)
    if status == (0, 0):
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        hung = k
        break
    assert os.waitstatus_to_exitcode(status[1]) == 0, status
    done += 1
stop.set()
for t in threads:
    t.join()
print("forks", done, "hung", hung, flush=True)
""" % (TESTS_DIR, os.path.join(TESTS_DIR, "python"))


@THREADED
def test_children_forked_beside_threads_inside_sqlite_build_their_engines(tmp_path):
    """A few hundred forks while other threads are inside SQLite: every child builds its engine and
    leaves; none waits for a mutex of SQLite's that a thread of the parent held at the fork."""
    forks = 200
    env = dict(os.environ, QUORVEL_LOG="error", NO_COLOR="1")
    proc = subprocess.run([sys.executable, "-c", BUSY_FORKS, str(tmp_path), str(forks), str(10 * SLOWDOWN)],
                          capture_output=True, text=True, env=env, timeout=300 * SLOWDOWN)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert f"forks {forks} hung None" in proc.stdout.splitlines(), proc.stdout + proc.stderr
