"""scripts/check tidy keeps each source's findings between runs: run on a small project of two sources
(its own git repository, build/host/compile_commands.json and .clang-tidy, with a copy of the scripts),
a source is checked again only when something clang-tidy reads for it changed, a kept finding still
fails the check, and it tells how far it is, a line per source. The findings are kept in a folder
outside the project (MIVORA_CACHE, here one of the test's own) that a copy of the project at another
path shares, and an entry that is damaged is checked again, never trusted."""
import json
import os
import re
import shutil
import subprocess
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
RUN_TIMEOUT = 120
CONFIG = "Checks: '-*,bugprone-suspicious-semicolon'\nWarningsAsErrors: '*'\n"
SOURCES = {
    "src/a.h": "int twice(int x);\n",
    "src/a.cpp": '#include "a.h"\n\nint twice(int x) { return 2 * x; }\n',
    "src/b.cpp": "int answer() { return 42; }\n",
}


def make_project(tmp_path):
    (tmp_path / "scripts").mkdir()
    for script in ("check", "tidy.py"):
        shutil.copy2(ROOT / "scripts" / script, tmp_path / "scripts" / script)
    for name, text in SOURCES.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    (tmp_path / ".clang-tidy").write_text(CONFIG)
    host = tmp_path / "build" / "host"
    host.mkdir(parents=True)
    # As CMake's Ninja generator writes them: an object and a dependency file each.
    database = [{"directory": str(host), "file": str(tmp_path / source),
                 "command": f"/usr/bin/c++ -I{tmp_path}/src -std=c++17 -MD -MT {source}.o -MF {source}.o.d "
                            f"-o {source}.o -c {tmp_path / source}"} for source in ("src/a.cpp", "src/b.cpp")]
    (host / "compile_commands.json").write_text(json.dumps(database, indent=2))
    subprocess.run(["git", "init", "-q"], cwd=tmp_path, check=True)
    subprocess.run(["git", "add", "-A"], cwd=tmp_path, check=True)
    return tmp_path


@pytest.fixture
def project(tmp_path):
    """The project in tmp_path/project; the machine-wide cache, its own for each test, in tmp_path/cache."""
    (tmp_path / "project").mkdir()
    return make_project(tmp_path / "project")


def tidy(project, path=None, cache=None):
    """Runs the check; returns (exit status, stdout, stderr, the sources clang-tidy checked)."""
    cache = cache or project.parent / "cache"
    env = dict(os.environ, MIVORA_JOBS="2", MIVORA_CACHE=str(cache))
    if path:
        env["PATH"] = f"{path}:{env['PATH']}"
    result = subprocess.run([str(project / "scripts" / "check"), "tidy"], capture_output=True, text=True,
                            timeout=RUN_TIMEOUT, env=env)
    done = re.findall(r"^tidy: (\d+) of 2 sources \((\S+?)(, unchanged: from the cache)?\)$", result.stdout, re.M)
    # A line per source as it is done, counting up to both.
    assert sorted(int(n) for n, _, _ in done) == [1, 2], result.stdout
    assert sorted(source for _, source, _ in done) == ["src/a.cpp", "src/b.cpp"]
    checked = {source for _, source, cached in done if not cached}
    assert f"tidy: clang-tidy checked {len(checked)} of 2 sources, {2 - len(checked)} unchanged from the cache" \
           f" ({cache / 'tidy'})" in result.stdout
    assert f"cache: clang-tidy's findings for {2 - len(checked)} of 2 sources" in result.stdout.splitlines()
    return result.returncode, result.stdout, result.stderr, checked


def edit(path, old, new):
    text = path.read_text()
    assert old in text
    path.write_text(text.replace(old, new))


def add_flag(project, source, flag):
    database = project / "build" / "host" / "compile_commands.json"
    entries = json.loads(database.read_text())
    for entry in entries:
        if entry["file"].endswith(source):
            entry["command"] = entry["command"].replace(" -c ", f" {flag} -c ")
    database.write_text(json.dumps(entries))


CHANGES = [
    ("nothing", lambda p: None, set()),
    ("a header's time only", lambda p: os.utime(p / "src/a.h", (1, 1)), set()),
    ("a header one source includes", lambda p: edit(p / "src/a.h", "int twice", "long thrice(long y);\nint twice"),
     {"src/a.cpp"}),
    # A comment is read by clang-tidy (NOLINT) though the preprocessor drops it.
    ("a comment", lambda p: edit(p / "src/b.cpp", "42; }", "42; }  // NOLINT"), {"src/b.cpp"}),
    ("one source's flags", lambda p: add_flag(p, "src/b.cpp", "-DEXTRA=1"), {"src/b.cpp"}),
    ("the checks .clang-tidy enables", lambda p: edit(p / ".clang-tidy", "'-*,", "'-*,bugprone-use-after-move,"),
     {"src/a.cpp", "src/b.cpp"}),
]


