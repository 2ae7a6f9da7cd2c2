"""The servers the launcher talks to, on loopback: the update server (real or silent) and FTP."""
import json
import pathlib
import random
import re
import signal
import socket
import subprocess
import sys
import threading

from .common import PROCESS_TIMEOUT, REPO, UPDATE_SERVER_PORT, WINDOW_TIMEOUT, wait_until


def free_loopback_address(port=UPDATE_SERVER_PORT):
    """An address in 127.0.0.0/8 where `port` is free. The launcher dials a fixed port, so tests that
    run side by side on one machine each get an address of their own instead of a port."""
    rng = random.Random()
    for _ in range(200):
        address = f"127.{rng.randint(1, 254)}.{rng.randint(0, 255)}.{rng.randint(1, 254)}"
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            probe.bind((address, port))
            return address
        except OSError:
            continue
        finally:
            probe.close()
    raise AssertionError(f"no loopback address with port {port} free")


def listen_in_background(address, port, backlog, on_connection):
    """A TCP listener on address:port, and a daemon thread that accepts on it until the listener is
    closed, handing each connection to `on_connection`."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(backlog)
    def accept():
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            on_connection(connection)

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    return listener, thread


class SilentServer:
    """Accepts connections and never answers: the launcher waits out its exchange, which keeps its
    splash on the screen meanwhile."""

    def __init__(self, address, port=UPDATE_SERVER_PORT):
        self.address, self.port = address, port
        self.connections = []
        self._lock = threading.Lock()
        self.listener, self._thread = listen_in_background(address, port, 16, self._accept)

    def _accept(self, connection):
        with self._lock:
            self.connections.append(connection)

    def connection_count(self):
        with self._lock:
            return len(self.connections)

    def wait_for_connection(self, timeout=WINDOW_TIMEOUT):
        return wait_until(self.connection_count, timeout,
                          f"a connection to {self.address}:{self.port} (is UPDATE_SERVER honoured?)")

    def close(self):
        # shutdown() wakes the accepting thread; close() alone may not on Linux.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        self._thread.join(timeout=5)
        with self._lock:
            for connection in self.connections:
                connection.close()


class UpdateServer:
    """The real mivora-updated on a loopback address of its own, port 53000."""

    def __init__(self, binary, workdir, address, config):
        self.binary = binary
        self.workdir = pathlib.Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.address = address
        self.config_path = self.workdir / "mivora-updated.json"
        self.log_path = self.workdir / "server.log"
        self.database = self.workdir / "grants.sqlite3"
        self.process = None
        self.write_config(config)

    def write_config(self, config):
        """The config file: `config`'s keys (see server/README.md) over a loopback listener on port
        53000 with a database in the work folder and no releases."""
        full = {"listen_address": self.address, "listen_port": UPDATE_SERVER_PORT,
                "database": str(self.database), "releases": []}
        full.update(config)
        scratch = self.config_path.with_suffix(".tmp")
        scratch.write_text(json.dumps(full, indent=2))
        scratch.replace(self.config_path)  # a reload never reads half a file

    def log(self):
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""

    def wait_for_log(self, pattern, count=1, timeout=PROCESS_TIMEOUT):
        """Waits for `count` lines of the log to match; returns the matches of every line. The
        server writes its log in chunks, up to 200 ms after the exchange."""
        def found():
            if self.process.poll() is not None:
                raise AssertionError(f"mivora-updated ended with {self.process.returncode}:\n{self.log()}")
            matches = [m for m in map(re.compile(pattern).search, self.log().splitlines()) if m]
            return matches if len(matches) >= count else None
        return wait_until(found, timeout, f"{count} server log line(s) {pattern!r}")

    def start(self, tracker):
        with open(self.log_path, "ab") as log:
            self.process = tracker.add(subprocess.Popen(
                [str(self.binary), "--config", str(self.config_path)], stdin=subprocess.DEVNULL,
                stdout=log, stderr=log))
        tracker.on_teardown(self.stop)
        self.wait_for_log(r"listening on " + re.escape(self.address))
        return self

    def reload(self, config):
        """Rewrites the config file and sends SIGHUP; returns the outcome the server logged:
        "reloaded" or "reload refused"."""
        def outcomes():
            return re.findall(r"reloaded|reload refused", self.log())
        count = len(outcomes())
        self.write_config(config)
        self.process.send_signal(signal.SIGHUP)
        wait_until(lambda: len(outcomes()) > count, PROCESS_TIMEOUT, "the server to reload")
        return outcomes()[count]

    def stop(self):
        """SIGTERM; the exit code (0 also means the sanitizers of the host build found nothing)."""
        if self.process is None or self.process.poll() is not None:
            return None if self.process is None else self.process.returncode
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=PROCESS_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("mivora-updated ignored SIGTERM:\n" + self.log())


PRODUCT = 16  # what the launcher asks the update server for


def release_entry(upgrade_version, update_mode, ftp, example_version=1):
    """One entry of the update server's `releases`: Mivora's upgrade on an FTP server of this test."""
    return {"product": PRODUCT, "upgrade_version": upgrade_version, "example_version": example_version,
            "update_mode": update_mode, "ftp_address": ftp.host, "ftp_port": ftp.port}


def assert_retrieved(ftp, names):
    """The FTP server sent exactly these files, whole (it logs a file once its transfer has closed)."""
    expected = sorted(names)
    try:
        wait_until(lambda: sorted(ftp.retrieved()) == expected, 5, f"the FTP server to log sending {expected}")
    except AssertionError as error:
        raise AssertionError(f"{error}; it sent {ftp.retrieved()}") from None


# pyftpdlib: "127.0.0.1:40000-[anonymous] RETR /srv/root/Upgrader/Data.bin completed=1 bytes=1000 ..."
_PYFTPDLIB_RETRIEVED = re.compile(r"\bRETR (.+?) completed=1 ")
# vsftpd (xferlog_std_format=NO): '... OK DOWNLOAD: Client "127.0.0.1", "/Upgrader/Data.bin", 1000 bytes, ...'
_VSFTPD_RETRIEVED = re.compile(r'OK DOWNLOAD: Client "[^"]*", "([^"]+)"')


class FtpServer:
    """tests/ftp/ftpserver.py (pyftpdlib) on a loopback address (127.0.0.1 unless `host` names
    another: a mirror of its own) and a free port, serving a folder; with faults, its --faults
    names misbehave (slow-* files are sent at 32 KiB/s, and so on)."""

    SCRIPT = REPO / "tests" / "ftp" / "ftpserver.py"

    def __init__(self, state_dir, users=(), faults=False, stall=None, host="127.0.0.1"):
        self.host = host
        self.state = pathlib.Path(state_dir)
        self.root = self.state / "root"
        self.root.mkdir(parents=True, exist_ok=True)
        self.users = list(users)
        self.faults = faults
        self.stall = stall
        self.script = self.SCRIPT
        self.port = None

    def start(self, tracker):
        command = [sys.executable, str(self.script), "start", "--state", str(self.state),
                   "--max-seconds", "600", "--host", self.host]
        for name, password in self.users:
            command += ["--user", f"{name}:{password}"]
        if self.faults:
            command.append("--faults")
        if self.stall:
            command += ["--stall", self.stall]
        tracker.on_teardown(self.stop)
        result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        if result.returncode != 0:
            raise AssertionError("FTP server did not start: " + result.stderr.decode(errors="replace")
                                 + self.log())
        self.port = int((self.state / "port").read_text().strip())
        return self

    def events(self):
        """"login NAME" and "disconnect NAME" lines, one per session event."""
        path = self.state / "events"
        return path.read_text().splitlines() if path.exists() else []

    def logins(self):
        return [line.split(" ", 1)[1] for line in self.events() if line.startswith("login ")]

    def log(self):
        path = self.state / "server.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def retrieved(self):
        """Names of the files sent whole, in order."""
        return [pathlib.PurePosixPath(path).name for path in _PYFTPDLIB_RETRIEVED.findall(self.log())]

    def rests(self):
        """The offsets of the REST commands clients sent, in order."""
        return [int(line.split(" ", 1)[1]) for line in self.events() if line.startswith("rest ")]

    def listed(self):
        """Folders whose listing a client asked for, in order."""
        return [line[len("list "):] for line in self.events() if line.startswith("list ")]

    def stop(self):
        subprocess.run([sys.executable, str(self.script), "stop", "--state", str(self.state)],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60)


class VsftpdServer:
    """Debian's vsftpd (through tests/ftp/ftpservers.py) serving a folder to anonymous users on
    127.0.0.1. Its listing is not pyftpdlib's: the launcher must read both."""

    host = "127.0.0.1"

    def __init__(self, state_dir):
        self.state = pathlib.Path(state_dir)
        self.root = self.state / "root"
        self.root.mkdir(parents=True, exist_ok=True)
        # vsftpd serves nothing its unprivileged user cannot read; pytest's folders are private.
        for folder in (self.state, self.root):
            folder.chmod(0o755)
        self.server = None
        self.port = None

    def start(self, tracker):
        sys.path.insert(0, str(REPO / "tests" / "ftp"))
        import ftpservers
        tracker.on_teardown(self.stop)
        self.server = ftpservers.start_vsftpd(str(self.root))
        self.port = self.server.port
        return self

    def log(self):
        return self.server.log() if self.server else ""

    def retrieved(self):
        """Names of the files sent whole, in order."""
        return [pathlib.PurePosixPath(path).name for path in _VSFTPD_RETRIEVED.findall(self.log())]

    def stop(self):
        if self.server is not None:
            self.server.stop()
