"""Constants and small helpers shared by the whole-program test harness."""
import os
import pathlib
import time

REPO = pathlib.Path(__file__).resolve().parents[3]

WINE64 = "/usr/lib/wine/wine64"
# Runs a Windows program of either width in the 32-bit-capable Wine (scripts/win32-env.sh).
WINE32_RUN = REPO / "scripts" / "wine32-run"

LANGUAGES = {
    # What Wine reports as the system language follows the locale variables of the Windows process,
    # whatever locale the wineserver was started with (Wine 8.0): English and Korean runs share it.
    "en": "en_US.UTF-8",  # 0x0409
    "ko": "ko_KR.UTF-8",  # 0x0412
}

SPLASH_SIZE = (440, 248)
SCREEN_SIZE = (1024, 768)
UPDATE_SERVER_PORT = 53000  # the launcher always dials this port
MAIN_PROGRAM = "TenvikMivoraRun.exe"
UPGRADER = "Upgrader.exe"

# The SECRET of an installation registered after secrets came, to which its update server gave none
# (all zero): it polls unmarked and never registers anew. A UID without a SECRET line is an installation
# registered before secrets, which registers anew once and reports nothing it recorded under the old UID.
NO_SECRET = "0" * 32
LAUNCHER = "Launcher.exe"
# The same launcher with a test splash whose corners and a notch are cut out by key colour.
KEYED_LAUNCHER = "LauncherKeyedTest.exe"
SETTINGS_FILE = "MIVORA.ini"

# Bounds against a hang on a busy, shared machine; none of them is a speed requirement.
PROCESS_TIMEOUT = 30.0
WINDOW_TIMEOUT = 30.0
WINE_START_TIMEOUT = 180.0
# Making the 32-bit Wine from nothing (a Debian tree fetched and installed, a few minutes on a quiet
# machine), and then its prefix (about a minute: its 32-bit half runs emulated).
WINE32_SETUP_TIMEOUT = 1800.0
WINE32_START_TIMEOUT = 600.0
POLL_INTERVAL = 0.05


class MissingBinary(AssertionError):
    """A program the tests need has not been built; the test errors instead of being skipped."""


def require_file(path, what, how_to_build):
    path = pathlib.Path(path)
    if not path.is_file():
        raise MissingBinary(f"{what} not found at {path}: {how_to_build}")
    return path


def wait_until(predicate, timeout, what, interval=POLL_INTERVAL):
    """Polls predicate until it returns something true, and returns that; fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


def worker_count():
    """How many processes run the tests side by side (pytest-xdist's workers); 1 without it."""
    return int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1"))


def worker_folder(folder):
    """A folder of this process of tests alone: under pytest-xdist the worker's name (gw0, gw1, ...)
    is appended, as build/wineprefix-gw0; otherwise the folder itself."""
    worker = os.environ.get("PYTEST_XDIST_WORKER")
    folder = pathlib.Path(folder)
    return folder.with_name(f"{folder.name}-{worker}") if worker else folder
