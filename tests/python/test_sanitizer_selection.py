"""The choice of the tests the sanitizer pass leaves out (scripts/sanitizer/select-tests).

A test left out must reach no native block that the tests kept miss, and a
test that could not be judged (failed, skipped, a child not measured) is
always kept: a wrong choice would silently run native code without the
sanitizers.
"""

import functools
import importlib.machinery
import importlib.util
import os
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "sanitizer", "select-tests")


@functools.cache
def select_module():
    loader = importlib.machinery.SourceFileLoader("select_tests", SCRIPT)
    spec = importlib.util.spec_from_loader("select_tests", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def select():
    return select_module()


def row(blocks, cpu, ok=True, measured=True, testkit=()):
    pack = select_module().pack
    pcs = {"module": pack(blocks)}
    if testkit:
        pcs["testkit"] = pack(testkit)
    return {"ok": ok, "measured": measured, "secs": cpu, "cpu": cpu, "pcs": pcs}


CASES = {
    # a cheap test reaching everything a dear one reaches leaves the dear one out
    "cheaper superset": ({"dear": row([1, 2, 3], 5.0), "cheap": row([1, 2, 3, 4], 0.1)}, {"dear"}),
    # two cheap tests that together reach what a dear one reaches
    "covered by two": ({"dear": row([1, 2, 3, 4], 9.0), "a": row([1, 2], 0.1), "b": row([3, 4], 0.1)}, {"dear"}),
    # one block only the dear test reaches keeps it
    "one block of its own": ({"dear": row([1, 2, 9], 9.0), "a": row([1, 2], 0.1)}, set()),
    # the same offset in the test module is another block
    "test module's blocks apart": ({"dear": row([1], 9.0, testkit=[1]), "a": row([1], 0.1)}, set()),
    # failed, or with a child not measured: kept whatever it reaches
    "not judged": ({"failed": row([1], 0.1, ok=False), "child": row([1], 0.1, measured=False),
                    "a": row([1, 2], 0.1)}, set()),
    # a test reaching nothing native runs nothing the sanitizers could check
    "nothing native": ({"python": row([], 1.0), "a": row([5], 0.1)}, {"python"}),
}


@pytest.mark.parametrize("rows,left_out", CASES.values(), ids=CASES.keys())
def test_left_out_tests_reach_nothing_the_kept_ones_miss(select, rows, left_out):
    got, chosen = select.choose(rows)
    assert set(got) == left_out
    assert set(got) | chosen == set(rows) and not set(got) & chosen
    reached = {(t, int(b)) for tid in rows for t, p in rows[tid]["pcs"].items() for b in select.unpack(p)}
    kept = {(t, int(b)) for tid in chosen for t, p in rows[tid]["pcs"].items() for b in select.unpack(p)}
    assert kept == reached


def test_the_listed_tests_are_left_out_only_when_the_sanitizer_pass_asks(tmp_path):
    """The suite's conftest reads the list only where QUORVEL_SANITIZER_SKIP names it."""
    test = tmp_path / "test_some.py"
    test.write_text("def test_kept():\n    pass\n\ndef test_left_out():\n    pass\n")
    (tmp_path / "conftest.py").write_text(open(os.path.join(os.path.dirname(__file__), "conftest.py")).read())
    skip = tmp_path / "skip.txt"
    skip.write_text("# comment\ntest_some.py::test_left_out\n")
    env = {k: v for k, v in os.environ.items() if k != "QUORVEL_SANITIZER_SKIP"}
    for extra, outcome in (({}, "2 passed"), ({"QUORVEL_SANITIZER_SKIP": str(skip)}, "1 passed, 1 deselected")):
        r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-n", "0",
                            "--rootdir", str(tmp_path), str(test)],
                           cwd=tmp_path, env={**env, **extra}, capture_output=True, text=True, timeout=120)
        assert outcome in r.stdout, r.stdout + r.stderr
