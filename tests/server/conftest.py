"""Every server a test starts is ended when the test ends, also when the test fails."""
import pytest

from postgres_harness import proxies, running_cluster
from update_server_harness import Server


@pytest.fixture
def servers(tmp_path):
    """A factory of servers in this test's temporary folder; all are ended afterwards."""
    started = []

    def make(releases=(), deadline_ms=5000, database=None, subdir="server", config=None):
        workdir = tmp_path / subdir
        workdir.mkdir(exist_ok=True)
        server = Server(workdir, list(releases), deadline_ms, database, config)
        started.append(server)
        return server

    yield make
    for server in started:
        server.kill()


@pytest.fixture(scope="session")
def postgres():
    """One PostgreSQL cluster for the session, stopped and removed at its end; tests take a fresh database
    each (postgres.new_database())."""
    with running_cluster() as cluster:
        yield cluster


@pytest.fixture
def postgres_cluster(postgres):
    """The session's cluster, started again at the end if the test stopped it."""
    yield postgres
    if not _answers(postgres):
        postgres.start()


def _answers(cluster):
    try:
        cluster.sql("SELECT 1")
        return True
    except AssertionError:
        return False


@pytest.fixture
def haproxies(tmp_path):
    """A factory of HAProxy instances in front of given server ports; all are stopped afterwards."""
    with proxies(tmp_path) as make:
        yield make
