"""Helpers shared by the test files.

Orders are built and crossed the same way in every file that drives the
paper venue, and journal files are read back (or shaped by hand) with
Python's own sqlite3 module, independent of the engine's SQLite code.
Exception texts are read with `error_text`, long native calls are
interrupted with a real Ctrl-C by `ctrl_c_after`, and calls that must run
out of memory or of file descriptors run in a child process by
`run_out_of_memory` or `run_starved`. The
assertions inside these helpers are rewritten by pytest like those of the
test files (conftest.py registers this module), so a failure prints the
values it compared.

`SLOWDOWN` (from QUORVEL_TEST_SLOWDOWN, default 1) stretches the scaled
waits and time limits of the network tests for slow builds: the sanitizer
runs set it.
"""

import contextlib
import ctypes
import json
import os
import sqlite3
import subprocess
import sys
import time

import pytest

SLOWDOWN = float(os.environ.get("QUORVEL_TEST_SLOWDOWN", "1"))

from _quorvel import OrderRequest, OrderSide, OrderStatus, Side

BUY, SELL = OrderSide.Buy, OrderSide.Sell


def positions_lag(venue):
    """How long after the engine books a fill of a holding its sync_positions() keeps that
    holding as booked (the venue's positions listing may not count the fill yet): a test
    that means the venue's figures to be taken moves the engine's clock past it
    (clock_shift(mono=...))."""
    return {"polymarket": 300.0, "ibkr": 300.0}.get(venue, 120.0)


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


def kill_child(child):
    """Kills the child process, waits for it and closes its pipes."""
    child.kill()
    child.wait(10)
    for f in (child.stdin, child.stdout, child.stderr):
        if f is not None:
            f.close()


def hold_first_post(handle, answer=None):
    """A loopback script that holds the answer to the first POST until
    `release` is set (`arrived` is set once it is held): the venue's own
    answer (`handle(record)`), or `answer` instead (the venue then never saw
    the request). Every other request gets the venue's own answer at once.
    Returns (script, arrived, release)."""
    import dataclasses
    import threading

    arrived, release = threading.Event(), threading.Event()

    def script(record):
        if record["method"] != "POST" or arrived.is_set():
            return handle(record)
        reply = handle(record) if answer is None else answer
        arrived.set()
        return dataclasses.replace(reply, hold=release)
    return script, arrived, release


def kill_once_held(child, arrived, release):
    """Kills the child process once the venue holds its request's answer
    (`arrived` set; a child that ends first fails the test with its
    standard error), then lets the held answer go."""
    try:
        while not arrived.wait(0.05):
            assert child.poll() is None, child.stderr.read().decode()
    finally:
        child.kill()
        child.wait(10)
        release.set()
        child.stderr.close()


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


@contextlib.contextmanager
def without_the_test_ca(servers, scale, host=None):
    """The process's trust and routes reset (testkit.reset(): the system's
    certificate authorities only), `host` (the loopback TLS host by
    default) routed to the loopback TLS server and the seam's time scale
    `scale`; afterwards the run's routes, the test CA and `scale` again."""
    import _quorvel_testkit as testkit
    from servers import loopback

    testkit.reset()
    testkit.time_scale(scale)  # reset() puts the scale back to 1 too
    try:
        testkit.route(host or loopback.TLS_HOST, servers.https_port)
        yield
    finally:
        testkit.route(loopback.PLAIN_HOST, servers.http_port)
        testkit.route(loopback.TLS_HOST, servers.https_port)
        testkit.route(loopback.SCRIPTED_HOST, servers.https_port)
        testkit.trust(servers.ca_pem)
        testkit.time_scale(scale)


OUT_OF_MEMORY_CHILD = """
import os, resource
import numpy as np, _quorvel as q
{setup}
with open("/proc/self/statm") as f:
    used = int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (used + {headroom}, used + {headroom}))
try:
    {call}
except MemoryError:
    print("MemoryError")
"""


