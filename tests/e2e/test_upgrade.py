"""The signed upgrade: the update server announces a version, the launcher fetches /Upgrader by FTP
into Patch\\, starts Patch\\Upgrader.exe only for a package signed for exactly that version and only
after the user said Yes, and starts the main program in every case."""
import pytest

from mivora_e2e.common import UPGRADER, wait_until
from mivora_e2e.outcomes import assert_ended_cleanly, only_start
from mivora_e2e.releases import folder_files, unverified_files
from mivora_e2e.servers import release_entry
from mivora_e2e.splash_view import BAR_WIDTH, PERCENT_BOX, SplashView, bar_length

QUESTION_TITLE = "Launcher"
PROMPT = 0x10
ANNOUNCED = 7


def assert_retrieved(ftp, names):
    """The FTP server sent exactly these files, whole (it logs a file once its transfer has closed)."""
    expected = sorted(names)
    try:
        wait_until(lambda: sorted(ftp.retrieved()) == expected, 5, f"the FTP server to log sending {expected}")
    except AssertionError as error:
        raise AssertionError(f"{error}; it sent {ftp.retrieved()}") from None


class Road:
    """One launcher run against an update server that announces a release on an FTP server."""

    def __init__(self, app, start_launcher, processes):
        self.app, self.start_launcher, self.processes = app, start_launcher, processes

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
        app.write_settings({"CLIENT_VERSION": "1.0.0.1", "UPGRADE_VERSION": stored, "UID": "77",
                            "UPDATE_SERVER": server.address, **settings})
        return Road(app, start_launcher, processes)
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
    assert upgrade.app.settings_path.read_bytes() == settings_before, upgrade.app.read_settings().text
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


FAILED_DOWNLOAD_CASES = [
    # id, how /Upgrader is filled, FTP users, extra settings, whether the login goes through
    pytest.param(publish_signed, [("mivora", "secret")], {"FTP_USER": "mivora", "FTP_PASSWORD": "wrong"},
                 False, id="wrong-ftp-password"),
    pytest.param(publish_empty_folder, [], {}, True, id="empty-remote-folder"),
    pytest.param(publish_nothing, [], {}, True, id="missing-remote-folder"),
    pytest.param(publish_tampered_upgrader, [], {}, True, id="tampered-upgrader", marks=pytest.mark.release_layer),
    pytest.param(publish_older_package, [], {}, True, id="older-package-replayed"),
]


@pytest.mark.parametrize("fill, users, settings, logs_in", FAILED_DOWNLOAD_CASES)
def test_failed_download_is_not_recorded_and_leaves_nothing_to_start(road, ftp_server, release_maker,
                                                                     fill, users, settings, logs_in):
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
    # What was published was fetched whole: the launcher itself turned the package down.
    assert ftp.logins() == (["anonymous"] if logs_in else []), ftp.events()
    assert_retrieved(ftp, published if logs_in else [])


# Sent at 32 KiB/s and read by the launcher in 64 KiB blocks: the bar stands at three lengths
# between 20 % and 100 % for about 2 s each.
SLOW_FILE_SIZE = 192 * 1024


def test_bar_and_percentage_rise_from_20_while_the_first_file_downloads(road, ftp_server, release_maker,
                                                                      start_launcher, processes, screenshot):
    ftp = ftp_server(slow_files_first=True)
    release_maker.make(ftp.root / "Upgrader", ANNOUNCED,
                       extra_files={"slow-assets.bin": bytes(range(256)) * (SLOW_FILE_SIZE // 256)})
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
    assert ftp.retrieved()[0] == "slow-assets.bin", ftp.retrieved()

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
