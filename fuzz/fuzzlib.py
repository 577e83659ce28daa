"""Shared pieces of the Python fuzz drivers: the bounded run loop (a time
limit, and a number of cases when one is given, whichever ends first, from
a printed seed), the failure report, and a generator of hostile Python
values.

Every driver is run as `python3 fuzz/<driver>.py [--runs N] [--seconds S]
[--seed X]`; FUZZ_RUNS, FUZZ_SECONDS and FUZZ_SEED give the defaults
(without a number of cases, the run lasts its time limit). A run
that finds a fault prints the seed, the case number and what was called,
and exits with status 1, after the exact command that repeats that case
alone: the driver under this same interpreter and environment (the build's
folder on PYTHONPATH and, for the sanitizer build, the runtime preloaded
with its options), with `--seed X --first K --runs K+1`.
"""

import argparse
import itertools
import math
import os
import random
import shlex
import signal
import sys
import time
import traceback

# Panics the binding layer raises on purpose: a dict that changes while it
# is converted ends the call the way the interpreter's own iterator would.
INTENDED_PANICS = ("dictionary changed size during iteration", "dictionary keys changed during iteration")

# A call that runs longer than this is interrupted with CallTimeout, which
# native loops see through their signal checks; one that does not react for
# HANG_SECONDS more ends the run (faulthandler prints every thread's stack).
CALL_SECONDS = 2.0
HANG_SECONDS = 30


class CallTimeout(Exception):
    pass


class Failure(Exception):
    """A broken invariant found by a driver."""


def _on_alarm(signum, frame):
    raise CallTimeout("call interrupted after %.1f s" % CALL_SECONDS)


