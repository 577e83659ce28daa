"""Random calls into the module's Python surface with hostile arguments.

Every function, class constructor and engine method is called with values
from fuzzlib.Values (edge integers, non-finite numbers, surrogates, numpy
scalars, objects whose conversion hooks raise, sequences that lie about
their length or fail part way, containers that change while they are
converted), sometimes with one argument wrong and the rest plausible. A call
may return or raise an ordinary exception; it may not crash, leave the
interpreter's error state inconsistent (SystemError), panic (except the
intended panic for a dict changed during conversion), or ignore Ctrl-C for
long (each call is interrupted after a few seconds through the signal
checks). Results must survive repr() and str().

Left out on purpose: anything that reaches the network or writes files
where the driver does not choose (parameters naming URLs, hosts, paths;
feeds; network venues). Journal files get their own driver.
"""

import atexit
import inspect
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _quorvel as q  # noqa: E402
import fuzzlib  # noqa: E402

# Parameters that name places outside the process; a call is made only with
# their defaults (or not at all when they have none).
OUTSIDE = {"url", "api_url", "clob_url", "base_url", "host", "endpoint", "path", "file", "filename", "db_path",
           "db", "output", "directory", "dir", "config_json", "proxy"}
# Callables that start feeds, runtimes or network work, or that end the
# fuzzing engine's usefulness.
SKIP = {"start_feed", "restart_feed", "stop_feed", "stop_feeds", "Collector", "CollectorConfig"}
VENUE_TYPES = ["paper", "book_sim", "nope", "", "PAPER", "paper\x00"]
NAME_HINTS = ("fetch", "download", "collect", "connect", "http", "websocket", "stream")

TMP = tempfile.mkdtemp(prefix="quorvel-fuzz-")
atexit.register(shutil.rmtree, TMP, True)


def signature(fn):
    try:
        return inspect.signature(fn)
    except (TypeError, ValueError):
        return None


def allowed(name, sig):
    if name in SKIP or name.startswith("_") or any(h in name.lower() for h in NAME_HINTS):
        return False
    if sig is None:
        return True
    return all(p.name not in OUTSIDE or p.default is not inspect.Parameter.empty for p in sig.parameters.values())


def targets():
    """(name, callable, signature) of every module-level function and class
    constructor that may be fuzzed."""
    out = []
    for name in q.__all__:
        obj = getattr(q, name)
        if name == "Engine" or not callable(obj):
            continue
        sig = signature(obj)
        if allowed(name, sig):
            out.append((name, obj, sig))
    return out


def engine_methods():
    out = []
    for name in dir(q.Engine):
        fn = getattr(q.Engine, name)
        if name.startswith("_") or not callable(fn):
            continue
        sig = signature(fn)
        if allowed(name, sig):
            out.append((name, sig))
    return out


def plausible(name, rng):
    """A value that fits a parameter of this name, or None when none is
    known (the name decides, so later modules' parameters often fit too)."""
    n = name.lower()
    table = {
        "side": lambda: rng.choice([q.Side.Yes, q.Side.No, q.Side.Long]),
        "order_side": lambda: rng.choice([q.OrderSide.Buy, q.OrderSide.Sell]),
        "order_type": lambda: rng.choice([q.OrderType.Limit, q.OrderType.Market]),
        "time_in_force": lambda: rng.choice([q.TimeInForce.GTC, q.TimeInForce.FOK, q.TimeInForce.FAK]),
        "request": lambda: q.OrderRequest("m%d" % rng.randrange(3), q.Side.Yes, rng.choice(
            [q.OrderSide.Buy, q.OrderSide.Sell]), rng.choice([1.0, 2.5]), rng.choice([0.3, 0.5, 0.7])),
        "fill": lambda: q.Fill("f%d" % rng.randrange(50), "o1", "m%d" % rng.randrange(3), q.Side.Yes,
                               rng.choice([q.OrderSide.Buy, q.OrderSide.Sell]), 0.5, 1.0),
        "quotes": lambda: [q.Quote(0.4, 0.6, 1.0)],
        "bids": lambda: [(0.45, 10.0), (0.44, 5.0)],
        "asks": lambda: [(0.55, 10.0), (0.56, 5.0)],
        "residuals": lambda: [rng.gauss(0, 1) for _ in range(rng.randrange(1, 40))],
        "market_ids": lambda: ["m0", "m1", "m2"],
        "outcomes": lambda: [q.Outcome("A", "m0"), q.Outcome("B", "m1")],
        "exchange": lambda: rng.choice([None, "paper", "book_sim", "nope"]),
    }
    if n in table:
        return table[n]()
    if n in ("market_id", "market_a", "market_b", "event_id", "order_id", "id", "key", "name", "feed_name",
             "strategy_name", "reason", "token_id", "contingent_id", "fill_id"):
        return rng.choice(["m0", "m1", "m2", "e1", "x"])
    if any(w in n for w in ("price", "size", "pnl", "mid", "rate", "baseline", "value", "secs", "ts", "fraction")):
        return rng.choice([0.5, 1.0, 2.0, 0.01, 0.99, 100.0])
    if any(w in n for w in ("count", "limit", "lookback", "window", "n_", "num", "seed", "ticks")):
        return rng.choice([0, 1, 3, 10])
    return None


