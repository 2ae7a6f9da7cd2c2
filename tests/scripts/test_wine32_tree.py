"""The 32-bit Wine's tree (scripts/win32-env.sh) mends itself: an install in it that was cut off
half-way is finished before the next one, and the tree is never deleted through a mount, whatever
the mount point's name or the path the tree is reached by. The tree is made once per machine and
each clone works in an overlay of its own: what one clone changes in its tree the other and the
machine-wide tree never see; its prefix is a copy of one made once."""
import os
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
ENV_SCRIPT = ROOT / "scripts" / "win32-env.sh"
SETUP_TIMEOUT = 1800
STEP_TIMEOUT = 300

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="mounts and chroot trees need root")


def w32(script, timeout=STEP_TIMEOUT, **extra):
    """Runs sh code with win32-env.sh sourced, as the scripts run it."""
    env = dict(os.environ, MIVORA_ROOT=str(ROOT), **extra)
    return subprocess.run(["sh", "-c", f'. "{ENV_SCRIPT}" && {script}'], env=env, capture_output=True, text=True,
                          timeout=timeout)


# Each case: folders to make, the folder bind-mounted over a precious one, the folder to delete,
# and whether the guard must refuse. Paths are relative to a scratch folder.
GUARD_CASES = [
    ("plain", ["tree/mnt"], "tree/mnt", "tree", True),
    ("blank", ["with blank/tree/mnt"], "with blank/tree/mnt", "with blank/tree", True),
    ("blank in the mount's own name", ["tree/a mount"], "tree/a mount", "tree", True),
    ("tab and backslash", ["t\tab\\x/tree/mnt"], "t\tab\\x/tree/mnt", "t\tab\\x/tree", True),
    ("reached through a link", ["real/tree/mnt", "@link->real"], "real/tree/mnt", "link/tree", True),
    ("the tree itself a link's target", ["real/tree/mnt", "@tree-link->real/tree"], "real/tree/mnt", "tree-link",
     True),
    ("nothing mounted", ["tree/mnt"], None, "tree", False),
    ("a mount beside it with the same beginning", ["tree/mnt", "tree2/mnt"], "tree2/mnt", "tree", False),
]


@pytest.mark.parametrize("name, folders, mounted, remove, refused", GUARD_CASES, ids=[c[0] for c in GUARD_CASES])
def test_removal_refuses_a_tree_with_a_mount_inside(tmp_path, name, folders, mounted, remove, refused):
    for folder in folders:
        if folder.startswith("@"):
            link, target = folder[1:].split("->")
            (tmp_path / link).symlink_to(tmp_path / target)
        else:
            (tmp_path / folder).mkdir(parents=True)
    # What a delete through the mount would reach: a bind mount shares its file system, so
    # rm --one-file-system alone would go through it.
    precious = tmp_path / "precious"
    precious.mkdir()
    (precious / "keep").write_text("kept\n")
    mount = f'mount --bind "$PRECIOUS" "$MOUNTED" && ' if mounted else ""
    # A mount namespace of its own: the bind mount vanishes with it, whatever happens.
    result = subprocess.run(
        ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
         f'{mount}. "{ENV_SCRIPT}" && w32_remove_tree "$REMOVE"; echo "status=$?"'],
        env=dict(os.environ, MIVORA_ROOT=str(ROOT), PRECIOUS=str(precious),
                 MOUNTED=str(tmp_path / mounted) if mounted else "", REMOVE=str(tmp_path / remove)),
        capture_output=True, text=True, timeout=STEP_TIMEOUT)
    assert (precious / "keep").read_text() == "kept\n"
    target = (tmp_path / remove).resolve()
    if refused:
        assert result.stdout.strip() == "status=1", result
        assert "not deleting it" in result.stderr
        assert target.is_dir()
    else:
        assert result.stdout.strip() == "status=0", result
        assert not target.exists()


@pytest.fixture(scope="module")
def tree():
    """The real tree, mounted at build/wine32/tree, set up when it is not (a few minutes the first
    time on a machine)."""
    made = w32("wine32_setup", timeout=SETUP_TIMEOUT)
    assert made.returncode == 0, made.stderr
    paths = w32('echo "$W32_TREE"; echo "$W32_PACKAGES"')
    path, packages = paths.stdout.splitlines()
    return Path(path), packages