def run_out_of_memory(call, setup="", headroom=32 << 20):
    """Runs `setup`, then `call` in a child process whose address space may
    grow by only `headroom` bytes more, with a time limit: the call must
    end with MemoryError (and the child exit normally), never with the
    panic exception, a crash or a run that goes on. Skipped under the
    sanitizers, whose allocators do not fail under such a cap."""
    if os.environ.get("QUORVEL_SANITIZER"):
        pytest.skip("the sanitizers' allocators do not fail under an address-space cap")
    import _quorvel

    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(_quorvel.__file__)), OPENBLAS_NUM_THREADS="1")
    code = OUT_OF_MEMORY_CHILD.format(setup=setup, call=call, headroom=headroom)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=20 * SLOWDOWN)
    assert (out.returncode, out.stdout) == (0, "MemoryError\n"), out.stderr


STARVED_CHILD = """
import contextlib, os, resource
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(256, hard), hard))

@contextlib.contextmanager
def descriptors_left(free):
    held = []
    try:
        while True:
            held.append(os.open("/dev/null", os.O_RDONLY))
    except OSError:
        pass
    for fd in held[len(held) - free:]:
        os.close(fd)
    try:
        yield
    finally:
        for fd in held[:len(held) - free]:
            os.close(fd)
"""


def run_starved(code, *args, env=None):
    """Runs `code` in a child process, after a `descriptors_left(free)`
    context manager (inside it, only `free` file descriptors can be
    opened), with a time limit; returns its standard output, the child
    having exited normally. Skipped under the sanitizers, whose checks
    need descriptors of their own (UBSan tests memory through a pipe)."""
    if os.environ.get("QUORVEL_SANITIZER"):
        pytest.skip("the sanitizers' checks need file descriptors of their own")
    import _quorvel

    env = dict(env or os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(_quorvel.__file__)), NO_COLOR="1")
    out = subprocess.run([sys.executable, "-c", STARVED_CHILD + code, *args], capture_output=True, text=True,
                         env=env, timeout=60 * SLOWDOWN)
    assert out.returncode == 0, out.stderr
    return out.stdout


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


def stable_average_ranks(values):
    """1-based ranks by a stable sort, each run of values within 1e-15 of its
    first sharing their mean rank: inf - inf is NaN, so equal infinities are
    runs of their own, ranked in input order."""
    order = sorted(range(len(values)), key=lambda i: values[i])
    ranks, start = [0.0] * len(values), 0
    while start < len(order):
        end = start + 1
        while end < len(order) and abs(values[order[end]] - values[order[start]]) < 1e-15:
            end += 1
        for k in range(start, end):
            ranks[order[k]] = (start + 1 + end) / 2
        start = end
    return ranks


def seeded_uniforms(seed):
    """A function giving the next uniform double of the seeded generator
    started from `seed` (see RefRng)."""
    return RefRng(seed).uniform


# How the error of a placement whose outcome is unknown ends: the id the
# order is kept under, its client order id.
KEPT = "; kept open under its client order id "


def venue_text(text):
    """An error's text without that ending: the venue adapter's words."""
    return text.split(KEPT)[0]


def no_status(code):
    """The raw bytes of a reply whose status line carries `code` where a
    status from 100 to 599 belongs (for `Reply(raw=...)`): a broken reply."""
    return b"HTTP/1.1 " + code + b" Odd\r\nContent-Length: 2\r\n\r\n{}"


def assert_placement_fate(engine, text, before=()):
    """After a placement that failed with the error `text`: an order whose
    outcome is unknown (it may be live at the venue) stays open as New with
    the error as its reason, the error ending with the order's id (its client
    order id); a refused one leaves no open order. Orders whose ids are in
    `before` (open before the placement) are not looked at."""
    orders = [(o.id, o.status, o.status_reason) for o in engine.open_orders() if o.id not in before]
    if " outcome unknown (" not in text:
        assert orders == []
        return
    [(oid, status, reason)] = orders
    assert (status, reason) == (OrderStatus.New, text) and text.endswith(KEPT + oid)


# Header names of the credentials a venue request carries.
AUTH_HEADER_MARKS = ("auth", "key", "secret", "pass", "sign", "token")


def _body_signatures(node):
    """The values under "signature" members of a JSON body (a string, or the
    strings of an object such as {"r", "s", "v"}), each also without "0x"."""
    out = []
    if isinstance(node, dict):
        for k, v in node.items():
            if k == "signature":
                for sig in [v] if isinstance(v, str) else v.values() if isinstance(v, dict) else []:
                    if isinstance(sig, str) and sig:
                        out += [sig] + ([sig[2:]] if sig[:2].lower() == "0x" else [])
            else:
                out += _body_signatures(v)
    elif isinstance(node, list):
        for v in node:
            out += _body_signatures(v)
    return out


