"""The stage runner of scripts/demo, scripts/test and scripts/build (scripts/stages.py), run as those
commands run it: in a process of its own, over small stages that are real commands (shell loops that
print as ninja, apt and debootstrap do, a real pytest run, a real ctest run), checking what a person
and CI see: one line per stage with its log and its time, short progress, the end of a failing
stage's log, the table and the closing line, and the exit status."""
import os
import re
import shlex
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SCRIPTS = ROOT / "scripts"
RUN_TIMEOUT = 120


def run_stages(tmp_path, body, tty=False, interval=0.5):
    """Runs a driver script that makes a Runner and runs the stages in body; returns (exit status,
    output, log folder)."""
    logs = tmp_path / "logs"
    driver = tmp_path / "driver.py"
    driver.write_text(textwrap.dedent(f"""\
        import sys
        sys.path.insert(0, {str(SCRIPTS)!r})
        from stages import Runner
        r = Runner("fake", {str(logs)!r}, tty={tty!r}, interval={interval!r})
        """) + textwrap.dedent(body) + "\nsys.exit(r.summary())\n")
    # Bytes: a terminal's carriage returns must reach the checks as they are.
    result = subprocess.run([sys.executable, str(driver)], capture_output=True, timeout=RUN_TIMEOUT, cwd=tmp_path)
    assert result.stderr == b"", result.stderr
    return result.returncode, result.stdout.decode(), logs


NINJA_40 = "for i in $(seq 40); do echo \"[$i/40] Building CXX object thing$i.o\"; sleep 0.05; done"


def table_match(output, title):
    m = re.search(r"^  " + re.escape(title) + r"\s+(\S+)\s+(\S+)\s+(\S+)\s+([\d.]+ s|\d+ min \d+ s)\s+(ok|FAILED)"
                  r"\s+(\S.*)$", output, re.M)
    assert m, f"no table row for {title!r} in:\n{output}"
    return m


def table_row(output, title):
    """The row's counts, time and result."""
    return table_match(output, title).groups()[:5]


def cache_cell(output, title):
    """What the row says came from a cache ('-' for nothing)."""
    return table_match(output, title)[6]


def test_stage_lines_progress_log_failure_tail_table_and_exit_status(tmp_path):
    status, out, logs = run_stages(tmp_path, f"""
        r.run("build something", ["sh", "-c", {NINJA_40!r}])
        r.run("unit tests", ["sh", "-c", "echo '1/2 Test #1: a ... Passed'; "
                             "echo '95% tests passed, 1 tests failed out of 20'; exit 8"], count="ctest")
        r.run("a python suite", ["sh", "-c", "echo '=== 3 passed, 2 skipped in 0.12s ==='"], count="pytest")
        r.run("broken", ["sh", "-c", "echo first; for i in $(seq 100); do echo line $i; done; exit 3"])
    """)
    assert status == 1
    lines = out.splitlines()

    # One line as each stage starts, naming its log, which holds the stage's whole output.
    starts = re.findall(r"^\[(\d)\] (.*) \.\.\. \(log: (.*)\)$", out, re.M)
    assert [(n, t) for n, t, _ in starts] == [("1", "build something"), ("2", "unit tests"),
                                              ("3", "a python suite"), ("4", "broken")]
    for _, _, log in starts:
        assert Path(log).parent == logs
    build_log = Path(starts[0][2]).read_text()
    assert build_log.count("Building CXX object") == 40

    # Its end, with the time it took: 40 steps 0.05 s apart take 2 s at least.
    done = re.search(r"^\[1\] build something: done in ([\d.]+) s$", out, re.M)
    assert done and 1.9 <= float(done[1]) < 60

    # Progress without a terminal: the step count, a line at most every interval (0.5 s) of the
    # stage's time (which a loaded machine stretches), never the forty lines of the build itself.
    notes = [line for line in lines if re.match(r"^    \[\d+/40\] Building CXX object thing\d+\.o \(", line)]
    assert 1 <= len(notes) <= float(done[1]) / 0.5 + 1, notes
    assert len(notes) < 40
    assert len(lines) - len(notes) < 82

    # A failure: its exit status and the end of its log (the last 40 lines), not the beginning.
    assert re.search(r"^\[2\] unit tests: FAILED after [\d.]+ s \(exit status 8\); the end of its log .*:$", out, re.M)
    assert re.search(r"^\[4\] broken: FAILED after [\d.]+ s \(exit status 3\)", out, re.M)
    tail = out[out.index("[4] broken: FAILED"):]
    assert "    | line 100" in tail and "    | line 61" in tail
    assert "    | line 60\n" not in tail and "| first" not in tail

    # The table: counts from the runners' own output, and the time of each.
    assert table_row(out, "build something") == ("-", "-", "-", done[1] + " s", "ok")
    assert table_row(out, "unit tests")[:3] == ("19", "1", "0")
    assert table_row(out, "unit tests")[4] == "FAILED"
    assert table_row(out, "a python suite")[:3] == ("3", "0", "2")
    assert table_row(out, "broken")[:3] == ("-", "-", "-")
    # The closing line CI reads: a stage that failed without counts counts once.
    assert lines[-1] == "22 passed, 2 failed, 2 skipped"


