"""Timing shared by the Python benchmarks: the best time per call of a
function, and a table of rows printing ours against a reference with the
ratio reference/ours (above 1 means ours is faster).

BENCH_SECONDS sets the length of each measured run (default 0.2 s)."""

import math
import os
import timeit

BUDGET = float(os.environ.get("BENCH_SECONDS", "0.2"))


def per_call(fn, budget=BUDGET):
    """Best time per call over 5 runs of about `budget` seconds each."""
    t = timeit.Timer(fn)
    n, elapsed = 1, t.timeit(1)
    while elapsed < budget / 10 and n < 1_000_000:
        n *= 10
        elapsed = t.timeit(n)
    n = max(1, int(n * (budget / max(elapsed, 1e-9))))
    return min(t.repeat(5, n)) / n


class Table:
    def __init__(self, width=34):
        self.rows, self.width = [], width

    def row(self, name, size, ours, ref):
        a, b = per_call(ours), per_call(ref)
        self.rows.append((name, size, a, b, b / a))
        print(f"{name:{self.width}s} {size:6s} ours {a * 1e6:12.2f} us  ref {b * 1e6:12.2f} us  ratio {b / a:8.2f}x",
              flush=True)

    def summary(self):
        for size in sorted({r[1] for r in self.rows}, reverse=True):
            rows = [r for r in self.rows if r[1] == size]
            worst = min(rows, key=lambda r: r[4])
            gmean = math.exp(sum(math.log(r[4]) for r in rows) / len(rows))
            print(f"{size}: geometric mean ratio {gmean:.2f}x, min {worst[4]:.2f}x ({worst[0]})")
