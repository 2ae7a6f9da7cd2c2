"""The admin listener against what a hostile local client or a web page can do: idle connections that
fill it, a Host that names another site (DNS rebinding), and an admin address others could reach."""
import select
import socket
import threading

import pytest

from postgres_harness import free_port
from test_figures import FIGURES
from test_ramp import publish_by_config
from test_rollout import rolled_out
from update_server_harness import IO_TIMEOUT

HALTED = 'mivora_rollout_halted{product="16"}'


class IdleConnections:
    """Holds `count` connections to a port that never send a byte, and opens a new one whenever the server
    ends one: as an attacker keeps its place for as long as it likes."""

    def __init__(self, port, count):
        self.port = port
        self.count = count
        self.held = []
        self.opened = 0
        self.received = b""
        self.error = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._hold)

    def _open(self):
        connection = socket.create_connection(("127.0.0.1", self.port), timeout=IO_TIMEOUT)
        self.held.append(connection)
        self.opened += 1

    def __enter__(self):
        for _ in range(self.count):
            self._open()
        self._thread.start()
        return self

    def _hold(self):
        try:
            self._keep_holding()
        except Exception as error:  # told at the end, as the test's own failure
            self.error = error

    def _keep_holding(self):
        while not self._stop.is_set():
            ready, _, _ = select.select(self.held, [], [], 0.05)
            for connection in ready:
                # Readable means ended by the server, which never sends these anything: any byte is
                # told at the end (an assert here would end only this thread).
                try:
                    self.received += connection.recv(100)
                except ConnectionResetError:
                    pass
                connection.close()
                self.held.remove(connection)
                self._open()

    def __exit__(self, *_):
        self._stop.set()
        self._thread.join(timeout=IO_TIMEOUT)
        assert not self._thread.is_alive()
        for connection in self.held:
            connection.close()
        assert self.received == b"", self.received
        assert self.error is None, repr(self.error)


def test_idle_connections_from_loopback_never_keep_publish_halt_or_metrics_out(servers):
    entry = rolled_out(517, 0, fallback=516)
    del entry["rollout_percent"]
    entry.update({"ramp": "10,30,60,100", "step": "24h", "halt_above": "5%", "halt_min_reports": 40})
    server = servers([entry], config={**FIGURES, "admin_listen": f"127.0.0.1:{free_port()}"}).start()
    # More than the listener holds (32), from the same 127.0.0.1 as the maker, kept open throughout.
    with IdleConnections(server.admin_port, 40) as attacker:
        for _ in range(3):
            status, _, body = server.admin_get("/metrics")
            assert status == 200 and HALTED in body, (status, body)
        halted = publish_by_config(server, "--halt")
        assert halted.returncode == 0 and "halted at 10 % by the maker" in halted.stdout, halted.stdout + halted.stderr
        status, _, body = server.admin_get("/metrics")
        assert status == 200 and f"{HALTED} 1" in body, body
        resumed = publish_by_config(server, "--resume")
        assert resumed.returncode == 0, resumed.stdout + resumed.stderr
        # The listener made room by ending the idle ones that waited longest, and the attacker came back.
        assert attacker.opened > 40
    assert server.metrics()[HALTED] == 0
    assert server.stop() == 0


def test_a_connection_that_sends_nothing_is_ended(servers):
    server = servers().start()
    with server.connect_admin() as idle:
        # Bounded by IO_TIMEOUT: the server ends it without a reply, long before.
        assert idle.recv(100) == b""
    assert server.admin_get("/metrics")[0] == 200
    assert server.stop() == 0


@pytest.mark.parametrize("host, answered", [
    ("attacker.example", False),
    ("attacker.example:{port}", False),
    ("127.0.0.1.attacker.example:{port}", False),
    ("192.0.2.7:{port}", False),
    (None, False),
    ("127.0.0.1:{port}", True),
    ("localhost:{port}", True),
    ("LOCALHOST", True),
    ("[::1]:{port}", True),
    ("127.0.0.9", True),
])
def test_only_a_loopback_or_the_listen_address_as_host_is_answered(servers, host, answered):
    server = servers().start()
    for path in ("/metrics", "/", "/stats"):
        with server.connect_admin() as raw:
            head = f"GET {path} HTTP/1.1\r\n"
            if host is not None:
                head += f"Host: {host.format(port=server.admin_port)}\r\n"
            raw.sendall((head + "Connection: close\r\n\r\n").encode())
            reply = b""
            while chunk := raw.recv(65536):
                reply += chunk
        status = int(reply.split(b" ", 2)[1])
        if answered:
            assert status == 200, reply[:200]
        else:
            assert status == 421, reply[:200]
            assert b"mivora_" not in reply and b"<html" not in reply.lower(), reply
    assert server.stop() == 0


def log_of_a_failed_start(server, args=()):
    """Starts the server, which must exit with status 1 before it listens: what it logged."""
    with pytest.raises(AssertionError):
        server.start(args)
    assert server.process.wait(timeout=IO_TIMEOUT) == 1
    return server.new_log()


def test_a_public_admin_address_is_refused_without_the_operators_word(servers):
    log = log_of_a_failed_start(servers(config={"admin_listen": "0.0.0.0:0"}))
    assert "cannot start: admin_listen 0.0.0.0:0 is an address others can reach" in log, log
    assert '"admin_listen_public_plain_http": true' in log, log
    # The command line's address is judged as the file's.
    log = log_of_a_failed_start(servers(subdir="second"), ["--admin-listen", "[::]:0"])
    assert "cannot start: admin_listen [::]:0 is an address others can reach" in log, log


def test_a_private_admin_address_is_taken_with_a_warning(servers):
    # 10.255.255.254 is no address of this machine: the listen itself fails, after the warning.
    log = log_of_a_failed_start(servers(config={"admin_listen": "10.255.255.254:0"}))
    warning = log.index("warning: admin listener on the private address 10.255.255.254:0")
    assert "the maker's bearer token for publish's halt and resume travels in the clear" in log, log
    assert warning < log.index("cannot start: cannot listen on admin address 10.255.255.254:0"), log
