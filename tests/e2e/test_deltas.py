"""Deltas: when Patch\\ holds the previous version of a changed file and the server's signed delta
index offers a delta against it, the launcher fetches that delta instead of the file, and Patch\\
ends byte for byte the new version; every way the delta can fail falls back to the whole file, and
Launcher.log says which way each file came."""
import fcntl
import random
import re
import shutil
import subprocess

import pytest

from mivora_e2e.common import LAUNCHER, NO_SECRET
from mivora_e2e.outcomes import assert_ended_cleanly, only_start
from mivora_e2e.releases import DELTA_INDEX_FILES, MANIFEST_FILES, folder_files, package_files
from mivora_e2e.servers import release_entry
from test_upgrade import assert_retrieved

ANNOUNCED = 7
# The last commit whose launcher knew nothing of deltas: what installations already run.
TODAYS_COMMIT = "4682bd4"
LOG = "Launcher.log"
DATA = "Data.bin"
DATA_BYTES = 600 * 1024


def versions():
    """Data.bin of the previous and the announced version: random bytes, one 4 KiB block apart."""
    generator = random.Random(30)
    old = bytes(generator.getrandbits(8) for _ in range(DATA_BYTES))
    new = bytearray(old)
    new[DATA_BYTES // 2:DATA_BYTES // 2 + 4096] = bytes(generator.getrandbits(8) for _ in range(4096))
    return old, bytes(new)


def sound(served, patch):
    """Nothing changed after signing."""


def corrupt_delta(served, patch):
    """The served delta keeps its size, not its bytes."""
    [delta] = served.glob("*.bsdiff")
    data = bytearray(delta.read_bytes())
    data[len(data) // 2] ^= 0x40
    delta.write_bytes(bytes(data))


def missing_delta(served, patch):
    [delta] = served.glob("*.bsdiff")
    delta.unlink()


def index_not_signed(served, patch):
    """The index's signature is not the manifest signer's (one byte of it changed)."""
    path = served / "Upgrade.deltas.sig"
    data = bytearray(path.read_bytes())
    data[10] ^= 0x01
    path.write_bytes(bytes(data))


def base_changed(served, patch):
    """The copy in Patch is no longer the previous version: same size, one byte changed."""
    path = patch / DATA
    data = bytearray(path.read_bytes())
    data[100] ^= 0x01
    path.write_bytes(bytes(data))


CASES = [
    # change after signing, what is fetched beside the head files and the index ("delta": the delta),
    # what Launcher.log says of Data.bin (and the FTP server it came from)
    pytest.param(sound, ["delta"], r" fetch-file delta: Data\.bin: Data\.bin\.\w+\.bsdiff, \d+ bytes instead of \d+ "
                 r"\(FTP 127\.0\.0\.1:\d+\)$",
                 id="one-block-change"),
    pytest.param(corrupt_delta, ["delta", DATA], r" fetch-file whole: Data\.bin: the delta fetched is not the one the index "
                 r"names \(FTP 127\.0\.0\.1:\d+\)$", id="corrupt-delta"),
    pytest.param(missing_delta, [DATA], r" fetch-file whole: Data\.bin: the delta Data\.bin\.\w+\.bsdiff could not "
                 r"be fetched \(FTP 127\.0\.0\.1:\d+\)$", id="missing-delta"),
    pytest.param(index_not_signed, [DATA], r" fetch-file whole: Data\.bin: the delta index is not signed by the "
                 r"manifest's signer \(FTP 127\.0\.0\.1:\d+\)$", id="index-not-signed"),
    pytest.param(base_changed, [DATA], r" fetch-file whole: Data\.bin: the copy here \(SHA-256 [0-9a-f]{64}\) is no "
                 r"delta's base \(FTP 127\.0\.0\.1:\d+\)$", id="base-changed"),
]


@pytest.fixture(scope="session")
def todays_launcher_exe(repo_root):
    """Launcher.exe built from TODAYS_COMMIT as the win64 preset builds it, trusting the test key;
    built once into build/launcher-<commit>, by one process of tests at a time (the others wait)."""
    folder = repo_root / "build" / f"launcher-{TODAYS_COMMIT}"
    exe = folder / "bin" / "app" / LAUNCHER
    folder.parent.mkdir(parents=True, exist_ok=True)
    with open(folder.parent / f"launcher-{TODAYS_COMMIT}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not exe.is_file():
            _build_launcher(repo_root, folder)
    return exe


def _build_launcher(repo_root, folder):
    source = folder / "src"
    shutil.rmtree(source, ignore_errors=True)
    source.mkdir(parents=True)
    archive = subprocess.run(["git", "-C", str(repo_root), "archive", TODAYS_COMMIT], capture_output=True,
                             check=True)
    subprocess.run(["tar", "-x", "-C", str(source)], input=archive.stdout, check=True)
    for command in (["cmake", "-S", str(source), "-B", str(folder / "bin"), "-G", "Ninja",
                     "--toolchain", str(source / "cmake" / "mingw-w64-x86_64.cmake"),
                     "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DMIVORA_TESTS=OFF", "-DMIVORA_UPDATE_SERVER=127.0.0.1",
                     "-DMIVORA_PUBLIC_KEY=" + str(repo_root / "build" / "testkeys" / "public.pem")],
                    ["cmake", "--build", str(folder / "bin"), "--target", "Launcher", "-j2"]):
        result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True)
        assert result.returncode == 0, f"building the launcher of {TODAYS_COMMIT} failed: {result.stdout[-2000:]}"


def offer_upgrade(app, update_server, ftp_server, release_maker, tmp_path):
    """Patch holds the previous package as its download left it; the FTP server serves the
    announced one, signed with a delta of Data.bin against the previous one. Returns the FTP
    server, the served folder, its files and the delta's name."""
    old, new = versions()
    previous = tmp_path / "previous"
    release_maker.make(previous, ANNOUNCED - 1, extra_files={DATA: old})
    ftp = ftp_server()
    served = ftp.root / "Upgrader"
    signed = release_maker.make(served, ANNOUNCED, extra_files={DATA: new}, previous=[previous])
    deltas = [name for name in signed if name.endswith(".bsdiff")]
    assert len(deltas) == 1 and len(signed[deltas[0]]) < len(new) // 10, sorted(signed)
    app.patch.mkdir(exist_ok=True)
    for name, data in folder_files(previous).items():
        (app.patch / name).write_bytes(data)
    server = update_server(releases=[release_entry(ANNOUNCED, 0, ftp)])
    app.write_settings({"CLIENT_VERSION": "1.0.0.1", "UPGRADE_VERSION": str(ANNOUNCED - 1), "UID": "77", "SECRET": NO_SECRET,
                        "UPDATE_SERVER": server.address})
    return ftp, served, signed, deltas[0]


def run_to_end(app, start_launcher, processes):
    launcher = start_launcher(app)
    assert launcher.answer_boxes_until_exit(lambda title: "Return") == []
    assert_ended_cleanly(launcher, processes)
    only_start(app, processes)


@pytest.mark.parametrize("change, fetched, logged", CASES)
def test_a_changed_file_comes_as_a_delta_or_whole(app, start_launcher, processes, update_server, ftp_server,
                                                  release_maker, tmp_path, change, fetched, logged):
    ftp, served, signed, delta = offer_upgrade(app, update_server, ftp_server, release_maker, tmp_path)
    change(served, app.patch)

    run_to_end(app, start_launcher, processes)

    assert app.patch_files() == package_files(signed), "Patch does not hold the new version as signed"
    assert app.read_settings().get("MIVORA", "UPGRADE_VERSION") == str(ANNOUNCED)
    # The upgrader was unchanged and kept; Data.bin came as its delta, or whole.
    assert_retrieved(ftp, list(MANIFEST_FILES) + list(DELTA_INDEX_FILES)
                     + [delta if name == "delta" else name for name in fetched])
    log = (app.path / LOG).read_bytes().decode("utf-8")
    assert any(re.search(logged, line) for line in log.splitlines()), log
    assert not (app.path / "Patch.partial").exists() or not any((app.path / "Patch.partial").iterdir())


def test_todays_launcher_upgrades_from_a_folder_with_deltas_and_fetches_nothing_extra(
        make_app_folder, todays_launcher_exe, start_launcher, processes, update_server, ftp_server, release_maker,
        tmp_path):
    app = make_app_folder(launcher=todays_launcher_exe)
    ftp, _, signed, _ = offer_upgrade(app, update_server, ftp_server, release_maker, tmp_path)

    run_to_end(app, start_launcher, processes)

    assert app.patch_files() == package_files(signed), "Patch does not hold the new version as signed"
    assert app.read_settings().get("MIVORA", "UPGRADE_VERSION") == str(ANNOUNCED)
    # What it always fetched, by name: the head files and the changed file, whole; no listing.
    assert_retrieved(ftp, list(MANIFEST_FILES) + [DATA])
    assert ftp.listed() == []
