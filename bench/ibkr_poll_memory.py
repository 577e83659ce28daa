"""The memory of IBKR's fill poll against the length of the account's
execution listing.

IBKR lists an account's executions of the last seven days in one answer,
so every poll reads the whole week. The run models a program that polls
every 0.5 s while the account makes 20 executions a second: each poll's
listing holds the week's history (executions made before the engine
started, which are never booked) and 10 more new executions than the
last. The polls run back to back (the venue's time is the count of
polls, not the clock's), so ten minutes of that program take a fraction
of the time.

The loopback venue runs in a child process (its own memory apart); the
engine, in this process, polls it through the test kit's routing on
127.0.0.1. After a few polls to warm up, the run reads this process's
resident memory (VmRSS) every so many polls; the report gives its growth
over the run and per 1,000 executions the listing gained. The goal:
growth of a few MB over the whole run, whatever the listing's length
(the fills booked keep their ids in the engine's and the adapter's seen
sets; --unbooked stamps the new executions before the start too, which
shows the poll's own memory apart from them).

Run: PYTHONPATH=build/python python3 bench/ibkr_poll_memory.py [--quick]
[--polls N] [--history N] [--unbooked]
"""

import argparse
import json
import multiprocessing
import os
import sys
import time

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(_HERE, "..", "tests", "python"), os.path.join(_HERE, "..", "tests")]
os.environ.setdefault("QUORVEL_LOG", "error")

PER_POLL = 10  # 20 executions a second, a poll every 0.5 s


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def execution(n, ts, conid):
    """One execution as the venue lists it (fields of the loopback model)."""
    return json.dumps({
        "execution_id": "0000e0d5.%08x.01.01" % n, "symbol": "AAPL", "side": "B",
        "order_description": "Bought 1 @ 10.00", "trade_time": time.strftime("%Y%m%d-%H:%M:%S", time.gmtime(ts)),
        "trade_time_r": int(ts * 1000), "size": 1, "price": "10.%02d" % (n % 100), "commission": "1.00",
        "net_amount": 0, "account": "DU1234567", "sec_type": "STK", "conid": conid, "order_id": 900000,
        "company_name": "APPLE INC", "listing_exchange": "NASDAQ.NMS", "exchange": "ISLAND",
    })


def serve(conn, history, unbooked):
    """The child: the loopback servers with the IBKR model, whose execution
    listing is the history and then PER_POLL more new executions at each
    request."""
    from servers.ibkr import PREFIX, IbkrVenue
    from servers.loopback import LoopbackServers, Reply

    servers = LoopbackServers()
    venue = IbkrVenue(servers)
    start = time.time()
    rows = [execution(n, start - 6 * 86400 + n, 265598) for n in range(history)]
    state = {"n": history}

    def trades(r):
        # The venue's clock moves 0.5 s a poll, from the engine's start.
        now = start + 0.5 * (state["n"] - history) / PER_POLL
        if unbooked:
            now -= 86400.0  # history too: the poll's own memory apart from what booking keeps
        for _ in range(PER_POLL):
            rows.append(execution(state["n"], now, 265598))
            state["n"] += 1
        return Reply(200, "[" + ",".join(rows) + "]", {"Content-Type": "application/json"})

    servers.script(PREFIX + "/iserver/account/trades", trades)
    servers.requests = _NoRecord()
    conn.send((servers.http_port, servers.https_port, servers.ca_pem, venue.engine_kwargs()))
    conn.recv()  # the parent is done


class _NoRecord(list):
    """The request log, kept empty (the run makes thousands of requests)."""

    def append(self, _):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="a shorter run (300 polls)")
    ap.add_argument("--polls", type=int, default=None, help="polls (default 1,200: ten minutes of the program)")
    ap.add_argument("--history", type=int, default=5000, help="executions listed from before the start")
    ap.add_argument("--unbooked", action="store_true",
                    help="the new executions stamped a day before the start too (history, never booked)")
    args = ap.parse_args()
    polls = args.polls or (300 if args.quick else 1200)

    ctx = multiprocessing.get_context("spawn")
    parent, child = ctx.Pipe()
    proc = ctx.Process(target=serve, args=(child, args.history, args.unbooked), daemon=True)
    proc.start()
    http_port, https_port, ca_pem, kwargs = parent.recv()

    import _quorvel_testkit as testkit
    from _quorvel import Engine
    from servers import loopback

    testkit.route(loopback.PLAIN_HOST, http_port)
    testkit.route(loopback.TLS_HOST, https_port)
    testkit.trust(ca_pem)
    engine = Engine(**kwargs)
    warm = 20
    for _ in range(warm):
        engine.poll_fills()
    base = rss_mb()
    marks = []
    t0 = time.perf_counter()
    for i in range(1, polls - warm + 1):
        engine.poll_fills()
        if i % max(1, (polls - warm) // 6) == 0:
            marks.append((i + warm, rss_mb()))
    elapsed = time.perf_counter() - t0
    end = rss_mb()
    listed = args.history + polls * PER_POLL
    booked = sum(p.size for p in engine.positions())
    del engine
    parent.send("done")
    proc.join(10)

    gained = (polls - warm) * PER_POLL
    text_mb = len(execution(listed, time.time(), 265598)) * listed / 1e6
    print("== IBKR fill poll memory: %d polls, listing %d -> %d executions (%d of them history)"
          % (polls, args.history + warm * PER_POLL, listed, args.history))
    print("   the last listing's text: %.1f MB; executions booked: %d; %.2f ms a poll"
          % (text_mb, booked, 1000 * elapsed / (polls - warm)))
    print("   VmRSS after %d polls: %.1f MB" % (warm, base))
    for n, mb in marks:
        print("   VmRSS after %5d polls: %.1f MB (+%.1f)" % (n, mb, mb - base))
    print("   growth: %.1f MB over the run, %.0f KB per 1,000 executions gained (goal: a few MB)"
          % (end - base, 1024 * (end - base) / gained * 1000))


if __name__ == "__main__":
    main()
