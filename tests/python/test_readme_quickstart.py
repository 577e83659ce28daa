"""The README's quick start is run as written, so it cannot drift from the API."""

import os
import re
import subprocess
import sys

import _quorvel
from helpers import SLOWDOWN

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def quick_start():
    with open(README, encoding="utf-8") as f:
        blocks = re.findall(r"^```python\n(.*?)^```", f.read(), re.S | re.M)
    assert blocks, "README.md holds no ```python block"
    return blocks[0]


def test_readme_quick_start_runs(tmp_path):
    """The README's first Python block runs to its end in a fresh folder (its asserts
    included), in a process of its own, and leaves the journal it names there."""
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(_quorvel.__file__)))
    out = subprocess.run([sys.executable, "-c", quick_start()], cwd=tmp_path, capture_output=True, text=True,
                         env=env, timeout=60 * SLOWDOWN)
    assert out.returncode == 0, out.stdout + out.stderr
    assert (tmp_path / "journal.db").exists()
