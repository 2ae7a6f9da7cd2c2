"""Every server a test starts is ended when the test ends, also when the test fails."""
import pytest

from update_server_harness import Server


@pytest.fixture
def servers(tmp_path):
    """A factory of servers in this test's temporary folder; all are ended afterwards."""
    started = []

    def make(releases=(), deadline_ms=5000, database=None, subdir="server"):
        workdir = tmp_path / subdir
        workdir.mkdir(exist_ok=True)
        server = Server(workdir, list(releases), deadline_ms, database)
        started.append(server)
        return server

    yield make
    for server in started:
        server.kill()
