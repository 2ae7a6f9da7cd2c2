"""A download that fails on one FTP mirror in a way another server could mend (login refused, no
answer, a connection cut, a file missing or not as signed) makes the launcher poll again at once,
naming the mirror and flagged as moving on, and try the mirror the reply names: at most three in a
run, never one it tried already, keeping what it fetched and verified, and going on with a file cut
short. A failure no other server can mend (a package signed for another version) moves nowhere. The
next start reports the last attempt's mirror in its poll.

The mirrors are real FTP servers, each on a loopback address of its own. The update server is either
the real mivora-updated with one mirror per release (it never offers that mirror back), or a scripted one
that keeps each poll's bytes and offers the mirrors a case names, in order."""
import re
import shutil

import pytest

from mivora_e2e.common import NO_SECRET, UPGRADER
from mivora_e2e.outcomes import assert_ended_cleanly, only_start
from mivora_e2e.poll_recorder import PollRecorder, update_reply
from mivora_e2e.releases import MANIFEST_FILES, folder_files
from mivora_e2e.servers import assert_retrieved, free_loopback_address, release_entry

ANNOUNCED = 7
LOG = "Launcher.log"
FLAG_MOVING_ON = 0x01
USER, PASSWORD, WRONG_PASSWORD = "mivora", "Pw-7q2Zx", "Wr0ng-Kx9"
# A limit on behaviour on a busy machine, not a timing: the launcher's own limits are 2 s for a
# connect and a run's backstop of 60 s plus the package at 1 KB/s, moves included.
PROGRAM_BOUND = 90.0
BIG = 400_000


def sound(folder, older):
    """The signed release, as published."""


def missing_upgrader(folder, older):
    """A mirror that lacks one listed file, the last fetched (an upload half done)."""
    (folder / UPGRADER).unlink()


