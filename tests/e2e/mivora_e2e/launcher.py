"""One run of Launcher.exe and what can be seen of it on the screen."""
import subprocess
import time

from .common import POLL_INTERVAL, PROCESS_TIMEOUT, SPLASH_SIZE, WINDOW_TIMEOUT, wait_until


class LauncherRun:
    """One Launcher.exe process and what can be seen of it on the screen."""

    def __init__(self, process, screen, app, tracker):
        self.process = process
        self.screen = screen
        self.app = app
        self.tracker = tracker

    @property
    def pid(self):
        return self.process.pid

    def running(self):
        return self.process.poll() is None

    def stderr(self):
        return self.process.err_path.read_text(errors="replace")

    def wait_exit(self, timeout=PROCESS_TIMEOUT):
        """The exit code; fails the test when the process is still running after timeout."""
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"launcher (pid {self.pid}) still running after {timeout:.0f} s; "
                                 f"its windows: {self.windows()}")

    def watch_until_exit(self, timeout=PROCESS_TIMEOUT):
        """Waits for the end of the process while looking for its windows: the exit code and every
        window seen meanwhile."""
        seen = {}
        deadline = time.monotonic() + timeout
        while self.running():
            for window in self.windows():
                seen[window.id] = window
            if time.monotonic() >= deadline:
                raise AssertionError(f"launcher (pid {self.pid}) still running after {timeout:.0f} s")
            time.sleep(POLL_INTERVAL / 2)
        return self.process.returncode, list(seen.values())

    def windows(self):
        return self.screen.visible_windows(pid=self.pid) if self.running() else []

    def splash(self):
        """The splash window, when it is on the screen."""
        return next((w for w in self.windows() if w.size == SPLASH_SIZE), None)

    def message_boxes(self):
        """Its other windows: message boxes, its own or the shell's."""
        return [w for w in self.windows() if w.size != SPLASH_SIZE]

    def wait_for_splash(self, timeout=WINDOW_TIMEOUT):
        try:
            return wait_until(lambda: self._check_alive() and self.splash(), timeout,
                              f"a {SPLASH_SIZE[0]} x {SPLASH_SIZE[1]} window of launcher pid {self.pid}")
        except AssertionError as error:
            raise AssertionError(f"{error}; its windows: {self.windows()}") from None

    def wait_for_message_box(self, timeout=WINDOW_TIMEOUT):
        boxes = wait_until(lambda: self._check_alive() and self.message_boxes(), timeout,
                           f"a message box of launcher pid {self.pid}")
        return boxes[0]

    def _check_alive(self):
        if not self.running():
            # A launcher that ends at once, windowless, was refused by a mutex: often another run's
            # launcher in the same Wine prefix.
            raise AssertionError(f"launcher ended with {self.process.returncode} while a window was "
                                 f"awaited; stderr: {self.stderr()}; launchers of other runs in the prefix: "
                                 f"{self.tracker.foreign_launchers()}")
        return True

    def press(self, key, window=None):
        """A key for one of its windows (the splash when none is named)."""
        window = window or self.wait_for_splash()
        self.screen.key(key, window)

    def answer_message_box(self, key="Return", timeout=WINDOW_TIMEOUT):
        """Answers the first message box with a key (Return takes its default button) and waits for
        the box to go."""
        box = self.wait_for_message_box(timeout)
        self.screen.key(key, box)
        wait_until(lambda: box.id not in {w.id for w in self.windows()}, timeout,
                   f"message box {box} to close")
        return box

    def answer_boxes_until_exit(self, key_for=lambda title: "Return", timeout=PROCESS_TIMEOUT):
        """Lets the launcher run to its end, answering each message box it shows with the key that
        key_for(title) names; the titles of the boxes, in order."""
        titles = []
        deadline = time.monotonic() + timeout
        while self.running():
            assert time.monotonic() < deadline, f"launcher still running after {timeout:.0f} s"
            boxes = self.message_boxes()
            if boxes:
                titles.append(boxes[0].name)
                self.answer_message_box(key_for(boxes[0].name))
            time.sleep(POLL_INTERVAL)
        return titles

    def kill(self):
        if self.running():
            self.process.kill()
            self.process.wait()


def launch(wine, tracker, app, cwd=None, language="en"):
    """Starts the app folder's launcher; the current directory is the app folder unless cwd says."""
    foreign = tracker.foreign_launchers()
    if foreign:
        raise AssertionError(f"another launcher runs in the Wine prefix {wine.prefix} and holds its "
                             f"mutex: {foreign}; end it, or point MIVORA_WINEPREFIX at a prefix of "
                             "this test run's own (it is created on first use)")
    process = wine.popen(tracker, app.launcher, cwd=cwd or app.path, language=language, label="launcher")
    return LauncherRun(process, wine.screen, app, tracker)
