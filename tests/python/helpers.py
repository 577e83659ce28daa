"""Helpers shared by the test files.

Orders are built and crossed the same way in every file that drives the
paper venue, and journal files are read back (or shaped by hand) with
Python's own sqlite3 module, independent of the engine's SQLite code.
Exception texts are read with `error_text`, and long native calls are
interrupted with a real Ctrl-C by `ctrl_c_after`. The
assertions inside these helpers are rewritten by pytest like those of the
test files (conftest.py registers this module), so a failure prints the
values it compared.

`SLOWDOWN` (from QUORVEL_TEST_SLOWDOWN, default 1) stretches the scaled
waits and time limits of the network tests for slow builds: the sanitizer
runs set it.
"""

import contextlib
import json
import os
import sqlite3
import subprocess
import time

import pytest

SLOWDOWN = float(os.environ.get("QUORVEL_TEST_SLOWDOWN", "1"))

from _quorvel import OrderRequest, OrderSide, OrderStatus, Side

BUY, SELL = OrderSide.Buy, OrderSide.Sell


def req(market="m1", order_side=BUY, size=10.0, price=0.5, side=Side.Yes, **kw):
    return OrderRequest(market, side, order_side, size, price, **kw)


def trade(engine, market, order_side, size, price, side=Side.Yes):
    """Places a limit order and ticks the market at its price, which crosses it."""
    oid = engine.submit_order(req(market, order_side, size, price, side))
    assert engine.tick(market, price) == 1
    return oid


def rows(path, sql, *args):
    """Runs one statement on the journal at `path` in its own connection and
    transaction (committed) and returns its rows."""
    con = sqlite3.connect(str(path))
    try:
        with con:
            return con.execute(sql, args).fetchall()
    finally:
        con.close()


def error_text(exc_type, fn):
    """The message of the exception `fn()` raises, which must be exactly of
    type `exc_type` (not a subclass)."""
    with pytest.raises(exc_type) as info:
        fn()
    assert type(info.value) is exc_type
    return str(info.value)


@contextlib.contextmanager
def ctrl_c_after(seconds):
    """Sends this process SIGINT (Ctrl-C) from another process after
    `seconds`, while the body runs a long native call that holds the
    interpreter lock; waits for the signal to have been sent on exit."""
    killer = subprocess.Popen(["sh", "-c", f"sleep {seconds}; kill -INT {os.getpid()}"])
    try:
        yield
    finally:
        # A signal still in flight must not land in the next test.
        try:
            killer.wait(timeout=10)
            time.sleep(0.05)
        except KeyboardInterrupt:
            pass


class RefRng:
    """The system's seeded generator written out independently: xoshiro256++
    whose four state words are the first four SplitMix64 outputs of the
    seed; `uniform` is the top 53 bits of a draw times 2**-53."""

    M64 = (1 << 64) - 1

    def __init__(self, seed):
        self.s = []
        sm = seed
        for _ in range(4):
            sm = (sm + 0x9E3779B97F4A7C15) & self.M64
            z = sm
            z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & self.M64
            z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & self.M64
            self.s.append(z ^ (z >> 31))

    def _rotl(self, x, k):
        return ((x << k) | (x >> (64 - k))) & self.M64

    def uniform(self):
        s0, s1, s2, s3 = self.s
        result = (self._rotl((s0 + s3) & self.M64, 23) + s0) & self.M64
        t = (s1 << 17) & self.M64
        s2 ^= s0
        s3 ^= s1
        s1 ^= s2
        s0 ^= s3
        s2 ^= t
        s3 = self._rotl(s3, 45)
        self.s = [s0, s1, s2, s3]
        return (result >> 11) * 2.0 ** -53


def seeded_uniforms(seed):
    """A function giving the next uniform double of the seeded generator
    started from `seed` (see RefRng)."""
    return RefRng(seed).uniform


def assert_placement_fate(engine, text, before=()):
    """After a placement that failed with the error `text`: an order whose
    outcome is unknown (it may be live at the venue) stays open as New with
    the error as its reason; a refused one leaves no open order. Orders
    whose ids are in `before` (open before the placement) are not looked at."""
    orders = [(o.status, o.status_reason) for o in engine.open_orders() if o.id not in before]
    assert orders == ([(OrderStatus.New, text)] if " outcome unknown (" in text else [])


# Header names of the credentials a venue request carries.
AUTH_HEADER_MARKS = ("auth", "key", "secret", "pass", "sign", "token")


def sent_credentials(record):
    """The authentication header values of a recorded request, and the
    credential alone of a "<scheme> <credential>" value."""
    out = []
    for name, value in record["header_list"]:
        if value and any(m in name.lower() for m in AUTH_HEADER_MARKS):
            out += [value] + value.split(" ", 1)[1:]
    return out


def echo_request(status):
    """A scripted reply that quotes the request back, as some venues answer
    an error: its credentials first (so they fall within any cap on quoted
    bodies), then every header and the body."""
    from servers.loopback import Reply

    def reply(record):
        return Reply(status, json.dumps({"credentials": sent_credentials(record), "headers": record["header_list"],
                                         "body": record["body"].decode("utf-8", "replace")}))
    return reply


def assert_echoed_credentials_masked(servers, path, submit, held, db, log, status=401):
    """Has `path` answer with the request quoted back, runs `submit()` (which
    must fail), and checks that neither a credential in `held` nor any
    authentication header value that was sent reaches the error, the log
    (`log()`, the captured output) or the journal's order events."""
    servers.script(path, echo_request(status))
    with pytest.raises(RuntimeError) as info:
        submit()
    sent = [v for r in servers.requests_to(path) for v in sent_credentials(r)]
    assert sent and "***" in str(info.value)
    reasons = [r for (r,) in rows(db, "SELECT status_reason FROM order_events") if r]
    logged = log()
    texts = [str(info.value), logged, *reasons]
    assert reasons and "***" in logged
    leaks = [(c, t[:80]) for c in set(held) | set(sent) for t in texts if c in t]
    assert leaks == []