def tampered_upgrader(folder, older):
    """A mirror whose upgrader has the listed size but not the signed bytes."""
    data = bytearray((folder / UPGRADER).read_bytes())
    data[len(data) // 2] ^= 0x01
    (folder / UPGRADER).write_bytes(bytes(data))


def older_release(folder, older):
    """A mirror that still holds the previous release: signed, but for version 6."""
    shutil.rmtree(folder)
    shutil.copytree(older, folder)


def address_bytes(host):
    return bytes(int(part) for part in host.split("."))


class Mirrors:
    """FTP mirrors on loopback addresses of their own, each holding the release signed for version 7
    as its fill leaves it; one scripted or real update server offers them."""

    def __init__(self, app, start_launcher, processes, ftp_server, release_maker, tmp_path):
        self.app, self.start_launcher, self.processes = app, start_launcher, processes
        self.ftp_server, self.release_maker = ftp_server, release_maker
        self.published = tmp_path / "published"
        self.signed = release_maker.make(self.published, ANNOUNCED, {
            "ReadMe.txt": b"Mivora upgrade 7\n",
            "Data.bin": bytes((i * 7 + i // 251) & 0xFF for i in range(BIG))})
        self.older = tmp_path / "older"
        release_maker.make(self.older, ANNOUNCED - 1)

    def start(self, fill, stall=None, users=()):
        """A mirror on an address of its own holding the release as `fill` leaves it."""
        mirror = self.ftp_server(stall=stall, users=users, host=free_loopback_address())
        folder = mirror.root / "Upgrader"
        shutil.copytree(self.published, folder)
        fill(folder, self.older)
        return mirror

    def run_offering(self, offered):
        """One run against a scripted update server whose n-th poll is offered offered[n] (the last
        one again past the end); the launcher's log and the polls received."""
        def answer(request, index):
            mirror = offered[min(index, len(offered) - 1)]
            return update_reply(0, mirror.host, mirror.port, ANNOUNCED)

        recorder = PollRecorder(answer)
        try:
            log = self.run({"UPDATE_SERVER": recorder.address})
            return log, recorder.polls()
        finally:
            recorder.close()

    def run(self, settings):
        """One launcher run to its end: no box may come up (the mode asks no question)."""
        self.app.write_settings({"CLIENT_VERSION": "1.0.0.1", "UPGRADE_VERSION": "5", "UID": "77", "SECRET": NO_SECRET, **settings})
        run = self.start_launcher(self.app)
        titles = run.answer_boxes_until_exit(lambda title: "Return", timeout=PROGRAM_BOUND)
        assert_ended_cleanly(run, self.processes)
        only_start(self.app, self.processes)
        self.app.forget_starts()
        assert titles == [], f"message boxes: {titles}"
        return (self.app.path / LOG).read_bytes().decode("utf-8")


@pytest.fixture
def mirrors(app, start_launcher, processes, ftp_server, release_maker, tmp_path):
    return Mirrors(app, start_launcher, processes, ftp_server, release_maker, tmp_path)


def next_start_report(mirrors):
    """The next start's poll, to a recorder that acknowledges it: what it reports."""
    recorder = PollRecorder()
    try:
        recorded = mirrors.app.read_settings()
        mirrors.run({"UPGRADE_VERSION": recorded.get("MIVORA", "UPGRADE_VERSION"),
                     "LAST_OUTCOME": recorded.get("MIVORA", "LAST_OUTCOME"),
                     "LAST_OUTCOME_VERSION": recorded.get("MIVORA", "LAST_OUTCOME_VERSION"),
                     "LAST_OUTCOME_MIRROR": recorded.get("MIVORA", "LAST_OUTCOME_MIRROR"),
                     "UPDATE_SERVER": recorder.address})
        poll = recorder.wait_for_poll()
    finally:
        recorder.close()
    assert len(recorder.polls()) == 1, [p.hex() for p in recorder.polls()]
    return poll


# Each mirror the scripted update server offers, in the order of the polls: (fill, stall). The
# first poll is the start's; each later one a poll flagged as moving on. `offers` names mirrors by
# their index; `tried` the mirrors the launcher downloads from, `reported` (outcome code, mirror
# index) of each moving-on poll; `fetched` what the sound mirror sends whole besides the head files.
MOVES = [
    pytest.param([(missing_upgrader, None), (sound, None)], [0, 1], [0, 1], [(5, 0)], [UPGRADER], "3",
                 id="file-missing-then-sound", marks=pytest.mark.release_layer),
    pytest.param([(tampered_upgrader, None), (sound, None)], [0, 1], [0, 1], [(7, 0)], [UPGRADER], "3",
                 id="file-not-as-signed-then-sound"),
    # A connect that never completes passes the launcher's 2-s limit: reported as download_failed.
    pytest.param([(sound, "connect"), (sound, None)], [0, 1], [0, 1], [(5, 0)], ["Data.bin", "ReadMe.txt", UPGRADER],
                 "3", id="port-answers-nothing-then-sound"),
    # 1000 bytes of the first package file, then silence: the launcher's 30-s limit passes, but the
    # download it walks away from stays blocked (WinINet under Wine ends no such wait) with that
    # file open: the next mirror could not write it, so the run moves nowhere and shows no box.
    pytest.param([(sound, "package-stall"), (sound, None)], [0, 1], [0], [], [], "5",
                 id="a-stall-mid-file-moves-nowhere-while-its-file-is-held"),
    pytest.param([(missing_upgrader, None), (tampered_upgrader, None), (sound, None)], [0, 1, 2], [0, 1, 2],
                 [(5, 0), (7, 1)], [UPGRADER], "3", id="three-mirrors"),
    pytest.param([(missing_upgrader, None), (sound, None)], [0, 0], [0], [(5, 0)], [], "5",
                 id="offered-the-same-mirror-again"),
    pytest.param([(missing_upgrader, None), (tampered_upgrader, None), (tampered_upgrader, None), (sound, None)],
                 [0, 1, 2, 3], [0, 1, 2], [(5, 0), (7, 1)], [], "7", id="never-a-fourth-mirror"),
    pytest.param([(older_release, None), (sound, None)], [0, 1], [0], [], [], "6",
                 id="signed-for-another-version-moves-nowhere"),
]


@pytest.mark.parametrize("layout, offers, tried, reported, fetched, outcome", MOVES)
def test_a_failed_mirror_moves_the_download_on(mirrors, layout, offers, tried, reported, fetched, outcome):
    started = [mirrors.start(fill, stall) for fill, stall in layout]
    log, polls = mirrors.run_offering([started[index] for index in offers])

    # One poll at the start, then one flagged poll per move, each naming the mirror that failed and
    # reporting why; a poll that brought no new mirror ends the moving.
    assert len(polls) == 1 + len(reported), ([p.hex() for p in polls], log)
    assert polls[0][23] == 0, polls[0].hex()
    for poll, (code, index) in zip(polls[1:], reported):
        assert poll[23] == FLAG_MOVING_ON, poll.hex()
        assert (poll[16], int.from_bytes(poll[17:19], "big")) == (code, ANNOUNCED), poll.hex()
        assert poll[19:23] == address_bytes(started[index].host), poll.hex()
        assert sum(poll[1:31]) & 0xFF == poll[31], poll.hex()
    # Only the mirrors tried were logged in to, each once: no loop, and none past the third.
    for index, mirror in enumerate(started):
        if mirror.stall == "connect":
            continue  # its port never completes a connect: nothing to log in to
        assert len(mirror.logins()) == (1 if index in tried else 0), (index, mirror.logins(), log)

    assert len(re.findall(r" move-on moving: ", log)) == len(tried) - 1, log

    settings = mirrors.app.read_settings()
    last = started[tried[-1]]
    assert settings.get("MIVORA", "LAST_OUTCOME") == outcome, (settings.text, log)
    assert settings.get("MIVORA", "LAST_OUTCOME_MIRROR") == last.host, settings.text
    if outcome == "3":
        # Upgraded on the last mirror, which sent only what the others left missing or refused.
        assert settings.get("MIVORA", "UPGRADE_VERSION") == str(ANNOUNCED), settings.text
        assert mirrors.app.patch_files() == mirrors.signed
        assert_retrieved(last, [*MANIFEST_FILES, *fetched])
        assert re.search(rf" move-on moving: to FTP mirror {re.escape(last.host)}:{last.port} ", log), log
        assert re.search(rf" download ok: .* \(FTP {re.escape(last.host)}:{last.port}\)\r?$", log, re.M), log
    else:
        assert settings.get("MIVORA", "UPGRADE_VERSION") == "5", settings.text
        assert all(mirrors.signed.get(name) == data for name, data in folder_files(mirrors.app.patch).items())

    # The next start reports the last attempt, unflagged, naming its mirror.
    poll = next_start_report(mirrors)
    assert (poll[16], poll[23]) == (int(outcome), 0), poll.hex()
    assert poll[19:23] == address_bytes(last.host), poll.hex()


def test_a_mirror_cut_mid_file_is_continued_on_the_next(mirrors):
    """The first mirror resets both connections 60 % into the first package file (Data.bin): the
    next mirror continues that file from the bytes kept (REST), rather than from its start."""
    cutting = mirrors.start(sound, "cut-60")
    other = mirrors.start(sound)
    log, polls = mirrors.run_offering([cutting, other])

    assert [p[23] for p in polls] == [0, FLAG_MOVING_ON], log
    assert (polls[1][16], polls[1][19:23]) == (5, address_bytes(cutting.host)), polls[1].hex()
    rests = other.rests()
    assert len(rests) == 1 and rests[0] > 0, (rests, log)
    assert mirrors.app.read_settings().get("MIVORA", "UPGRADE_VERSION") == str(ANNOUNCED), log
    assert mirrors.app.patch_files() == mirrors.signed


@pytest.mark.release_layer
def test_the_update_server_never_offers_back_the_only_mirror_and_the_launcher_stops(mirrors, update_server):
    """The real mivora-updated with one mirror for the release never sends a launcher moving on back to
    the mirror it names: it answers as if nothing were published, and the launcher asks once, stops, and
    reports the mirror at its next start."""
    only = mirrors.start(missing_upgrader)
    server = update_server(releases=[release_entry(ANNOUNCED, 0, only)])
    log = mirrors.run({"UPDATE_SERVER": server.address})

    assert len(re.findall(r" poll answered: offered upgrade version 7 ", log)) == 1, log
    assert len(re.findall(r" poll-moving-on answered: acknowledged; delivered the report "
                          rf"download_failed for upgrade version 7, FTP mirror {re.escape(only.host)}\r?$",
                          log, re.M)) == 1, log
    assert re.search(r" move-on stopped: no mirror offered", log), log
    assert len(only.logins()) == 1, only.logins()
    settings = mirrors.app.read_settings()
    assert (settings.get("MIVORA", "LAST_OUTCOME"), settings.get("MIVORA", "LAST_OUTCOME_MIRROR")) == \
        ("5", only.host), settings.text

    poll = next_start_report(mirrors)
    assert (poll[16], poll[19:23], poll[23]) == (5, address_bytes(only.host), 0), poll.hex()
