"""The module behaves the same whatever locale the user's process sets.

A user's program may run under a locale with a decimal comma (de_DE,
fr_FR), the Turkish one (whose case mapping leaves 'I' and 'i' alone
byte by byte) or a Latin-1 one (whose file names are Latin-1 bytes).
A child interpreter sets each with `locale.setlocale(LC_ALL, "")` from
its environment before importing the module, then prints what depends on
text handling: the enum texts, the log lines a filter written in capitals
lets through, a feed's settings (its URL's secret query names in
capitals, a number), and the files a journal and a collector store
create (listed and opened as the user's own code does). Its output must
be the one under C.UTF-8. Messages stay in English (LC_MESSAGES=C): the
operating system's own texts may be translated, as Python's are.

The venues' tables of replies that quote the request back run again under
the Turkish locale, whose case mapping once let a signature header through
unmasked.
"""

import os
import re
import subprocess
import sys

import pytest

LOCALES = ["tr_TR.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8", "de_DE.ISO-8859-1"]

PROBE = r"""
import locale, os, sqlite3, sys
locale.setlocale(locale.LC_ALL, "")
import _quorvel as q
import _quorvel_testkit as testkit

folder = sys.argv[1]
for name in sorted(dir(q)):
    cls = getattr(q, name)
    if isinstance(cls, type):
        for key, member in vars(cls).items():
            if type(member) is cls:
                print("enum", name, key, str(member))

journal = os.path.join(folder, "j\u00f6urnal.db")
store = os.path.join(folder, "c\u00f6llector.db")
e = q.Engine(db_path=journal)
print("persistence", e.has_persistence(), flush=True)
e.submit_order(q.OrderRequest("m1", q.Side.Yes, q.OrderSide.Buy, 2.5, 0.25))
testkit.route("feed.example", 1)
e.start_feed("r", "rest", url="https://feed.example/p?SIG=QRY-s3cr3t&CREDENTIAL=CRED-s3cr3t&x=1", interval=60.5)
e.stop_feeds()
config = q.CollectorConfig(["m1"], db_path=store)
print("collector", config.db_path == store)
c = q.Collector(config)
for name in sorted(os.listdir(folder)):
    print("file", name, os.path.exists(os.path.join(folder, name)))
con = sqlite3.connect(journal)
print("journal", con.execute("SELECT market_id, size, price FROM order_events").fetchall())
con.close()
del e, c
"""

# The parts of a log line that differ from run to run: its time stamp and
# the run ids.
VARYING = [(re.compile(rb"^\S+Z +", re.M), b""),
           (re.compile(rb"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"), b"<uuid>")]


def locale_available(name):
    probe = f"import locale; locale.setlocale(locale.LC_ALL, {name!r})"
    return subprocess.run([sys.executable, "-c", probe], capture_output=True).returncode == 0


def under_locale(name, code, *args, **extra):
    """Runs `code` in a child interpreter whose locale comes from LANG=`name`
    (messages in English); returns its exit status and output."""
    if not locale_available(name):
        pytest.skip(f"locale {name} is not installed (scripts/deps generates it)")
    env = {k: v for k, v in os.environ.items() if not k.startswith("LC_") and k not in ("LANG", "LANGUAGE")}
    env.update(LANG=name, LC_MESSAGES="C", PYTHONIOENCODING="utf-8", NO_COLOR="1", **extra)
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, env=env, timeout=120)


def probe(name, folder):
    os.mkdir(folder)
    proc = under_locale(name, PROBE, str(folder), QUORVEL_LOG="INFO,_quorvel::feeds=DEBUG")
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    out = proc.stdout.replace(os.fsencode(folder), b"<folder>")
    for pattern, replacement in VARYING:
        out = pattern.sub(replacement, out)
    # A feed's own polls may or may not have begun before it stopped.
    return [line for line in out.decode("utf-8", "replace").splitlines()
            if "_quorvel::feeds" not in line or "starting feed" in line]


@pytest.mark.parametrize("name", LOCALES)
def test_texts_numbers_and_files_are_those_of_the_c_locale(tmp_path, name):
    expected = probe("C.UTF-8", tmp_path / "c")
    assert "file j\u00f6urnal.db True" in expected and "file c\u00f6llector.db True" in expected
    assert any("INFO _quorvel::engine: order submitted" in line for line in expected)
    assert any("SIG=***&CREDENTIAL=***&x=1" in line and "60.5" in line for line in expected)
    assert probe(name, tmp_path / "other") == expected


def test_echoed_credentials_are_masked_under_the_turkish_locale():
    """One reply kind and quote form per venue: the form does not matter to
    which credentials are held, the header names (with capital I's) do."""
    here = os.path.dirname(__file__)
    files = [os.path.join(here, f"test_{v}.py") for v in ("alpaca", "coinbase", "hyperliquid", "ibkr", "kalshi",
                                                          "limitless", "polymarket", "robinhood")]
    proc = under_locale("tr_TR.UTF-8", "import sys, pytest; sys.exit(pytest.main(sys.argv[1:]))",
                        "-q", "-p", "no:xdist", "-p", "no:cacheprovider", "-k", "credentials_echoed and 400-raw",
                        *files)
    out = proc.stdout.decode(errors="replace")
    assert proc.returncode == 0 and re.search(r"^8 passed", out, re.M), out[-4000:]
