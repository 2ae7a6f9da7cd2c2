"""The FTP servers that the launcher's tests run against behave as those tests assume."""

import ftplib
import io
import os
import socket
import time

import pytest

import ftpservers


@pytest.fixture
def served(tmp_path):
    root = tmp_path / "served"
    (root / "Upgrader").mkdir(parents=True)
    payload = bytes(range(256)) * 41  # 10496 bytes, every byte value
    (root / "Upgrader" / "Mivora.exe").write_bytes(payload)
    (root / "Upgrader" / "empty.dat").write_bytes(b"")
    # vsftpd serves world-readable files only; tmp_path's own folders are private.
    for folder in (tmp_path, root, root / "Upgrader"):
        os.chmod(folder, 0o755)
    return root, payload


def start(kind, root, **options):
    if kind == "vsftpd":
        return ftpservers.start_vsftpd(str(root))
    return ftpservers.start_pyftpdlib(str(root), **options)


def login(server, user="anonymous", password=""):
    client = ftplib.FTP()
    client.connect(server.host, server.port, timeout=10)
    client.login(user, password)
    client.set_pasv(True)
    return client


def retrieve(client, path):
    data = io.BytesIO()
    client.retrbinary("RETR " + path, data.write)
    return data.getvalue()


@pytest.mark.parametrize("kind", ["pyftpdlib", "vsftpd"])
def test_serves_the_folder_read_only_to_anonymous_users(kind, served):
    root, payload = served
    with start(kind, root) as server:
        assert server.host == "127.0.0.1"
        client = login(server)
        try:
            assert sorted(client.nlst("/Upgrader")) in (
                ["/Upgrader/Mivora.exe", "/Upgrader/empty.dat"], ["Mivora.exe", "empty.dat"])
            assert retrieve(client, "/Upgrader/Mivora.exe") == payload
            assert retrieve(client, "/Upgrader/empty.dat") == b""
            for refused in (lambda: client.storbinary("STOR /Upgrader/new.dat", io.BytesIO(b"x")),
                            lambda: client.mkd("/Upgrader/Sub"),
                            lambda: client.delete("/Upgrader/Mivora.exe")):
                with pytest.raises(ftplib.error_perm):
                    refused()
        finally:
            client.close()
        assert sorted(os.listdir(root / "Upgrader")) == ["Mivora.exe", "empty.dat"]


@pytest.mark.parametrize("kind", ["pyftpdlib", "vsftpd"])
def test_stop_ends_the_server_and_frees_the_port(kind, served):
    root, _ = served
    server = start(kind, root)
    client = login(server)  # a session still open must not keep the server alive
    server.stop()
    client.close()
    assert server.process.poll() is not None
    with pytest.raises(OSError):
        socket.create_connection((server.host, server.port), timeout=2).close()
    assert not os.path.exists(server.workdir)
    server.stop()  # stopping twice is harmless


def test_pyftpdlib_accounts_and_faults(served, tmp_path):
    root, payload = served
    (root / "Upgrader" / "listed-larger-x.bin").write_bytes(b"12345")
    events = tmp_path / "events"
    with ftpservers.start_pyftpdlib(str(root), users=[("mivora", "secret")], faults=True,
                                    events=str(events)) as server:
        with pytest.raises(ftplib.error_perm):
            login(server, "mivora", "wrong")
        client = login(server, "mivora", "secret")
        lines = []
        client.retrlines("LIST /Upgrader", lines.append)
        listed = {line.split()[-1]: int(line.split()[4]) for line in lines}
        assert listed["listed-larger-x.bin"] == 5 + 1000
        assert listed["Mivora.exe"] == len(payload)
        assert retrieve(client, "/Upgrader/listed-larger-x.bin") == b"12345"
        client.quit()
        anonymous = login(server)
        anonymous.close()  # no QUIT: the session just ends
        # Lines of sessions that never logged in (the wrong password, the start-up probe) are
        # left out; the server notes a session's end shortly after the client has gone.
        expected = ["login mivora", "list /Upgrader", "disconnect mivora", "login anonymous", "disconnect anonymous"]
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and logged_in_sessions(events) != expected:
            time.sleep(0.05)
        assert logged_in_sessions(events) == expected


def logged_in_sessions(events):
    return [line for line in events.read_text().splitlines() if not line.endswith(" -")]
