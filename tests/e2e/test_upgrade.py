"""The signed upgrade: the update server announces a version, the launcher fetches /Upgrader by FTP
into Patch\\, starts Patch\\Upgrader.exe only for a package signed for exactly that version and only
after the user said Yes, and starts the main program in every case."""
import shutil

import pytest

from mivora_e2e.common import NO_SECRET, UPGRADER
from mivora_e2e.outcomes import assert_ended_cleanly, only_start
from mivora_e2e.releases import MANIFEST_FILES, folder_files, unverified_files
from mivora_e2e.servers import assert_retrieved, release_entry
from mivora_e2e.splash_view import BAR_WIDTH, PERCENT_BOX, SplashView, bar_length

QUESTION_TITLE = "Launcher"
PROMPT = 0x10
ANNOUNCED = 7


class Road:
    """One launcher run against an update server that announces a release on an FTP server."""

    def __init__(self, app, start_launcher, processes, server):
        self.app, self.start_launcher, self.processes = app, start_launcher, processes
        self.server = server

    def announce_on(self, ftp, update_mode):
        """Points the update server's announcement of version 7 at another FTP server."""
        assert self.server.reload({"releases": [release_entry(ANNOUNCED, update_mode, ftp)]}) == "reloaded"

    def run(self, answer=None):
        """Runs the launcher to its end and returns the titles of the message boxes it showed. Its
        question is answered with `answer` ("Return" takes the default button, Yes; "n" is No), or
        No when the test expects none; any other box with Return."""
        run = self.start_launcher(self.app)
        titles = run.answer_boxes_until_exit(lambda title: (answer or "n") if title == QUESTION_TITLE else "Return")
        assert_ended_cleanly(run, self.processes)
        only_start(self.app, self.processes)
        return titles

    def stored_version(self):
        return self.app.read_settings().get("MIVORA", "UPGRADE_VERSION")


@pytest.fixture
def road(app, start_launcher, processes, update_server):
    """road(stored, update_mode, ftp, **settings) -> Road: an app folder whose MIVORA.ini holds
    UPGRADE_VERSION=stored (and `settings`), and an update server announcing version 7 with that
    update mode on the FTP server `ftp`."""
    def make(stored, update_mode, ftp, **settings):
        server = update_server(releases=[release_entry(ANNOUNCED, update_mode, ftp)])
        app.write_settings({"CLIENT_VERSION": "1.0.0.1", "UPGRADE_VERSION": stored, "UID": "77", "SECRET": NO_SECRET,
                            "UPDATE_SERVER": server.address, **settings})
        return Road(app, start_launcher, processes, server)
    return make


DOWNLOAD_CASES = [
    # id, FTP server, update mode, answer to the question, the upgrader's parameters (None: not started)
    pytest.param("pyftpdlib", PROMPT, "Return", ["16"], id="yes", marks=pytest.mark.release_layer),
    pytest.param("pyftpdlib", PROMPT, "n", None, id="no"),
    pytest.param("pyftpdlib", PROMPT | 0x01, "Return", ["17"], id="mode-0x11-yes"),
    pytest.param("vsftpd", PROMPT, "Return", ["16"], id="vsftpd-yes"),
]


@pytest.mark.parametrize("ftp_kind, update_mode, answer, upgrader_args", DOWNLOAD_CASES)
def test_newer_version_is_downloaded_verified_and_offered(road, ftp_server, release_maker, ftp_kind,
                                                          update_mode, answer, upgrader_args):
    ftp = ftp_server(kind=ftp_kind)
    signed = release_maker.make(ftp.root / "Upgrader", ANNOUNCED)
    upgrade = road(stored="5", update_mode=update_mode, ftp=ftp)

    titles = upgrade.run(answer=answer)

    assert titles == [QUESTION_TITLE], f"message boxes: {titles}"
    assert upgrade.app.patch_files() == signed, "Patch does not hold the package as signed"
    assert_retrieved(ftp, signed)
    assert upgrade.stored_version() == str(ANNOUNCED)
    starts = upgrade.app.upgrader_starts()
    if upgrader_args is None:
        assert starts == []
    else:
        assert [s["args"] for s in starts] == [upgrader_args], starts
        assert starts[0]["show_window_flag"] and starts[0]["show_window"] == 0, f"not SW_HIDE: {starts[0]}"


