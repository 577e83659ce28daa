"""pytest plugin of the coverage run (scripts/sanitizer/select-tests).

The module and the test module under test are the coverage build's
(-DQUORVEL_TRACE_PC=ON): each marks the basic blocks its native code
reached. Around each test this plugin clears those marks, points the test's
child processes at a folder of their own (QUORVEL_TRACE_PC_DIR), and after
it writes one line to <QUORVEL_TRACE_PC_OUT>/<worker>.jsonl: the test's id,
whether it passed, whether every child it started wrote what it reached
(one killed or ended by _exit did not), its time and CPU time (its
children's included), and the blocks reached,
its children's included.
"""

import base64
import ctypes
import json
import os
import resource
import shutil
import tempfile
import time
import zlib

import numpy as np
import pytest

_libs = None
_out = None
_outcomes = {}


def _load():
    global _libs
    if _libs is None:
        import _quorvel
        import _quorvel_testkit

        _libs = {}
        for tag, mod in (("module", _quorvel), ("testkit", _quorvel_testkit)):
            lib = ctypes.CDLL(mod.__file__)
            lib.quorvel_trace_pc_count.restype = ctypes.c_size_t
            lib.quorvel_trace_pc_take.restype = ctypes.c_size_t
            lib.quorvel_trace_pc_take.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
            _libs[tag] = lib
    return _libs


def _cpu():
    """CPU seconds of this process and of its children waited for."""
    total = 0.0
    for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN):
        r = resource.getrusage(who)
        total += r.ru_utime + r.ru_stime
    return total


def _take(lib):
    n = lib.quorvel_trace_pc_count()
    a = np.empty(n, dtype=np.uint32)
    n = lib.quorvel_trace_pc_take(a.ctypes.data, n)
    return a[:n]


def pack(a):
    """The block offsets `a` as a record holds them: sorted, each as its
    distance from the one before, compressed, in base64."""
    a = np.unique(np.asarray(a, dtype=np.uint32))
    d = np.diff(a, prepend=np.uint32(0)).astype(np.uint32)
    return base64.b64encode(zlib.compress(d.tobytes(), 6)).decode()


def unpack(text):
    """The block offsets a record holds (pack's inverse)."""
    d = np.frombuffer(zlib.decompress(base64.b64decode(text)), dtype=np.uint32)
    return np.cumsum(d, dtype=np.uint64).astype(np.int64)


def pytest_configure(config):
    global _out
    os.environ["QUORVEL_TRACE_PC_PARENT"] = str(os.getpid())
    worker = os.environ.get("PYTEST_XDIST_WORKER", "main")
    _out = open(os.path.join(os.environ["QUORVEL_TRACE_PC_OUT"], worker + ".jsonl"), "a")


def pytest_runtest_logreport(report):
    # Passed: its call passed and no phase failed (a test skipped here may
    # run under the sanitizer, and is kept there).
    if report.failed:
        _outcomes[report.nodeid] = False
    elif report.when == "call":
        _outcomes.setdefault(report.nodeid, report.passed)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    libs = _load()
    for lib in libs.values():
        lib.quorvel_trace_pc_reset()
    folder = tempfile.mkdtemp(prefix="trace-pc-")
    os.environ["QUORVEL_TRACE_PC_DIR"] = folder
    start, cpu = time.perf_counter(), _cpu()
    try:
        yield
    finally:
        secs, cpu = time.perf_counter() - start, _cpu() - cpu
        del os.environ["QUORVEL_TRACE_PC_DIR"]
        reached = {tag: [_take(lib)] for tag, lib in libs.items()}
        measured = True
        for name in os.listdir(folder):
            if not name.endswith(".start"):
                continue
            pcs = os.path.join(folder, name[: -len(".start")] + ".pcs")
            if not os.path.exists(pcs):
                measured = False
                continue
            tag = name.split(".", 1)[0]
            reached.setdefault(tag, []).append(np.fromfile(pcs, dtype=np.uint32))
        shutil.rmtree(folder, ignore_errors=True)
        row = {
            "id": item.nodeid,
            "ok": _outcomes.pop(item.nodeid, False),
            "measured": measured,
            "secs": round(secs, 4),
            "cpu": round(cpu, 4),
            "pcs": {tag: pack(np.concatenate(parts)) for tag, parts in reached.items()},
        }
        _out.write(json.dumps(row) + "\n")
        _out.flush()
