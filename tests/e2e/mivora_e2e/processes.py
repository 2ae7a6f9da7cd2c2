"""Finding and ending the processes a test started, Wine's included."""
import os
import pathlib
import signal
import subprocess
import sys

from .common import PROCESS_TIMEOUT, wait_until
from .paths import wine_path


def _read_proc(pid, name):
    try:
        with open(f"/proc/{pid}/{name}", "rb") as f:
            return f.read()
    except OSError:
        return b""


def _alive(pid):
    stat = _read_proc(pid, "stat")
    try:
        return bool(stat) and stat.rsplit(b")", 1)[1].split()[0] != b"Z"
    except IndexError:
        return False


def _environment(pid):
    pairs = (item.partition(b"=") for item in _read_proc(pid, "environ").split(b"\0") if item)
    return {k.decode(errors="replace"): v.decode(errors="replace") for k, _, v in pairs}


def _command_line(pid):
    return _read_proc(pid, "cmdline").replace(b"\0", b" ").decode(errors="replace").strip()


def _is_wine_program(pid):
    """A Windows program runs in Wine's loader. Other processes can carry WINEPREFIX too (a test's
    FTP or update server, when the test run itself was started with Wine's environment).

    A 32-bit program of the 32-bit Wine (scripts/win32-env.sh) runs in Wine's i386 loader emulated
    by qemu-i386: the process's executable is qemu's, and its command line, which Wine cannot
    rewrite from inside the emulation, is "qemu-i386 /usr/lib/wine/wine-preloader ... PROGRAM"."""
    try:
        executable = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return False
    if "wine" in executable:
        return True
    if executable.startswith("qemu-"):
        arguments = _read_proc(pid, "cmdline").split(b"\0")
        return len(arguments) > 1 and b"wine" in os.path.basename(arguments[1])
    return False


def _all_pids():
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def wine_processes(prefix, display=None):
    """(pid, command line) of the running processes of a Wine prefix, optionally only those that
    talk to one X display. Wine processes started by a Windows program inherit its environment, so
    this also finds what the launcher started."""
    found = []
    for pid in _all_pids():
        env = _environment(pid)
        if env.get("WINEPREFIX") != str(prefix) or not _alive(pid) or not _is_wine_program(pid):
            continue
        if display is not None and env.get("DISPLAY") != display:
            continue
        found.append((pid, _command_line(pid)))
    return found


def _kill_pid(pid):
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class ProcessTracker:
    """Ends, at teardown, every process a test started: its own Popen objects, the Wine processes
    that were started from one of its folders (the launcher's main program, the upgrader), and
    Wine's crash dialog (winedbg) on the session's display."""

    def __init__(self, prefix, display, logs, folders=()):
        self.prefix = prefix
        self.display = display
        self.logs = pathlib.Path(logs)  # output files of the Windows programs of the test
        self.logs.mkdir(parents=True, exist_ok=True)
        self.folders = [pathlib.Path(f) for f in folders]
        self._log_counter = 0
        self.popens = []
        self.cleanups = []

    def add(self, popen):
        self.popens.append(popen)
        return popen

    def log_paths(self, label):
        self._log_counter += 1
        stem = self.logs / f"{self._log_counter:03d}-{label}"
        return stem.with_suffix(".out"), stem.with_suffix(".err")

    def on_teardown(self, action):
        self.cleanups.append(action)

    def _started_from_our_folders(self, command_line):
        text = command_line.lower()
        for folder in self.folders:
            if str(folder).lower() in text or wine_path(folder).lower() in text:
                return True
        return False

    def wine_processes_from_test_folders(self):
        return [(pid, cmd) for pid, cmd in wine_processes(self.prefix)
                if self._started_from_our_folders(cmd)]

    def _program_names(self):
        """The kernel's names (comm, 15 characters at most) of the Windows programs in the test's
        folders."""
        names = set()
        for folder in self.folders:
            for path in folder.rglob("*.exe"):
                names.add(path.name[:15])
        return names

    def programs_being_started(self):
        """Processes that carry the name of a program in the test's folders but cannot be told
        apart by their command line yet. Wine starts a program as a process of its own, which execs
        Wine's loader: while it does, /proc shows no executable, environment or command line, only
        the name that Wine gave the process. A program started by a launcher that has just ended
        can be at that point, its record still unwritten."""
        names = self._program_names()
        found = []
        for pid in _all_pids():
            stat = _read_proc(pid, "stat")
            if not stat or not _alive(pid):
                continue
            name = stat[stat.find(b"(") + 1:stat.rfind(b")")].decode(errors="replace")
            if name in names and not _command_line(pid) and not _environment(pid):
                found.append((pid, f"({name}, being started)"))
        return found

    def wait_for_started_programs_to_end(self, timeout=PROCESS_TIMEOUT):
        """Waits until no program started from the test's folders runs any more, nor is being
        started, so that what they recorded is complete."""
        own = {popen.pid for popen in self.popens}
        lingering = []

        def ended():
            lingering[:] = [(pid, cmd) for pid, cmd in self.wine_processes_from_test_folders() + self.programs_being_started()
                            if pid not in own]
            return not lingering

        try:
            wait_until(ended, timeout, "the programs started from the test's folders to end")
        except AssertionError as error:
            raise AssertionError(f"{error}; still running: {lingering}") from None

    def program_output(self, limit=4000):
        """What the Windows programs of the test wrote to their output files (the launcher's, and
        Wine's own messages about them), for a failure message."""
        parts = []
        for path in sorted(self.logs.glob("*")):
            text = path.read_text(errors="replace")
            if text.strip():
                parts.append(f"--- {path.name}:\n{text[-limit:]}")
        return "\n".join(parts) or "(no output)"

    def foreign_launchers(self):
        """Launchers running in the prefix that this test did not start. Named mutexes belong to the
        prefix's wineserver, so one of them (a demo, another test run) refuses this test's launchers."""
        return [(pid, cmd) for pid, cmd in wine_processes(self.prefix)
                if "launcher.exe" in cmd.lower() and not self._started_from_our_folders(cmd)]

    def crash_dialogs(self):
        """winedbg processes on our display: a Windows program of ours crashed."""
        return [(pid, cmd) for pid, cmd in wine_processes(self.prefix, self.display)
                if "winedbg" in cmd.lower()]

    def end_all(self):
        for action in reversed(self.cleanups):
            try:
                action()
            except Exception as error:  # every clean-up runs even when one of them fails
                print(f"clean-up failed: {error!r}", file=sys.stderr)
        for popen in self.popens:
            if popen.poll() is None:
                popen.kill()
            try:
                popen.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        for pid, _ in self.wine_processes_from_test_folders() + self.crash_dialogs():
            _kill_pid(pid)
