"""The project's Wine prefix and Windows programs started in it."""
import os
import pathlib
import subprocess

from .common import LANGUAGES, PROCESS_TIMEOUT, REPO, WINE64, WINE_START_TIMEOUT, require_file


class Wine:
    """The project's Wine prefix, started once per session, and Windows programs run in it."""

    def __init__(self, prefix, screen, logs):
        self.prefix = pathlib.Path(prefix)
        self.screen = screen
        self.logs = pathlib.Path(logs)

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

    def start(self):
        """Creates and configures the prefix when needed and keeps a wineserver running, through the
        same script as every other Wine user of the project."""
        require_file(WINE64, "wine64", "apt-get install -y wine64")
        env = self.environment()
        env["MIVORA_WINEPREFIX"] = str(self.prefix)
        log_path = self.logs / "wine-start.log"
        with open(log_path, "ab") as log:
            result = subprocess.run(
                ["bash", "-c", 'source "$1/scripts/wine-env.sh" && wine_start', "wine_start", str(REPO)],
                env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log, timeout=WINE_START_TIMEOUT)
        if result.returncode != 0:
            raise AssertionError(f"wine_start failed ({result.returncode}); see {log_path}")
        return self

    def popen(self, tracker, program, *args, cwd=None, language="en", stdin=subprocess.DEVNULL, label=None):
        """Starts a Windows program. Its output goes to files, not pipes: Wine's background
        services can keep a pipe open long after the program has ended."""
        out_path, err_path = tracker.log_paths(label or pathlib.Path(program).stem)
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            process = subprocess.Popen([WINE64, str(program), *map(str, args)], cwd=cwd,
                                       env=self.environment(language), stdin=stdin, stdout=out,
                                       stderr=err)
        process.out_path, process.err_path = out_path, err_path
        return tracker.add(process)

    def run(self, tracker, program, *args, timeout=PROCESS_TIMEOUT, **kwargs):
        process = self.popen(tracker, program, *args, **kwargs)
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{program} did not end within {timeout:.0f} s")
        return process
