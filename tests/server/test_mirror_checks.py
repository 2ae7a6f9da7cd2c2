"""The update server checks each mirror over real FTP and sends installations only to those that hold the
published release: real vsftpd and pyftpdlib servers, each on a loopback address of its own, and the
real mivora-updated on SQLite (its config file) and on PostgreSQL (two instances)."""
import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import time

import pytest

from update_server_harness import BINARY, poll_request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ftp"))
import ftpservers  # noqa: E402

# Bounds a wait for something that must happen; never a measure of speed. A dead mirror's check takes
# its 10 s bound before it is judged.
WAIT = 60.0

GOOD, STALE, DEAD, SHORT = "127.0.0.21", "127.0.0.22", "127.0.0.23", "127.0.0.24"


def upgrade_folder(path, version, data_size):
    """/Upgrader of a release as a mirror serves it: the manifest (its exact canonical text), a signature
    and the files it lists. The checker compares hashes of the head and sizes of the rest."""
    folder = path / "Upgrader"
    folder.mkdir(parents=True)
    files = {"Data.bin": bytes([version]) * data_size, "Upgrader.exe": b"MZ" + bytes([version])}
    lines = [f"file {len(data)} {hashlib.sha256(data).hexdigest()} {name}\n" for name, data in sorted(files.items())]
    (folder / "Upgrade.manifest").write_text(f"mivora-upgrade-manifest 1\nversion {version}\n" + "".join(lines))
    (folder / "Upgrade.manifest.sig").write_bytes(bytes([version]) * 384)
    for name, data in files.items():
        (folder / name).write_bytes(data)
    for item in [path, folder, *folder.iterdir()]:
        os.chmod(item, 0o755 if item.is_dir() else 0o644)  # vsftpd serves world-readable files only
    return path