NO_DOWNLOAD_CASES = [
    # id, stored UPGRADE_VERSION, update mode, a package for 7 already in Patch, question expected
    pytest.param("7", PROMPT, True, True, id="equal-versions-prompt-mode"),
    pytest.param("7", 0, True, False, id="equal-versions-mode-0"),
    pytest.param("-1", PROMPT, False, False, id="stored-minus-one"),
]


@pytest.mark.parametrize("stored, update_mode, package_in_patch, asks", NO_DOWNLOAD_CASES)
def test_no_download_when_the_stored_version_is_not_older(road, ftp_server, release_maker, stored,
                                                          update_mode, package_in_patch, asks):
    ftp = ftp_server()
    release_maker.make(ftp.root / "Upgrader", ANNOUNCED)
    upgrade = road(stored=stored, update_mode=update_mode, ftp=ftp)
    signed = release_maker.make(upgrade.app.patch, ANNOUNCED) if package_in_patch else {}
    settings_before = upgrade.app.settings_path.read_bytes()

    titles = upgrade.run(answer="Return" if asks else None)

    assert ftp.logins() == [], "the launcher logged in to the FTP server"
    assert titles == ([QUESTION_TITLE] if asks else []), f"message boxes: {titles}"
    # Nothing changes but, after a question, its outcome (upgraded, version 7) for the next poll; no
    # mirror is named, since no download of this run fetched the package.
    record = b"LAST_OUTCOME=1\r\nLAST_OUTCOME_VERSION=7\r\nLAST_OUTCOME_MIRROR=0\r\n" if asks else b""
    assert upgrade.app.settings_path.read_bytes() == settings_before + record, upgrade.app.read_settings().text
    starts = upgrade.app.upgrader_starts()
    assert [s["args"] for s in starts] == ([["16"]] if asks else []), starts
    assert upgrade.app.patch_files() == signed, "the package already there changed"


def test_folders_left_in_patch_do_not_block_the_upgrade(road, ftp_server, release_maker):
    # An upgrader, a user or an older package left folders in Patch\, one of them where Windows
    # would look for Upgrader.exe's DLLs. A package is flat: they go, and the upgrade goes through.
    ftp = ftp_server()
    signed = release_maker.make(ftp.root / "Upgrader", ANNOUNCED)
    upgrade = road(stored="5", update_mode=PROMPT, ftp=ftp)
    for folder in ("Logs/2026", "Upgrader.exe.local"):
        (upgrade.app.patch / folder).mkdir(parents=True)
        (upgrade.app.patch / folder / "left.dll").write_bytes(b"left behind")

    titles = upgrade.run(answer="Return")

    assert titles == [QUESTION_TITLE], f"message boxes: {titles}"
    assert upgrade.stored_version() == str(ANNOUNCED)
    assert upgrade.app.patch_files() == signed, "Patch does not hold the package as signed"
    assert sorted(p.name for p in upgrade.app.patch.iterdir() if p.is_dir()) == [], "a folder stayed in Patch"
    assert [s["args"] for s in upgrade.app.upgrader_starts()] == [["16"]]


# How a test fills the FTP server's /Upgrader: each returns the files signed for the announced version.

def publish_signed(maker, folder):
    return maker.make(folder, ANNOUNCED)


def publish_empty_folder(maker, folder):
    folder.mkdir()
    return {}


def publish_nothing(maker, folder):
    return {}


def publish_tampered_upgrader(maker, folder):
    """A package whose upgrader had one byte changed after signing."""
    signed = maker.make(folder, ANNOUNCED)
    path = folder / UPGRADER
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0x01
    path.write_bytes(bytes(data))
    return signed


def publish_older_package(maker, folder):
    """A genuine package, but signed for an older version: replayed, it must not pass for the new one."""
    maker.make(folder, ANNOUNCED - 1)
    return {}