def sent_credentials(record):
    """The authentication values of a recorded request: its authentication
    header values, the credential alone of a "<scheme> <credential>" value,
    and the signatures its JSON body carries (see _body_signatures)."""
    out = []
    for name, value in record["header_list"]:
        if value and any(m in name.lower() for m in AUTH_HEADER_MARKS):
            out += [value] + value.split(" ", 1)[1:]
    try:
        body = json.loads(record["body"])
    except ValueError:
        body = None
    return out + _body_signatures(body)


# How a venue's quote writes the text it echoes: raw; JSON-escaped, every
# '/' as \/ or every other letter and digit as \uXXXX (hex in alternating
# case); percent-encoded, every other letter and digit and every '/', '+',
# '=' as %XX (alternating case) and a space as '+'; every character beyond
# ASCII as \uXXXX, as json.dumps and json_encode write it by default (one
# escape in the Basic Multilingual Plane, a surrogate pair beyond it, each
# in its own row); or raw but cut short, as a server that caps what it
# quotes does, each secret of 16 bytes or more cut to its first half (8
# characters at least). Applied to the whole JSON text of an echo, which
# holds letters, digits, those signs and characters beyond ASCII only
# inside its strings, so it stays a JSON document.
def _every_other(text, escape, also=""):
    out, n, i = [], 0, 0
    while i < len(text):
        ch = text[i]
        i += 1
        if ch == "\\":  # an escape of the JSON text stays as it is
            keep = 5 if text[i:i + 1] == "u" else 1
            out.append(ch + text[i:i + keep])
            i += keep
        elif ch.isascii() and ch.isalnum():
            n += 1
            out.append(escape(ch, n) if n % 2 else ch)
        elif ch in also:
            n += 1
            out.append(escape(ch, n))
        else:
            out.append(ch)
    return "".join(out)


def _hex(ch, n, width):
    h = format(ord(ch), f"0{width}x")
    return h.upper() if n % 4 == 1 else h


def _escape_beyond_ascii(text, astral):
    """Every character beyond ASCII in the Basic Multilingual Plane (or, with
    `astral`, beyond it, as a surrogate pair) as \\uXXXX, in alternating case."""
    out, n = [], 0
    for ch in text:
        if ord(ch) < 0x80 or (ord(ch) > 0xFFFF) != astral:
            out.append(ch)
            continue
        n += 1
        units = ch.encode("utf-16-be")
        out += ["\\u" + _hex(chr(int.from_bytes(units[i:i + 2], "big")), n, 4) for i in range(0, len(units), 2)]
    return "".join(out)


