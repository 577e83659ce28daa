"""Our time on list input against ndarray input, row by row.

Runs every bench/quant_*.py twice, once with our side handed Python lists
(BENCH_INPUT=list) and once with the reference's float64 ndarrays (the
default), and prints for every large-input row our time per call and the
ratio reference / ours under each. The leading underscore keeps `make bench`
from running it.

Run: PYTHONPATH=build/python python3 bench/_inputs.py [quant_stats.py ...]
"""

import glob
import json
import os
import subprocess
import sys
import tempfile

from _timing import fmt_time

HERE = os.path.dirname(os.path.abspath(__file__))


def run(path, mode, out):
    env = dict(os.environ, BENCH_INPUT=mode, BENCH_JSON=out)
    subprocess.run([sys.executable, path], env=env, check=True, stdout=subprocess.DEVNULL)


def main():
    files = [os.path.join(HERE, f) for f in sys.argv[1:]] or sorted(glob.glob(os.path.join(HERE, "quant_*.py")))
    rows = {}
    with tempfile.TemporaryDirectory() as d:
        for path in files:
            for mode in ("list", "array"):
                out = os.path.join(d, f"{mode}.jsonl")
                open(out, "w").close()
                run(path, mode, out)
                with open(out) as f:
                    for line in f:
                        r = json.loads(line)
                        if r["size"] == "small":
                            continue
                        rows.setdefault((r["file"], r["name"], r["size"]), {})[mode] = r
    print(f"{'file':22} {'row':46} {'input':8} {'ours list':>11} {'ours array':>11} "
          f"{'ratio list':>10} {'ratio array':>11}  note")
    for (file, name, size), by in rows.items():
        a, b = by.get("list"), by.get("array")
        if not (a and b):
            continue
        print(f"{file:22} {name[:46]:46} {size:8} {fmt_time(a['ours']):>11} {fmt_time(b['ours']):>11} "
              f"{a['ratio']:9.2f}x {b['ratio']:10.2f}x  {b['note']}")


if __name__ == "__main__":
    main()
