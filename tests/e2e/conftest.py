"""Fixtures of the whole-program tests: the built programs, one virtual screen and one Wine prefix
per session, a temporary app folder per test, named mutexes, and the servers the launcher talks to.

The tests may run side by side in several processes (pytest-xdist, `-n 2`): each process is a
session of its own, with its own virtual screen, its own Wine prefixes (the prefix's path with the
worker's name appended, as build/wineprefix-gw0: named mutexes and a launcher's single instance
belong to a prefix's wineserver), its own temporary folders and its own loopback addresses.

The tests that take a launcher run against the 64-bit twin (build/win64) under Debian's wine64;
those marked release_layer, or with a parameter so marked, also run against the 32-bit release
(build/win32-test: the win32 preset trusting the test key) under the 32-bit-capable Wine of
scripts/win32-env.sh, with the test programs of that build. Their ids say which: [win64-...] or
[win32-...]; `-k win32` picks the release layer alone.

Environment:
  MIVORA_HOST_BUILD      the host build folder (default <repo>/build/host)
  MIVORA_WIN64_BUILD     the win64 build folder (default <repo>/build/win64)
  MIVORA_WIN32_TEST_BUILD  the win32-test build folder (default <repo>/build/win32-test)
  MIVORA_WINEPREFIX      the 64-bit Wine prefix (default <repo>/build/wineprefix, as scripts/wine-env.sh)
  MIVORA_WINE32_PREFIX   the 32-bit-capable Wine's prefix (default <repo>/build/wine32/prefix)
  MIVORA_E2E_DISPLAY     use an existing X display instead of starting Xvfb: a display name such as
                         ":5", or any other non-empty value for $DISPLAY; one process of tests only,
                         since the tests read the screen's pixels

Screenshots worth a look (an English and a Korean splash) are kept in tests/e2e/artifacts/.

A program that has not been built makes the tests that need it error with the command that builds
it; nothing is skipped.
"""
import os
import pathlib
from dataclasses import dataclass

import pytest

from mivora_e2e.app_folder import AppFolder
from mivora_e2e.common import KEYED_LAUNCHER, LAUNCHER, REPO, require_file, worker_count, worker_folder
from mivora_e2e.launcher import launch
from mivora_e2e.mutexes import Mutexes
from mivora_e2e.processes import ProcessTracker
from mivora_e2e.screen import VirtualScreen
from mivora_e2e.releases import ReleaseMaker
from mivora_e2e.servers import FtpServer, SilentServer, UpdateServer, VsftpdServer, free_loopback_address
from mivora_e2e.wine import Wine, Wine32


def _folder_from_env(variable, default):
    value = os.environ.get(variable)
    return pathlib.Path(value).resolve() if value else default


@pytest.fixture(scope="session")
def repo_root():
    return REPO


@pytest.fixture(scope="session")
def win64_build(repo_root):
    return _folder_from_env("MIVORA_WIN64_BUILD", repo_root / "build" / "win64")


@pytest.fixture(scope="session")
def win32_test_build(repo_root):
    return _folder_from_env("MIVORA_WIN32_TEST_BUILD", repo_root / "build" / "win32-test")


@pytest.fixture(scope="session")
def host_build(repo_root):
    return _folder_from_env("MIVORA_HOST_BUILD", repo_root / "build" / "host")


WIN64_HOW = "cmake --preset win64 && cmake --build --preset win64 -j2"
WIN32_TEST_HOW = "cmake --preset win32-test && cmake --build --preset win32-test -j2 (after scripts/build made build/testkeys)"
HOST_HOW = "cmake --preset host && cmake --build --preset host -j2"
BUILD_HOW = "scripts/build"


@pytest.fixture(scope="session")
def artifacts_dir(repo_root):
    """tests/e2e/artifacts/: screenshots kept after the run (the folder is not under version control)."""
    folder = repo_root / "tests" / "e2e" / "artifacts"
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def pytest_configure(config):
    config.addinivalue_line("markers", "release_layer: the test, or this parameter of it, also runs against the "
                                       "32-bit release under the 32-bit-capable Wine")


# Before pytest-xdist's own hook, which reads the groups this one gives.
@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config, items):
    """Against the 32-bit release only what is marked release_layer runs: each start of a 32-bit
    program is emulated, so that layer takes a representative few of the tests.

    Under pytest-xdist with --dist loadgroup, the tests that share a module's fixture (the splash
    runs, a PostgreSQL cluster) go to one worker together, one group for each launcher build: spread
    over two workers, each would make that fixture, at twice the cost."""
    kept, dropped = [], []
    for item in items:
        callspec = getattr(item, "callspec", None)
        build = callspec.params.get("launcher_build") if callspec else None
        (dropped if build == "win32" and item.get_closest_marker("release_layer") is None else kept).append(item)
        fixtures = getattr(item, "_fixtureinfo", None)
        if fixtures is not None and any(definition.scope == "module" for definitions in fixtures.name2fixturedefs.values()
                                        for definition in definitions):
            item.add_marker(pytest.mark.xdist_group(f"{item.module.__name__}-{build}"))
    if dropped:
        config.hook.pytest_deselected(items=dropped)
        items[:] = kept


