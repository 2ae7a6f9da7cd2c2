"""The update server while its PostgreSQL database misbehaves: a lock held by another session, a stop
meanwhile, a partition (the tests' own relay black-holes the port, or delays what it forwards), and a
failover to a synchronous standby. Real binaries, real clusters, all on loopback.

Each case checks what an operator relies on: polls answered throughout, registers closed without reply
within the bound, the trouble logged once, granting back within seconds, and every identifier a client
received stored exactly once."""
import re
import signal
import socket
import subprocess
import time

import pytest

from postgres_harness import running_cluster, standby_of
from tcp_relay import Relay
from test_postgres_store import Load, assert_every_grant_stored_once, exchange, publish, wait_until
from update_server_harness import IO_TIMEOUT, OPTIMIZED_BINARY, granted_identifier, poll_request, register_request, \
    release_reply

# The config's default bound on a register's wait for its grant.
GRANT_DEADLINE = 2.0
# Generous limits on behaviour, never measures of speed.
CLOSED_WITHIN = GRANT_DEADLINE + 3.0
RECOVERED_WITHIN = 15.0
STOPPED_WITHIN = 8.0


def database_name(uri):
    return uri.rsplit("/", 1)[1].split("?", 1)[0]


def through(relay, postgres, uri):
    return uri.replace(f":{postgres.port}/", f":{relay.port}/")


def published_release(uri):
    publish(uri, "--product", "16", "--upgrade-version", "3", "--example-version", "1", "--update-mode", "16",
            "--ftp-address", "192.0.2.10", "--ftp-port", "2121")
    return release_reply(0x10, "192.0.2.10", 2121, 1, 3)


class HeldLock:
    """LOCK TABLE grants IN SHARE MODE from a psql session of its own, held until released."""

    def __init__(self, postgres, database):
        self._postgres = postgres
        self._database = database
        self._session = subprocess.Popen(
            ["psql", "-h", str(postgres.root), "-p", str(postgres.port), "-U", "postgres", "-d", database, "-X",
             "-q", "-v", "ON_ERROR_STOP=1"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, text=True)
        self._session.stdin.write("BEGIN;\nLOCK TABLE grants IN SHARE MODE;\n")
        self._session.stdin.flush()
        wait_until(lambda: self._granted() == 1, "the lock held by the second session")

    def _granted(self):
        rows = self._postgres.sql("SELECT count(*) FROM pg_locks WHERE relation = 'grants'::regclass"
                                  " AND mode = 'ShareLock' AND granted", self._database)
        return int(rows[0][0])

    def release(self):
        if self._session.poll() is None:
            self._session.stdin.write("ROLLBACK;\n")
            self._session.stdin.close()
            self._session.wait(timeout=IO_TIMEOUT)


def open_registers(port, count):
    """count connections, each with a register sent and its reply not yet read."""
    opened = []
    for index in range(count):
        connection = socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT)
        connection.sendall(register_request(volume_serial=index))
        opened.append((connection, time.monotonic()))
    return opened


def read_reply(connection, timeout):
    connection.settimeout(timeout)
    data = b""
    try:
        while chunk := connection.recv(64):
            data += chunk
    except socket.timeout:
        return None  # still open
    except ConnectionResetError:
        pass
    return data


def test_a_held_lock_bounds_every_register_and_never_starves_a_poll(servers, postgres):
    uri = postgres.new_database()
    expected_poll = published_release(uri)
    # 200 descriptors, as in the field report: at most half of them wait for the store.
    server = servers(database=uri).start(descriptor_limit=200, binary=OPTIMIZED_BINARY)
    before = granted_identifier(server.exchange(register_request()))

    lock = HeldLock(postgres, database_name(uri))
    try:
        registers = open_registers(server.port, 260)
        for _ in range(20):
            assert exchange(server.port, poll_request()) == expected_poll
        for connection, sent in registers:
            reply = read_reply(connection, max(0.1, sent + CLOSED_WITHIN - time.monotonic()))
            connection.close()
            assert reply == b"", f"a register under the lock was {'answered' if reply else 'held open'}"
        metrics = server.metrics()
        assert metrics['mivora_registers_refused_total{reason="store_busy"}'] > 0
        assert metrics['mivora_registers_refused_total{reason="store_slow"}'] > 0
        assert exchange(server.port, poll_request()) == expected_poll
    finally:
        lock.release()

    with Load([server.port], threads_per_port=2, poll_expected=expected_poll) as load:
        wait_until(lambda: load.count() >= 50, "grants once the lock is released", timeout=RECOVERED_WITHIN)
    load.granted.append(before)
    assert load.poll_failures == []
    assert server.stop() == 0
    assert_every_grant_stored_once(load, postgres, uri)
    log = server.new_log()
    assert len(re.findall(r"grants not committed within 2000 ms", log)) == 1, log[-3000:]
    assert len(re.findall(r"grants committed again", log)) == 1, log[-3000:]


