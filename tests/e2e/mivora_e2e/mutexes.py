"""Named mutexes held and probed from inside Wine, with tests/programs/mutex_holder.exe."""
import pathlib
import subprocess

from .common import PROCESS_TIMEOUT, wait_until
from .paths import wine_path


class MutexHolder:
    """tests/programs/mutex_holder.exe holding a named mutex until release() or the end of the test."""

    def __init__(self, process, ready_path, name):
        self.process = process
        self.ready_path = ready_path
        self.name = name

    def release(self, timeout=PROCESS_TIMEOUT):
        """Lets go of the mutex (closing the holder's standard input) and waits for it to end."""
        if self.process.stdin and not self.process.stdin.closed:
            self.process.stdin.close()
        try:
            code = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"mutex holder of {self.name!r} did not end after its input closed")
        assert code == 0, f"mutex holder of {self.name!r} ended with {code}"


class Mutexes:
    """Holds and probes named mutexes from inside Wine."""

    def __init__(self, wine, tracker, holder_exe, scratch):
        self.wine = wine
        self.tracker = tracker
        self.holder_exe = holder_exe
        self.scratch = pathlib.Path(scratch)
        self.scratch.mkdir(parents=True, exist_ok=True)
        self._counter = 0

    def _ready_path(self):
        self._counter += 1
        return self.scratch / f"mutex-{self._counter}.ready"

    def hold(self, name, limit_ms=120000):
        ready = self._ready_path()
        process = self.wine.popen(self.tracker, self.holder_exe, name, wine_path(ready), limit_ms,
                                  stdin=subprocess.PIPE, label="mutex_holder")
        holder = MutexHolder(process, ready, name)
        self.tracker.on_teardown(lambda: holder.process.stdin.close())
        word = wait_until(lambda: ready.exists() and ready.read_text().strip(), PROCESS_TIMEOUT,
                          f"mutex holder of {name!r} to report")
        assert word == "created", f"mutex {name!r} could not be taken: {word}"
        return holder

    def exists(self, name):
        """True when some process holds a mutex of that name. The probe briefly creates the mutex when
        nobody has it, so do not probe while a launcher is starting."""
        ready = self._ready_path()
        process = self.wine.run(self.tracker, self.holder_exe, name, wine_path(ready), 0, label="mutex_probe")
        word = ready.read_text().strip() if ready.exists() else f"nothing (exit {process.returncode})"
        if word not in ("created", "existed"):
            raise AssertionError(f"mutex probe of {name!r} failed: {word}")
        return word == "existed"
