"""The README's Python blocks are run as written, so they cannot drift from the API,
and the links of the README and its docs pages lead to their files and headings."""

import json
import os
import re
import subprocess
import sys

import pytest

import _quorvel
from helpers import SLOWDOWN
from servers import Reply

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def readme():
    with open(README, encoding="utf-8") as f:
        return f.read()


def python_block(n, what):
    blocks = re.findall(r"^```python\n(.*?)^```", readme(), re.S | re.M)
    assert len(blocks) > n, f"README.md holds no {what} (```python block {n + 1})"
    return blocks[n]


def python_block_with(text, what):
    """The README's first Python block that holds `text`."""
    blocks = [b for b in re.findall(r"^```python\n(.*?)^```", readme(), re.S | re.M) if text in b]
    assert blocks, f"README.md holds no {what} (a ```python block with {text!r})"
    return blocks[0]


def run_python(code, cwd, args=(), **env):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(_quorvel.__file__)), **env)
    return subprocess.run([sys.executable, "-c", code, *args], cwd=cwd, capture_output=True, text=True, env=env,
                          timeout=60 * SLOWDOWN)


def test_readme_quick_start_runs(tmp_path):
    """The README's first Python block runs to its end in a fresh folder (its asserts
    included), in a process of its own, and leaves the journal it names there with the
    engines' lock file beside it, as the README says."""
    out = run_python(python_block(0, "quick start"), tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["journal.db", "journal.db-engines"]


# Runs the README's poll loop with the Engine it builds made on the paper venue (every
# other argument as written, so the real constructor checks their names), holding 20 Yes
# of TICKER under a stop-loss at 0.35. Kalshi's host is routed to the loopback servers,
# so the feed the loop starts reads the order book the test serves there; the paper
# engine answers `exchange_names()` with the venue the block asked for. A clock moves
# 100 s per reading, so every round evicts and the third snapshots; each sleep waits
# for one more reading of the feed, and the third runs the README's journal query of
# the stop's exit (with the exit still open) and is a Ctrl-C.
POLL_LOOP_RUNNER = r"""
import json, sys, time, types
import _quorvel
import _quorvel_testkit as testkit

block, query, host, port, ca, scale, patience = sys.argv[1:8]
testkit.route(host, int(port))
testkit.trust(ca)
testkit.time_scale(float(scale))
TICKER = "KXFED-25DEC-H0"

calls, checks, made = [], [], {}

class Watched:
    def __init__(self, engine, venue):
        self._engine, self._venue = engine, venue
    def __getattr__(self, name):
        calls.append(name)
        return getattr(self._engine, name)
    def exchange_names(self):
        calls.append("exchange_names")
        return [self._venue if n == "paper" else n for n in self._engine.exchange_names()]
    def check_contingent_triggers(self, market, price):
        calls.append("check_contingent_triggers")
        fired = self._engine.check_contingent_triggers(market, price)
        checks.append((market, price, fired))
        return fired

def paper_engine(**kwargs):
    engine = _quorvel.Engine(**dict(kwargs, exchange_type="paper"))
    engine.submit_order(_quorvel.OrderRequest(TICKER, _quorvel.Side.Yes, _quorvel.OrderSide.Buy, 20.0, 0.42))
    engine.tick(TICKER, 0.41)
    made["stop"] = engine.add_stop_loss(TICKER, _quorvel.Side.Yes, _quorvel.OrderSide.Sell, 20.0, 0.35)
    made["engine"] = engine
    return Watched(engine, kwargs["exchange_type"])

fake = types.ModuleType("_quorvel")
fake.__dict__.update({k: v for k, v in vars(_quorvel).items() if not k.startswith("__")})
fake.Engine = paper_engine
sys.modules["_quorvel"] = fake

now = [0.0]
def monotonic():
    now[0] += 100.0
    return now[0]
real_sleep, real_clock = time.sleep, time.perf_counter
sleeps = []
def sleep(secs):
    sleeps.append(secs)
    if len(sleeps) == 3:
        # The README's journal query of the stop's exit, while the exit works.
        found = {"stop_id": made["stop"]}
        exec(compile(query, "README journal query", "exec"), found)
        made["exit"] = (found["exit_id"], [(o.id, str(o.order_side), o.size, o.price)
                                           for o in made.pop("engine").open_orders()])
        raise KeyboardInterrupt
    end = real_clock() + float(patience)
    # The loop names its feeds itself: the one it started is the engine's only feed.
    while sum(m.update_count for m in made["engine"].all_feed_metrics().values()) < len(sleeps):
        assert real_clock() < end, "the feed read no book"
        real_sleep(0.003)
time.monotonic, time.sleep = monotonic, sleep

block_globals = {"__name__": "__main__"}  # kept past the block: only its own `del` releases the engine
exec(compile(block, "README poll loop", "exec"), block_globals)
print("after the block", json.dumps({"calls": sorted(set(calls)), "polls": calls.count("poll_fills"),
                                     "checks": checks, "exit": made["exit"]}), flush=True)
"""

TICKER = "KXFED-25DEC-H0"


def test_readme_poll_loop_runs(tmp_path, servers):
    """The README's poll loop runs against the real API: every call it makes exists and
    takes its arguments, each round polls, starts the feed of the stop's market once and
    checks the stop at the feed's price, evicts and snapshots, a Ctrl-C ends the loop,
    and its `del` releases the engine at once. The stop holds at the book's first mid
    (0.50) and fires once at its second (0.30), and the README's journal query finds
    the exit the firing sent."""
    book = "/trade-api/v2/markets/%s/orderbook" % TICKER
    servers.script(book, Reply(200, json.dumps({"orderbook": {"yes": [[49, 10]], "no": [[49, 10]]}})),
                   Reply(200, json.dumps({"orderbook": {"yes": [[29, 10]], "no": [[69, 10]]}})))
    (tmp_path / "kalshi-key.pem").write_text("-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n")
    out = run_python(POLL_LOOP_RUNNER, tmp_path,
                     [python_block(1, "poll loop"), python_block_with("FROM contingent_orders", "journal query of a stop's exit"),
                      "api.elections.kalshi.com", str(servers.https_port),
                      servers.ca_pem, str(0.005 * SLOWDOWN), str(10 * SLOWDOWN)],
                     KALSHI_KEY_ID="key-id", QUORVEL_LOG="warn", NO_COLOR="1")
    assert out.returncode == 0, out.stdout + out.stderr
    released = out.stdout.index("engine shutting down")
    after = out.stdout.index("after the block")
    assert released < after, out.stdout
    ran = json.loads(out.stdout[after:].split("\n")[0].split(" ", 3)[3])
    assert ran["calls"] == ["check_contingent_triggers", "evict_stale_orders", "exchange_names", "feed_snapshot",
                            "pending_contingent_orders", "poll_fills", "recover_state", "snapshot_positions",
                            "start_feed"]
    assert ran["polls"] == 3 and ran["calls"].count("start_feed") == 1
    checks = [(market, round(price, 9), fired) for market, price, fired in ran["checks"]]
    assert checks[-1] == (TICKER, 0.3, 1) and set(checks[:-1]) <= {(TICKER, 0.5, 0)}, checks
    assert len(servers.requests_to(book)) >= 2
    exit_id, open_orders = ran["exit"]
    assert open_orders == [[exit_id, "OrderSide.Sell", 20.0, pytest.approx(0.3)]]


def heading_anchor(heading):
    """The anchor a Markdown renderer gives a heading: lower case, punctuation dropped
    (hyphens and underscores kept), spaces as hyphens."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def test_readme_contents_and_links():
    """The README's contents link every page of docs/ (but the code map), and every
    relative link of the README and the docs pages leads to a file, and to a heading
    of that page when it names one; no page has two headings of one anchor."""
    root = os.path.dirname(README)
    docs = sorted(f for f in os.listdir(os.path.join(root, "docs")) if f.endswith(".md"))
    pages = ["README.md"] + ["docs/" + f for f in docs]
    texts, anchors = {}, {}
    for page in pages:
        with open(os.path.join(root, page), encoding="utf-8") as f:
            texts[page] = re.sub(r"^```.*?^```", "", f.read(), flags=re.S | re.M)
        anchors[page] = [heading_anchor(h) for h in re.findall(r"^#{1,6} (.+)$", texts[page], re.M)]
        assert len(set(anchors[page])) == len(anchors[page]), f"{page}: two headings share an anchor"
    contents = texts["README.md"].split("\n## Contents\n", 1)[1].split("\n## ", 1)[0]
    assert sorted(set(re.findall(r"\]\(docs/([^)#]+\.md)\)", contents))) == sorted(set(docs) - {"ARCHITECTURE.md"})
    broken = []
    for page in pages:
        for target in re.findall(r"\]\(([^)\s]+)\)", texts[page]):
            if re.match(r"[a-z]+:", target):
                continue
            path, _, anchor = target.partition("#")
            dest = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            if not os.path.exists(os.path.join(root, dest)) or anchor and anchor not in anchors.get(dest, [anchor]):
                broken.append(f"{page}: {target}")
    assert broken == []