@dataclass(frozen=True)
class LauncherBuild:
    """A build of the launcher and of the test programs that go with it, and the Wine it runs in."""
    name: str  # "win64" or "win32"
    folder: pathlib.Path
    how: str  # the command that makes it

    def file(self, relative, what):
        return require_file(self.folder / relative, what, self.how)


@pytest.fixture(scope="session", params=["win64", "win32"])
def launcher_build(request, win64_build, win32_test_build):
    """win64: the 64-bit twin (build/win64) under wine64. win32: the 32-bit release as the win32
    preset builds it, trusting the test key (build/win32-test), under the 32-bit-capable Wine; its
    test programs (main program, upgrader, mutex holder, starter) are 32-bit too, as on Windows XP."""
    if request.param == "win64":
        return LauncherBuild("win64", win64_build, WIN64_HOW)
    return LauncherBuild("win32", win32_test_build, WIN32_TEST_HOW)


@pytest.fixture(scope="session")
def launcher_exe(launcher_build):
    return launcher_build.file(pathlib.Path("app") / LAUNCHER, f"the {launcher_build.name} launcher")


@pytest.fixture(scope="session")
def keyed_launcher_exe(win64_build):
    """The launcher built with a test splash whose corners and a notch are cut out by key colour."""
    return require_file(win64_build / "app" / KEYED_LAUNCHER, "the keyed test launcher", WIN64_HOW)


def _test_program(build, name):
    return build.file(pathlib.Path("tests") / "programs" / name, f"{name} of the {build.name} build")


@pytest.fixture(scope="session")
def recorder_exe(launcher_build):
    """The test program that records how it was started (stands in for the main program and the
    upgrader)."""
    return _test_program(launcher_build, "recorder.exe")


@pytest.fixture(scope="session")
def mutex_holder_exe(launcher_build):
    return _test_program(launcher_build, "mutex_holder.exe")


@pytest.fixture(scope="session")
def start_together_exe(launcher_build):
    """Starts one program several times at one moment (all created suspended, then resumed)."""
    return _test_program(launcher_build, "start_together.exe")


@pytest.fixture(scope="session")
def update_server_binary(host_build):
    return require_file(host_build / "server" / "mivora-updated", "mivora-updated", HOST_HOW)


@pytest.fixture(scope="session")
def release_tool(host_build):
    return require_file(host_build / "tools" / "release" / "mivora-release", "mivora-release", HOST_HOW)


@pytest.fixture(scope="session")
def signing_key(repo_root):
    """The private half of the test key pair the win64 and win32-test launchers were built to trust."""
    return require_file(repo_root / "build" / "testkeys" / "private.pem", "the test signing key", BUILD_HOW)


@pytest.fixture(scope="session")
def release_maker(release_tool, signing_key, recorder_exe):
    """ReleaseMaker: make(folder, version) fills a folder with an upgrade signed for that version
    (the recorder as Upgrader.exe); sign(folder, version) signs a folder as it is."""
    return ReleaseMaker(release_tool, signing_key, recorder_exe)


@pytest.fixture(scope="session")
def session_logs(tmp_path_factory):
    return tmp_path_factory.mktemp("session-logs")


@pytest.fixture(scope="session")
def screen(session_logs):
    """The virtual X screen (1024 x 768) every Windows program of the session shows its windows on."""
    chosen = os.environ.get("MIVORA_E2E_DISPLAY")
    display = None
    if chosen and worker_count() > 1:
        raise AssertionError(f"MIVORA_E2E_DISPLAY={chosen} would put the windows of {worker_count()} processes of "
                             "tests on one screen, whose pixels each of them reads: run with -n 0 (or 1)")
    if chosen:
        display = chosen if chosen.startswith(":") else os.environ.get("DISPLAY")
        if not display:
            raise AssertionError("MIVORA_E2E_DISPLAY asks for $DISPLAY, which is not set")
    virtual = VirtualScreen(display).start(session_logs / "xvfb.log")
    yield virtual
    virtual.stop()


