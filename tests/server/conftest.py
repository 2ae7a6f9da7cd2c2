"""Every server a test starts is ended when the test ends, also when the test fails."""
import pytest

from postgres_harness import HAProxy, PostgresCluster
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
    cluster = PostgresCluster()
    try:
        cluster.init()
        yield cluster
    finally:
        cluster.destroy()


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
    started = []

    def make(backend_ports):
        proxy = HAProxy(tmp_path, backend_ports)
        started.append(proxy)
        return proxy.start()

    yield make
    for proxy in started:
        proxy.stop()