def test_a_stop_under_a_held_lock_ends_within_seconds_and_ends_the_statement(servers, postgres):
    uri = postgres.new_database()
    server = servers(database=uri).start()
    waiting = ("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'mivora-updated'"
               " AND wait_event_type = 'Lock'")
    lock = HeldLock(postgres, database_name(uri))
    try:
        registers = open_registers(server.port, 20)
        wait_until(lambda: postgres.sql(waiting)[0][0] != "0", "a commit waiting behind the lock")
        started = time.monotonic()
        server.signal(signal.SIGTERM)
        assert server.process.wait(timeout=STOPPED_WITHIN * 4) == 0
        stop_seconds = time.monotonic() - started
        assert stop_seconds < STOPPED_WITHIN, f"stopped after {stop_seconds:.1f} s"
        print(f"stop under a lock: {stop_seconds:.1f} s")
        for connection, _ in registers:
            assert read_reply(connection, IO_TIMEOUT) == b""
            connection.close()
        # The statement the server gave up on does not linger in the database behind the lock.
        wait_until(lambda: postgres.sql(waiting)[0][0] == "0", "the abandoned statement ended",
                   timeout=RECOVERED_WITHIN)
    finally:
        lock.release()
    assert "stopped" in server.new_log()


@pytest.mark.parametrize("trouble", ["black_hole", "delay"])
def test_a_partition_is_seen_at_once_logged_once_and_healed_within_seconds(servers, postgres, trouble):
    uri = postgres.new_database()
    expected_poll = published_release(uri)
    relay = Relay(postgres.port)
    try:
        server = servers(database=through(relay, postgres, uri)).start(binary=OPTIMIZED_BINARY)
        with Load([server.port], threads_per_port=2, poll_expected=expected_poll) as load:
            wait_until(lambda: load.count() >= 50, "grants before the trouble")
            if trouble == "black_hole":
                relay.black_hole()
            else:
                relay.delay(GRANT_DEADLINE + 2.0)  # every answer comes later than a register may wait
            started = time.monotonic()
            server.wait_for_log(r"database unreachable:", timeout=RECOVERED_WITHIN)
            seen_after = time.monotonic() - started
            # Meanwhile a register is closed without reply at once, and polls go on.
            for _ in range(5):
                asked = time.monotonic()
                assert exchange(server.port, register_request()) == b""
                assert time.monotonic() - asked < CLOSED_WITHIN
            polls = load.polls
            wait_until(lambda: load.polls >= polls + 20, "polls answered during the trouble")
            time.sleep(3.0)  # the trouble lasts on: the outage stays logged once
            relay.heal()
            relay.delay(0)
            healed = time.monotonic()
            wait_until(lambda: exchange(server.port, register_request()) != b"", "a grant after the heal",
                       timeout=RECOVERED_WITHIN)
            recovered_after = time.monotonic() - healed
            after = load.count()
            wait_until(lambda: load.count() >= after + 50, "grants after the heal")
        assert load.poll_failures == []
        assert server.stop() == 0
    finally:
        relay.close()
    assert_every_grant_stored_once(load, postgres, uri)
    log = server.new_log()
    assert len(re.findall(r"database unreachable:", log)) == 1, log[-3000:]
    assert len(re.findall(r"database reachable again", log)) == 1, log[-3000:]
    print(f"{trouble}: outage logged after {seen_after:.1f} s, granting again {recovered_after:.1f} s after the heal")


def test_a_failover_to_a_synchronous_standby_loses_no_grant_and_repeats_none(servers):
    with running_cluster() as primary, standby_of(primary) as standby:
        uri = primary.new_database()
        name = database_name(uri)
        expected_poll = published_release(uri)
        # Every commit waits for the standby: an answered grant is on both.
        primary.sql("ALTER SYSTEM SET synchronous_standby_names = '*'")
        primary.sql("SELECT pg_reload_conf()")
        wait_until(lambda: primary.sql("SELECT sync_state FROM pg_stat_replication") == [["sync"]],
                   "the standby replicating synchronously")
        both = (uri.replace(f"127.0.0.1:{primary.port}", f"127.0.0.1:{primary.port},127.0.0.1:{standby.port}")
                + "?target_session_attrs=read-write")
        server = servers(database=both).start(binary=OPTIMIZED_BINARY)
        with Load([server.port], threads_per_port=3, poll_expected=expected_poll) as load:
            wait_until(lambda: load.count() >= 200, "grants from the primary")
            primary.stop(mode="immediate")
            standby.promote()
            promoted = time.monotonic()
            after = load.count()
            wait_until(lambda: load.count() >= after + 200, "grants from the promoted standby",
                       timeout=RECOVERED_WITHIN + 15)
            print(f"failover: granting again {time.monotonic() - promoted:.1f} s after the promotion")
        assert load.poll_failures == []
        assert server.stop() == 0
        stored = [int(row[0]) for row in standby.sql("SELECT identifier FROM grants", name)]
        assert len(stored) == len(set(stored))
        missing = set(load.granted) - set(stored)
        assert not missing, f"received but not on the new primary: {sorted(missing)[:20]}"
        assert len(load.granted) == len(set(load.granted)), "an identifier was granted twice"
