"""Timing helpers for the quant benchmarks: time per call (best of three
runs of about BENCH_SECONDS / 3 each, one run for a call slower than the
budget), a readable time, and a line per comparison with the ratio
reference / ours (above 1 means ours is faster), collected for a summary."""

import math
import os
import time

BUDGET = float(os.environ.get("BENCH_SECONDS", "0.25"))  # per measured run
RESULTS = []


def per_call(fn):
    t0 = time.perf_counter()
    fn()
    first = time.perf_counter() - t0
    if first > BUDGET:
        return first
    n, t0 = 0, time.perf_counter()
    while time.perf_counter() - t0 < 0.02:
        fn()
        n += 1
    batch = max(1, int(n * (BUDGET / 3) / 0.02))
    best = math.inf
    for _ in range(3):
        t0 = time.perf_counter()
        for _ in range(batch):
            fn()
        best = min(best, (time.perf_counter() - t0) / batch)
    return best


def fmt_time(s):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if s >= scale:
            return f"{s / scale:8.2f} {unit}"
    return f"{s / 1e-9:8.1f} ns"


def report(model, size, ours, ref, ref_name="reference", width=28):
    t_ours, t_ref = per_call(ours), per_call(ref)
    RESULTS.append((model, size, t_ref / t_ours))
    print(f"{model:{width}s} {size:6s} ours {fmt_time(t_ours)}   {ref_name} {fmt_time(t_ref)}   "
          f"ratio {t_ref / t_ours:8.2f}x", flush=True)


def summary(sizes=("small", "large")):
    print()
    for size in sizes:
        ratios = [r for _, s, r in RESULTS if s == size]
        if ratios:
            print(f"{size}: geometric mean ratio {math.exp(sum(map(math.log, ratios)) / len(ratios)):.2f}x, "
                  f"min {min(ratios):.2f}x")