def quiet_stdout():
    """Log lines go to standard output; the drivers keep it for nothing else,
    so it is sent to /dev/null (the reports go to standard error)."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.close(devnull)


def bounded_call(fn, *args, **kwargs):
    """Calls fn under the per-call time limit."""
    import faulthandler

    signal.setitimer(signal.ITIMER_REAL, CALL_SECONDS)
    faulthandler.dump_traceback_later(CALL_SECONDS + HANG_SECONDS, exit=True)
    try:
        return fn(*args, **kwargs)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        faulthandler.cancel_dump_traceback_later()


_panic_noted = False


def note_intended_panic():
    """The binding layer reports every panic on standard error as it raises
    it ("quorvel: native code panicked at ...: dictionary changed size
    during iteration"), the intended ones too; the first such line of a run
    is followed by this note, so that a clean run does not read as a fault
    (the line comes from the module itself, and standard error, which also
    carries the sanitizers' reports, is not filtered)."""
    global _panic_noted
    if not _panic_noted:
        _panic_noted = True
        print("(this \"native code panicked\" line, and those like it later in this run, are expected: a dict "
              "that changes while it is converted ends the call with a PanicException, as intended; no finding)",
              file=sys.stderr)


def check_exception(exc):
    """Raises Failure unless `exc` is an error a caller may see from a call
    with bad input: an ordinary exception that is not the interpreter's
    report of a broken C API contract, or one of the intended panics."""
    name = type(exc).__name__
    if name == "PanicException":
        if str(exc) in INTENDED_PANICS:
            note_intended_panic()
            return
        raise Failure("panic: %s" % exc) from exc
    if isinstance(exc, SystemError):
        raise Failure("SystemError (C API contract broken): %s" % exc) from exc
    if isinstance(exc, KeyboardInterrupt) and str(exc) == "hostile":
        return  # raised by a conversion hook of ours and passed on, as it should be
    if not isinstance(exc, Exception):
        raise Failure("%s is not an Exception: %s" % (name, exc)) from exc


def safe_repr(o, limit=300):
    try:
        r = repr(o)
    except BaseException as exc:  # noqa: BLE001 - describing hostile objects
        r = "<%s with failing repr: %s>" % (type(o).__name__, type(exc).__name__)
    return r if len(r) <= limit else r[:limit] + "..."


def finite(*xs):
    return all(isinstance(x, (int, float)) and math.isfinite(x) for x in xs)


# What a repeat needs of the environment: the build's folder, and for the
# sanitizer build the preloaded runtime and the options `make fuzz` sets.
REPEAT_ENV = ("PYTHONPATH", "LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC",
              "QUORVEL_LOG", "QUORVEL_TEST_SLOWDOWN")


def repeat_command(seed, case):
    """The shell command that runs case `case` of this driver alone, as
    this run ran it, from any folder."""
    values = {k: os.environ[k] for k in REPEAT_ENV if os.environ.get(k)}
    if "PYTHONPATH" in values:
        values["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in values["PYTHONPATH"].split(os.pathsep))
    env = ["%s=%s" % (k, shlex.quote(v)) for k, v in values.items()]
    argv = [sys.executable, os.path.abspath(sys.argv[0]), "--seed", str(seed), "--first", str(case),
            "--runs", str(case + 1)]
    return " ".join(env + [shlex.quote(a) for a in argv])


def run(name, case, description=""):
    """Runs `case(rng, index)` over the bounded loop. `case` raises Failure
    for a broken invariant; any other exception escaping it is a fault of
    the driver or of the module and is reported the same way."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--runs", type=int, default=int(os.environ["FUZZ_RUNS"]) if os.environ.get("FUZZ_RUNS")
                        else None, help="number of cases (default: as many as the time limit allows)")
    parser.add_argument("--seconds", type=float, default=float(os.environ.get("FUZZ_SECONDS", "20")))
    parser.add_argument("--seed", type=int, default=int(os.environ.get("FUZZ_SEED") or random.randrange(2**32)))
    parser.add_argument("--first", type=int, default=0, help="case number to start from")
    args = parser.parse_args()

    signal.signal(signal.SIGALRM, _on_alarm)
    bound = "at most %d cases or %g s" % (args.runs, args.seconds) if args.runs is not None else "%g s" % args.seconds
    print("%s: seed %d, %s" % (name, args.seed, bound), file=sys.stderr)
    quiet_stdout()
    deadline = time.monotonic() + args.seconds
    done = 0
    for i in itertools.count(args.first):
        if (args.runs is not None and i >= args.runs) or time.monotonic() >= deadline:
            break
        rng = random.Random(args.seed * 1_000_003 + i)
        try:
            case(rng, i)
        except BaseException as exc:  # noqa: BLE001 - every escape is a finding
            print("%s: FAILED at case %d; to repeat it alone:\n  %s" % (name, i, repeat_command(args.seed, i)),
                  file=sys.stderr)
            traceback.print_exception(type(exc), exc, exc.__traceback__, file=sys.stderr)
            sys.exit(1)
        done += 1
    print("%s: %d cases ran clean" % (name, done), file=sys.stderr)


# ---- hostile values ---------------------------------------------------------------------------

EDGE_INTS = [0, 1, -1, 2, 7, 255, 2**31 - 1, 2**31, -2**31 - 1, 2**32, 2**53 + 1, 2**63 - 1, 2**63, -2**63,
             -2**63 - 1, 2**64 - 1, 2**64, 10**30, -10**30]
EDGE_FLOATS = [0.0, -0.0, 0.5, 0.01, 0.99, 1.0, -1.0, 100.0, 1e-300, 5e-324, 1e300, 1.7976931348623157e308,
               -1.7976931348623157e308, math.nan, -math.nan, math.inf, -math.inf, 2.0**63, 2.0**64, -2.0**63]
EDGE_STRS = ["", "m1", "m2", "yes", "no", "paper", "book_sim", "buy", "sell", "\ud800", "\udfff\ud800", "a\x00b",
             "\u00e9", "\U0001f642", " ", "x" * 5000, "0.5", "nan", "inf", "'; DROP TABLE fills; --", "%s%n",
             "\\", "\n", "\u2028"]


class Raises:
    """Every conversion hook raises."""

    def __init__(self, exc):
        self.exc = exc

    def _raise(self, *a):
        raise self.exc("hostile")

    __float__ = __index__ = __int__ = __len__ = __iter__ = __getitem__ = __bool__ = __hash__ = __eq__ = _raise
    __str__ = __repr__ = __lt__ = _raise


class FloatLike:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


class IndexLike:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class LongLen(list):
    """Claims far more items than it yields."""

    def __len__(self):
        return 10**12


class ShortLen(list):
    """Claims fewer items than it yields."""

    def __len__(self):
        return 0


class NegativeLen(list):
    def __len__(self):
        raise OverflowError("no length")


class BrokenIter(list):
    """Raises part way through iteration."""

    def __iter__(self):
        yield from list.__iter__(self)[:1] if False else list(list.__iter__(self))[:1]
        raise RuntimeError("iteration failed")


class ClearsOwner:
    """Empties the container it is in when converted."""

    def __init__(self, owner, v):
        self.owner, self.v = owner, v

    def __float__(self):
        self.owner.clear()
        return self.v

    def __index__(self):
        self.owner.clear()
        return int(self.v)


class GrowsOwner:
    """Adds an item to the dict it is in when converted."""

    def __init__(self, owner, v):
        self.owner, self.v = owner, v

    def __float__(self):
        self.owner["grown-%d" % len(self.owner)] = 1.0
        return self.v


class StrSub(str):
    pass


class FloatSub(float):
    pass


class IntSub(int):
    pass


def numpy_values():
    try:
        import numpy as np
    except ImportError:
        return []
    return [np.float64(math.nan), np.float64(0.5), np.float32(0.25), np.int64(-1), np.uint64(2**64 - 1),
            np.bool_(True), np.array([0.5, 0.6]), np.array([]), np.zeros((2, 2))]


class Values:
    """Random Python values, from plain edge cases to hostile objects. The
    module's own enums and records are mixed in so that typed parameters
    are sometimes met with the right type and a wrong value."""

    def __init__(self, rng, module=None, depth=0):
        self.rng = rng
        self.depth = depth
        self.numpy = numpy_values()
        self.enums = []
        self.records = []
        if module is not None:
            for n in getattr(module, "__all__", []):
                t = getattr(module, n)
                members = [getattr(t, m) for m in dir(t) if not m.startswith("_")] if isinstance(t, type) else []
                members = [m for m in members if type(m) is t]
                if members:
                    self.enums.extend(members)

    def scalar(self):
        r = self.rng
        kind = r.randrange(12)
        if kind == 0:
            return r.choice(EDGE_INTS)
        if kind == 1:
            return r.choice(EDGE_FLOATS)
        if kind == 2:
            return r.uniform(-2, 2)
        if kind == 3:
            return r.choice(EDGE_STRS)
        if kind == 4:
            return r.choice([None, True, False, b"x", bytearray(b"y"), object(), 1j, ..., NotImplemented])
        if kind == 5 and self.enums:
            return r.choice(self.enums)
        if kind == 6 and self.numpy:
            return r.choice(self.numpy)
        if kind == 7:
            return r.choice([Raises(ValueError), Raises(TypeError), Raises(OverflowError), Raises(MemoryError),
                             Raises(KeyboardInterrupt), Raises(RecursionError)])
        if kind == 8:
            return r.choice([FloatLike(r.choice(EDGE_FLOATS)), FloatLike("not a float"), IndexLike(r.choice(EDGE_INTS)),
                             IndexLike(1.5), StrSub("m1"), FloatSub(r.choice(EDGE_FLOATS)), IntSub(r.choice(EDGE_INTS))])
        if kind == 9 and self.records:
            return r.choice(self.records)
        if kind == 10:
            return r.randrange(-3, 20)
        return r.random()

    def container(self):
        r = self.rng
        n = r.choice([0, 1, 2, 3, 5])
        inner = Values.__new__(Values)
        inner.__dict__.update(self.__dict__)
        inner.depth = self.depth + 1
        items = [inner.any() for _ in range(n)]
        kind = r.randrange(11)
        if kind == 0:
            return items
        if kind == 1:
            return tuple(items)
        if kind == 2:
            return [(inner.any(), inner.any()) for _ in range(n)]
        if kind == 3:
            return {inner.scalar_key(): inner.any() for _ in range(n)}
        if kind == 4:
            return r.choice([LongLen, ShortLen, NegativeLen, BrokenIter])(items)
        if kind == 5:
            owner = []
            owner.extend([1.0, ClearsOwner(owner, 0.5), 2.0][: max(n, 2)])
            return owner
        if kind == 6:
            owner = {"a": 1.0}
            owner["b"] = GrowsOwner(owner, 0.5)
            return owner
        if kind == 7:
            return (x for x in items)
        if kind == 8:
            loop = []
            loop.append(loop)
            return loop
        if kind == 9:
            return set(x for x in items if _hashable(x))
        return [(r.uniform(0, 1), r.uniform(0, 100)) for _ in range(n)]

    def scalar_key(self):
        k = self.scalar()
        return k if _hashable(k) else str(self.rng.random())

    def any(self):
        if self.depth < 2 and self.rng.random() < 0.3:
            return self.container()
        return self.scalar()


def _hashable(x):
    try:
        hash(x)
        return True
    except BaseException:  # noqa: BLE001
        return False
