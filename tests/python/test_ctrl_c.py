"""Ctrl-C from outside ends every long native loop with KeyboardInterrupt.

Each case runs in its own interpreter: it builds its input, says so on
standard output, and starts a call that would run far longer than the
test waits; about a second later the test sends SIGINT from outside. The
call must end with KeyboardInterrupt soon after (each loop polls for
interrupts several times a second), and never abort the process (SIGABRT
from an exception that cannot unwind) or run on to its end.

One case per polling loop, at least: the hot loops built for several CPUs,
the quant models' loops, the sorts of large inputs, the hive's loops, the
item-by-item conversion of a long array and the conversion of a long
result. A call that changes what it works on must change nothing when
interrupted: its row names an expression for that state, which the child
reads before the call and again after the interrupt.
"""

import os
import pathlib
import re
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import _quorvel
from helpers import SLOWDOWN

# Seconds from SIGINT to the child's report that the call ended: every long
# stage (loops, sorts of large inputs, conversion of long results) answers
# within a fraction of a second; the calls would run far longer
# uninterrupted. Counted on the child's CPU time once that much wall time
# has passed: on a loaded machine, which gives the child a fraction of a
# core, a call runs that much only later. WAIT_WITHIN bounds a child that
# waits without using the CPU.
ANSWER_WITHIN = 2.0 * SLOWDOWN
WAIT_WITHIN = 20.0 * SLOWDOWN
# Seconds from the answer to the child's exit.
EXIT_WITHIN = 30.0 * SLOWDOWN
# Seconds the call runs before the signal.
RUN_BEFORE_SIGNAL = 1.0

PRELUDE = """
import signal, sys
import numpy as np
import _quorvel as q
signal.signal(signal.SIGINT, signal.default_int_handler)
rng = np.random.default_rng(0)

def field_state(f):
    # Every reading of a field of a few markets; one that grew to thousands
    # (a change the call made) is told by its size, without a large snapshot.
    markets = f.crowded_markets(-1.0)  # every market: crowding is never below 0
    return f.snapshot() if len(markets) <= 1_000 else len(markets)
"""

CHILD = """
{prelude}
{setup}
before = {state}
print("started", flush=True)
try:
    {call}
except KeyboardInterrupt:
    print("interrupted", flush=True)
    after = {state}
    if after != before:
        print(f"changed: {{before!r:.300}} -> {{after!r:.300}}", flush=True)
    sys.exit(0)
print("completed", flush=True)
"""

# A reputation system of n agents with scores spread over [1/2, 1).
# Four million agents take some 1.3 GB, several times that under
# ThreadSanitizer's shadow memory: there, two such children side by side
# with the suite's others ran the machine out of memory, so they hold a
# million. Under AddressSanitizer two million still rank for some 5 s and
# pick the top agents for some 2.5 s (four million without it: 3.6 s and
# 3.1 s), and their setup takes half the time of four million's 22 s.
REPUTATION_AGENTS = {"tsan": 1_000_000, "asan": 2_000_000}.get(os.environ.get("QUORVEL_SANITIZER"), 4_000_000)
# The sorts of tens of millions of values take some 5 GB a child there (20
# million pairs for information_coefficient); a quarter of the values
# still sorts for several seconds under its slowdown.
SORT_SIZE = 4 if os.environ.get("QUORVEL_SANITIZER") == "tsan" else 1
REPUTATION = ("r = q.ReputationSystem(); n = {}; "
              "list(map(r.update, map(str, range(n)), [True] * n, (rng.random(n) * 0.999).tolist()))")

# A pheromone field of n markets "m0", "m1", ... (`ms`) with every channel
# set.
PHEROMONES = ("f = q.PheromoneField(); ms = [f'm{{i}}' for i in range({})]; "
              "ch = [getattr(q.PheromoneChannel, c) for c in ('Bullish', 'Bearish', 'Volatility', 'Crowding', "
              "'Opportunity', 'Toxicity', 'Liquidity', 'RegimeTrend', 'RegimeMR')]; "
              "[f.deposit(m, c, 5.0, 1.0) for m in ms for c in ch]")

