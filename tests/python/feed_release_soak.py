"""Engines in turn, each released while its streaming feed is connected: the
file descriptors and memory of the process before and after.

Runs `count` engines one after another, cycling through the four streaming
kinds; every second engine calls stop_feeds() before it is released. Each
engine waits until its feed has read one message, so its WebSocket is
connected when it goes. A few engines run first as a warm-up (what the first
ones load and keep, such as the TLS roots, is no leak); then the open file
descriptors, the resident memory and the C heap in use are taken before and
after the soak and printed as one JSON line.

The WebSocket server must live in another process, so that the descriptors
counted here are the client's alone:

    PYTHONPATH=build/python python3 tests/python/feed_release_soak.py [count]

starts the test kit's loopback server in a child process and soaks against
it (count 100 by default); the feed tests run the client side alone in a
child (`--port`, `--ca`) against their own server.
"""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))  # tests/servers as `servers`
sys.path.insert(0, HERE)
os.environ.setdefault("QUORVEL_LOG", "error")  # else one shutdown line per engine

from helpers import live_heap  # noqa: E402
from test_ws_feeds import KINDS  # noqa: E402  (each kind's route, start arguments, session and one message)

WARM_UP = 8


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def rss_kib():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def one_engine(i, limit):
    from _quorvel import Engine
    kind = list(KINDS)[i % len(KINDS)]
    e = Engine()
    e.start_feed("f", kind, **KINDS[kind][1])
    end = time.monotonic() + limit
    while e.feed_metrics("f").update_count < 1:
        if time.monotonic() > end:
            raise SystemExit(f"{kind}: no data within {limit} s")
        time.sleep(0.002)
    if i % 2:
        e.stop_feeds()
    del e


def soak(port, ca_pem, count, limit):
    import _quorvel_testkit as testkit
    from servers.loopback import STREAM_HOSTS
    for host in STREAM_HOSTS:
        testkit.route(host, port)
    testkit.trust(ca_pem)
    for i in range(WARM_UP):
        one_engine(i, limit)
    fds, rss, heap = open_fds(), rss_kib(), live_heap()
    t0 = time.monotonic()
    for i in range(count):
        one_engine(i, limit)
    return {"engines": count, "connections": WARM_UP + count, "fds_before": fds, "fds_after": open_fds(), "rss_kib_before": rss,
            "rss_kib_after": rss_kib(), "heap_before": heap, "heap_after": live_heap(),
            "seconds": round(time.monotonic() - t0, 3)}


def serve():
    """The loopback server with the four kinds' routes scripted; prints its
    port and CA, then serves until its input closes."""
    from servers import Send, loopback
    s = loopback.LoopbackServers()
    for path, _, prelude, data in KINDS.values():
        s.ws_script(path, prelude + [Send(data)])
    print(json.dumps({"port": s.https_port, "ca": s.ca_pem}), flush=True)
    sys.stdin.read()
    print(json.dumps({"open": s.ws_open, "connections": s.ws_connections, "client_closes": s.ws_client_closes}),
          flush=True)
    s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("count", type=int, nargs="?", default=100)
    ap.add_argument("--serve", action="store_true")
    ap.add_argument("--port", type=int)
    ap.add_argument("--ca", help="file holding the server's CA certificate (PEM)")
    ap.add_argument("--limit", type=float, default=5.0, help="seconds an engine may wait for its first message")
    a = ap.parse_args()
    if a.serve:
        return serve()
    if a.port:
        with open(a.ca) as f:
            print(json.dumps(soak(a.port, f.read(), a.count, a.limit)))
        return
    server = subprocess.Popen([sys.executable, __file__, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    info = json.loads(server.stdout.readline())
    try:
        result = soak(info["port"], info["ca"], a.count, a.limit)
    finally:
        time.sleep(0.1)  # the server's handlers see the last close through
        server.stdin.close()
    result["server"] = json.loads(server.stdout.readline())
    print(json.dumps(result), flush=True)
    try:
        server.wait(10)
    except subprocess.TimeoutExpired:  # it waits for the clients still connected
        server.kill()
        server.wait()


if __name__ == "__main__":
    main()