def test_all_passing_exits_zero(tmp_path):
    status, out, _ = run_stages(tmp_path, """
        r.run("one check", ["true"], count="one")
        r.run("fuzzing", ["sh", "-c", "echo 'fuzz_manifest: 1234 runs in 1 s, nothing found'; "
                          "echo 'fuzz_packet: 99 runs in 1 s, nothing found'"], count="fuzz")
        r.run("static checks", ["sh", "-c", "echo 'format: 80 files, all formatted'; "
                                "echo 'tidy: 1 of 2 sources (a.cpp)'; echo 'tidy: 2 of 2 sources (b.cpp)'; "
                                "echo \\"cache: clang-tidy's findings for 1 of 2 sources\\"; "
                                "echo 'tidy: 2 sources, nothing found'; "
                                "echo 'shell: 9 scripts, nothing found'"], count="checks")
    """)
    assert status == 0, out
    assert table_row(out, "one check")[:3] == ("1", "0", "0")
    assert table_row(out, "fuzzing")[:3] == ("2", "0", "0")
    # A check's progress lines, and what came from a cache, are not checks of their own.
    assert table_row(out, "static checks")[:3] == ("3", "0", "0")
    assert cache_cell(out, "static checks") == "clang-tidy's findings for 1 of 2 sources"
    assert cache_cell(out, "one check") == "-"
    assert out.splitlines()[-1] == "6 passed, 0 failed"
    assert "FAILED" not in out


@pytest.mark.parametrize("count, output, exit_status, expected", [
    # A runner that says nothing countable but fails still fails its layer.
    ("ctest", "Segmentation fault", 139, ("0", "1", "0")),
    ("pytest", "ERROR: file or directory not found: nowhere", 4, ("0", "1", "0")),
    ("pytest", "== 1 failed, 4 passed, 1 error in 3.1s ==", 1, ("4", "2", "0")),
    ("fuzz", "fuzz_manifest: 10 runs in 1 s, nothing found\nfuzz_packet: FAILED (exit status 77); the end", 1,
     ("1", "1", "0")),
    ("fuzz", "fuzz: the fuzz preset did not build", 1, ("0", "1", "0")),
    ("checks", "format: 80 files, all formatted\nerror: a finding\ntidy: clang-tidy found the above in 40 sources",
     1, ("1", "1", "0")),
    ("one", "whatever it says", 1, ("0", "1", "0")),
    # Counts that say a test failed fail the layer even when the runner's exit status is 0.
    ("ctest", "90% tests passed, 1 tests failed out of 10", 0, ("9", "1", "0")),
])
def test_failed_layers_are_counted(tmp_path, count, output, exit_status, expected):
    script = f"printf '%b\\n' {shlex.quote(output)}; exit {exit_status}"
    status, out, _ = run_stages(tmp_path, f"""
        r.run("the layer", ["sh", "-c", {script!r}], count={count!r})
    """)
    assert status == 1
    assert table_row(out, "the layer")[:3] == expected
    assert table_row(out, "the layer")[4] == "FAILED"
    assert out.splitlines()[-1].startswith(f"{expected[0]} passed, {expected[1]} failed")


