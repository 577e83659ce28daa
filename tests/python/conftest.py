"""Fixtures shared by the Python tests.

Plain helper functions live in helpers.py, imported by the test files that
use them; its asserts are registered here for pytest's rewriting so that
their failures read like those of the tests.
"""

import gc
import os
import signal
import sys

import pytest

# tests/servers is imported as the package `servers`.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

pytest.register_assert_rewrite("helpers")


def pytest_configure(config):
    """The Ctrl-C tests need the interpreter's own SIGINT handler (raising
    KeyboardInterrupt), which Python does not install when the process
    starts with SIGINT ignored, as the background jobs of a non-interactive
    shell do: without it those tests would wait for ever."""
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


def pytest_collection_modifyitems(config, items):
    """The ASan+UBSan pass (make sanitize-asan) leaves out the tests listed in
    the file QUORVEL_SANITIZER_SKIP names: tests whose every native basic
    block the tests it runs reach too (scripts/sanitizer/select-tests). The
    release pass sets nothing and runs them all. The setting is taken out of
    the environment once read: a pytest run that a test starts in a child
    runs the tests it names."""
    path = os.environ.pop("QUORVEL_SANITIZER_SKIP", None)
    if not path:
        return
    with open(path) as f:
        skip = {line.strip() for line in f if line.strip() and not line.startswith("#")}
    left = [item for item in items if item.nodeid in skip]
    if left:
        config.hook.pytest_deselected(items=left)
        items[:] = [item for item in items if item.nodeid not in skip]


def pytest_collection_finish(session):
    """Takes what exists once the tests are collected (imported modules,
    test items, parameter values) out of the cyclic collector's reach: it
    stays alive to the end of the run anyway, and every full collection
    (release_engines, after each of about a thousand tests) then walks only
    what the tests themselves made instead of the whole collected suite."""
    gc.collect()
    gc.freeze()


@pytest.fixture
def release_engines():
    """Collects garbage after the test. pytest.raises keeps the failing frame,
    and with it the engine, in a reference cycle; collecting it here makes the
    engine's shutdown happen inside its own test. A file opts in with
    `pytestmark = pytest.mark.usefixtures("release_engines")`."""
    yield
    gc.collect()


@pytest.fixture
def scaled():
    """Venue waits and time-outs a tenth as long (stretched for slow builds)."""
    import _quorvel_testkit as testkit
    from helpers import SLOWDOWN

    testkit.time_scale(0.1 * SLOWDOWN)
    yield
    testkit.time_scale(1.0)


@pytest.fixture
def clock_shift():
    """testkit.clock_shift(wall=, mono=): the product's clocks shifted for the
    test (a step of the machine's clock, a pause of the process), put back
    after it. `mono` moves only the clock of the placement bounds and the
    engine's checks after a poll (core/clock.hpp mono_now); a venue's
    open-order check counts its settle time on the plain monotonic clock,
    so a test waits past it for real (scaled)."""
    import _quorvel_testkit as testkit

    yield testkit.clock_shift
    testkit.clock_shift(0.0, 0.0)


@pytest.fixture
def db(tmp_path):
    """A journal file path (as text) in the test's own temporary folder."""
    return str(tmp_path / "journal.db")


@pytest.fixture(scope="session")
def _loopback():
    """The loopback servers of the run, routed and trusted through the testkit."""
    from servers import loopback

    servers = loopback.routed_servers()
    yield servers
    # The routes stay until the process ends: an engine still alive then
    # (one a failed test's traceback holds) shuts down against the closed
    # loopback ports, never against a real resolution of their names.
    gc.collect()
    servers.close()


@pytest.fixture
def servers(_loopback):
    """The loopback servers with no scripts and nothing recorded."""
    _loopback.clear()
    yield _loopback
    _loopback.clear()