def publish_forged_manifest(maker, folder):
    """A genuine package whose manifest was changed after signing: one file's size made larger."""
    maker.make(folder, ANNOUNCED)
    manifest = folder / "Upgrade.manifest"
    lines = manifest.read_text().splitlines(keepends=True)
    for i, line in enumerate(lines):
        if line.startswith("file ") and line.rstrip().endswith(" Data.bin"):
            _, size, rest = line.split(" ", 2)
            lines[i] = f"file {int(size) + 1} {rest}"
    manifest.write_text("".join(lines))
    return {}


ALL = "all"  # every file published was fetched

FAILED_DOWNLOAD_CASES = [
    # id, how /Upgrader is filled, FTP users, extra settings, whether the login goes through, what
    # the launcher fetched
    pytest.param(publish_signed, [("mivora", "secret")], {"FTP_USER": "mivora", "FTP_PASSWORD": "wrong"},
                 False, [], id="wrong-ftp-password"),
    pytest.param(publish_empty_folder, [], {}, True, [], id="empty-remote-folder"),
    pytest.param(publish_nothing, [], {}, True, [], id="missing-remote-folder"),
    # The manifest checked out, so every file was fetched; the final check turned the upgrader down.
    pytest.param(publish_tampered_upgrader, [], {}, True, ALL, id="tampered-upgrader",
                 marks=pytest.mark.release_layer),
    # A manifest that does not check out ends the download before any listed file is fetched.
    pytest.param(publish_older_package, [], {}, True, list(MANIFEST_FILES), id="older-package-replayed"),
    pytest.param(publish_forged_manifest, [], {}, True, list(MANIFEST_FILES), id="forged-manifest",
                 marks=pytest.mark.release_layer),
]


@pytest.mark.parametrize("fill, users, settings, logs_in, fetched", FAILED_DOWNLOAD_CASES)
def test_failed_download_is_not_recorded_and_leaves_nothing_to_start(road, ftp_server, release_maker,
                                                                     fill, users, settings, logs_in, fetched):
    ftp = ftp_server(users=users)
    signed_for_announced = fill(release_maker, ftp.root / "Upgrader")
    published = sorted(folder_files(ftp.root / "Upgrader"))
    upgrade = road(stored="5", update_mode=PROMPT, ftp=ftp, **settings)

    titles = upgrade.run()

    assert titles == [], f"message boxes after a failed download: {titles}"
    assert upgrade.stored_version() == "5"
    assert upgrade.app.upgrader_starts() == []
    assert UPGRADER not in upgrade.app.patch_files()
    # Files that match the manifest of a package signed for the announced version may stay.
    assert unverified_files(upgrade.app.patch, signed_for_announced) == []
    assert ftp.logins() == (["anonymous"] if logs_in else []), ftp.events()
    assert_retrieved(ftp, published if fetched == ALL else fetched)


# Sent at 32 KiB/s and read by the launcher in 64 KiB blocks: the bar stands at three lengths
# between 20 % and 100 % for about 2 s each. The launcher fetches in the manifest's byte order and
# shows the first file's progress; "Slow-" puts the slow file before "Upgrader.exe".
SLOW_FILE_SIZE = 192 * 1024
SLOW_FILE = "Slow-assets.bin"


