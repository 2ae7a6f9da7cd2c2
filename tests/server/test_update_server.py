"""The update server as the launcher sees it: real binary, real sockets on 127.0.0.1."""
import os
import re
import signal
import socket
import sqlite3
import threading
import time

import pytest

from update_server_harness import (ACK_REPLY, IO_FAULT_LIBRARY, OPTIMIZED_BINARY, REPO, granted_identifier,
                                   poll_request, read_to_end, register_request, release, release_reply, seal)




def test_register_grants_distinct_nonzero_identifiers(servers):
    server = servers([release()]).start()
    identifiers = [granted_identifier(server.exchange(register_request())) for _ in range(20)]

    # Concurrent registers share commits; each must still get its own identifier.
    concurrent = []
    lock = threading.Lock()

    def register_some():
        for _ in range(10):
            identifier = granted_identifier(server.exchange(register_request(volume_serial=0xCAFE)))
            with lock:
                concurrent.append(identifier)

    threads = [threading.Thread(target=register_some) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    everything = identifiers + concurrent
    assert len(everything) == 100
    assert 0 not in everything
    assert len(set(everything)) == len(everything)
    assert server.stop() == 0


def test_poll_answers_the_published_release(servers):
    server = servers([release(upgrade=0x0203, example=0x0105, mode=0x10, ftp="192.0.2.10", port=2121),
                      release(product=17, upgrade=9, example=0, mode=0, ftp="10.1.2.3", port=21)]).start()

    assert server.exchange(poll_request()) == release_reply(0x10, "192.0.2.10", 2121, 0x0105, 0x0203)
    assert server.exchange(poll_request(product=17)) == release_reply(0, "10.1.2.3", 21, 0, 9)
    # Nothing published for this product: a plain acknowledgement, which the launcher reads as "no change".
    assert server.exchange(poll_request(product=99)) == ACK_REPLY
    server.wait_for_log(r"127\.0\.0\.1:\d+ poll release-offered product=16")
    server.wait_for_log(r"127\.0\.0\.1:\d+ poll no-release product=99")
    assert server.stop() == 0


def test_sighup_reload_changes_the_answer_and_keeps_connections(servers):
    server = servers([release(upgrade=3)]).start()
    assert server.exchange(poll_request())[18:20] == (3).to_bytes(2, "big")

    # A client that connected before the reload is answered after it, from the new release.
    waiting = server.connect()
    assert server.reload([release(upgrade=4, ftp="198.51.100.1")]) == "reloaded"
    waiting.sendall(poll_request())
    reply = read_to_end(waiting)
    waiting.close()
    assert reply == release_reply(0x10, "198.51.100.1", 2121, 1, 4)

    # A broken file is refused as a whole and the previous release stays published.
    assert server.reload(raw='{"releases": [{"product": 16, "upgrade_version": 5,') == "reload refused"
    assert server.exchange(poll_request())[18:20] == (4).to_bytes(2, "big")
    assert server.reload([release(upgrade=6, ftp="ftp.example.com")]) == "reload refused"
    assert "not a dotted IPv4 address" in server.new_log()
    assert server.exchange(poll_request())[18:20] == (4).to_bytes(2, "big")

    # Withdrawing the release turns the answer into a plain acknowledgement.
    assert server.reload([]) == "reloaded"
    assert server.exchange(poll_request()) == ACK_REPLY
    assert server.stop() == 0


def _altered(frame, index, value, reseal=True):
    frame = bytearray(frame)
    frame[index] = value
    return seal(frame) if reseal else bytes(frame)


MALFORMED = {
    "bad marker": _altered(poll_request(), 0, 0xA8),
    "bad length": _altered(register_request(), 2, 27),
    "bad checksum": _altered(poll_request(), 31, poll_request()[31] ^ 0x01, reseal=False),
    "unknown command": _altered(poll_request(), 1, 0x51),
    "all zero": bytes(32),
}


@pytest.mark.parametrize("request_bytes", MALFORMED.values(), ids=MALFORMED.keys())
def test_malformed_request_is_closed_without_reply(servers, request_bytes):
    server = servers([release()]).start()
    assert server.exchange(request_bytes) == b""
    server.wait_for_log(r"malformed request, closed without reply")
    # Nothing lasting: the next client is served as usual.
    assert server.exchange(poll_request())[1] == 0x51
    assert server.stop() == 0


@pytest.mark.parametrize("how", ["half-close", "close"])
def test_short_request_is_closed_without_reply(servers, how):
    server = servers([release()]).start()
    connection = server.connect()
    connection.sendall(poll_request()[:10])
    if how == "half-close":
        connection.shutdown(socket.SHUT_WR)
        assert read_to_end(connection) == b""
        connection.close()
    else:
        connection.close()
    server.wait_for_log(r"short request \(10 of 32 bytes\), closed without reply")
    assert server.exchange(poll_request())[1] == 0x51
    assert server.stop() == 0


@pytest.mark.parametrize("sent", [0, 31], ids=["silent", "one byte short"])
def test_idle_client_is_closed_after_the_deadline(servers, sent):
    server = servers([release()], deadline_ms=600).start()
    connection = server.connect()
    connection.sendall(register_request()[:sent])
    started = time.monotonic()
    assert read_to_end(connection) == b""
    elapsed = time.monotonic() - started
    connection.close()
    # Generous bounds: closed because of the deadline, not at once and not never.
    assert 0.3 < elapsed < 8.0
    server.wait_for_log(r"no whole request within 600 ms, closed without reply")
    assert "granted" not in server.new_log()
    assert server.stop() == 0


def test_identifiers_continue_after_a_restart(servers):
    server = servers([release()]).start()
    before = {granted_identifier(server.exchange(register_request())) for _ in range(5)}
    assert server.stop() == 0
    server.start()
    after = {granted_identifier(server.exchange(register_request())) for _ in range(5)}
    assert server.stop() == 0
    assert len(before) == len(after) == 5
    assert not before & after


def test_second_server_on_the_same_database_is_refused(servers):
    first = servers([release()]).start()
    second = servers([release()], database=first.database, subdir="second")
    with pytest.raises(AssertionError, match="in use"):
        second.start()
    assert second.process.wait(timeout=30) == 1
    assert first.exchange(poll_request())[1] == 0x51
    assert first.stop() == 0


@pytest.mark.parametrize("stop_signal", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_stop_signal_ends_the_server_cleanly(servers, stop_signal):
    server = servers([release()]).start()
    idle = server.connect()
    server.signal(stop_signal)
    assert server.process.wait(timeout=30) == 0
    assert read_to_end(idle) == b""
    idle.close()
    assert "stopped" in server.new_log()


def _register_until_refused(server, received, failures, stop):
    while not stop.is_set():
        try:
            reply = server.exchange(register_request())
        except OSError:
            failures.append(1)
            return
        if not reply:  # closed without reply: the server died between accept and reply
            failures.append(1)
            return
        received.append(granted_identifier(reply))


def test_no_identifier_is_granted_twice_across_kill_9_under_load(servers):
    server = servers([release()]).start()
    received = []  # list.append is atomic in CPython
    failures = []
    stop = threading.Event()

    def load(clients):
        threads = [threading.Thread(target=_register_until_refused, args=(server, received, failures, stop))
                   for _ in range(clients)]
        for thread in threads:
            thread.start()
        return threads

    threads = load(16)
    deadline = time.monotonic() + 30
    while len(received) < 300 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert len(received) >= 50, "the register load did not get going"
    server.kill()  # SIGKILL in the middle of the load
    for thread in threads:
        thread.join(timeout=30)
    before_kill = list(received)

    server.start()
    threads = load(16)
    target = len(before_kill) + 200
    deadline = time.monotonic() + 30
    while len(received) < target and time.monotonic() < deadline:
        time.sleep(0.05)
    stop.set()
    for thread in threads:
        thread.join(timeout=30)
    assert server.stop() == 0

    after_restart = received[len(before_kill):]
    assert after_restart, "no register answered after the restart"
    assert 0 not in received
    duplicates = {identifier for identifier in received if received.count(identifier) > 1}
    assert not duplicates, f"granted twice: {sorted(duplicates)[:20]}"

    # Every identifier a client received was on disk: none can be lost by the kill.
    with sqlite3.connect(server.database) as db:
        stored = {row[0] for row in db.execute("SELECT identifier FROM grants")}
    missing = set(received) - stored
    assert not missing, f"received but not stored: {sorted(missing)[:20]}"


def test_example_config_file_is_accepted(servers):
    """The file makers copy from must start a server that publishes what it shows."""
    example = (REPO / "server" / "mivora-updated.example.json").read_text()
    server = servers()
    server.write_config(None, raw=example)
    server.start(["--listen", "127.0.0.1", "--port", "0", "--database", str(server.database), "--admin-listen",
                  "127.0.0.1:0"])
    assert server.exchange(poll_request()) == release_reply(16, "192.0.2.10", 21, 1, 3)
    assert granted_identifier(server.exchange(register_request())) != 0
    assert server.stop() == 0


def test_running_out_of_descriptors_costs_nothing_lasting(servers):
    """More idle clients than the server has descriptors: it drops them at the deadline, accepts the
    ones that waited in the queue, and afterwards serves as before."""
    server = servers([release()], deadline_ms=500).start(descriptor_limit=64, binary=OPTIMIZED_BINARY)
    idle = [server.connect() for _ in range(120)]
    try:
        for connection in idle:
            assert read_to_end(connection) == b""
    finally:
        for connection in idle:
            connection.close()
    server.wait_for_log(r"accept failed")
    assert server.exchange(poll_request())[1] == 0x51
    assert server.stop() == 0


def test_a_stalled_log_reader_costs_log_lines_not_answers(servers):
    """stderr is a pipe that nobody reads while far more exchanges are logged than the pipe and the log's
    buffer hold together: every poll is still answered, and once the pipe is read again, a line counts
    the log lines that did not fit."""
    server = servers([release()]).start(log_pipe=True)
    # Lines of 63 bytes: 25,000 make 1.5 MB, where the pipe (64 KiB) and the log's buffer (1 MiB) hold
    # 1.1 MB between them.
    polls = 25000
    request = poll_request(identifier=0xFFFFFFFF)
    expected = release_reply(0x10, "192.0.2.10", 2121, 1, 3)
    for _ in range(polls):
        assert server.exchange(request) == expected

    logged = re.compile(r" poll release-offered product=16 id=4294967295\n")
    notice = re.compile(r"dropped (\d+) log line\(s\): the reader of the log fell behind\n")

    def accounted(text):
        return len(logged.findall(text)) + sum(int(count) for count in notice.findall(text))

    text = server.read_log_until(lambda text: accounted(text) >= polls)
    assert accounted(text) == polls, "each poll is logged or counted as dropped, once"
    assert notice.search(text), "nothing was dropped: the polls did not fill the log's buffer"
    assert server.stop() == 0
    assert server.new_log().endswith("stopped\n")


def test_a_stalled_log_reader_does_not_keep_the_server_from_stopping(servers):
    """SIGTERM while the log's writer is blocked on a pipe nobody reads: the server still exits, cleanly
    (the lines left are given up)."""
    server = servers([release()]).start(log_pipe=True)
    request = poll_request(identifier=0xFFFFFFFF)
    for _ in range(3000):  # 190 KB of lines: the pipe (64 KiB) is full, the writer blocked
        assert server.exchange(request)[1] == 0x51
    server.signal(signal.SIGTERM)
    assert server.process.wait(timeout=30) == 0


@pytest.mark.parametrize("failing", ["write", "sync"])
@pytest.mark.parametrize("load", ["idle", "busy"])
def test_a_failing_disk_stops_the_granting_and_no_identifier_is_lost(servers, load, failing):
    """The database's writes (or syncs) start to fail, with no register in progress (idle) or under
    register load (busy): every identifier a client received is on disk after a restart, no register
    that began once the disk failed gets a reply, the server exits with a failure status, and after the
    restart it grants above everything received."""
    server = servers([release()])
    trigger = server.workdir / "disk-fails"
    server.start(binary=OPTIMIZED_BINARY, env={
        "LD_PRELOAD": str(IO_FAULT_LIBRARY),
        "MIVORA_IO_FAULT_PATH": os.path.realpath(server.database),
        "MIVORA_IO_FAULT_TRIGGER": str(trigger),
        "MIVORA_IO_FAULT_CALLS": failing,
    })
    received = []  # list.append is atomic in CPython
    after_failure = []  # what each register that began once the disk failed got
    stop = threading.Event()

    def register_until_gone():
        for _ in range(5000):
            if stop.is_set():
                return
            began_after_failure = trigger.exists()
            try:
                reply = server.exchange(register_request())
            except OSError:  # refused or reset: the server has gone
                return
            if reply:
                received.append(granted_identifier(reply))
            if began_after_failure:
                after_failure.append(reply)

    threads = [threading.Thread(target=register_until_gone) for _ in range(8)]
    for thread in threads:
        thread.start()
    try:
        deadline = time.monotonic() + 30
        while len(received) < 200 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert len(received) >= 200, "the register load did not get going"
        if load == "idle":
            stop.set()
            for thread in threads:
                thread.join(timeout=30)
        trigger.touch()
        if load == "idle":
            # Nothing was in progress: this register is the first to meet the failing disk.
            after_failure.append(server.exchange(register_request()))
        status = server.process.wait(timeout=30)
    finally:
        stop.set()
        for thread in threads:
            thread.join(timeout=30)

    assert status == 1
    log = server.new_log()
    assert len(re.findall(r"grant store failed, \d+ register", log)) == 1, log[-3000:]
    assert "disk I/O error" in log
    assert all(reply == b"" for reply in after_failure), "a register was answered after the disk failed"

    trigger.unlink()
    server.start()
    assert granted_identifier(server.exchange(register_request())) > max(received)
    assert server.stop() == 0
    with sqlite3.connect(server.database) as db:
        stored = {row[0] for row in db.execute("SELECT identifier FROM grants")}
    missing = set(received) - stored
    assert not missing, f"received but not stored: {sorted(missing)[:20]}"
    assert len(set(received)) == len(received)
