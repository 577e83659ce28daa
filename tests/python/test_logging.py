"""The log output as seen from Python.

Importing the module installs the log filter from QUORVEL_LOG and NO_COLOR.
Nothing reachable from Python emits an event yet, so what can be observed
here is that the installation itself is silent whatever the environment
holds: an import prints nothing on either stream, even with every level
enabled, and a value that does not parse (or is not valid UTF-8) is dropped
without a word. Which events each filter shows, and the line format, are
covered by the native tests of the logging facility.
"""

import os
import subprocess
import sys

import pytest

CHILD = "import _quorvel; print('ok')"


def import_with_env(**overrides):
    env = {k.encode(): v.encode() for k, v in os.environ.items()}
    for name in (b"QUORVEL_LOG", b"NO_COLOR"):
        env.pop(name, None)
    for name, value in overrides.items():
        if value is not None:
            env[name.encode()] = value if isinstance(value, bytes) else value.encode()
    return subprocess.run([sys.executable, "-c", CHILD], capture_output=True, env=env, timeout=60)


@pytest.mark.parametrize(
    "quorvel_log, no_color",
    [
        (None, None),
        ("trace", None),
        ("trace", "1"),
        ("_quorvel=trace,5", ""),
        ("info,_quorvel::engine=loud", None),
        ("", None),
        (b"\xff\xfe", b"\xff"),
    ],
    ids=["unset", "trace", "trace-no-color", "target-trace", "invalid", "empty", "not-utf8"],
)
def test_import_is_silent(quorvel_log, no_color):
    proc = import_with_env(QUORVEL_LOG=quorvel_log, NO_COLOR=no_color)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == b"ok\n"
    assert proc.stderr == b""