def _cut(text, secrets):
    for c in sorted(secrets, key=len, reverse=True):
        if len(c.encode()) >= 16:
            text = text.replace(c, c[:max(8, len(c) // 2)])
    return text


# The replies a venue may quote the request in: a success without an order
# id, a refusal, a server error.
ECHO_STATUSES = (200, 400, 500)

# Each form as a function of the text and the secrets it quotes (only the
# cut form looks at them).
QUOTE_FORMS = {
    "raw": lambda t, secrets=(): t,
    "slash": lambda t, secrets=(): t.replace("/", "\\/"),
    "unicode": lambda t, secrets=(): _every_other(t, lambda ch, n: "\\u" + _hex(ch, n, 4)),
    "percent": lambda t, secrets=(): _every_other(t, lambda ch, n: "+" if ch == " " else "%" + _hex(ch, n, 2),
                                                  "/+= "),
    "beyond_ascii": lambda t, secrets=(): _escape_beyond_ascii(t, False),
    "surrogate_pair": lambda t, secrets=(): _escape_beyond_ascii(t, True),
    "cut": _cut,
}


def hidden_probes(secrets):
    """What must not show of `secrets`: the first 32 characters of each (a
    quote past the cap on quoted bodies is cut short, and the mask comes
    before the cut) and the first 8 of each of 16 bytes or more (a quote cut
    inside it)."""
    return {c[:32] for c in secrets} | {c[:8] for c in secrets if len(c.encode()) >= 16}


def decoded_forms(text):
    """`text` and what it says with JSON escapes or percent-encoding undone."""
    import re
    import urllib.parse
    unescaped = re.sub(r"\\u([0-9a-fA-F]{4})", lambda m: chr(int(m.group(1), 16)), text.replace("\\/", "/"))
    unescaped = unescaped.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "replace")  # pairs joined
    return [text, unescaped, urllib.parse.unquote_plus(text), urllib.parse.unquote_plus(unescaped)]


def echo_request(status, form="raw", envelope=None):
    """A scripted reply that quotes the request back, as some venues answer
    an error: the members of `envelope` (a venue's own reply members, so a
    success reads as one without an order id), then its credentials (so
    they fall within any cap on quoted bodies), every header and the body,
    written in the quote form `form` (see QUOTE_FORMS)."""
    from servers.loopback import Reply

    def reply(record):
        echo = dict(envelope or {}, credentials=sent_credentials(record), headers=record["header_list"],
                    body=record["body"].decode("utf-8", "replace"))
        text = json.dumps(echo, separators=(",", ":"), ensure_ascii=False)
        return Reply(status, QUOTE_FORMS[form](text, echo["credentials"]))
    return reply


def assert_echoed_credentials_masked(servers, path, submit, held, db, log, status=401, form="raw", engine=None,
                                     envelope=None):
    """Has `path` answer `status` with the request quoted back in `form`
    (see echo_request), runs `submit()` (which must fail), and checks that
    neither a credential in `held` nor any authentication value that was
    sent (see sent_credentials) reaches, in any form, the error or its repr,
    the log (`log()`, the captured output), the engine's open orders
    (`engine`) or the journal (its order events, and the raw bytes of the
    database and its write-ahead log). Answers the authentication values
    sent."""
    import pathlib
    servers.script(path, echo_request(status, form, envelope))
    with pytest.raises(RuntimeError) as info:
        submit()
    sent = [v for r in servers.requests_to(path) for v in sent_credentials(r)]
    reasons = [r for (r,) in rows(db, "SELECT status_reason FROM order_events") if r]
    logged = log()
    assert sent and reasons and "***" in str(info.value) and "***" in logged
    texts = [str(info.value), repr(info.value), logged, *reasons]
    if engine is not None:
        texts += [repr(o) + str(o.status_reason) for o in engine.open_orders()]
    for f in (pathlib.Path(db), pathlib.Path(db + "-wal")):
        if f.exists():
            texts += [f.read_bytes().decode("latin-1"), f.read_bytes().decode("utf-8", "replace")]
    probes = hidden_probes(set(held) | set(sent))
    forms = [(t, d) for t in texts for d in decoded_forms(t)]  # decoded once, not once per probe
    leaks = [(c, t[:80]) for c in probes for t, d in forms if c in d]
    assert leaks == []
    return sent


def loopback_client_sockets(servers):
    """The socket inodes of this process's TCP connections to the loopback
    servers (their client ends), whatever their state: a connection the
    server closed that the client still holds counts."""
    mine = set()
    for fd in os.listdir("/proc/self/fd"):
        with contextlib.suppress(OSError):
            link = os.readlink("/proc/self/fd/" + fd)
            if link.startswith("socket:["):
                mine.add(link[len("socket:["):-1])
    ports = {servers.http_port, servers.https_port}
    found = set()
    for table in ("/proc/self/net/tcp", "/proc/self/net/tcp6"):
        with contextlib.suppress(OSError), open(table) as f:
            next(f)
            for line in f:
                cols = line.split()
                if int(cols[2].rsplit(":", 1)[1], 16) in ports and cols[9] in mine:
                    found.add(cols[9])
    return found


def live_heap():
    """Bytes malloc holds for the process (glibc), or None where it cannot say."""
    try:
        libc = ctypes.CDLL(None)
        info = libc.mallinfo2
    except (OSError, AttributeError):
        return None

    class MallInfo2(ctypes.Structure):
        _fields_ = [(n, ctypes.c_size_t) for n in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                     "fordblks", "keepcost")]

    info.restype = MallInfo2
    got = info()
    return got.uordblks + got.hblkhd or None
