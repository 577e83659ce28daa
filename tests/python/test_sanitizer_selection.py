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
import shutil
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


IDS = [f"tests/python/test_{f}.py::test_{i}" for f in "ab" for i in range(40)]
CHANGED = "tests/python/test_b.py"

THIS_RUN = {
    # of the listed tests, those of the turn's slice run, and those of a changed file whatever the turn
    "slice and changed file": (4, {CHANGED}, lambda sel, t: sel.slice_of(t, 4) != 1 and not t.startswith(CHANGED)),
    "one slice: all listed run each time": (1, set(), lambda sel, t: False),
    # what git cannot tell runs: no commit count, or no way to tell the changed files
    "no turn": (None, set(), lambda sel, t: False),
    "changed files unknown": (4, None, lambda sel, t: False),
}


@pytest.mark.parametrize("slices,changed,left_out", THIS_RUN.values(), ids=THIS_RUN.keys())
def test_a_run_leaves_out_the_listed_tests_of_other_slices_in_unchanged_files(select, slices, changed, left_out):
    turn = None if slices is None else 1 % slices
    got = select.left_out_this_run(IDS, slices or 4, turn, changed)
    assert got == [t for t in IDS if left_out(select, t)]


@pytest.mark.parametrize("slices", [4, 5])
def test_each_listed_test_runs_on_one_of_any_slices_commits_in_a_row(select, slices):
    ran = [set(IDS) - set(select.left_out_this_run(IDS, slices, turn, set())) for turn in range(slices)]
    assert all(ran) and sum(map(len, ran)) == len(IDS) and set().union(*ran) == set(IDS)


def test_the_turn_follows_the_commit_count_and_a_changed_test_file_runs(select, tmp_path):
    """A git work tree: the list records the commit it was chosen at; a test
    file changed since (committed or not) runs whole, and where that commit
    is unknown, or there is no repository, every listed test runs."""
    repo = tmp_path / "repo"
    (repo / "tests" / "python").mkdir(parents=True)

    def git(*args):
        subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@t", *args], cwd=repo, check=True,
                       capture_output=True)

    git("init", "-q")
    for f in "ab":
        (repo / "tests" / "python" / f"test_{f}.py").write_text("def test_0():\n    pass\n")
    git("add", "-A")
    git("commit", "-q", "-m", "first")
    chosen_at = select.git("rev-parse", "HEAD", root=repo).strip()
    (repo / "tests" / "python" / "test_b.py").write_text("def test_0():\n    assert True\n")
    git("commit", "-q", "-am", "second")
    listed = tmp_path / "skip.txt"
    out = tmp_path / "out.txt"
    for recorded, expected in ((chosen_at, select.left_out_this_run(IDS, 4, 2 % 4, {CHANGED})),
                               ("0" * 40, []), (None, [])):
        listed.write_text("# header\n" + (f"{select.CHOSEN_AT}{recorded}\n" if recorded else "") + "\n".join(IDS) + "\n")
        assert select.this_run(str(listed), str(out), 4, root=repo) == 0
        assert select.read_list(str(out))[0] == expected, recorded
    (repo / ".git").rename(tmp_path / "moved.git")
    listed.write_text(f"{select.CHOSEN_AT}{chosen_at}\n" + "\n".join(IDS) + "\n")
    select.this_run(str(listed), str(out), 4, turn=1, root=repo)
    assert select.read_list(str(out))[0] == []


def git_in(repo, *args):
    r = subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@t", *args], cwd=repo, capture_output=True,
                       text=True)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


def history(repo, commits):
    """A repository of `commits` commits whose test files (those of IDS) all
    come with the first; the later ones change a file outside the tests.
    Returns the commits' hashes, first to last."""
    (repo / "tests" / "python").mkdir(parents=True)
    git_in(repo, "init", "-q")
    for f in "ab":
        (repo / "tests" / "python" / f"test_{f}.py").write_text("def test_0():\n    pass\n")
    shas = []
    for i in range(commits):
        (repo / "notes.txt").write_text(f"{i}\n")
        git_in(repo, "add", "-A")
        git_in(repo, "commit", "-q", "-m", f"commit {i}")
        shas.append(git_in(repo, "rev-parse", "HEAD"))
    return shas


def listed_at(tmp_path, chosen_at):
    skip = tmp_path / "skip.txt"
    skip.write_text(f"# header\n{select_module().CHOSEN_AT}{chosen_at}\n" + "\n".join(IDS) + "\n")
    return skip


def left_out_in(select, skip, repo, turn=None):
    out = skip.parent / "out.txt"
    assert select.this_run(str(skip), str(out), 4, turn, root=repo) == 0
    return select.read_list(str(out))[0]


def test_the_turn_is_the_commit_count_modulo_the_slices(select, tmp_path):
    """Counts past the number of slices turn round again: each count takes a
    slice, and no count leaves every listed test out."""
    repo = tmp_path / "repo"
    shas = history(repo, 8)
    skip = listed_at(tmp_path, shas[0])
    for count in range(3, 9):
        git_in(repo, "checkout", "-q", "--detach", shas[count - 1])
        assert left_out_in(select, skip, repo) == select.left_out_this_run(IDS, 4, count % 4, set()), count