def sha256_of(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def offered_mirror(reply):
    """(address, port) of a "Q" reply; None for any other."""
    if reply[1] != 0x51:
        return None
    return ".".join(str(b) for b in reply[5:9]), int.from_bytes(reply[9:11], "big")


def wait_until(condition, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.1)
    raise AssertionError(f"{what} within {timeout} s")


@pytest.fixture
def mirrors(tmp_path):
    """The four mirrors of upgrade 7: one holding it (vsftpd), one still holding upgrade 6 (pyftpdlib), one
    whose port accepts connections and answers nothing, one whose Data.bin is short (pyftpdlib)."""
    release = upgrade_folder(tmp_path / "release", 7, 2000)
    previous = upgrade_folder(tmp_path / "previous", 6, 1500)
    short = upgrade_folder(tmp_path / "short", 7, 2000)
    (short / "Upgrader" / "Data.bin").write_bytes(bytes([7]) * 1000)
    servers = {
        GOOD: ftpservers.start_vsftpd(str(release), host=GOOD),
        STALE: ftpservers.start_pyftpdlib(str(previous), host=STALE),
        SHORT: ftpservers.start_pyftpdlib(str(short), host=SHORT),
    }
    # The kernel completes the handshake for a listening socket nobody accepts on: connected, never greeted.
    silent = socket.socket()
    silent.bind((DEAD, 0))
    silent.listen(16)
    ports = {address: server.port for address, server in servers.items()}
    ports[DEAD] = silent.getsockname()[1]
    yield {"release": release, "previous": previous, "servers": servers, "ports": ports}
    silent.close()
    for server in servers.values():
        server.stop()


def sync(mirrors, address):
    """The stale mirror gets the new release, as an operator's copy would leave it."""
    root = mirrors["servers"][address].root
    shutil.rmtree(os.path.join(root, "Upgrader"))
    shutil.copytree(mirrors["release"] / "Upgrader", os.path.join(root, "Upgrader"))


def spread(server, identifiers=range(1, 401)):
    """Which mirror each identifier's poll is sent to."""
    sent = {}
    for identifier in identifiers:
        reply = server.exchange(poll_request(identifier=identifier))
        assert reply, identifier
        sent[identifier] = offered_mirror(reply)
    return sent


def assert_checked_as_expected(server, ports):
    expected = {
        GOOD: "ready",
        STALE: "not ready: Upgrade.manifest differs from the published one (holds upgrade 6?)",
        DEAD: "not ready: no answer in 10 s",
        SHORT: "not ready: Data.bin: 1,000 bytes, the manifest says 2,000",
    }
    for address, state in expected.items():
        line = f"mirror {address}:{ports[address]} of product 16, upgrade 7: {state}"
        server.wait_for_log(re.escape(line), timeout=WAIT)


def test_polls_go_only_to_ready_mirrors_and_a_synced_one_gets_its_share(servers, mirrors):
    ports = mirrors["ports"]
    release = mirrors["release"] / "Upgrader"
    server = servers(releases=[{
        "product": 16, "upgrade_version": 7,
        "manifest_sha256": sha256_of(release / "Upgrade.manifest"),
        "signature_sha256": sha256_of(release / "Upgrade.manifest.sig"),
        "mirrors": [{"ftp_address": address, "ftp_port": ports[address]} for address in (GOOD, STALE, DEAD, SHORT)],
    }], config={"mirror_check_interval_s": 5}).start()
    assert_checked_as_expected(server, ports)

    # After the first check, no poll is sent to the stale, dead or short mirror.
    assert set(spread(server).values()) == {(GOOD, ports[GOOD])}
    status, _, page = server.admin_get("/")
    assert status == 200
    assert "not ready: Upgrade.manifest differs from the published one (holds upgrade 6?)" in page
    assert "not ready: no answer in 10 s" in page
    metrics = server.metrics()
    assert metrics[f'mivora_mirror_ready{{product="16",version="7",mirror="{GOOD}"}}'] == 1
    for address in (STALE, DEAD, SHORT):
        assert metrics[f'mivora_mirror_ready{{product="16",version="7",mirror="{address}"}}'] == 0

    # Once synced, the stale one is ready at its next check and gets its share; the good one keeps
    # its own installations.
    before = spread(server)
    sync(mirrors, STALE)
    server.wait_for_log(re.escape(f"mirror {STALE}:{ports[STALE]} of product 16, upgrade 7: ready"), timeout=WAIT)
    after = spread(server)
    moved = [i for i in after if after[i] != before[i]]
    assert moved and all(after[i] == (STALE, ports[STALE]) for i in moved)
    assert 0.35 < len(moved) / len(after) < 0.65, len(moved)

    # A state is logged when it changes, not at every check.
    wait_until(lambda: server.metrics().get("mivora_mirror_check_seconds_count", 0) >= 8, "two rounds of checks")
    log = server.new_log()
    assert log.count(f"mirror {DEAD}:{ports[DEAD]} of product 16, upgrade 7: not ready") == 1, log
    assert log.count(f"mirror {GOOD}:{ports[GOOD]} of product 16, upgrade 7: ready") == 1, log
    # A stop does not wait for the dead mirror's check.
    assert server.stop() == 0


def test_a_release_with_no_ready_mirror_is_offered_as_if_not_published(servers, mirrors):
    ports = mirrors["ports"]
    release = mirrors["release"] / "Upgrader"
    previous = mirrors["previous"] / "Upgrader"
    server = servers(releases=[{
        "product": 16, "upgrade_version": 7, "rollout_percent": 50,
        "manifest_sha256": sha256_of(release / "Upgrade.manifest"),
        "signature_sha256": sha256_of(release / "Upgrade.manifest.sig"),
        "mirrors": [{"ftp_address": address, "ftp_port": ports[address]} for address in (STALE, DEAD)],
        # The stale mirror holds upgrade 6: ready for the fallback.
        "fallback": {"upgrade_version": 6, "ftp_address": STALE, "ftp_port": ports[STALE],
                     "manifest_sha256": sha256_of(previous / "Upgrade.manifest"),
                     "signature_sha256": sha256_of(previous / "Upgrade.manifest.sig")},
    }], config={"mirror_check_interval_s": 5}).start()
    server.wait_for_log(f"mirror {STALE}:{ports[STALE]} of product 16, upgrade 6: ready", timeout=WAIT)
    server.wait_for_log(f"mirror {DEAD}:{ports[DEAD]} of product 16, upgrade 7: not ready", timeout=WAIT)
    # Everyone gets the fallback from the mirror that holds it, inside the rollout or not.
    for identifier in range(1, 201):
        reply = server.exchange(poll_request(identifier=identifier))
        assert offered_mirror(reply) == (STALE, ports[STALE]), identifier
        assert int.from_bytes(reply[18:20], "big") == 6
    assert server.stop() == 0
