"""The presets' compiler launcher (scripts/compile-cached): real CMake, Ninja and ccache builds of a
small project in two clones at different paths, sharing one machine-wide store (MIVORA_CACHE, here the
test's own). The second clone compiles nothing the first compiled, and a source that names __FILE__
still sees its own clone's path."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
from stages import ccache_text  # noqa: E402

BUILD_TIMEOUT = 300
SOURCES = {
    "CMakeLists.txt": "cmake_minimum_required(VERSION 3.25)\nproject(small C)\n"
                      "add_executable(where where.c part.c)\n",
    "part.c": "int part(void) { return 42; }\n",
    # Finds a file beside it at run time, as a test of the launcher does with its pictures.
    "where.c": '#include <stdio.h>\nint part(void);\nint main(void) { puts(__FILE__); return part() != 42; }\n',
}

pytestmark = pytest.mark.skipif(shutil.which("ccache") is None, reason="ccache is not installed")


def clone(path):
    (path / "scripts").mkdir(parents=True)
    shutil.copy2(ROOT / "scripts" / "compile-cached", path / "scripts" / "compile-cached")
    for name, text in SOURCES.items():
        (path / name).write_text(text)
    return path


def build(project, cache, statslog):
    """Configures and builds as a preset does; returns ccache's note on the build."""
    launcher = project / "scripts" / "compile-cached"
    env = {k: v for k, v in os.environ.items() if not k.startswith("CCACHE_")}
    env.update(MIVORA_CACHE=str(cache), CCACHE_STATSLOG=str(statslog))
    for command in (["cmake", "-S", str(project), "-B", str(project / "build"), "-G", "Ninja",
                     f"-DCMAKE_C_COMPILER_LAUNCHER={launcher}"],
                    ["cmake", "--build", str(project / "build")]):
        result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=BUILD_TIMEOUT)
        assert result.returncode == 0, result.stdout + result.stderr
    where = subprocess.run([str(project / "build" / "where")], capture_output=True, text=True, timeout=BUILD_TIMEOUT)
    assert where.returncode == 0
    assert where.stdout.strip() == str(project / "where.c")
    return ccache_text(statslog)


def test_a_clone_elsewhere_reuses_what_another_compiled(tmp_path):
    cache = tmp_path / "machine-cache"
    first = clone(tmp_path / "first")
    second = clone(tmp_path / "somewhere else" / "second")
    assert build(first, cache, tmp_path / "first.log") == "ccache 0% (0 of 2 compiles)"
    # part.c comes from the first clone's object; where.c, which names __FILE__, is compiled with
    # its own path.
    assert build(second, cache, tmp_path / "second.log") == "ccache 50% (1 of 2 compiles)"
    assert (cache / "ccache").is_dir()

    # Built again from nothing, each clone finds all of its own.
    shutil.rmtree(second / "build")
    assert build(second, cache, tmp_path / "again.log") == "ccache 100% (2 of 2 compiles)"