@pytest.mark.parametrize("change, rerun", [(c[1], c[2]) for c in CHANGES], ids=[c[0] for c in CHANGES])
def test_a_source_is_checked_again_only_when_its_inputs_change(project, change, rerun):
    # A first run, with no cache, checks everything.
    status, out, err, checked = tidy(project)
    assert status == 0, err
    assert checked == {"src/a.cpp", "src/b.cpp"}
    assert out.splitlines()[-1] == "tidy: 2 sources, nothing found"

    change(project)
    status, out, err, checked = tidy(project)
    assert status == 0, err
    assert checked == rerun
    assert out.splitlines()[-1] == "tidy: 2 sources, nothing found"


def test_a_kept_finding_still_fails_the_check(project):
    edit(project / "src/b.cpp", "{ return 42; }", textwrap.dedent("""\
        {
          int n = 0;
          if (n == 0);
          { n = 42; }
          return n;
        }"""))
    findings = []
    for expected_checked in ({"src/a.cpp", "src/b.cpp"}, set()):
        status, _, err, checked = tidy(project)
        assert status == 1
        assert checked == expected_checked
        finding = re.findall(r"^src/b\.cpp:\d+:\d+: error: .*\[bugprone-suspicious-semicolon.*\]$", err, re.M)
        assert len(finding) == 1, err
        assert err.splitlines()[-1] == \
            "tidy: clang-tidy found the above in 2 sources (.clang-tidy says which checks run)"
        findings.append(finding)
    assert findings[0] == findings[1]

    # Fixed, the source is checked again and passes.
    edit(project / "src/b.cpp", "if (n == 0);", "if (n == 0)")
    status, out, err, checked = tidy(project)
    assert status == 0, err
    assert checked == {"src/b.cpp"}


def test_a_clang_tidy_ended_by_a_signal_is_not_kept(project, tmp_path_factory):
    """As when the run is interrupted, or the kernel ends it for want of memory."""
    killed = tmp_path_factory.mktemp("killed")
    real = shutil.which("clang-tidy")
    (killed / "clang-tidy").write_text(textwrap.dedent(f"""\
        #!/bin/sh
        case " $* " in *" --version "*|*" --dump-config "*) exec {real} "$@" ;; esac
        kill -KILL $$
        """))
    (killed / "clang-tidy").chmod(0o755)
    status, _, _, checked = tidy(project, path=killed)
    assert status == 1
    assert checked == {"src/a.cpp", "src/b.cpp"}

    status, _, err, checked = tidy(project)
    assert status == 0, err
    assert checked == {"src/a.cpp", "src/b.cpp"}


BROKEN_B_CPP = textwrap.dedent("""\
    int answer() {
      int n = 0;
      if (n == 0);
      { n = 42; }
      return n;
    }
    """)


def test_a_copy_at_another_path_reuses_the_findings_with_its_own_paths(project, tmp_path):
    (project / "src/b.cpp").write_text(BROKEN_B_CPP)
    status, _, first, checked = tidy(project)
    assert status == 1 and checked == {"src/a.cpp", "src/b.cpp"}

    # The same sources in a clone elsewhere, with its own build folder's commands.
    other = tmp_path / "elsewhere" / "clone"
    other.mkdir(parents=True)
    make_project(other)
    (other / "src/b.cpp").write_text(BROKEN_B_CPP)
    status, _, second, checked = tidy(other, cache=project.parent / "cache")
    assert status == 1
    assert checked == set()
    assert second == first
    assert str(project) not in second


def other_status(data):
    """The status follows the entry's first line: 0 becomes 1, anything else 0."""
    first, _, rest = data.partition(b"\n")
    return first + b"\n" + (b"1" if rest[:1] == b"0" else b"0") + rest[1:]


DAMAGE = {
    "cut short": lambda data: data[:len(data) // 2],
    "emptied": lambda data: b"",
    "a byte of the log changed": lambda data: data[:-3] + bytes([data[-3] ^ 1]) + data[-2:],
    "its status changed": other_status,
    "of another format": lambda data: data.replace(b"entry 1", b"entry 0", 1),
}


@pytest.mark.parametrize("how", DAMAGE)
def test_a_damaged_entry_is_checked_again_never_trusted(project, how):
    """As a run killed while writing, a full disk or a cache of an older version leave one: the
    finding it held is found again, never lost to a pass."""
    (project / "src/b.cpp").write_text(BROKEN_B_CPP)
    status, _, first, _ = tidy(project)
    assert status == 1
    entries = list((project.parent / "cache" / "tidy").glob("*.entry"))
    assert len(entries) == 2
    for entry in entries:
        entry.write_bytes(DAMAGE[how](entry.read_bytes()))

    status, _, again, checked = tidy(project)
    assert status == 1
    assert checked == {"src/a.cpp", "src/b.cpp"}
    assert again == first
    # Stored whole again: the next run takes both from the cache.
    status, _, _, checked = tidy(project)
    assert status == 1 and checked == set()
