"""Every wait of the update download has a bound the launcher keeps itself: whatever the FTP server
does, the main program starts, nothing unverified is recorded or started, and the next start against
a sound server upgrades. A download cut short continues from where it broke at the next start."""
import shutil
import time

import pytest

from mivora_e2e.common import NO_SECRET
from mivora_e2e.outcomes import assert_ended_cleanly, only_start
from mivora_e2e.releases import unverified_files
from mivora_e2e.servers import release_entry

ANNOUNCED = 7
BIG = 1_000_000
# Limits on behaviour on a busy machine, not timings: the launcher's own bounds are 2 s for the
# connect, 30 s of silence, and a 60-s window for the rate.
PROGRAM_BOUND = 90.0
# The floor mode sends at just above the floor for 75 s before it speeds up.
SLOW_PROGRAM_BOUND = 180.0

# One mode for each distinct wait ("user-silence" waits where "user-lines" does, and more simply).
STALLS = [
    pytest.param("connect", id="connect-never-completes", marks=pytest.mark.release_layer),
    pytest.param("user-lines", id="331-line-every-20-s", marks=pytest.mark.release_layer),
    pytest.param("manifest-half", id="manifest-half-then-silence"),
    pytest.param("package-stall", id="1000-bytes-then-silence", marks=pytest.mark.release_layer),
    pytest.param("package-trickle", id="a-byte-every-20-s"),
    pytest.param("no-226", id="226-never-comes"),
]


def big_payload():
    return bytes((i * 7 + i // 251) & 0xFF for i in range(BIG))


class Offer:
    """An app folder holding version 5, and an update server announcing version 7 (mode 0) on an
    FTP server."""

    def __init__(self, app, start_launcher, processes, update_server, release_maker, ftp):
        self.app, self.start_launcher, self.processes = app, start_launcher, processes
        self.signed = release_maker.make(ftp.root / "Upgrader", ANNOUNCED,
                                         {"Big.bin": big_payload(), "ReadMe.txt": b"Mivora upgrade 7\n"})
        self.server = update_server(releases=[release_entry(ANNOUNCED, 0, ftp)])
        app.write_settings({"CLIENT_VERSION": "1.0.0.1", "UPGRADE_VERSION": "5", "UID": "77", "SECRET": NO_SECRET,
                            "UPDATE_SERVER": self.server.address})

    def run(self, bound):
        """Runs the launcher to its end; the seconds from its start to its end, the main program
        started by then."""
        self.app.forget_starts()
        began = time.monotonic()
        run = self.start_launcher(self.app)
        titles = run.answer_boxes_until_exit(lambda title: "Return", timeout=bound)
        seconds = time.monotonic() - began
        assert_ended_cleanly(run, self.processes)
        only_start(self.app, self.processes)
        assert titles == [], f"message boxes: {titles}"
        print(f"main program started after {seconds:.1f} s")
        return seconds

    def stored_version(self):
        return self.app.read_settings().get("MIVORA", "UPGRADE_VERSION")

    def partial_files(self):
        folder = self.app.patch.parent / (self.app.patch.name + ".partial")
        return {p.name: p.read_bytes() for p in folder.iterdir()} if folder.is_dir() else {}


@pytest.fixture
def offer(app, start_launcher, processes, update_server, release_maker):
    def make(ftp):
        return Offer(app, start_launcher, processes, update_server, release_maker, ftp)
    return make


@pytest.mark.parametrize("stall", STALLS)
def test_a_stalling_server_never_keeps_the_user_from_the_program(offer, ftp_server, stall):
    stalled = ftp_server(stall=stall)
    upgrade = offer(stalled)

    assert upgrade.run(PROGRAM_BOUND) < PROGRAM_BOUND
    assert upgrade.stored_version() == "5", "a download that a bound ended was recorded"
    assert upgrade.app.upgrader_starts() == []
    assert unverified_files(upgrade.app.patch, upgrade.signed) == [], "Patch holds bytes nobody checked"
    for name, data in upgrade.partial_files().items():
        assert upgrade.signed[name].startswith(data), f"the partial {name} holds bytes the server never sent"

    sound = ftp_server()
    shutil.copytree(stalled.root / "Upgrader", sound.root / "Upgrader")
    assert upgrade.server.reload({"releases": [release_entry(ANNOUNCED, 0, sound)]}) == "reloaded"
    upgrade.run(PROGRAM_BOUND)
    assert upgrade.stored_version() == str(ANNOUNCED)
    assert upgrade.app.patch_files() == upgrade.signed
    assert upgrade.partial_files() == {}


def test_a_slow_sound_server_just_above_the_floor_is_not_cut(offer, ftp_server):
    slow = ftp_server(stall="floor")
    upgrade = offer(slow)

    seconds = upgrade.run(SLOW_PROGRAM_BOUND)
    assert seconds > 60, "the download ended before the rate window could judge it"
    assert upgrade.stored_version() == str(ANNOUNCED)
    assert upgrade.app.patch_files() == upgrade.signed
    assert slow.rests() == []


def test_a_cut_download_continues_where_it_broke(offer, ftp_server):
    cutting = ftp_server(stall="cut-60")
    upgrade = offer(cutting)

    upgrade.run(PROGRAM_BOUND)
    assert upgrade.stored_version() == "5"
    partial = upgrade.partial_files()
    assert len(partial) == 1, sorted(partial)
    [(name, kept)] = partial.items()
    whole = upgrade.signed[name]
    assert 0 < len(kept) <= len(whole) * 6 // 10 and whole.startswith(kept), (name, len(kept), len(whole))

    upgrade.run(PROGRAM_BOUND)
    assert cutting.rests() == [len(kept)], "the next start did not continue from the bytes kept"
    assert upgrade.stored_version() == str(ANNOUNCED)
    assert upgrade.app.patch_files() == upgrade.signed
    assert upgrade.partial_files() == {}