def write_suite(tmp_path, *more):
    """tests/suite/test_some.py: two tests that pass, one that fails, one skipped, and `more`."""
    suite = tmp_path / "suite"
    suite.mkdir()
    (suite / "test_some.py").write_text(textwrap.dedent("""\
        import os
        import pytest
        def test_a(): pass
        def test_b(): pass
        def test_c(): assert 1 == 2
        @pytest.mark.skip(reason="shown as skipped")
        def test_d(): pass
        """) + "".join(line + "\n" for line in more))


def test_real_pytest_and_ctest_are_counted(tmp_path):
    write_suite(tmp_path)
    project = tmp_path / "project"
    project.mkdir()
    (project / "CMakeLists.txt").write_text(textwrap.dedent("""\
        cmake_minimum_required(VERSION 3.25)
        project(fake LANGUAGES NONE)
        enable_testing()
        add_test(NAME yes COMMAND true)
        add_test(NAME also_yes COMMAND true)
        add_test(NAME no COMMAND false)
        """))
    subprocess.run(["cmake", "-S", str(project), "-B", str(project / "b")], check=True, capture_output=True,
                   timeout=RUN_TIMEOUT)
    junit = tmp_path / "suite.xml"
    status, out, _ = run_stages(tmp_path, f"""
        r.run("pytest", [sys.executable, "-m", "pytest", "-v", "-p", "no:cacheprovider",
                         "--junitxml={junit}", "suite"], count="pytest", junit={str(junit)!r})
        r.run("ctest", ["ctest", "--test-dir", {str(project / "b")!r}], count="ctest")
    """)
    assert status == 1
    assert table_row(out, "pytest")[:3] == ("2", "1", "1")
    assert table_row(out, "ctest")[:3] == ("2", "1", "0")
    assert out.splitlines()[-1] == "4 passed, 2 failed, 1 skipped"


@pytest.mark.parametrize("junit", [True, False], ids=["junit", "closing-line"])
def test_real_pytest_in_worker_processes_is_counted(tmp_path, junit):
    """pytest-xdist's runs: each test once whichever worker ran it, and a worker that died with its
    test as that test's failure; from the JUnit file, or else from the closing line."""
    write_suite(tmp_path, "def test_dies(): os._exit(3)")
    xml = tmp_path / "suite.xml"
    junit_args = [f"--junitxml={xml}"] if junit else []
    status, out, _ = run_stages(tmp_path, f"""
        r.run("pytest", [sys.executable, "-m", "pytest", "-v", "-p", "no:cacheprovider", "-n", "2",
                         *{junit_args!r}, "suite"], count="pytest", junit={str(xml) if junit else None!r})
    """)
    assert status == 1
    assert table_row(out, "pytest")[:3] == ("2", "2", "1"), out


@pytest.mark.parametrize("printed, note", [
    ("Reading package lists...\\n3 upgraded, 2 newly installed, 0 to remove\\n"
     "Get:1 http://deb.debian.org/debian bookworm/main amd64 cmake-data all 3.25.1-1 [2,019 kB]",
     "fetching cmake-data (1 of 2)"),
    ("2 newly installed\\nSetting up cmake (3.25.1-1) ...", "setting up cmake (1 of 2)"),
    ("I: Retrieving Packages\\nI: Extracting libc6...", "debootstrap: Extracting libc6..."),
    ("  3/12 Test  #3: settings_test ......   Passed    0.20 sec", "[3/12] settings_test passed"),
    ("e2e/test_splash.py::test_korean PASSED   [ 45%]", "45% 1 passed, 0 failed: e2e/test_splash.py::test_korean"),
    ("[gw1] [ 45%] FAILED e2e/test_splash.py::test_korean", "45% 0 passed, 1 failed: e2e/test_splash.py::test_korean"),
    ("format: 80 files, all formatted\\ntidy: 37 of 150 sources (app/x.cpp)", "tidy: 37 of 150 sources (app/x.cpp)"),
    # A long note is cut, its time is not.
    ("[1/2] " + "x" * 200, "[1/2] " + "x" * 101 + "..."),
])
def test_progress_notes(tmp_path, printed, note):
    script = f"printf '%b\\n' {shlex.quote(printed)}; sleep 1"
    status, out, _ = run_stages(tmp_path, f"""
        r.run("long", ["sh", "-c", {script!r}])
    """, interval=0.2)
    assert status == 0
    assert re.search(r"^    " + re.escape(note) + r" \([\d.]+ s\)$", out, re.M), out


