"""Sanitizer reports reach the pass's reports folder (scripts/sanitizer/run-pytest).

A process that a sanitizer stops dies with its report; standard error, where
a report goes by default, is captured by pytest or by the test that started
the process, and dropped with it. The pass therefore sends every report to a
file under the folder UBSAN_OPTIONS' and ASAN_OPTIONS' log_path name, prints
those files and fails on them. Here a child started as the tests start theirs
(the module's folder alone on its path) makes a fault the sanitizer reports;
its report must be in that folder. The test removes it again, so that the
pass does not fail on a fault it made on purpose.
"""

import glob
import os
import subprocess
import sys

import pytest

import _quorvel_testkit
from helpers import SLOWDOWN

pytestmark = pytest.mark.skipif(os.environ.get("QUORVEL_SANITIZER") != "asan",
                                reason="only in the ASan+UBSan pass (make sanitize-asan)")


def log_path(options):
    paths = [o[len("log_path="):] for o in os.environ.get(options, "").split(":") if o.startswith("log_path=")]
    return paths[-1] if paths else None


@pytest.mark.parametrize("kind,value,report", [
    ("overflow", 5, "runtime error: signed integer overflow: 5 + 2147483647 cannot be represented in type 'int'"),
    ("heap", 4, "ERROR: AddressSanitizer: heap-buffer-overflow"),
])
def test_a_childs_sanitizer_report_reaches_the_reports_folder(kind, value, report):
    prefix = log_path("UBSAN_OPTIONS")
    assert prefix and prefix == log_path("ASAN_OPTIONS"), "the pass names one reports folder for both"
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(_quorvel_testkit.__file__)))
    code = f"import _quorvel_testkit as t; t.sanitizer_fault({kind!r}, {value})"
    child = subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        child.communicate(timeout=60 * SLOWDOWN)
    finally:
        child.kill()
        child.wait()
    files = glob.glob(f"{glob.escape(prefix)}*.{child.pid}")
    try:
        assert child.returncode != 0
        assert files, f"no report of process {child.pid} under {os.path.dirname(prefix)}"
        text = "".join(open(f, errors="replace").read() for f in files)
        assert report in text, text
    finally:
        for f in files:
            os.remove(f)
