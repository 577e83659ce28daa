"""The README's Python blocks are run as written, so they cannot drift from the API,
and its links within the page lead to its headings."""

import os
import re
import subprocess
import sys

import _quorvel
from helpers import SLOWDOWN

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def readme():
    with open(README, encoding="utf-8") as f:
        return f.read()


def python_block(n, what):
    blocks = re.findall(r"^```python\n(.*?)^```", readme(), re.S | re.M)
    assert len(blocks) > n, f"README.md holds no {what} (```python block {n + 1})"
    return blocks[n]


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
# other argument as written, so the real constructor checks their names), its feed
# prices read from the real engine and then given as 0.5, and a clock that moves 100 s
# per reading, so every round evicts and the third snapshots; the third sleep is a Ctrl-C.
POLL_LOOP_RUNNER = r"""
import sys, time, types
import _quorvel

calls = []

class Watched:
    def __init__(self, engine):
        self._engine = engine
    def __getattr__(self, name):
        calls.append(name)
        return getattr(self._engine, name)
    def feed_snapshot(self, name):
        calls.append("feed_snapshot")
        assert self._engine.feed_snapshot(name) is None
        return types.SimpleNamespace(price=0.5)

def paper_engine(**kwargs):
    engine = _quorvel.Engine(**dict(kwargs, exchange_type="paper"))
    engine.add_stop_loss("fed-cut", _quorvel.Side.Yes, _quorvel.OrderSide.Sell, 5.0, 0.35)
    return Watched(engine)

fake = types.ModuleType("_quorvel")
fake.__dict__.update({k: v for k, v in vars(_quorvel).items() if not k.startswith("__")})
fake.Engine = paper_engine
sys.modules["_quorvel"] = fake

now = [0.0]
def monotonic():
    now[0] += 100.0
    return now[0]
sleeps = []
def sleep(secs):
    sleeps.append(secs)
    if len(sleeps) == 3:
        raise KeyboardInterrupt
time.monotonic, time.sleep = monotonic, sleep

block_globals = {"__name__": "__main__"}  # kept past the block: only its own `del` releases the engine
exec(compile(sys.argv[1], "README poll loop", "exec"), block_globals)
print("after the block", sorted(set(calls)), calls.count("poll_fills"), flush=True)
"""


def test_readme_poll_loop_runs(tmp_path):
    """The README's poll loop runs against the real API: every call it makes exists and
    takes its arguments, each round polls, checks the stops at the feed's price, evicts
    and snapshots, a Ctrl-C ends the loop, and its `del` releases the engine at once."""
    (tmp_path / "kalshi-key.pem").write_text("-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n")
    out = run_python(POLL_LOOP_RUNNER, tmp_path, [python_block(1, "poll loop")], KALSHI_KEY_ID="key-id", QUORVEL_LOG="warn",
                     NO_COLOR="1")
    assert out.returncode == 0, out.stdout + out.stderr
    released = out.stdout.index("engine shutting down")
    after = out.stdout.index("after the block")
    assert released < after, out.stdout
    assert out.stdout[after:].split("\n")[0] == (
        "after the block ['check_contingent_triggers', 'evict_stale_orders', 'feed_snapshot', "
        "'pending_contingent_orders', 'poll_fills', 'recover_state', 'snapshot_positions'] 3")
    assert (tmp_path / "kalshi.db").exists()


def heading_anchor(heading):
    """The anchor a Markdown renderer gives a heading: lower case, punctuation dropped
    (hyphens and underscores kept), spaces as hyphens."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def test_readme_contents_and_links():
    """The contents list every section and subsection after it, in order and by their
    anchors, and every link within the page leads to a heading."""
    text = re.sub(r"^```.*?^```", "", readme(), flags=re.S | re.M)
    headings = re.findall(r"^(##|###) (.+)$", text, re.M)
    anchors = [heading_anchor(h) for _, h in headings]
    assert len(set(anchors)) == len(anchors), "two headings share an anchor"
    contents = text.split("\n## Contents\n", 1)[1].split("\n## ", 1)[0]
    listed = re.findall(r"^( *)- \[(.+)\]\(#(.+)\)$", contents, re.M)
    after = headings[[h for _, h in headings].index("Contents") + 1:]
    assert [(len(indent) // 2 + 2, name, anchor) for indent, name, anchor in listed] == \
        [(len(level), h, heading_anchor(h)) for level, h in after]
    missing = sorted({a for a in re.findall(r"\]\(#([^)]+)\)", text)} - set(anchors))
    assert missing == []