def test_progress_from_a_followed_file(tmp_path):
    """A set-up that writes its steps to a log of its own (the 32-bit Wine's setup.log)."""
    followed = tmp_path / "setup.log"
    followed.write_text("I: from an earlier run\n")
    script = f"sleep 0.5; echo 'I: Retrieving Packages' >> {followed}; sleep 1"
    status, out, _ = run_stages(tmp_path, f"""
        r.run("set up", ["sh", "-c", {script!r}], follow=[{str(followed)!r}])
    """, interval=0.2)
    assert status == 0
    assert re.search(r"^    debootstrap: Retrieving Packages \(", out, re.M), out
    assert "from an earlier run" not in out


def test_terminal_gets_one_updating_line(tmp_path):
    status, out, _ = run_stages(tmp_path, f"""
        r.run("build something", ["sh", "-c", {NINJA_40!r}])
    """, tty=True)
    assert status == 0
    progress = out[out.index("(log:"):out.index("[1] build something: done")]
    # Updated in place (carriage return, erase line), on no new line of its own.
    assert progress.count("\r\033[K") >= 2
    assert progress.count("\n") == 1
    assert re.search(r"\r\033\[K    \[\d+/40\] Building CXX object", progress)
    # Cleared before the stage's closing line.
    assert progress.endswith("\r\033[K")


def test_quiet_stages_still_show_they_run(tmp_path):
    """Without a terminal: output of no known kind shows as it is, and a note that does not change
    (or no output at all) is shown again after six intervals."""
    status, out, _ = run_stages(tmp_path, """
        r.run("talks once", ["sh", "-c", "echo 'tidy: looking at 40 sources'; sleep 2"])
        r.run("silent", ["sleep", "2"])
    """, interval=0.2)
    assert status == 0
    talks = out[:out.index("[2] silent ...")]
    silent = out[out.index("[2] silent ..."):]
    assert len(re.findall(r"^    tidy: looking at 40 sources \([\d.]+ s\)$", talks, re.M)) >= 2, talks
    assert re.search(r"^    running \([\d.]+ s\)$", silent, re.M), silent


def test_what_came_from_a_cache_shows_in_the_end_line_and_the_table(tmp_path):
    """Real compiles through ccache (its store a folder of the test's own): the stage runner gives
    each stage a statistics log and counts its hits; a stage's own 'cache: ...' lines join them."""
    for name in ("one", "two", "three"):
        (tmp_path / f"{name}.c").write_text(f"int {name}(void) {{ return 1; }}\n")
    compile_all = "for f in one two three; do ccache cc -c $f.c -o $f.o || exit 1; done"
    changed = f"echo 'int two(void) {{ return 2; }}' > two.c; {compile_all}"
    store = tmp_path / "store"
    status, out, _ = run_stages(tmp_path, f"""
        import os
        os.environ.update(CCACHE_DIR={str(store)!r}, CCACHE_NOHASHDIR="1")
        r.run("cold build", ["sh", "-c", {compile_all!r}])
        r.run("warm build", ["sh", "-c", {compile_all!r}])
        r.run("one changed", ["sh", "-c", {changed!r}])
        r.run("a tree", ["sh", "-c", "echo 'cache: Debian 12 tree reused'; echo 'cache: prefix made'"])
        r.run("both, failing", ["sh", "-c", {compile_all!r} + "; echo 'cache: tree made'; exit 1"])
    """)
    assert status == 1
    cases = [
        ("cold build", "ccache 0% (0 of 3 compiles)"),
        ("warm build", "ccache 100% (3 of 3 compiles)"),
        ("one changed", "ccache 66% (2 of 3 compiles)"),
        ("a tree", "Debian 12 tree reused; prefix made"),
        ("both, failing", "ccache 100% (3 of 3 compiles); tree made"),
    ]
    for title, cached in cases:
        assert cache_cell(out, title) == cached, out
    assert re.search(r"^\[2\] warm build: done in [\d.]+ s; from the cache: ccache 100% \(3 of 3 compiles\)$", out,
                     re.M), out
    assert re.search(r"^\[5\] both, failing: FAILED after [\d.]+ s \(exit status 1; from the cache: ccache 100% "
                     r"\(3 of 3 compiles\); tree made\); the end of its log", out, re.M), out
