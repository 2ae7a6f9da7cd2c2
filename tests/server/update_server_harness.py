"""Drives the real mivora-updated on loopback with a temporary config and database: request builders,
reply checks and a Server that starts, signals and stops the process.
"""
import hashlib
import hmac
import http.client
import json
import os
import pathlib
import re
import resource
import select
import signal
import socket
import subprocess
import time

REPO = pathlib.Path(__file__).resolve().parents[2]
HOST_BUILD = pathlib.Path(os.environ.get("MIVORA_HOST_BUILD", REPO / "build" / "host"))
BINARY = HOST_BUILD / "server" / "mivora-updated"
# Without the sanitizers, as makers run it: for tests that exhaust resources (the sanitizers need
# descriptors of their own to report) or preload a library.
OPTIMIZED_BINARY = HOST_BUILD / "server" / "mivora-updated-optimized"
# Preloaded into OPTIMIZED_BINARY to make the database's writes or syncs fail (see io_fault.c).
IO_FAULT_LIBRARY = HOST_BUILD / "tests" / "server" / "io_fault.so"

# Sanitizer builds start slowly on a busy machine; these only bound a hang.
START_TIMEOUT = 30.0
IO_TIMEOUT = 10.0

PRODUCT = 16

LOOPBACK_REGISTER_LIMIT = {"registers_per_network_burst": 1000000, "registers_per_network_per_hour": 1000000}


def seal(frame):
    """Byte 31 = 8-bit sum of bytes 1..30."""
    frame = bytearray(frame)
    frame[31] = sum(frame[1:31]) & 0xFF
    return bytes(frame)


# The plain acknowledgement: "nothing new".
ACK_REPLY = seal(bytes([0xA8, 0x61, 28]) + bytes(29))


def release_reply(mode, ftp, port, example, upgrade):
    """The reply that offers a release: update mode, FTP address and port, example and upgrade version."""
    frame = bytearray(32)
    frame[0:3] = bytes([0xA8, 0x51, 28])
    frame[4] = mode
    frame[5:9] = bytes(int(part) for part in ftp.split("."))
    frame[9:11] = port.to_bytes(2, "big")
    frame[16:18] = example.to_bytes(2, "big")
    frame[18:20] = upgrade.to_bytes(2, "big")
    return seal(frame)


def register_request(product=PRODUCT, version=(1, 0, 0, 1), os_code=6, volume_serial=0x1234ABCD):
    frame = bytearray(32)
    frame[0:4] = bytes([0xA0, 0x40, 28, product])
    frame[4:8] = bytes(version)
    frame[8] = os_code
    frame[9:13] = volume_serial.to_bytes(4, "big")
    return seal(frame)


def poll_request(product=PRODUCT, version=(1, 0, 0, 1), identifier=7, example=1, upgrade=2, outcome=(0, 0),
                 secret=None, epoch=1):
    """`outcome`: (code, upgrade version) of the last update attempt, in bytes 16 to 18; (0, 0) reports none.
    With `secret` the poll carries the key's `epoch` in byte 24 and its mark in bytes 25 to 30."""
    frame = bytearray(32)
    frame[0:4] = bytes([0xA0, 0x50, 28, product])
    frame[4:8] = bytes(version)
    frame[8:12] = identifier.to_bytes(4, "big")
    frame[12:14] = example.to_bytes(2, "big")
    frame[14:16] = upgrade.to_bytes(2, "big")
    frame[16] = outcome[0]
    frame[17:19] = outcome[1].to_bytes(2, "big")
    if secret is not None:
        frame[24] = epoch
        frame[25:31] = hmac.new(secret, bytes(frame[0:25]), hashlib.sha256).digest()[:6]
    return seal(frame)


SECRET_LABEL = b"mivora installation secret"


def installation_secret(fleet_key, identifier):
    """The secret the server hands installation `identifier` under `fleet_key` (bytes)."""
    return hmac.new(fleet_key, SECRET_LABEL + identifier.to_bytes(4, "big"), hashlib.sha256).digest()[:16]


def read_fleet_key(path):
    """(epoch, key bytes) of a fleet key file."""
    epoch, digits = pathlib.Path(path).read_text().split()
    return int(epoch), bytes.fromhex(digits)


