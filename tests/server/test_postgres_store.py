"""Several update servers on one PostgreSQL database: the real binary, a real cluster and a real HAProxy,
all on loopback."""
import re
import socket
import subprocess
import threading
import time

import pytest

from postgres_harness import HAPROXY_TRUSTED
from update_server_harness import (ACK_REPLY, BINARY, IO_TIMEOUT, granted_identifier, poll_request,
                                   read_to_end, register_request, release_reply)

# Bounds a wait for something that must happen; never a measure of speed.
WAIT = 30.0


def exchange(port, request):
    """All the server sent before closing; b"" when it closed without a reply or could not be reached."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT) as connection:
            connection.sendall(request)
            return read_to_end(connection)
    except OSError:
        return b""


def publish(uri, *arguments):
    result = subprocess.run([str(BINARY), "publish", "--database", uri, *arguments], capture_output=True, text=True,
                            timeout=WAIT)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def stored_identifiers(postgres, uri):
    database = uri.rsplit("/", 1)[1]
    return [int(row[0]) for row in postgres.sql("SELECT identifier FROM grants", database)]


def wait_until(condition, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.02)
    raise AssertionError(f"{what} within {timeout} s")


class Load:
    """Threads that register (and, with poll_expected, also poll) against ports until stopped or out of
    rounds. Every granted identifier is kept, with the port it came through."""

    def __init__(self, ports, threads_per_port=4, rounds=20000, poll_expected=None):
        self.granted = []
        self.refused_registers = 0
        self.poll_failures = []
        self.polls = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._poll_expected = poll_expected
        self._threads = [threading.Thread(target=self._run, args=(port, rounds), daemon=True)
                         for port in ports for _ in range(threads_per_port)]

    def __enter__(self):
        for thread in self._threads:
            thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self._stop.set()
        for thread in self._threads:
            thread.join(timeout=WAIT)
        assert not any(thread.is_alive() for thread in self._threads), "load threads did not stop"

    def count(self):
        with self._lock:
            return len(self.granted)

    def _run(self, port, rounds):
        for index in range(rounds):
            if self._stop.is_set():
                return
            reply = exchange(port, register_request(volume_serial=index))
            with self._lock:
                if reply:
                    self.granted.append(granted_identifier(reply))
                else:
                    self.refused_registers += 1
            if not reply:
                time.sleep(0.01)  # like a launcher, which registers again only at its next start
            if self._poll_expected is not None:
                answer = exchange(port, poll_request())
                with self._lock:
                    self.polls += 1
                    if answer != self._poll_expected:
                        self.poll_failures.append(answer.hex())


def assert_every_grant_stored_once(load, postgres, uri):
    assert 0 not in load.granted
    assert len(set(load.granted)) == len(load.granted), "an identifier was granted twice"
    stored = set(stored_identifiers(postgres, uri))
    missing = set(load.granted) - stored
    assert not missing, f"received but not stored: {sorted(missing)[:20]}"


def test_two_instances_never_grant_the_same_identifier_also_after_kill_9(servers, postgres):
    uri = postgres.new_database()
    first = servers(database=uri, subdir="first").start()
    second = servers(database=uri, subdir="second").start()

    with Load([first.port, second.port]) as load:
        wait_until(lambda: load.count() >= 300, "300 grants under load on both instances")
        first.kill()  # SIGKILL in the middle of its commits
        after_kill = load.count()
        wait_until(lambda: load.count() >= after_kill + 300, "300 more grants from the surviving instance")

    assert second.stop() == 0
    assert_every_grant_stored_once(load, postgres, uri)
    # Both drew from the one sequence: the grants of each interleave rather than repeat.
    assert len(load.granted) >= 600


def test_database_restart_under_load_loses_nothing_and_polls_go_on(servers, postgres_cluster):
    postgres = postgres_cluster
    uri = postgres.new_database()
    publish(uri, "--product", "16", "--upgrade-version", "3", "--example-version", "1", "--update-mode", "16",
            "--ftp-address", "192.0.2.10", "--ftp-port", "2121")
    expected_poll = release_reply(0x10, "192.0.2.10", 2121, 1, 3)
    server = servers(database=uri).start()

    with Load([server.port], threads_per_port=4, poll_expected=expected_poll) as load:
        wait_until(lambda: load.count() >= 100, "100 grants before the restart")
        postgres.stop()
        server.wait_for_log(r"database unreachable")
        # Down: a register gets no reply at all (never a grant that is not stored), a poll its release.
        assert exchange(server.port, register_request()) == b""
        assert exchange(server.port, poll_request()) == expected_poll
        polls_during_outage = load.polls
        wait_until(lambda: load.polls >= polls_during_outage + 20, "polls answered while the database is down")
        postgres.start()
        # Registers resume by themselves, nothing restarted.
        wait_until(lambda: exchange(server.port, register_request()) != b"", "a grant after the database restart")
        after_restart = load.count()
        wait_until(lambda: load.count() >= after_restart + 100, "100 grants after the restart")

    assert load.poll_failures == []
    assert load.refused_registers > 0  # the outage was seen by the load, not only by the probe above
    assert server.stop() == 0
    assert_every_grant_stored_once(load, postgres, uri)
    log = server.new_log()
    assert len(re.findall(r"database unreachable", log)) == 1, log[-3000:]
    assert len(re.findall(r"database reachable again", log)) == 1, log[-3000:]


def test_a_release_published_once_reaches_every_instance(servers, postgres):
    uri = postgres.new_database()
    instances = [servers(database=uri, subdir=name).start() for name in ("first", "second")]
    for instance in instances:
        assert instance.exchange(poll_request()) == ACK_REPLY

    out = publish(uri, "--product", "16", "--upgrade-version", "515", "--example-version", "261", "--update-mode",
                  "16", "--ftp-address", "198.51.100.7", "--ftp-port", "2121")
    assert "published product 16" in out
    expected = release_reply(0x10, "198.51.100.7", 2121, 261, 515)
    for instance in instances:
        wait_until(lambda: instance.exchange(poll_request()) == expected, "the published release on every instance")

    # Publishing again replaces it; withdrawing goes back to "nothing new".
    publish(uri, "--product", "16", "--upgrade-version", "516", "--ftp-address", "198.51.100.8")
    replaced = release_reply(0, "198.51.100.8", 21, 0, 516)
    for instance in instances:
        wait_until(lambda: instance.exchange(poll_request()) == replaced, "the replaced release on every instance")
    publish(uri, "--product", "16", "--withdraw")
    for instance in instances:
        wait_until(lambda: instance.exchange(poll_request()) == ACK_REPLY, "the withdrawal on every instance")

    # An instance started later reads what is published at start.
    publish(uri, "--product", "17", "--upgrade-version", "9", "--ftp-address", "10.1.2.3")
    late = servers(database=uri, subdir="late").start()
    assert late.exchange(poll_request(product=17)) == release_reply(0, "10.1.2.3", 21, 0, 9)
    for instance in instances + [late]:
        assert instance.stop() == 0


@pytest.mark.parametrize("make_uri, message", [
    (lambda pg, db: pg.uri(db, password="wrong-password"), r"password authentication failed"),
    (lambda pg, db: pg.uri("no_such_database"), r'database "no_such_database" does not exist'),
    (lambda pg, db: pg.uri(db, extra="?colour=red"), r'invalid URI query parameter: "colour"'),
    (lambda pg, db: f"postgresql://mivora@127.0.0.1:{_closed_port()}/{db}", r"Connection refused"),
    (lambda pg, db: "postgresql://mivora@[::1/x", r"matching \"\]\" in IPv6 host address"),
    (lambda pg, db: "mysql://mivora@127.0.0.1/x", r'"mysql://" is not supported'),
])
def test_a_bad_database_uri_or_refused_login_fails_at_start(servers, postgres, make_uri, message):
    uri = make_uri(postgres, postgres.new_database().rsplit("/", 1)[1])
    server = servers(database=uri)
    result = subprocess.run([str(BINARY), "--config", str(server.config_path)], capture_output=True, text=True,
                            timeout=WAIT)
    assert result.returncode == 1, result.stderr
    assert re.search(r"cannot start: .*" + message, result.stderr), result.stderr
    assert "wrong-password" not in result.stderr  # the log never shows a password


def _closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]  # closed again when the test connects


def test_two_instances_behind_haproxy_serve_on_when_one_is_killed(servers, postgres, haproxies):
    uri = postgres.new_database()
    publish(uri, "--product", "16", "--upgrade-version", "7", "--ftp-address", "192.0.2.20")
    expected_poll = release_reply(0, "192.0.2.20", 21, 0, 7)
    first = servers(database=uri, subdir="first", config=HAPROXY_TRUSTED).start()
    second = servers(database=uri, subdir="second", config=HAPROXY_TRUSTED).start()
    proxy = haproxies([first.port, second.port])

    with Load([proxy.port], threads_per_port=6, poll_expected=expected_poll) as load:
        wait_until(lambda: load.count() >= 200, "200 grants through the balancer")
        # Both instances serve before the kill: each logs grants. Read before the kill: the log's
        # writer thread may still hold lines that a SIGKILL then loses.
        wait_until(lambda: re.search(r"register granted", first.log()) and re.search(r"register granted", second.log()),
                   "grants logged by both instances")
        # Each server sees the client's own address in HAProxy's PROXY header (the clients are 127.0.0.1,
        # HAProxy connects from HAPROXY_SOURCE); only the health checks (LOCAL) are HAProxy's own.
        for instance in (first, second):
            log = instance.log()
            assert re.search(r"(?m)^127\.0\.0\.1:\d+ register granted", log), log[-2000:]
            assert not re.search(r"(?m)^127\.0\.0\.3:\d+ register", log), log[-2000:]
            assert re.search(r"(?m)^127\.0\.0\.3:\d+ poll ", log), log[-2000:]
            assert "no PROXY header" not in log and "not in trusted_proxies" not in log
        first.kill()
        after_kill = load.count()
        wait_until(lambda: load.count() >= after_kill + 200, "200 more grants through the balancer")
    # The balancer found the dead instance out: a run of exchanges now all succeed.
    wait_until(lambda: all(exchange(proxy.port, poll_request()) == expected_poll for _ in range(10)),
               "polls through the balancer with one instance gone")
    assert second.stop() == 0
    assert_every_grant_stored_once(load, postgres, uri)