# id: (setup, call) or (setup, call, state): see the module's text.
CASES = {
    # loops built for several CPUs
    "frac_diff_ffd": ("x = np.cumsum(rng.standard_normal(2_000_000))", "q.frac_diff_ffd(x, 0.5, 1e-9)"),
    "frac_diff_expanding": ("x = np.cumsum(rng.standard_normal(1_200_000))", "q.frac_diff_expanding(x, 0.5)"),
    "min_frac_diff": ("x = np.cumsum(rng.standard_normal(2_000_000))", "q.min_frac_diff(x, 0.05, 1.0, 20, 1e-9)"),
    "jackknife_bias sharpe": ("x = rng.standard_normal(400_000)", "q.jackknife_bias(x, 'sharpe')"),
    "jackknife_bias mean": ("x = rng.standard_normal(1_000_000)", "q.jackknife_bias(x, 'mean')"),
    "ledoit_wolf_shrinkage": ("x = rng.standard_normal((15_000, 2_000))", "q.ledoit_wolf_shrinkage(x)"),
    "population_diversity": ("x = rng.random((40_000, 50))", "q.population_diversity(x)"),
    "population_diversity ragged": ("x = rng.random((40_000, 50)).tolist(); x[-1].pop()",
                                    "q.population_diversity(x)"),
    "rolling_correlation": ("a, b = rng.standard_normal(4_000_000), rng.standard_normal(4_000_000)",
                            "q.rolling_correlation(a, b, 100_000)"),
    # the quant models' loops
    "variance_ratio": ("x = rng.standard_normal(2_000_000)", "q.variance_ratio(x, 500_000)"),
    "elastic_net_fit": ("x = rng.standard_normal((20_000, 400)); y = rng.standard_normal(20_000)",
                        "q.elastic_net_fit(x, y, 1e-6, 0.5, 10**9, 0.0)"),
    "monte_carlo": ("pos = [q.SimPosition(f'm{i}', 'yes', 1.0, 0.5, 0.5) for i in range(400)]",
                    "q.monte_carlo(pos, 100_000_000)"),
    # the factorisation of the correlation matrix
    "monte_carlo correlated": ("pos = [q.SimPosition(f'm{i}', 'yes', 1.0, 0.5, 0.5) for i in range(3_500)]",
                               "q.monte_carlo(pos, 1, np.eye(3_500))"),
    "tournament_select": ("f = rng.random(1_000)", "q.tournament_select(f, 1_000, 2**31)"),
    "uniform_select": ("f = rng.random(1_000)", "q.uniform_select(f, 2**31)"),
    "roulette_select": ("f = rng.random(1_000)", "q.roulette_select(f, 2**31)"),
    "rank_select": ("f = rng.random(1_000)", "q.rank_select(f, 2**31)"),
    "ucb1_select": ("f = rng.random(200_000); c = [1] * 200_000", "q.ucb1_select(f, c, 200_000, 200_000)"),
    "epsilon_greedy_select": ("f = rng.random(1_000)", "q.epsilon_greedy_select(f, 0.5, 2**31)"),
    "non_dominated_sort": ("x = rng.random((200_000, 2))", "q.non_dominated_sort(x)"),
    "detect_communities": ("a = (rng.random((6_000, 6_000)) < 0.5).astype(float); a = np.maximum(a, a.T)",
                           "q.detect_communities(a, [str(i) for i in range(6_000)])"),
    "denoise_covariance": ("m = rng.standard_normal((2_000, 1_000)); c = m.T @ m / 2_000",
                           "q.denoise_covariance(c, 2_000)"),
    "posterior_covariance": ("p = np.full(40_000, 1 / 40_000); s = rng.standard_normal((40_000, 800))",
                             "q.posterior_covariance(p, s)"),
    "robust_optimize": ("n = 6_000; m = rng.standard_normal((3_000, n)); c = m.T @ m / 3_000",
                        "q.robust_optimize(rng.random(n), c, rng.random(n), 0.5)"),
    "robust_efficient_frontier": ("n = 2_000; m = rng.standard_normal((3_000, n)); c = m.T @ m / 3_000",
                                  "q.robust_efficient_frontier(rng.random(n), c, rng.random(n), 10_000)"),
    "live_correlation_matrix": ("x = rng.standard_normal((4_000, 5_000))",
                                "q.live_correlation_matrix([str(i) for i in range(4_000)], x)"),
    "find_decorrelated": ("x = rng.standard_normal((2_000, 5_000))",
                          "q.find_decorrelated([str(i) for i in range(2_000)], x)"),
    "MarkovRegimeModel.fit": ("m = q.MarkovRegimeModel(4); x = rng.standard_normal(2_000_000)",
                              "m.fit(x, 10**6, -1.0)"),
    "build_correlation_graph": ("c = rng.uniform(0.5, 0.9, (3_000, 3_000)); c = (c + c.T) / 2",
                                "q.build_correlation_graph(c, [str(i) for i in range(3_000)], 0.0)"),
    "BocpdDetector.run_batch": ("d = q.BocpdDetector(); x = rng.standard_normal(2_000_000).tolist()",
                                "d.run_batch(x)"),
    "triple_barrier_labels": ("n = 2_000_000; p = 100 + np.cumsum(rng.standard_normal(n)) * 1e-9; t = np.arange(n, dtype=float)",
                              "q.triple_barrier_labels(p, t, list(range(0, n, 2)), (1e9, 1e9), 0.0, n, 10)"),
    "meta_labels": ("n = 2_000_000; p = 100 + np.cumsum(rng.standard_normal(n)) * 1e-9; t = np.arange(n, dtype=float)",
                    "q.meta_labels(p, t, [(i, 1) for i in range(0, n, 2)], (1e9, 1e9), n, 10)"),
    "bootstrap_sharpe": ("x = rng.standard_normal(100_000)", "q.bootstrap_sharpe(x, 10**8)"),
    "bootstrap_hypothesis_test": ("a, b = rng.standard_normal(100_000), rng.standard_normal(100_000)",
                                  "q.bootstrap_hypothesis_test(a, b, 10**8)"),
    "cross_correlation_lags": ("a, b = rng.standard_normal(2_000_000), rng.standard_normal(2_000_000)",
                               "q.cross_correlation_lags(a, b, 1_000_000)"),
    "granger_causality": ("a, b = rng.standard_normal(2_000_000), rng.standard_normal(2_000_000)",
                          "q.granger_causality(a, b, 200)"),
    "vine_tail_risk": ("v = q.fit_vine(rng.random((4, 500)), q.VineType.CVine)", "q.vine_tail_risk(v, 0.5, 10**9, 1)"),
    "fit_copula": ("u, v = rng.random(4_000_000), rng.random(4_000_000)",
                   "q.fit_copula(u, v, q.CopulaFamily.StudentT)"),
    "copula_sample": ("", "q.copula_sample(q.CopulaFamily.StudentT, 0.4, 30_000_000, 1)"),
    "multi_ticker_hedge": ("s = rng.standard_normal(10_000); h = rng.standard_normal((2_000, 10_000))",
                           "q.multi_ticker_hedge(s, h, [str(i) for i in range(2_000)])"),
    "volatility_signature": ("x = 100 + np.cumsum(rng.standard_normal(20_000_000))",
                             "q.volatility_signature(x, 2_000_000, 2_000)"),
    "longstaff_schwartz": ("p = 100 * np.exp(np.cumsum(rng.standard_normal((16_000, 3_000)) * 0.01, axis=1))",
                           "q.longstaff_schwartz(p, 100.0, 20)"),
    "estimate_cross_impact": ("r, v = rng.standard_normal((1_000, 20_000)), rng.standard_normal((1_000, 20_000))",
                              "q.estimate_cross_impact(r, v, [str(i) for i in range(1_000)])"),
    "rolling_vol": ("x = 100 + np.cumsum(rng.standard_normal(20_000_000)) * 1e-3", "q.rolling_vol(x, 1_000_000)"),
    "fit_acd": ("x = rng.exponential(size=20_000_000)", "q.fit_acd(x)"),
    # subnormal prices: each quotient takes the slow path of the division
    "noise_variance_estimate": ("x = rng.uniform(1, 2, 60_000_000) * 1e-310", "q.noise_variance_estimate(x)"),
    "calibration_curve": ("p, o = rng.random(40_000_000), np.full(40_000_000, 0.5)",
                          "q.calibration_curve(p, o, 10_000_000)"),
    # the conversion of (venue, price, size) tuples answers; then the sort
    # and the building of the levels
    "aggregate_books": ("t = [('v', float(x), 1.0) for x in rng.random(1_000)] * 15_000",
                        "q.aggregate_books(t, [])"),
    "merged_mid_price": ("t = [('v', float(x), 1.0) for x in rng.random(1_000)] * 15_000",
                         "q.merged_mid_price(t, [])"),
    "acd_log_likelihood": ("x = np.broadcast_to(1.5, (250_000_000,))", "q.acd_log_likelihood(x, 0.1, 0.1, 0.8)"),
    # sorts of large inputs
    "rank_transform": (f"x = rng.standard_normal({30_000_000 // SORT_SIZE})", "q.rank_transform(x)"),
    "information_coefficient": (f"a, b = rng.standard_normal({20_000_000 // SORT_SIZE}), "
                                f"rng.standard_normal({20_000_000 // SORT_SIZE})",
                                "q.information_coefficient(a, b)"),
    "minimum_spanning_tree": ("c = np.broadcast_to(rng.uniform(-1, 1, 8_000), (8_000, 8_000))",
                              "q.minimum_spanning_tree(c, [str(i) for i in range(8_000)])"),
    "term_structure": (f"e = rng.uniform(1, 365, {20_000_000 // SORT_SIZE}); p = np.broadcast_to(0.3, e.shape)",
                       "q.term_structure(e, p)"),
    "benjamini_hochberg": (f"p = rng.random({40_000_000 // SORT_SIZE})", "q.benjamini_hochberg(p, 1.0)"),
    # the hive's loops
    "ConsensusEngine.dempster_shafer_combine": (
        "b = [{f'k{j}': 1 / 2_000 for j in range(2_000)}] * 400; e = q.ConsensusEngine()",
        "e.dempster_shafer_combine(b)"),
    "ConsensusEngine.ic_weighted_combine": ("d = {str(i): 0.5 for i in range(3_000_000)}; e = q.ConsensusEngine()",
                                            "e.ic_weighted_combine(d, d)"),
    "PheromoneField.snapshot": ("f = q.PheromoneField(); f.update_crowding({'a': [str(i) for i in range(1_500_000)]}, 1)",
                                "f.snapshot()"),
    "PheromoneField.diffuse": (
        "f = q.PheromoneField(); ids = [str(i) for i in range(1_500_000)]; n = len(ids); "
        "list(map(f.deposit, ids, [q.PheromoneChannel.Opportunity] * n, [1.0] * n, [1.0] * n)); "
        "nb = {i: [(j, 1.0)] for i, j in zip(ids, ids[1:] + ids[:1])}",
        "f.diffuse(nb)"),
    # crowding counted over six agents sharing a million markets
    "PheromoneField.update_crowding": (
        "f = q.PheromoneField(); f.deposit('x', q.PheromoneChannel.Bullish, 1.0, 1.0); "
        "f.update_crowding({'a': ['x', 'y']}, 4); ids = [str(i) for i in range(1_000_000)]",
        "f.update_crowding(dict.fromkeys('abcdef', ids), 4)", "field_state(f)"),
    # a tick whose diffusion (a thousand markets, each to three thousand
    # others among 250,000 new ones) is interrupted after its evaporation
    # has been worked out; the step that cannot be interrupted (linking the
    # new markets in) stays short beside the walk, so a signal the loaded
    # machine delivers late still lands in the walk
    "PheromoneField.tick": (
        PHEROMONES.format(1_000) + "; t = [(str(i), 1.0) for i in range(250_000)] * 12; "
        "nb = {m: t[k * 3_000:(k + 1) * 3_000] for k, m in enumerate(ms)}",
        "f.tick(10.0, nb, {'a': ['m0', 'x']}, 4)", "field_state(f)"),
    # the diffusion of one market to a million neighbours
    "PheromoneField.diffuse one market": (
        PHEROMONES.format(1) + "; nb = {'m0': [(str(i), 1.0) for i in range(1_000_000)]}",
        "f.diffuse(nb)", "field_state(f)"),
    "ReputationSystem.ranking": (REPUTATION.format(REPUTATION_AGENTS), "r.ranking()"),
    "ReputationSystem.top_agents": (REPUTATION.format(REPUTATION_AGENTS), "r.top_agents(0.9)"),
    # conversion of a long result to Python (nested lists)
    "init_population": ("", "q.init_population(np.zeros(50), np.ones(50), [False] * 50, 1_000_000, 1)"),
    # a journal read whose length the caller sets (a time range and a limit)
    "Engine.query_ticks": (
        "import os, sqlite3, tempfile; t = tempfile.TemporaryDirectory(); db = os.path.join(t.name, 'j.db'); "
        "e = q.Engine(db_path=db); c = sqlite3.connect(db); "
        "c.execute(\"WITH RECURSIVE s(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM s LIMIT 4000000) "
        "INSERT INTO feed_ticks(feed_name, price, timestamp, recorded_at) SELECT 'f', 0.5, x, 0 FROM s\"); "
        "c.commit(); c.close()",
        "e.query_ticks('f', 0.0, 1e18, 2**32 - 1)"),
    # a purge of two million ticks, rolled back whole
    "Engine.purge_old_ticks": (
        "import os, sqlite3, tempfile; t = tempfile.TemporaryDirectory(); db = os.path.join(t.name, 'j.db'); "
        "e = q.Engine(db_path=db); c = sqlite3.connect(db); "
        "c.execute(\"WITH RECURSIVE s(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM s LIMIT 2000000) "
        "INSERT INTO feed_ticks(feed_name, price, timestamp, recorded_at) SELECT 'f', 0.5, x, 0 FROM s\"); "
        "c.commit(); c.close()",
        "e.purge_old_ticks(0.0)", "e.tick_count('f')"),
    # a collector's purge of 600,000 order books recorded out of order (the
    # delete visits the table at random, seconds for a small setup) and a
    # thousand trades, rolled back whole
    "Collector.purge": (
        "import os, sqlite3, tempfile; t = tempfile.TemporaryDirectory(); db = os.path.join(t.name, 'c.db'); "
        "k = q.Collector(q.CollectorConfig(['m'], db_path=db)); c = sqlite3.connect(db); "
        "rows = 'WITH RECURSIVE s(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM s LIMIT {}) '; "
        "c.execute(rows.format(600_000) + \"INSERT INTO orderbook_snapshots(market_id, exchange, bids_json, "
        "asks_json, timestamp, recorded_at) SELECT 'm', 'x', '[]', '[]', x, x * 7919 % 600000 FROM s\"); "
        "c.execute(rows.format(1_000) + \"INSERT INTO market_trades(market_id, exchange, price, size, timestamp, "
        "recorded_at) SELECT 'm', 'x', 0.5, 1.0, x, x FROM s\"); c.commit(); "
        "left = lambda: c.execute('SELECT (SELECT COUNT(*) FROM orderbook_snapshots), (SELECT "
        "MIN(recorded_at) FROM orderbook_snapshots), (SELECT COUNT(*) FROM market_trades)').fetchone(); "
        "batches = lambda n, first, trades: (n == 0 or first == 600_000 - n, "
        "trades == (1_000 if n == 600_000 else 0))",
        # whole batches of the oldest rows go (the trades with the first);
        # the batch under way comes back
        "k.purge(0.0)", "batches(*left())"),
    # a million trades written in one transaction, rolled back whole; the
    # first is refused by the store, an error counted only once committed
    "Collector.record_trades": (
        "import os, sqlite3, tempfile; t = tempfile.TemporaryDirectory(); db = os.path.join(t.name, 'c.db'); "
        "k = q.Collector(q.CollectorConfig(['m'], db_path=db)); c = sqlite3.connect(db); "
        "c.execute(\"CREATE TRIGGER no_short BEFORE INSERT ON market_trades WHEN NEW.size < 0 "
        "BEGIN SELECT RAISE(ABORT, 'short'); END\"); c.commit(); "
        "text = '[{\"size\": -1},' + ','.join(['{}'] * 1_000_000) + ']'; "
        "state = lambda: (c.execute('SELECT COUNT(*) FROM market_trades').fetchone()[0], "
        "k.status().trades_total, k.status().errors_total, k.status().last_error)",
        "k.record_trades(text, 'm', 'x')", "state()"),
    # item-by-item conversion of a long array (here int64, read one item at a time)
    "conversion of an int64 array": ("x = np.broadcast_to(np.int64(1), (2**28,))", "q.ema(x, 3)"),
}


