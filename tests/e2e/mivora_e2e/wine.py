"""The Wine prefixes of the project and Windows programs started in them: Debian's wine64 for the
64-bit twin, and the 32-bit-capable Wine of scripts/win32-env.sh for the 32-bit release."""
import os
import pathlib
import subprocess

from .common import (LANGUAGES, PROCESS_TIMEOUT, REPO, WINE32_RUN, WINE32_SETUP_TIMEOUT, WINE32_START_TIMEOUT,
                     WINE64, WINE_START_TIMEOUT, require_file, wait_until)
from .paths import wine_path


class Wine:
    """The project's 64-bit Wine prefix, started once per session, and Windows programs run in it."""

    name = "wine64"

    def __init__(self, prefix, screen, logs, desktop_keeper):
        self.prefix = pathlib.Path(prefix)
        self.screen = screen
        self.logs = pathlib.Path(logs)
        self.desktop_keeper = pathlib.Path(desktop_keeper)
        self._keeper = None

    def environment(self, language="en"):
        env = dict(os.environ)
        env.update({
            "WINEPREFIX": str(self.prefix),
            # Wine's own error messages stay in each program's output file, for a failed test to show.
            "WINEDEBUG": "fixme-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
            "WINEARCH": "win64",
            "DISPLAY": self.screen.display,
            "LC_ALL": LANGUAGES[language],
        })
        return env

    def command(self, program, args):
        """The command line that runs a Windows program (a Linux path) with these arguments."""
        return [WINE64, str(program), *map(str, args)]

    def _script(self, function, timeout, log_name):
        """Runs a function of the project's Wine script (scripts/wine-env.sh or win32-env.sh) with
        this Wine's environment; its output goes to the session's logs."""
        env = self.environment()
        env.update(self.script_environment())
        log_path = self.logs / log_name
        with open(log_path, "ab") as log:
            try:
                result = subprocess.run(
                    ["bash", "-c", f'source "$1/scripts/{self.script}" && {function}', function, str(REPO)],
                    env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log, timeout=timeout)
            except subprocess.TimeoutExpired:
                raise AssertionError(f"{function} did not end within {timeout:.0f} s; see {log_path}") from None
        if result.returncode != 0:
            raise AssertionError(f"{function} failed ({result.returncode}):\n"
                                 f"{log_path.read_text(errors='replace').strip()}")

    script = "wine-env.sh"

    def script_environment(self):
        return {"MIVORA_WINEPREFIX": str(self.prefix)}

    def start(self):
        """Creates and configures the prefix when needed and keeps a wineserver running, through the
        same script as every other Wine user of the project."""
        require_file(WINE64, "wine64", "apt-get install -y wine64")
        self._script("wine_start", WINE_START_TIMEOUT, "wine-start.log")
        self._keep_desktop(WINE_START_TIMEOUT)
        return self

    def _keep_desktop(self, timeout):
        """Brings Wine's desktop up and keeps it up until stop(), as Windows has it before any program
        starts (tests/programs/desktop_keeper.c says why a test's Wine needs this)."""
        ready = self.logs / f"{self.name}-desktop.ready"
        ready.unlink(missing_ok=True)
        log_path = self.logs / f"{self.name}-desktop-keeper.log"
        with open(log_path, "ab") as log:
            self._keeper = subprocess.Popen(self.command(self.desktop_keeper, [wine_path(ready)]),
                                            env=self.environment(), stdin=subprocess.PIPE, stdout=log, stderr=log)
        wait_until(lambda: ready.exists() or self._keeper.poll() is not None, timeout, "Wine's desktop to come up")
        word = ready.read_text().strip() if ready.exists() else "no word"
        if word != "ready":
            raise AssertionError(f"Wine's desktop did not come up ({word}, keeper exit code {self._keeper.poll()}):\n"
                                 f"{log_path.read_text(errors='replace').strip()}")

    def _release_desktop(self):
        if self._keeper is None:
            return
        self._keeper.stdin.close()
        try:
            self._keeper.wait(timeout=PROCESS_TIMEOUT)
        except subprocess.TimeoutExpired:
            self._keeper.kill()
            self._keeper.wait()
        self._keeper = None

    def stop(self):
        """Ends the prefix's wineserver, and with it Wine's background processes."""
        self._release_desktop()
        self._script("wine_stop", PROCESS_TIMEOUT, "wine-stop.log")

    def popen(self, tracker, program, *args, cwd=None, language="en", stdin=subprocess.DEVNULL, label=None):
        """Starts a Windows program. Its output goes to files, not pipes: Wine's background
        services can keep a pipe open long after the program has ended."""
        out_path, err_path = tracker.log_paths(label or pathlib.Path(program).stem)
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            process = subprocess.Popen(self.command(program, args), cwd=cwd, env=self.environment(language),
                                       stdin=stdin, stdout=out, stderr=err)
        process.out_path, process.err_path = out_path, err_path
        return tracker.add(process)

    def run(self, tracker, program, *args, timeout=PROCESS_TIMEOUT, **kwargs):
        process = self.popen(tracker, program, *args, **kwargs)
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{program} did not end within {timeout:.0f} s")
        return process


class Wine32(Wine):
    """The Wine that runs the 32-bit release: Wine 10 of a Debian 13 tree under build/wine32 whose
    32-bit processes qemu-i386 emulates (scripts/win32-env.sh), in a prefix that runs programs of
    either width. scripts/wine32-run starts each program, so the process a test holds is the program
    itself. The session makes the tree when it is missing."""

    name = "wine32"
    script = "win32-env.sh"

    def script_environment(self):
        # The tree's locale: bash would otherwise complain, into the log a failure shows, about the
        # locales of LANGUAGES that it lacks (each Windows program still gets its own).
        return {"MIVORA_WINE32_PREFIX": str(self.prefix), "LC_ALL": "C.UTF-8"}

    def environment(self, language="en"):
        env = super().environment(language)
        env["MIVORA_WINE32_PREFIX"] = str(self.prefix)
        return env

    def command(self, program, args):
        return [str(WINE32_RUN), str(program), *map(str, args)]

    def start(self):
        # Made on first use: what cannot be set up here (no binfmt_misc, no archive to fetch from)
        # fails every test of the 32-bit release with the script's word on what is missing.
        self._script("wine32_setup", WINE32_SETUP_TIMEOUT, "wine32-setup.log")
        self._script("wine32_start", WINE32_START_TIMEOUT, "wine32-start.log")
        self._keep_desktop(WINE32_START_TIMEOUT)
        return self

    def stop(self):
        self._release_desktop()
        self._script("wine32_stop", PROCESS_TIMEOUT, "wine32-stop.log")