def write_fleet_key(path, epoch=1, key=None):
    """A fleet key file as an operator makes it: one line, mode 0600. Returns the key bytes."""
    key = key if key is not None else os.urandom(32)
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(descriptor, "w") as file:
        file.write(f"{epoch} {key.hex()}\n")
    return key


def network_source(n):
    """A loopback address of the n-th network (IPv4 /24) of its own: 127.a.b.1, never 127.0.0.x."""
    return f"127.{2 + n // 256}.{n % 256}.1"


def granted_secret(reply):
    """The secret and key epoch a grant reply carries: bytes 8 to 23 and 24."""
    return bytes(reply[8:24]), reply[24]


def release(product=PRODUCT, upgrade=3, example=1, mode=0x10, ftp="192.0.2.10", port=2121):
    return {"product": product, "upgrade_version": upgrade, "example_version": example, "update_mode": mode,
            "ftp_address": ftp, "ftp_port": port}


def granted_identifier(reply):
    """The identifier of a well-formed grant reply; fails the test on anything else."""
    assert len(reply) == 32, reply.hex()
    assert reply[0:3] == bytes([0xA8, 0x41, 28]), reply.hex()
    assert reply[31] == sum(reply[1:31]) & 0xFF, reply.hex()
    assert reply[3] != 0, "grant flag cleared: " + reply.hex()
    return int.from_bytes(reply[4:8], "big")