def cpu_seconds(pid):
    """The CPU time of process `pid` (all its threads) so far, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()  # the name, in parentheses, may hold spaces
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime, stime


@pytest.mark.parametrize("case", CASES)
def test_ctrl_c_from_outside_ends_the_call_with_keyboard_interrupt(case):
    setup, call, state = (*CASES[case], "None")[:3]
    code = textwrap.dedent(CHILD.format(prelude=PRELUDE, setup=setup, call=call, state=state))
    # The child imports the module this process imported.
    path = [os.path.dirname(os.path.abspath(_quorvel.__file__))] + os.environ.get("PYTHONPATH", "").split(os.pathsep)
    # Silent logs: the engine's shutdown notes at the child's exit.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in path if p), QUORVEL_LOG="off")
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=env)
    try:
        line = child.stdout.readline()
        assert line == "started\n", f"the child did not start: {line!r} {child.stderr.read()}"
        time.sleep(RUN_BEFORE_SIGNAL)
        assert child.poll() is None, f"the call ended before the signal: {child.stdout.read()}"
        child.send_signal(signal.SIGINT)
        # The answer is the child's report that the call ended; the release
        # of what its setup built, at the interpreter's exit (a second or
        # more for millions of hive records), is not part of the call.
        cpu_at_signal, signalled = cpu_seconds(child.pid), time.monotonic()
        while not select.select([child.stdout], [], [], 0.05)[0]:
            cpu, wall = cpu_seconds(child.pid) - cpu_at_signal, time.monotonic() - signalled
            if wall > ANSWER_WITHIN and (cpu > ANSWER_WITHIN or wall > WAIT_WITHIN):
                pytest.fail(f"no answer to Ctrl-C within {ANSWER_WITHIN} s ({cpu:.1f} s of CPU in {wall:.1f} s)")
        try:
            out, err = child.communicate(timeout=EXIT_WITHIN)
        except subprocess.TimeoutExpired:
            pytest.fail(f"the child did not exit within {EXIT_WITHIN} s of its answer")
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode != -signal.SIGABRT, f"the process aborted: {err}"
    assert (child.returncode, out) == (0, "interrupted\n"), err


def test_functions_built_for_several_cpus_are_declared_noexcept():
    """GCC treats a call through a target_clones dispatcher as one that never
    throws, so an exception leaving such a function ends the process: each
    is built through QUORVEL_CPU_CLONES and declared noexcept (it reports an
    interrupt to its caller instead of throwing)."""
    src = pathlib.Path(__file__).resolve().parents[2] / "src"
    seen = 0
    for path in sorted(src.rglob("*.[ch]pp")):
        text = path.read_text()
        if path.name != "interrupt.hpp":
            assert "target_clones" not in text, f"{path}: target_clones outside QUORVEL_CPU_CLONES"
        for m in re.finditer(r"^QUORVEL_CPU_CLONES\b([^{;]*)", text, re.M):
            seen += 1
            assert re.search(r"\)\s*noexcept\s*$", m.group(1)), f"{path}: not noexcept: {m.group(0)}"
    assert seen >= 10
