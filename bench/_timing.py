"""Timing shared by the Python benchmarks: the best time per call of a
function, a readable time, and a table of rows timing ours against a
reference on the same input in the same run, with the ratio reference/ours
(above 1 means ours is faster).

BENCH_SECONDS sets the length of each measured run (default 0.2 s; the
throughput benchmarks, which run each side once until a deadline, pass their
own default to `budget`).

The leading underscore keeps `make bench` from running this module as a
benchmark."""

import math
import os
import timeit


def budget(default):
    """Seconds per measured run: BENCH_SECONDS, else `default`."""
    return float(os.environ.get("BENCH_SECONDS", default))


BUDGET = budget(0.2)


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


def fmt_time(s):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if s >= scale:
            return f"{s / scale:8.2f} {unit}"
    return f"{s / 1e-9:8.1f} ns"


def gmean(xs):
    return math.exp(sum(math.log(x) for x in xs) / len(xs))


class Table:
    """Rows (name, size, ours s/call, reference s/call, ratio)."""

    def __init__(self, width=34):
        self.rows, self.width = [], width

    def time(self, name, size, ours, ref):
        a, b = per_call(ours), per_call(ref)
        self.rows.append((name, size, a, b, b / a))
        return a, b

    def row(self, name, size, ours, ref):
        """Times both and prints them in microseconds."""
        a, b = self.time(name, size, ours, ref)
        print(f"{name:{self.width}s} {size:6s} ours {a * 1e6:12.2f} us  ref {b * 1e6:12.2f} us  ratio {b / a:8.2f}x",
              flush=True)

    def report(self, name, size, ours, ref, ref_name="reference"):
        """Times both and prints them each in its own unit."""
        a, b = self.time(name, size, ours, ref)
        print(f"{name:{self.width}s} {size:6s} ours {fmt_time(a)}   {ref_name} {fmt_time(b)}   "
              f"ratio {b / a:8.2f}x", flush=True)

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