class Server:
    def __init__(self, workdir, releases, deadline_ms=5000, database=None, config=None):
        self.workdir = pathlib.Path(workdir)
        self.config_path = self.workdir / "mivora-updated.json"
        self.log_path = self.workdir / "server.log"
        if isinstance(database, str) and "://" in database:
            self.database = database  # a PostgreSQL URI
        else:
            self.database = pathlib.Path(database) if database else self.workdir / "grants.sqlite3"
        self.deadline_ms = deadline_ms
        # Further config keys; the admin listener takes any free loopback port unless a test says otherwise,
        # and every test's client comes from loopback: the registers per network are left far above any
        # test's load except where a test sets its own (test_registers.py).
        self.extra_config = {"admin_listen": "127.0.0.1:0", **LOOPBACK_REGISTER_LIMIT, **(config or {})}
        self.process = None
        self.port = None
        self.admin_port = None
        self._log_offset = 0
        self._log_pipe = None  # read end of stderr, when started with log_pipe
        self._piped = ""
        self.write_config(releases)

    def write_config(self, releases, raw=None):
        text = raw if raw is not None else json.dumps({
            "listen_address": "127.0.0.1",
            "listen_port": 0,
            "database": str(self.database),
            "request_deadline_ms": self.deadline_ms,
            "releases": releases,
            **self.extra_config,
        })
        # Written aside and renamed, so a reload never sees half a file.
        scratch = self.config_path.with_suffix(".tmp")
        scratch.write_text(text)
        scratch.replace(self.config_path)

    def log(self):
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""

    def new_log(self):
        """What this run of the server has logged so far (with log_pipe: what was read of it so far)."""
        if self._log_pipe is not None:
            return self._piped
        return self.log()[self._log_offset:]

    def wait_for_log(self, pattern, timeout=IO_TIMEOUT, after=0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = list(re.finditer(pattern, self.new_log()))
            if len(found) > after:
                return found[after]
            if self._log_pipe is not None:
                if not self._read_log_pipe(deadline - time.monotonic()):
                    raise AssertionError(f"server closed its stderr ({self.process.poll()}):\n{self._piped}")
                continue
            if self.process is not None and self.process.poll() is not None:
                raise AssertionError(f"server exited with {self.process.returncode}:\n{self.new_log()}")
            time.sleep(0.02)
        raise AssertionError(f"no log line matching {pattern!r} within {timeout} s:\n{self.new_log()}")

    def read_log_until(self, done, timeout=IO_TIMEOUT):
        """With log_pipe: reads stderr until done(everything read so far) holds."""
        deadline = time.monotonic() + timeout
        while not done(self._piped):
            if time.monotonic() >= deadline:
                raise AssertionError(f"log incomplete after {timeout} s:\n{self._piped[-2000:]}")
            if not self._read_log_pipe(deadline - time.monotonic()):
                raise AssertionError(f"server closed its stderr ({self.process.poll()}):\n{self._piped[-2000:]}")
        return self._piped

    def _read_log_pipe(self, timeout):
        """Reads what stderr holds, waiting up to timeout for it; False at its end."""
        ready, _, _ = select.select([self._log_pipe], [], [], max(timeout, 0))
        if not ready:
            return True
        chunk = os.read(self._log_pipe, 1 << 16)
        self._piped += chunk.decode(errors="replace")
        return bool(chunk)

    def start(self, extra_args=(), descriptor_limit=None, binary=BINARY, env=None, log_pipe=False):
        """descriptor_limit caps the server's open files (soft and hard), to run it out of them; env adds
        to the environment; log_pipe makes stderr a pipe that is read only when the test asks."""
        assert binary.exists(), f"{binary} missing: build the host preset first"
        self._close_log_pipe()
        self._log_offset = len(self.log())

        def limit_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (descriptor_limit, descriptor_limit))

        command = [str(binary), "--config", str(self.config_path), *extra_args]
        environment = {**os.environ, **env} if env else None
        preexec = limit_descriptors if descriptor_limit else None
        if log_pipe:
            self._log_pipe, write_end = os.pipe()
            self._piped = ""
            try:
                self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                                stderr=write_end, env=environment, preexec_fn=preexec)
            finally:
                os.close(write_end)  # the server's copy is the only one: its exit ends the pipe
        else:
            with open(self.log_path, "ab") as log:
                self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                                stderr=log, env=environment, preexec_fn=preexec)
        match = self.wait_for_log(r"(?m)^listening on 127\.0\.0\.1:(\d+)", timeout=START_TIMEOUT)
        self.port = int(match.group(1))
        admin = re.search(r"admin listener on 127\.0\.0\.1:(\d+)", self.new_log())
        self.admin_port = int(admin.group(1)) if admin else None
        return self

    def _close_log_pipe(self):
        if self._log_pipe is not None:
            os.close(self._log_pipe)
            self._log_pipe = None

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=IO_TIMEOUT)

    def exchange(self, request, source=None):
        """Sends one request and returns all the server sent before it closed; from the loopback address
        `source` (any of 127/8, to be a client of another network) when given."""
        if source is None:
            connection = self.connect()
        else:
            connection = socket.create_connection(("127.0.0.1", self.port), timeout=IO_TIMEOUT,
                                                  source_address=(source, 0))
        with connection:
            connection.sendall(request)
            return read_to_end(connection)

    def fleet_key(self):
        """(epoch, key) of the key a SQLite server made beside its database."""
        return read_fleet_key(str(self.database) + ".fleet-key")

    def admin_get(self, path, method="GET", headers=None):
        """One request to the admin listener: (status, headers, body as text)."""
        connection = http.client.HTTPConnection("127.0.0.1", self.admin_port, timeout=IO_TIMEOUT)
        try:
            connection.request(method, path, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read().decode()
        finally:
            connection.close()

    def connect_admin(self):
        return socket.create_connection(("127.0.0.1", self.admin_port), timeout=IO_TIMEOUT)

    def metrics(self):
        """/metrics as {series: value}."""
        status, _, body = self.admin_get("/metrics")
        assert status == 200, body
        return {line.rsplit(" ", 1)[0]: float(line.rsplit(" ", 1)[1])
                for line in body.splitlines() if line and not line.startswith("#")}

    def signal(self, signo):
        self.process.send_signal(signo)

    def reload(self, releases=None, raw=None):
        earlier = len(re.findall(r"reloaded|reload refused", self.new_log()))
        self.write_config(releases, raw)
        self.signal(signal.SIGHUP)
        return self.wait_for_log(r"reloaded|reload refused", after=earlier).group(0)

    def stop(self):
        """SIGTERM, then the exit code (0 also means the sanitizers found no leak). With log_pipe, stderr is
        read to its end meanwhile."""
        if self.process is None or self.process.poll() is not None:
            return self.process.returncode if self.process else None
        self.process.send_signal(signal.SIGTERM)
        if self._log_pipe is not None:
            deadline = time.monotonic() + START_TIMEOUT
            while time.monotonic() < deadline and self._read_log_pipe(deadline - time.monotonic()):
                pass
        try:
            return self.process.wait(timeout=START_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("server ignored SIGTERM:\n" + self.new_log())

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self._close_log_pipe()


def read_to_end(connection):
    data = b""
    while True:
        chunk = connection.recv(4096)
        if not chunk:
            return data
        data += chunk