@pytest.fixture
def other_clone(tree, tmp_path):
    """A second clone's build/wine32 (MIVORA_WINE32_HOME), set up, and unmounted at the end."""
    home = {"MIVORA_WINE32_HOME": str(tmp_path / "other" / "wine32")}
    try:
        made = w32("wine32_setup", timeout=SETUP_TIMEOUT, **home)
        assert made.returncode == 0, made.stderr
        yield home, Path(home["MIVORA_WINE32_HOME"]) / "tree"
    finally:
        w32("wine32_unmount", **home)


def test_each_clone_changes_its_own_overlay_only(tree, other_clone):
    tree_path, _ = tree
    home, other_tree = other_clone
    lower = Path(w32('echo "$W32_LOWER"').stdout.strip())
    mark = "etc/mivora-this-clone-only"
    try:
        (tree_path / mark).write_text("one clone's change\n")
        (other_tree / "etc" / "debian_version").unlink()
        assert not (other_tree / mark).exists()
        assert not (lower / mark).exists()
        assert (lower / "etc" / "debian_version").is_file()
        assert (tree_path / "etc" / "debian_version").is_file()
        # Both run the 32-bit loader, through the kernel's binfmt_misc entry, at the same time.
        runs = [subprocess.Popen(["sh", "-c", f'. "{ENV_SCRIPT}" && cd / && w32_enter_tree "$W32_TREE" "$W32_WINE32" '
                                 "--version"], env=dict(os.environ, MIVORA_ROOT=str(ROOT), **extra),
                                 stdout=subprocess.PIPE, text=True) for extra in ({}, home)]
        for run in runs:
            out, _ = run.communicate(timeout=STEP_TIMEOUT)
            assert run.returncode == 0 and out.startswith("wine-"), out
        # The machine-wide tree still holds what its stamp lists.
        assert w32('w32_stamp_mismatch "$W32_LOWER" "$W32_MADE/stamp" ""').stdout == ""
    finally:
        (tree_path / mark).unlink(missing_ok=True)


def test_a_clone_unmounted_mounts_its_own_overlay_again(tree, other_clone):
    home, other_tree = other_clone
    (other_tree / "root" / "kept").write_text("kept across mounts\n")
    assert w32("wine32_unmount", **home).returncode == 0
    assert not (other_tree / "root").exists()
    assert w32("wine32_ready", **home).returncode != 0
    assert w32("wine32_made", **home).returncode == 0
    again = w32("wine32_setup", timeout=SETUP_TIMEOUT, MIVORA_CACHE_NOTES="1", **home)
    assert again.returncode == 0, again.stderr
    assert "cache: 32-bit Wine's tree reused" in again.stderr.splitlines()
    assert (other_tree / "root" / "kept").read_text() == "kept across mounts\n"


def test_a_prefix_is_a_copy_of_the_one_made_once(tree, tmp_path):
    """A damaged prefix made once is found by its stamp (test_tree_stamps.py): made again here it
    would cost every run a minute and more, and the clones testing beside this one their prefix."""
    prefix = tmp_path / "prefix"
    env = {"MIVORA_WINE32_PREFIX": str(prefix), "MIVORA_CACHE_NOTES": "1"}
    try:
        started = w32("wine32_start", timeout=SETUP_TIMEOUT, **env)
        assert started.returncode == 0, started.stderr
        # The copy runs Wine: a program of each width answers.
        for program in ("cmd", "C:\\windows\\syswow64\\cmd.exe"):
            ran = w32(f'cd / && wine32_exec "{program}" /c echo hello', **env)
            assert ran.returncode == 0 and ran.stdout.strip() == "hello", ran
    finally:
        w32("wine32_stop", **env)
    notes = [line for line in started.stderr.splitlines() if line.startswith("cache: 32-bit Wine's prefix")]
    assert notes in (["cache: 32-bit Wine's prefix reused"], ["cache: 32-bit Wine's prefix made"]), started.stderr
    assert (prefix / ".mivora-configured").read_text().strip() == w32('echo "$W32_PREFIX_SETTINGS"').stdout.strip()
    assert (prefix / "drive_c" / "windows" / "Fonts" / "NanumGothic.ttf").is_file()
    # The prefix's own use never changes the one it was copied from.
    assert w32('w32_stamp_mismatch "$W32_MADE/prefix" "$W32_MADE/prefix.stamp" "$W32_PREFIX_SETTINGS"').stdout == ""
