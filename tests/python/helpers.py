"""Helpers shared by the test files.

Orders are built and crossed the same way in every file that drives the
paper venue, and journal files are read back (or shaped by hand) with
Python's own sqlite3 module, independent of the engine's SQLite code.
Exception texts are read with `error_text`, and long native calls are
interrupted with a real Ctrl-C by `ctrl_c_after`. The
assertions inside these helpers are rewritten by pytest like those of the
test files (conftest.py registers this module), so a failure prints the
values it compared.
"""

import contextlib
import os
import sqlite3
import subprocess
import time

import pytest

from _quorvel import OrderRequest, OrderSide, Side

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


_M64 = (1 << 64) - 1


def seeded_uniforms(seed):
    """The module's seeded generator written out: four SplitMix64 outputs
    from `seed` seed xoshiro256++; returns a function giving the next
    uniform double in [0, 1) (top 53 bits times 2^-53)."""
    state = seed

    def splitmix():
        nonlocal state
        state = (state + 0x9E3779B97F4A7C15) & _M64
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & _M64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & _M64
        return z ^ (z >> 31)
    s = [splitmix() for _ in range(4)]
    rotl = lambda x, k: ((x << k) | (x >> (64 - k))) & _M64  # noqa: E731

    def uniform():
        result = (rotl((s[0] + s[3]) & _M64, 23) + s[0]) & _M64
        t = (s[1] << 17) & _M64
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = rotl(s[3], 45)
        return (result >> 11) * 2.0 ** -53
    return uniform