def make_args(values, sig, rng):
    """Positional and keyword arguments for `sig`: each random, or (for
    parameters with a default) sometimes left out; outside-facing ones keep
    their defaults; venue types come from a short list."""
    args, kwargs = [], {}
    params = [p for p in sig.parameters.values() if p.name != "self"] if sig else []
    keyword = False
    for p in params:
        if p.name in OUTSIDE:
            keyword = True
            continue
        if p.default is not inspect.Parameter.empty and rng.random() < 0.3:
            keyword = True
            continue
        v = plausible(p.name, rng) if rng.random() < 0.7 else None
        if v is None:
            v = rng.choice(VENUE_TYPES) if p.name in ("exchange_type",) else values.any()
        if keyword or rng.random() < 0.2:
            kwargs[p.name] = v
            keyword = True
        else:
            args.append(v)
    if rng.random() < 0.03:
        args.append(values.any())  # one too many
    if rng.random() < 0.03:
        kwargs["no_such_parameter"] = 1
    return args, kwargs


def check_call(label, fn, args, kwargs):
    try:
        result = fuzzlib.bounded_call(fn, *args, **kwargs)
    except fuzzlib.CallTimeout:
        return None
    except BaseException as exc:  # noqa: BLE001
        try:
            fuzzlib.check_exception(exc)
        except fuzzlib.Failure as f:
            raise fuzzlib.Failure("%s(%s, %s): %s" % (label, fuzzlib.safe_repr(args), fuzzlib.safe_repr(kwargs), f))
        return None
    try:
        repr(result)
        str(result)
    except BaseException as exc:  # noqa: BLE001
        raise fuzzlib.Failure("%s returned %s whose repr/str failed: %r" % (label, type(result).__name__, exc))
    return result


def call_methods(obj, values, rng):
    names = [n for n in dir(type(obj)) if not n.startswith("_") and callable(getattr(type(obj), n, None))]
    names = [n for n in names if allowed(n, signature(getattr(type(obj), n)))]
    for _ in range(min(len(names), 4)):
        name = rng.choice(names)
        args, kwargs = make_args(values, signature(getattr(type(obj), name)), rng)
        check_call("%s.%s" % (type(obj).__name__, name), getattr(obj, name), args, kwargs)


TARGETS = targets()
METHODS = engine_methods()


def make_engine(values, rng):
    kw = {"exchange_type": rng.choice(["paper", "book_sim"]), "rng_seed": rng.randrange(2**32)}
    if rng.random() < 0.3:
        kw["db_path"] = os.path.join(TMP, "journal-%d.db" % rng.randrange(4))
    if rng.random() < 0.5:
        kw["risk_config"] = q.RiskConfig(max_position_per_market=1e6, max_portfolio_notional=1e9,
                                         rate_limit_burst=100000, rate_limit_sustained=100000)
    try:
        return q.Engine(**kw)
    except Exception:  # noqa: BLE001 - a refused setting; the default engine then
        return q.Engine()


def case(rng, index):
    values = fuzzlib.Values(rng, q)
    # Objects made by the module feed later calls, and their own methods
    # are called too.
    for _ in range(3):
        name, fn, sig = rng.choice(TARGETS)
        args, kwargs = make_args(values, sig, rng)
        r = check_call(name, fn, args, kwargs)
        if r is not None and type(r).__module__ == "builtins" and type(r).__name__ in q.__all__:
            values.records.append(r)
            call_methods(r, values, rng)

    engine = make_engine(values, rng)
    values.records.append(engine)
    for _ in range(6):
        name, sig = rng.choice(METHODS)
        args, kwargs = make_args(values, sig, rng)
        r = check_call("Engine." + name, getattr(engine, name), args, kwargs)
        if isinstance(r, list):
            values.records.extend(x for x in r[:3] if type(x).__name__ in q.__all__)
    # Constructor arguments of the engine itself (outside-facing ones kept).
    args, kwargs = make_args(values, signature(q.Engine), rng)
    if "exchange_type" not in kwargs and args:
        args = args[:2]
    check_call("Engine", q.Engine, args, kwargs)


if __name__ == "__main__":
    fuzzlib.run("fuzz_conversions", case, __doc__)
