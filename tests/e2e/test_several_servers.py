"""The launcher against several update servers: two mivora-updated instances on one PostgreSQL
database, behind HAProxy, as a maker runs them when one machine is not enough or must not be the only
one. An installation registers, polls and upgrades through the balancer, and does so again with one
instance killed."""
import sys

import pytest

from mivora_e2e.common import REPO
from mivora_e2e.outcomes import assert_ended_cleanly, only_start
from mivora_e2e.servers import PRODUCT

sys.path.insert(0, str(REPO / "tests" / "server"))
from postgres_harness import HAPROXY_TRUSTED, proxies, running_cluster  # noqa: E402
from test_postgres_store import publish, stored_identifiers  # noqa: E402
from update_server_harness import Server  # noqa: E402

QUESTION_TITLE = "Launcher"
ANNOUNCED = 7
PROMPT = 0x10


@pytest.fixture(scope="module")
def postgres():
    with running_cluster() as cluster:
        yield cluster


@pytest.fixture
def instances(tmp_path):
    started = []

    def start(uri, count):
        for i in range(count):
            workdir = tmp_path / f"instance-{i}"
            workdir.mkdir()
            # The balancer sends each client's own address in a PROXY header, from an address they trust.
            started.append(Server(workdir, [], database=uri, config=HAPROXY_TRUSTED).start())
        return started

    yield start
    for server in started:
        server.kill()


@pytest.fixture
def balancer(tmp_path):
    with proxies(tmp_path) as start:
        yield start


def upgrade_through(app, start_launcher, processes, address):
    """A new installation's first run against `address`: it registers, polls, downloads, is asked
    and says yes. Returns the identifier it stored."""
    app.write_settings({"CLIENT_VERSION": "1.0.0.1", "UPGRADE_VERSION": "5", "UPDATE_SERVER": address})
    run = start_launcher(app)
    titles = run.answer_boxes_until_exit()
    assert_ended_cleanly(run, processes)
    only_start(app, processes)
    settings = app.read_settings()
    assert titles == [QUESTION_TITLE], f"message boxes: {titles}"
    assert settings.get("MIVORA", "UPGRADE_VERSION") == str(ANNOUNCED), settings.text
    assert [s["args"] for s in app.upgrader_starts()] == [["16"]]
    return int(settings.get("MIVORA", "UID"))


def test_launchers_upgrade_through_a_balancer_also_with_one_instance_gone(
        make_app_folder, start_launcher, processes, ftp_server, release_maker, postgres, instances, balancer):
    ftp = ftp_server()
    signed = release_maker.make(ftp.root / "Upgrader", ANNOUNCED)
    uri = postgres.new_database()
    first, second = instances(uri, 2)
    # Published once, in the database: both instances serve it without a file edited on either.
    publish(uri, "--product", str(PRODUCT), "--upgrade-version", str(ANNOUNCED), "--update-mode", str(PROMPT),
            "--ftp-address", ftp.host, "--ftp-port", str(ftp.port))
    proxy = balancer([first.port, second.port])
    address = f"127.0.0.1:{proxy.port}"

    before = make_app_folder("before")
    granted = [upgrade_through(before, start_launcher, processes, address)]
    assert before.patch_files() == signed

    first.kill()
    after = make_app_folder("after")
    granted.append(upgrade_through(after, start_launcher, processes, address))
    assert after.patch_files() == signed

    # Each installation kept the identifier the database holds for it, and no two share one.
    assert 0 not in granted and granted[0] != granted[1], granted
    assert sorted(stored_identifiers(postgres, uri)) == sorted(granted)
    assert second.stop() == 0
