"""The stamps of the machine-wide Debian trees: the package tests' Debian 12 base (tests/package/
debian_tree.py) and the 32-bit Wine's tree and prefix (scripts/win32-env.sh). A stamp is written last
and lists every file with its size and every link with its target; a tree that does not hold what its
stamp lists (cut short by a killed run, damaged since) or whose stamp is of another recipe is made
again, never used. The same table of damage runs against both, on real folders."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "package"))
import debian_tree  # noqa: E402

ENV_SCRIPT = ROOT / "scripts" / "win32-env.sh"
STEP_TIMEOUT = 60
RECIPE = "debootstrap --variant=minbase bookworm\n"


def make_tree(tree):
    (tree / "usr" / "bin").mkdir(parents=True)
    (tree / "usr" / "bin" / "tool").write_bytes(b"\x7fELF" + b"x" * 1000)
    (tree / "etc").mkdir()
    (tree / "etc" / "name").write_text("bookworm\n")
    (tree / "bin").symlink_to("usr/bin")
    (tree / "var" / "empty").mkdir(parents=True)
    (tree / "file with blank").write_text("x")


class Python:
    """debian_tree.py's stamp."""

    @staticmethod
    def write(tree, stamp, made=RECIPE):
        debian_tree.write_stamp(stamp, debian_tree.stamp_text(made, tree))

    @staticmethod
    def mismatch(tree, stamp, made=RECIPE):
        return debian_tree.stamp_mismatch(stamp, made, tree)


class Shell:
    """win32-env.sh's stamp, with what else made the folder in its third argument."""

    @staticmethod
    def run(function, tree, stamp, made):
        result = subprocess.run(["sh", "-c", f'. "{ENV_SCRIPT}" && {function} "$1" "$2" "$3"', "stamp",
                                 str(tree), str(stamp), made], capture_output=True, text=True,
                                env=dict(os.environ, MIVORA_ROOT=str(ROOT)), timeout=STEP_TIMEOUT)
        assert result.returncode == 0, result.stderr
        return result.stdout.strip() or None

    def write(self, tree, stamp, made=RECIPE):
        assert self.run("w32_stamp_write", tree, stamp, made) is None

    def mismatch(self, tree, stamp, made=RECIPE):
        return self.run("w32_stamp_mismatch", tree, stamp, made)


def truncate(path, size=0):
    with open(path, "r+b") as f:
        f.truncate(size)


# Each case: what is done to a stamped tree (tree, stamp), and the words of why it is not used (None:
# it is used).
DAMAGE = [
    ("intact", lambda tree, stamp: None, None),
    ("its mtimes changed only", lambda tree, stamp: os.utime(tree / "etc" / "name", (1, 1)), None),
    ("a file cut short", lambda tree, stamp: truncate(tree / "usr" / "bin" / "tool", 4), "does not hold"),
    ("a file emptied", lambda tree, stamp: truncate(tree / "file with blank"), "does not hold"),
    ("a file gone", lambda tree, stamp: (tree / "etc" / "name").unlink(), "does not hold"),
    ("a file more", lambda tree, stamp: (tree / "var" / "empty" / "left").write_text(""), "does not hold"),
    ("a link pointing elsewhere",
     lambda tree, stamp: ((tree / "bin").unlink(), (tree / "bin").symlink_to("usr")), "does not hold"),
    ("no stamp: never finished", lambda tree, stamp: stamp.unlink(), "never finished"),
    ("the stamp cut short", lambda tree, stamp: truncate(stamp, stamp.stat().st_size - 5), "does not hold"),
    ("the stamp emptied", lambda tree, stamp: truncate(stamp), "another recipe"),
]


@pytest.mark.parametrize("stamps", [Python, Shell], ids=["debian_tree.py", "win32-env.sh"])
@pytest.mark.parametrize("name, damage, why", DAMAGE, ids=[c[0] for c in DAMAGE])
def test_a_tree_is_used_only_when_it_holds_what_its_stamp_lists(tmp_path, stamps, name, damage, why):
    stamps = stamps()
    tree, stamp = tmp_path / "tree", tmp_path / "stamp"
    assert stamps.mismatch(tree, stamp) == "it is not made yet"
    make_tree(tree)
    assert "never finished" in stamps.mismatch(tree, stamp)
    stamps.write(tree, stamp)
    assert stamps.mismatch(tree, stamp) is None
    damage(tree, stamp)
    found = stamps.mismatch(tree, stamp)
    if why is None:
        assert found is None
    else:
        assert found is not None and why in found, found


@pytest.mark.parametrize("stamps", [Python, Shell], ids=["debian_tree.py", "win32-env.sh"])
def test_a_tree_of_another_recipe_is_not_used(tmp_path, stamps):
    stamps = stamps()
    tree, stamp = tmp_path / "tree", tmp_path / "stamp"
    make_tree(tree)
    stamps.write(tree, stamp)
    assert "another recipe" in stamps.mismatch(tree, stamp, made="debootstrap --variant=buildd bookworm\n")
    # Gone altogether, with its stamp left.
    subprocess.run(["rm", "-rf", str(tree)], check=True)
    assert "gone" in stamps.mismatch(tree, stamp)
