"""Fixtures shared by the Python tests.

Plain helper functions live in helpers.py, imported by the test files that
use them; its asserts are registered here for pytest's rewriting so that
their failures read like those of the tests.
"""

import gc
import os
import sys

import pytest

# tests/servers is imported as the package `servers`.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

pytest.register_assert_rewrite("helpers")


@pytest.fixture
def release_engines():
    """Collects garbage after the test. pytest.raises keeps the failing frame,
    and with it the engine, in a reference cycle; collecting it here makes the
    engine's shutdown happen inside its own test. A file opts in with
    `pytestmark = pytest.mark.usefixtures("release_engines")`."""
    yield
    gc.collect()


@pytest.fixture
def db(tmp_path):
    """A journal file path (as text) in the test's own temporary folder."""
    return str(tmp_path / "journal.db")


@pytest.fixture(scope="session")
def _loopback():
    """The loopback servers of the run, routed and trusted through the testkit."""
    import _quorvel_testkit as testkit
    from servers import loopback

    servers = loopback.LoopbackServers()
    testkit.route(loopback.PLAIN_HOST, servers.http_port)
    testkit.route(loopback.TLS_HOST, servers.https_port)
    testkit.route(loopback.SCRIPTED_HOST, servers.https_port)
    testkit.trust(servers.ca_pem)
    yield servers
    testkit.reset()
    servers.close()


@pytest.fixture
def servers(_loopback):
    """The loopback servers with no scripts and nothing recorded."""
    _loopback.clear()
    yield _loopback
    _loopback.clear()