def test_bar_and_percentage_rise_from_20_while_the_first_file_downloads(road, ftp_server, release_maker,
                                                                      start_launcher, processes, screenshot):
    ftp = ftp_server(faults=True)
    release_maker.make(ftp.root / "Upgrader", ANNOUNCED,
                       extra_files={SLOW_FILE: bytes(range(256)) * (SLOW_FILE_SIZE // 256)})
    upgrade = road(stored="5", update_mode=0, ftp=ftp)

    run = start_launcher(upgrade.app)
    window = run.wait_for_splash()
    frames = []  # (bar length, percentage pixels), one per screenshot until the launcher ends
    missed = []  # (window now, bar length) of screenshots that did not show the splash where it was found
    while run.running():
        view = SplashView(screenshot("download"), window)
        length = view.bar_length()
        if length is not None and view.shows_splash():
            frames.append((length, view.box(PERCENT_BOX)))
        else:
            missed.append((run.splash(), length))
            if len(missed) == 1:
                screenshot("download-missed")
    assert_ended_cleanly(run, processes)
    only_start(upgrade.app, processes)
    assert upgrade.stored_version() == str(ANNOUNCED), "the download did not verify"
    # The head files come first; the bar follows the first package file, the slow one.
    assert ftp.retrieved()[:3] == [*MANIFEST_FILES, SLOW_FILE], ftp.retrieved()

    lengths = [length for length, _ in frames]
    assert lengths == sorted(lengths), f"the bar went back: {lengths}"
    assert BAR_WIDTH in lengths, f"the bar never filled: {lengths}; splash found at {window}, missed: {missed[:5]}"
    below_download = {0, bar_length(10)}
    rising = sorted({n for n in lengths if n not in below_download and n < BAR_WIDTH})
    assert len(rising) >= 2 and rising[0] >= bar_length(20), \
        f"no bar rising from {bar_length(20)} px during the first file: {rising}"
    # Each frame draws the bar and the percentage from one reading of the progress.
    percentages = {length: set() for length in lengths}
    for length, percentage in frames:
        percentages[length].add(percentage)
    assert all(len(seen) == 1 for seen in percentages.values()), "one bar length, several percentages"
    assert len({seen.pop() for seen in percentages.values()}) == len(percentages), \
        "the percentage did not change with the bar"


# Keeping what already matches: Patch\ holds an earlier package (or part of this one), and only the
# files whose size or bytes differ from the new manifest cross the network. Data is distinct per
# name so that no file of one version matches another name's entry by accident.

def data(name, size=6000, version=ANNOUNCED):
    seed = f"{name}/{version}/".encode()
    return (seed * (size // len(seed) + 1))[:size]


OLD_FILES = {"Assets.pak": data("Assets.pak", 20000, 6), "Data.bin": data("Data.bin", 8000, 6),
             "Gone.txt": b"only in version 6\n", "Lib.dll": data("Lib.dll", 12000, 6)}
NEW_FILES = {"Assets.pak": data("Assets.pak", 20000, 6), "Data.bin": data("Data.bin", 8000, 7),
             "Lib.dll": data("Lib.dll", 12000, 6), "New.cfg": b"added in version 7\n"}


def patch_with_previous_package(maker, patch, published):
    """The package of version 6 as a download left it."""
    return maker.make(patch, ANNOUNCED - 1, extra_files=OLD_FILES)


def patch_with_this_package(maker, patch, published):
    """The same package already complete (an upgrade the user has not yet accepted, say)."""
    for name, content in published.items():
        patch.mkdir(exist_ok=True)
        (patch / name).write_bytes(content)


def patch_with_one_file_altered(maker, patch, published):
    """This package, with one byte of a file changed on disk: same size, other bytes."""
    patch_with_this_package(maker, patch, published)
    altered = bytearray(published["Lib.dll"])
    altered[100] ^= 0x20
    (patch / "Lib.dll").write_bytes(bytes(altered))


def patch_with_one_file_cut_short(maker, patch, published):
    """This package, with one file cut off as a broken transfer leaves it, and a stray file."""
    patch_with_this_package(maker, patch, published)
    (patch / "Assets.pak").write_bytes(published["Assets.pak"][:5000])
    (patch / "Stray.tmp").write_bytes(b"not in any package\n")


KEPT_FILE_CASES = [
    # id, FTP server, what Patch\ holds before the start, the package files fetched besides the head files
    pytest.param("pyftpdlib", patch_with_previous_package, ["Data.bin", "New.cfg"], id="previous-package",
                 marks=pytest.mark.release_layer),
    pytest.param("vsftpd", patch_with_previous_package, ["Data.bin", "New.cfg"], id="vsftpd-previous-package"),
    pytest.param("pyftpdlib", patch_with_this_package, [], id="nothing-to-fetch"),
    pytest.param("pyftpdlib", patch_with_one_file_altered, ["Lib.dll"], id="same-size-other-bytes"),
    pytest.param("pyftpdlib", patch_with_one_file_cut_short, ["Assets.pak"], id="cut-short-and-stray"),
]


@pytest.mark.parametrize("ftp_kind, fill_patch, fetched", KEPT_FILE_CASES)
def test_only_files_that_do_not_match_are_fetched(road, ftp_server, release_maker, ftp_kind, fill_patch, fetched):
    ftp = ftp_server(kind=ftp_kind)
    signed = release_maker.make(ftp.root / "Upgrader", ANNOUNCED, extra_files=NEW_FILES)
    upgrade = road(stored="5", update_mode=PROMPT, ftp=ftp)
    fill_patch(release_maker, upgrade.app.patch, signed)

    titles = upgrade.run(answer="Return")

    assert_retrieved(ftp, [*MANIFEST_FILES, *fetched])
    if ftp_kind == "pyftpdlib":
        # Names and sizes come from the signed manifest: the folder is never listed.
        assert ftp.listed() == []
    # What a full download gives, byte for byte: files of version 6 only and strays are gone.
    assert upgrade.app.patch_files() == signed, sorted(unverified_files(upgrade.app.patch, signed))
    # Even a download that fetched no package file records the version and offers the upgrade.
    assert upgrade.stored_version() == str(ANNOUNCED)
    assert titles == [QUESTION_TITLE], f"message boxes: {titles}"
    assert [s["args"] for s in upgrade.app.upgrader_starts()] == [["16"]]


def test_a_broken_off_download_resumes_with_the_files_it_lacks(road, ftp_server, release_maker):
    # The first server resets the connection halfway through drop-Media.bin; the package's files
    # are fetched in the manifest's order (by bytes: capitals first), so those before it arrived
    # whole and those after did not.
    files = {"Alpha.bin": data("Alpha.bin"), "Beta.bin": data("Beta.bin"), "drop-Media.bin": data("Media", 40000),
             "zeta.bin": data("zeta.bin"), "zulu.bin": data("zulu.bin")}
    breaking = ftp_server(faults=True)
    signed = release_maker.make(breaking.root / "Upgrader", ANNOUNCED, extra_files=files)
    upgrade = road(stored="5", update_mode=PROMPT, ftp=breaking)

    assert upgrade.run() == [], "a broken download asked a question"

    assert_retrieved(breaking, [*MANIFEST_FILES, "Alpha.bin", "Beta.bin", UPGRADER])
    assert upgrade.stored_version() == "5"
    assert upgrade.app.upgrader_starts() == []
    kept = upgrade.app.patch_files()
    assert sorted(kept) == sorted([*MANIFEST_FILES, "Alpha.bin", "Beta.bin", UPGRADER]), sorted(kept)
    assert unverified_files(upgrade.app.patch, signed) == []

    working = ftp_server()
    shutil.copytree(breaking.root / "Upgrader", working.root / "Upgrader")
    upgrade.announce_on(working, PROMPT)
    upgrade.app.forget_starts()

    titles = upgrade.run(answer="Return")

    assert_retrieved(working, [*MANIFEST_FILES, "drop-Media.bin", "zeta.bin", "zulu.bin"])
    assert upgrade.app.patch_files() == signed
    assert upgrade.stored_version() == str(ANNOUNCED)
    assert titles == [QUESTION_TITLE], f"message boxes: {titles}"
    assert [s["args"] for s in upgrade.app.upgrader_starts()] == [["16"]]


@pytest.mark.parametrize("fill", [publish_older_package, publish_forged_manifest], ids=["older", "forged"])
def test_a_manifest_that_fails_its_check_fetches_nothing_more(road, ftp_server, release_maker, fill):
    ftp = ftp_server()
    fill(release_maker, ftp.root / "Upgrader")
    upgrade = road(stored="5", update_mode=PROMPT, ftp=ftp)
    release_maker.make(upgrade.app.patch, ANNOUNCED - 1, extra_files=OLD_FILES)

    titles = upgrade.run()

    assert_retrieved(ftp, list(MANIFEST_FILES))
    assert titles == [], f"message boxes: {titles}"
    assert upgrade.stored_version() == "5"
    assert upgrade.app.upgrader_starts() == []
    # As after any package that fails its check, nothing is left that could be started.
    assert upgrade.app.patch_files() == {}
