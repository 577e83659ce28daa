"""Timing shared by the Python benchmarks: the best time per call of a
function, a readable time, and a table of rows timing ours against a
reference on the same input in the same run, with the ratio reference/ours
(above 1 means ours is faster).

BENCH_SECONDS sets the length of each measured run (default 0.2 s; the
throughput benchmarks, which run each side once until a deadline, pass their
own default to `budget`).

Large-input rows hand our side the same float64 ndarrays as the reference
(what a numpy user passes); BENCH_INPUT=list hands it Python lists instead,
to compare the two input paths. BENCH_JSON=path appends every timed row to
that file as one JSON object per line (bench/_inputs.py uses both).

The leading underscore keeps `make bench` from running this module as a
benchmark."""

import atexit
import json
import math
import os
import sys
import time
import timeit


def budget(default):
    """Seconds per measured run: BENCH_SECONDS, else `default`."""
    return float(os.environ.get("BENCH_SECONDS", default))


BUDGET = budget(0.2)


LIST_INPUT = os.environ.get("BENCH_INPUT", "array") == "list"


def ours_input(a):
    """An input for our side of a large-input row: the reference's float64
    ndarray itself, or its nested Python lists under BENCH_INPUT=list."""
    import numpy as np
    a = np.asarray(a)
    return a.tolist() if LIST_INPUT else a


def close(ours, ref, rtol=1e-9, atol=1e-12):
    """Asserts that two results (numbers or nested sequences of numbers)
    agree elementwise: a reference that computes something else must not
    be timed as if it were the same work."""
    import numpy as np
    a = np.asarray(ours, dtype=float)
    b = np.asarray(ref, dtype=float)
    np.testing.assert_allclose(a, b, rtol=rtol, atol=atol, equal_nan=True)


_ALL_ROWS = []


def _dump():
    path = os.environ.get("BENCH_JSON")
    if path and _ALL_ROWS:
        with open(path, "a") as f:
            for r in _ALL_ROWS:
                f.write(json.dumps(r) + "\n")


atexit.register(_dump)


def per_call(fn, budget=BUDGET):
    """Best time per call over 5 runs of about `budget` seconds each (the
    garbage collector off, as timeit does); a call slower than the budget is
    timed once."""
    t = timeit.Timer(fn)
    n, elapsed = 1, t.timeit(1)
    if elapsed > budget:
        return elapsed
    while elapsed < budget / 10 and n < 1_000_000:
        n *= 10
        elapsed = t.timeit(n)
    n = max(1, int(n * (budget / max(elapsed, 1e-9))))
    return min(t.repeat(5, n)) / n


def best_of(fn, repeat=3):
    """The best time of `repeat` calls of fn(), in seconds: for calls of a
    few milliseconds or more, each timed alone."""
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def fmt_time(s):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if s >= scale:
            return f"{s / scale:8.2f} {unit}"
    return f"{s / 1e-9:8.1f} ns"


def gmean(xs):
    return math.exp(sum(math.log(x) for x in xs) / len(xs))


def _suffix(ref_name, note):
    """What follows the ratio: the reference's name, and the note saying
    where ours runs a costlier prescribed algorithm than the reference."""
    out = f"  {ref_name}" if ref_name else ""
    return out + (f"  [{note}]" if note else "")


def floor_note(reason, floor, fn):
    """The note of a row whose ours must do costlier work or build a costlier
    result than the reference because the function's definition asks for
    it: the reason, then `floor` with the time of `fn`, that prescribed part
    alone (e.g. building the list of floats the function returns from the
    reference's result), measured in the same run (the best of three, as a
    call longer than the budget is timed once)."""
    return f"prescribed: {reason}; {floor} {_floor_time(fn)}"


def same_bits_note(reason, floor, fn):
    """The note of a row whose ours falls behind the reference because its
    results must be the same, bit for bit, on every CPU: no fused
    multiply-add, every sum in a fixed order, scalar libm logs and exps
    (numpy's vectorised ones and BLAS differ between CPUs). The reason, then
    `floor` with the time of `fn`, the work that rule forces alone (e.g. the
    same count of scalar libm logs over the same arguments), measured as
    `floor_note` measures its floor."""
    return f"same bits on every CPU: {reason}; {floor} {_floor_time(fn)}"


def box_muller_normals(rng, shape):
    """Normals of the given shape drawn as the module draws its own, one
    Box-Muller normal (a log and a cosine) from two uniforms of `rng` each:
    the floor of rows whose reference takes numpy's ziggurat normals."""
    import numpy as np
    u = rng.random((2, *shape))
    return np.sqrt(-2 * np.log(u[0])) * np.cos(2 * math.pi * u[1])


def _floor_time(fn):
    return fmt_time(min(per_call(fn) for _ in range(3))).strip()


class Table:
    """Rows (name, size, ours s/call, reference s/call, ratio, note).

    `check`, when given, is called once before timing with the results of
    one call of each side (ours, ref) and asserts that they agree; `note`
    marks a row whose figure reads differently (e.g. "prescribed: Jacobi vs
    LAPACK": ours must run a costlier algorithm than the reference)."""

    def __init__(self, width=34):
        self.rows, self.width = [], width

    def time(self, name, size, ours, ref, note="", check=None):
        if check is not None:
            check(ours(), ref())
        a, b = per_call(ours), per_call(ref)
        self.rows.append((name, size, a, b, b / a, note))
        _ALL_ROWS.append({"file": os.path.basename(sys.argv[0]), "name": name, "size": size, "ours": a,
                          "ref": b, "ratio": b / a, "note": note, "input": "list" if LIST_INPUT else "array"})
        return a, b

    def row(self, name, size, ours, ref, note="", check=None, ref_name=""):
        """Times both and prints them in microseconds."""
        a, b = self.time(name, size, ours, ref, note, check)
        print(f"{name:{self.width}s} {size:6s} ours {a * 1e6:12.2f} us  ref {b * 1e6:12.2f} us  ratio {b / a:8.2f}x"
              + _suffix(ref_name, note), flush=True)

    def report(self, name, size, ours, ref, ref_name="reference", note="", check=None):
        """Times both and prints them each in its own unit."""
        a, b = self.time(name, size, ours, ref, note, check)
        print(f"{name:{self.width}s} {size:6s} ours {fmt_time(a)}   ref {fmt_time(b)}   "
              f"ratio {b / a:8.2f}x" + _suffix(ref_name, note), flush=True)

    def ratios(self, size):
        return [r[4] for r in self.rows if r[1] == size]

    def summary_by_input(self):
        """After a blank line, the minimum and geometric-mean ratio of the
        small inputs, then of the large ones."""
        print()
        for size in ("small", "large"):
            ratios = self.ratios(size)
            print(f"{size} inputs: min ratio {min(ratios):.2f}x, geometric mean {gmean(ratios):.2f}x")

    def summary(self):
        for size in sorted({r[1] for r in self.rows}, reverse=True):
            rows = [r for r in self.rows if r[1] == size]
            worst = min(rows, key=lambda r: r[4])
            print(f"{size}: geometric mean ratio {gmean([r[4] for r in rows]):.2f}x, min {worst[4]:.2f}x ({worst[0]})")
