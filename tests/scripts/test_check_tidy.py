"""scripts/check tidy keeps each source's findings between runs: run on a small project of two sources
(its own git repository, build/host/compile_commands.json and .clang-tidy, with a copy of the scripts),
a source is checked again only when something clang-tidy reads for it changed, a kept finding still
fails the check, and it tells how far it is, a line per source."""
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


@pytest.fixture
def project(tmp_path):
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


def tidy(project, path=None):
    """Runs the check; returns (exit status, stdout, stderr, the sources clang-tidy checked)."""
    env = dict(os.environ, MIVORA_JOBS="2")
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
           " (build/tidy-cache)" in result.stdout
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