def test_a_shallow_clone_runs_every_listed_test(select, tmp_path, capsys):
    """A clone of depth N counts N commits whatever HEAD is, so a CI cloning
    at a fixed depth would run the same slice on every commit. Here the
    depth still reaches the commit the list records."""
    origin = tmp_path / "origin"
    shas = history(origin, 10)
    skip = listed_at(tmp_path, shas[6])
    clone = tmp_path / "clone"
    git_in(tmp_path, "clone", "-q", "--depth", "4", origin.as_uri(), str(clone))
    assert git_in(clone, "cat-file", "-t", shas[6]) == "commit"
    assert left_out_in(select, skip, clone) == []
    assert "shallow clone" in capsys.readouterr().out
    # the whole history fetched, the count is HEAD's own again
    git_in(clone, "fetch", "-q", "--unshallow")
    assert left_out_in(select, skip, clone) == select.left_out_this_run(IDS, 4, 10 % 4, set())


# How a git that cannot say whether the clone is shallow answers
# `git rev-parse --is-shallow-repository`.
UNANSWERING_GIT = {
    # a git before 2.15 passes the option it does not know through to its output
    "echoes the option": "echo --is-shallow-repository; exit 0",
    "refuses the option": "echo 'error: unknown option' >&2; exit 129",
}


@pytest.mark.parametrize("turn", [None, 1], ids=["no slice asked", "slice asked"])
@pytest.mark.parametrize("answer", UNANSWERING_GIT.values(), ids=UNANSWERING_GIT.keys())
def test_a_clone_git_cannot_say_is_whole_is_taken_for_a_shallow_one(select, tmp_path, monkeypatch, capsys, answer,
                                                                    turn):
    """A whole history of 6 commits, whose count takes slice 2, behind a git that answers every
    question but whether the clone is shallow: its count may be a clone's depth, so every listed
    test runs and the pass says why; a slice asked for is taken all the same."""
    repo = tmp_path / "repo"
    shas = history(repo, 6)
    skip = listed_at(tmp_path, shas[0])
    assert left_out_in(select, skip, repo) == select.left_out_this_run(IDS, 4, 6 % 4, set())
    fake = tmp_path / "bin"
    fake.mkdir()
    (fake / "git").write_text(f'#!/bin/sh\nif [ "$1 $2" = "rev-parse --is-shallow-repository" ]; then {answer}; fi\n'
                              f'exec "{shutil.which("git")}" "$@"\n')
    (fake / "git").chmod(0o755)
    monkeypatch.setenv("PATH", f"{fake}{os.pathsep}{os.environ['PATH']}")
    capsys.readouterr()
    if turn is None:
        assert left_out_in(select, skip, repo) == []
        assert "git cannot say whether this clone is shallow" in capsys.readouterr().out
    else:
        assert left_out_in(select, skip, repo, turn) == select.left_out_this_run(IDS, 4, turn, set())
        assert "as asked" in capsys.readouterr().out


@pytest.mark.parametrize("turn", [0, 3])
def test_a_slice_asked_for_is_taken_in_a_shallow_clone(select, tmp_path, turn):
    """The pass's command line (ASAN_SLICE last) in a clone of depth 5, whose count would take
    slice 1: the slice asked for runs, and the listed tests of the others are left out."""
    origin = tmp_path / "origin"
    shas = history(origin, 10)
    clone = tmp_path / "clone"
    git_in(tmp_path, "clone", "-q", "--depth", "5", origin.as_uri(), str(clone))
    assert git_in(clone, "rev-parse", "--is-shallow-repository") == "true"
    # the script run from the clone takes the clone's history, as the pass's does its checkout's
    scripts = clone / "scripts" / "sanitizer"
    scripts.mkdir(parents=True)
    for name in ("select-tests", "trace_pc_plugin.py"):
        shutil.copy(os.path.join(os.path.dirname(SCRIPT), name), scripts / name)
    skip = listed_at(tmp_path, shas[6])
    out = tmp_path / "out.txt"
    r = subprocess.run([sys.executable, str(scripts / "select-tests"), "--this-run", str(skip), str(out), "4",
                        str(turn)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert select.read_list(str(out))[0] == select.left_out_this_run(IDS, 4, turn, set())
    assert f"slice {turn} of 4 runs (as asked)" in r.stdout, r.stdout


def test_the_slices_are_the_same_in_every_interpreter(tmp_path):
    """The slice of a test must not depend on the process: Python's own
    str hash is salted a run, and would run other tests than the slice
    names, skipping some for ever."""
    repo = tmp_path / "repo"
    shas = history(repo, 1)
    skip = listed_at(tmp_path, shas[0])
    code = ("import runpy, sys; s = runpy.run_path(sys.argv[1]);"
            " s['this_run'](sys.argv[2], sys.argv[3], 4, 1, root=sys.argv[4])")
    got = []
    for seed in ("1", "2"):
        out = tmp_path / f"out{seed}.txt"
        subprocess.run([sys.executable, "-c", code, SCRIPT, str(skip), str(out), str(repo)], check=True,
                       env={**os.environ, "PYTHONHASHSEED": seed}, capture_output=True)
        got.append(out.read_text())
    assert got[0] == got[1]
    assert 0 < len(got[0].splitlines()) - 1 < len(IDS)


@pytest.mark.parametrize("staged", [False, True], ids=["unstaged", "staged"])
def test_an_uncommitted_change_of_a_test_file_runs_its_listed_tests(select, tmp_path, staged):
    repo = tmp_path / "repo"
    shas = history(repo, 1)
    skip = listed_at(tmp_path, shas[0])
    (repo / "tests" / "python" / "test_b.py").write_text("def test_0():\n    assert True\n")
    if staged:
        git_in(repo, "add", "-A")
    assert left_out_in(select, skip, repo, turn=1) == select.left_out_this_run(IDS, 4, 1, {CHANGED})