@pytest.fixture(scope="session")
def wine(launcher_build, win64_build, screen, session_logs, repo_root):
    """The Wine prefix the launcher build runs in, created and configured on first use, with its
    wineserver and its desktop kept running until the end of the session."""
    # 64-bit in either Wine: the desktop's process is then started from a native process.
    keeper = require_file(win64_build / "tests" / "programs" / "desktop_keeper.exe", "desktop_keeper.exe", WIN64_HOW)
    if launcher_build.name == "win64":
        prefix = worker_folder(_folder_from_env("MIVORA_WINEPREFIX", repo_root / "build" / "wineprefix"))
        started = Wine(prefix, screen, session_logs, keeper).start()
    else:
        prefix = worker_folder(_folder_from_env("MIVORA_WINE32_PREFIX", repo_root / "build" / "wine32" / "prefix"))
        started = Wine32(prefix, screen, session_logs, keeper).start()
    yield started
    started.stop()


@pytest.fixture
def processes(wine, tmp_path):
    """Records what the test starts and ends all of it afterwards, whatever the outcome; it also
    ends Wine programs that were started from the test's folders and Wine's crash dialog."""
    tracker = ProcessTracker(wine.prefix, wine.screen.display, tmp_path / "logs", folders=[tmp_path])
    yield tracker
    tracker.end_all()


@pytest.fixture
def make_app_folder(tmp_path, launcher_exe, recorder_exe):
    """make_app_folder(name="app", main_program=True, launcher=None) -> AppFolder: a folder under the
    test's temporary folder with Launcher.exe (a copy of `launcher`, by default the launcher of the
    test's build) and, unless told otherwise, the recording main program."""
    def make(name="app", main_program=True, launcher=None):
        return AppFolder(tmp_path / name, launcher or launcher_exe, recorder_exe, main_program)
    return make


@pytest.fixture
def app(make_app_folder):
    """A fresh app folder: Launcher.exe and TenvikMivoraRun.exe (the recorder), no settings file."""
    return make_app_folder()


@pytest.fixture
def start_launcher(wine, processes):
    """start_launcher(app, cwd=None, language="en") -> LauncherRun; killed at the end of the test."""
    def start(app_folder, cwd=None, language="en"):
        run = launch(wine, processes, app_folder, cwd=cwd, language=language)
        processes.on_teardown(run.kill)
        return run
    return start


@pytest.fixture
def mutexes(wine, processes, mutex_holder_exe, tmp_path):
    """mutexes.hold(name) -> MutexHolder (release() lets go); mutexes.exists(name) -> bool."""
    return Mutexes(wine, processes, mutex_holder_exe, tmp_path / "mutexes")


@pytest.fixture
def crash_dialogs(processes):
    """crash_dialogs() -> the winedbg processes on the session's display right now."""
    return processes.crash_dialogs


@pytest.fixture
def screenshot(screen, tmp_path):
    """screenshot(name="shot") -> Screenshot of the whole screen, also saved as <tmp>/<name>.png."""
    def take(name="shot"):
        return screen.screenshot(tmp_path / f"{name}.png")
    return take


@pytest.fixture
def loopback_address():
    """An address in 127.0.0.0/8 whose port 53000 is free: where this test's update server listens
    (the launcher reaches it through UPDATE_SERVER in its settings file)."""
    return free_loopback_address()


@pytest.fixture
def silent_update_server(loopback_address):
    """A listener on port 53000 that accepts and never answers."""
    server = SilentServer(loopback_address)
    yield server
    server.close()


@pytest.fixture
def update_server(update_server_binary, processes, tmp_path, loopback_address):
    """update_server(releases=(), **config) -> UpdateServer: the real mivora-updated on
    `loopback_address`:53000 with those releases and any other config keys (request_deadline_ms, ...),
    stopped at the end of the test. No admin listener unless the test names one (admin_listen): the
    default's fixed port is taken by whichever server on the machine started first."""
    started = []

    def start(releases=(), **config):
        assert not started, "one update server per test: the launcher dials one address"
        server = UpdateServer(update_server_binary, tmp_path / "update-server", loopback_address,
                              dict({"admin_listen": ""}, **config, releases=list(releases)))
        started.append(server)
        return server.start(processes)
    return start


@pytest.fixture
def ftp_server(processes, tmp_path):
    """ftp_server(users=(), faults=False, kind="pyftpdlib", stall=None, host="127.0.0.1") -> an FTP
    server on `host` and a free port, serving its .root folder: anonymous read access plus each
    (name, password) of users; stall: a --stall mode of tests/ftp/ftpserver.py. kind="vsftpd" starts
    Debian's vsftpd instead (anonymous only, on 127.0.0.1)."""
    count = [0]

    def start(users=(), faults=False, kind="pyftpdlib", stall=None, host="127.0.0.1"):
        count[0] += 1
        state = tmp_path / f"ftp-{count[0]}"
        if kind == "vsftpd":
            assert not (users or faults or stall), "the vsftpd server serves anonymous users only"
            assert host == "127.0.0.1", "the vsftpd server listens on 127.0.0.1"
            return VsftpdServer(state).start(processes)
        assert kind == "pyftpdlib", kind
        return FtpServer(state, users, faults, stall, host).start(processes)
    return start
