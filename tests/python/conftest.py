"""Fixtures shared by the Python tests.

Plain helper functions live in helpers.py, imported by the test files that
use them; its asserts are registered here for pytest's rewriting so that
their failures read like those of the tests.
"""

import gc

import pytest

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
