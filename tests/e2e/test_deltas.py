"""Deltas: when Patch\\ holds the previous version of a changed file and the server's signed delta
index offers a delta against it, the launcher fetches that delta instead of the file, and Patch\\
ends byte for byte the new version; every way the delta can fail falls back to the whole file, and
Launcher.log says which way each file came."""
import random
import re

import pytest

from mivora_e2e.outcomes import assert_ended_cleanly, only_start
from mivora_e2e.releases import DELTA_INDEX_FILES, MANIFEST_FILES, folder_files, package_files
from mivora_e2e.servers import release_entry
from test_upgrade import assert_retrieved

ANNOUNCED = 7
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


def base_changed(served, patch):
    """The copy in Patch is no longer the previous version: same size, one byte changed."""
    path = patch / DATA
    data = bytearray(path.read_bytes())
    data[100] ^= 0x01
    path.write_bytes(bytes(data))


CASES = [
    # change after signing, what is fetched beside the head files and the index ("delta": the delta),
    # what Launcher.log says of Data.bin
    pytest.param(sound, ["delta"], r" fetch-file delta: Data\.bin: Data\.bin\.\w+\.bsdiff, \d+ bytes instead of \d+$",
                 id="one-block-change"),
    pytest.param(corrupt_delta, ["delta", DATA], r" fetch-file whole: Data\.bin: the delta fetched is not the one the index "
                 r"names$", id="corrupt-delta"),
    pytest.param(missing_delta, [DATA], r" fetch-file whole: Data\.bin: the delta Data\.bin\.\w+\.bsdiff could not "
                 r"be fetched$", id="missing-delta"),
    pytest.param(base_changed, [DATA], r" fetch-file whole: Data\.bin: the copy here \(SHA-256 [0-9a-f]{64}\) is no "
                 r"delta's base$", id="base-changed"),
]


@pytest.mark.parametrize("change, fetched, logged", CASES)
def test_a_changed_file_comes_as_a_delta_or_whole(app, start_launcher, processes, update_server, ftp_server,
                                                  release_maker, tmp_path, change, fetched, logged):
    old, new = versions()
    previous = tmp_path / "previous"
    release_maker.make(previous, ANNOUNCED - 1, extra_files={DATA: old})
    ftp = ftp_server()
    served = ftp.root / "Upgrader"
    signed = release_maker.make(served, ANNOUNCED, extra_files={DATA: new}, previous=[previous])
    deltas = [name for name in signed if name.endswith(".bsdiff")]
    assert len(deltas) == 1 and len(signed[deltas[0]]) < len(new) // 10, sorted(signed)
    # Patch holds the previous package, as its download left it.
    app.patch.mkdir(exist_ok=True)
    for name, data in folder_files(previous).items():
        (app.patch / name).write_bytes(data)
    change(served, app.patch)
    server = update_server(releases=[release_entry(ANNOUNCED, 0, ftp)])
    app.write_settings({"CLIENT_VERSION": "1.0.0.1", "UPGRADE_VERSION": str(ANNOUNCED - 1), "UID": "77",
                        "UPDATE_SERVER": server.address})

    launcher = start_launcher(app)
    assert launcher.answer_boxes_until_exit(lambda title: "Return") == []
    assert_ended_cleanly(launcher, processes)
    only_start(app, processes)

    assert app.patch_files() == package_files(signed), "Patch does not hold the new version as signed"
    assert app.read_settings().get("MIVORA", "UPGRADE_VERSION") == str(ANNOUNCED)
    # The upgrader was unchanged and kept; Data.bin came as its delta, or whole.
    assert_retrieved(ftp, list(MANIFEST_FILES) + list(DELTA_INDEX_FILES)
                     + [deltas[0] if name == "delta" else name for name in fetched])
    log = (app.path / LOG).read_bytes().decode("utf-8")
    assert any(re.search(logged, line) for line in log.splitlines()), log
    assert not (app.path / "Patch.partial").exists() or not any((app.path / "Patch.partial").iterdir())
