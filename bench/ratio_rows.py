"""Timing rows shared by the quant benchmarks: each row times ours and a
reference on the same input in the same run and prints the ratio
reference/ours (above 1 means ours is faster)."""

import os
import timeit

BUDGET = float(os.environ.get("BENCH_SECONDS", "0.2"))  # per measured run

ROWS = []


def per_call(fn):
    """Best time per call over 5 runs of about BUDGET seconds each."""
    t = timeit.Timer(fn)
    n, elapsed = 1, t.timeit(1)
    while elapsed < BUDGET / 10 and n < 1_000_000:
        n *= 10
        elapsed = t.timeit(n)
    n = max(1, int(n * (BUDGET / max(elapsed, 1e-9))))
    return min(t.repeat(5, n)) / n


def row(name, size, ours, ref):
    a, b = per_call(ours), per_call(ref)
    ROWS.append((name, size, a, b, b / a))
    print(f"{name:34s} {size:6s} ours {a * 1e6:12.2f} us  ref {b * 1e6:12.2f} us  ratio {b / a:8.2f}x", flush=True)
