"""Staged rollouts as installations see them: many identifiers polling the real server, with the releases
from the config file (changed by SIGHUP) and from PostgreSQL (changed by mivora-updated publish)."""
import re
import subprocess
from concurrent.futures import ThreadPoolExecutor

from test_postgres_store import ACK_REPLY, WAIT, exchange, publish, wait_until
from update_server_harness import BINARY, PRODUCT, poll_request, release, seal

# Identifiers as the server grants them: consecutive from 1.
INSTALLATIONS = range(1, 3001)
TESTER = 4000000000


def rollout_place(identifier, product, upgrade):
    """The installation's place in a release's rollout, 0 to 9999, computed apart from the server (the
    places are the same on every server; server/core/rollout_test.cpp pins some)."""
    mask = (1 << 64) - 1
    x = (identifier | product << 32 | upgrade << 40) + 0x9E3779B97F4A7C15 & mask
    x = (x ^ x >> 30) * 0xBF58476D1CE4E5B9 & mask
    x = (x ^ x >> 27) * 0x94D049BB133111EB & mask
    return (x ^ x >> 31) % 10000


def expected_inside(upgrade, percent):
    return {i for i in INSTALLATIONS if rollout_place(i, PRODUCT, upgrade) < percent * 100}


def offered(port, identifier):
    """The upgrade version a poll from `identifier` is offered; None for "nothing new"."""
    reply = exchange(port, poll_request(identifier=identifier))
    if reply == ACK_REPLY:
        return None
    assert len(reply) == 32 and reply[0:3] == bytes([0xA8, 0x51, 28]) and reply == seal(reply), reply.hex()
    return int.from_bytes(reply[18:20], "big")


def offers(port, identifiers=INSTALLATIONS):
    """{identifier: upgrade version offered, or None}, polled over a few connections at a time."""
    with ThreadPoolExecutor(max_workers=8) as pool:
        return dict(zip(identifiers, pool.map(lambda i: offered(port, i), identifiers)))


def who(answers, upgrade):
    return {i for i, version in answers.items() if version == upgrade}


def assert_share(answers, upgrade, percent):
    share = 100 * len(who(answers, upgrade)) / len(answers)
    assert abs(share - percent) <= 2, f"{share:.1f} % offered upgrade {upgrade} at {percent} %"


def rolled_out(upgrade, percent, testers=(), fallback=None):
    entry = release(upgrade=upgrade, mode=0)
    entry.update({"rollout_percent": percent, "testers": list(testers)})
    if fallback is not None:
        entry["fallback"] = {"upgrade_version": fallback, "ftp_address": "192.0.2.9"}
    return entry


def test_a_rollout_from_the_config_file_grows_pauses_and_finishes(servers):
    server = servers([rolled_out(516, 10, [TESTER], fallback=515)]).start()

    at10 = offers(server.port)
    assert_share(at10, 516, 10)
    assert who(at10, 516) == expected_inside(516, 10)
    # The others, the control group, are offered the last full release: none is left with nothing.
    assert who(at10, 515) == set(INSTALLATIONS) - who(at10, 516)
    assert offered(server.port, TESTER) == 516
    assert offered(server.port, 0) == 515  # no identifier yet: never part of a rollout below 100 %
    server.wait_for_log(r"poll fallback-offered product=16 id=\d+")

    assert server.reload([rolled_out(516, 30, [TESTER], fallback=515)]) == "reloaded"
    at30 = offers(server.port)
    assert_share(at30, 516, 30)
    assert who(at10, 516) <= who(at30, 516), "raising the share dropped installations"
    assert who(at30, 515) == set(INSTALLATIONS) - who(at30, 516)

    # 0 pauses at once: only the testers are still offered it.
    assert server.reload([rolled_out(516, 0, [TESTER], fallback=515)]) == "reloaded"
    paused = offers(server.port)
    assert who(paused, 516) == set()
    assert who(paused, 515) == set(INSTALLATIONS)
    assert offered(server.port, TESTER) == 516

    # Without an earlier full release, those outside hear "nothing new".
    assert server.reload([rolled_out(516, 0, [TESTER])]) == "reloaded"
    assert set(offers(server.port, range(1, 201)).values()) == {None}
    server.wait_for_log(r"poll not-in-rollout product=16 id=\d+")

    assert server.reload([rolled_out(516, 100, fallback=515)]) == "reloaded"
    assert set(offers(server.port).values()) == {516}
    assert offered(server.port, 0) == 516
    assert server.stop() == 0


def test_a_rollout_published_to_postgresql_grows_pauses_and_finishes(servers, postgres):
    uri = postgres.new_database()
    server = servers(database=uri).start()
    rollout = ("--product", "16", "--rollout-percent")

    publish(uri, "--product", "16", "--upgrade-version", "515", "--ftp-address", "192.0.2.9")
    wait_until(lambda: offered(server.port, 1) == 515, "release 515 for everyone")
    out = publish(uri, "--product", "16", "--upgrade-version", "516", "--ftp-address", "192.0.2.10",
                  "--rollout-percent", "10", "--testers", str(TESTER))
    assert "the others are offered upgrade 515" in out
    wait_until(lambda: offered(server.port, TESTER) == 516, "release 516 for its tester")
    at10 = offers(server.port)
    assert_share(at10, 516, 10)
    assert who(at10, 516) == expected_inside(516, 10)
    assert who(at10, 515) == set(INSTALLATIONS) - who(at10, 516)
    assert offered(server.port, 0) == 515

    # Raised without publishing the release again: everyone offered before stays offered.
    newcomer = min(expected_inside(516, 30) - expected_inside(516, 10))
    publish(uri, *rollout, "30")
    wait_until(lambda: offered(server.port, newcomer) == 516, "the raise to 30 %")
    at30 = offers(server.port)
    assert who(at30, 516) == expected_inside(516, 30)
    assert who(at10, 516) <= who(at30, 516)

    # Paused: the testers alone keep it; everyone else is back on the last full release.
    first_inside = min(who(at10, 516))
    publish(uri, *rollout, "0")
    wait_until(lambda: offered(server.port, first_inside) == 515, "the pause")
    paused = offers(server.port)
    assert who(paused, 515) == set(INSTALLATIONS)
    assert offered(server.port, TESTER) == 516

    # Finished at 100 %, it is the full release that the next rollout's control group gets.
    publish(uri, *rollout, "100")
    wait_until(lambda: offered(server.port, 0) == 516, "the release finished")
    assert set(offers(server.port, range(1, 501)).values()) == {516}
    publish(uri, "--product", "16", "--upgrade-version", "517", "--ftp-address", "192.0.2.11", "--rollout-percent",
            "5")
    pioneer = min(expected_inside(517, 5))
    wait_until(lambda: offered(server.port, pioneer) == 517, "release 517 published")
    at5 = offers(server.port)
    assert who(at5, 517) == expected_inside(517, 5)
    assert who(at5, 516) == set(INSTALLATIONS) - who(at5, 517)

    # Changing the share of a product with nothing published is refused.
    refused = subprocess.run([str(BINARY), "publish", "--database", uri, "--product", "17", "--rollout-percent", "5"],
                             capture_output=True, text=True, timeout=WAIT)
    assert refused.returncode == 1 and "has no release to roll out" in refused.stderr, refused.stderr
    assert server.stop() == 0


def test_a_database_made_before_rollouts_is_upgraded_in_place(servers, postgres):
    uri = postgres.new_database()
    database = uri.rsplit("/", 1)[1]
    # The schema and a release as a server without rollouts left them, owned by the servers' role.
    postgres.sql("SET ROLE mivora;"
                 "CREATE SEQUENCE grant_identifiers AS bigint MINVALUE 1 MAXVALUE 4294967295 NO CYCLE;"
                 "CREATE TABLE grants (identifier bigint PRIMARY KEY CHECK (identifier BETWEEN 1 AND 4294967295),"
                 " granted_at timestamptz NOT NULL, product smallint NOT NULL, client_version text NOT NULL,"
                 " os_code smallint NOT NULL, volume_serial bigint NOT NULL);"
                 "CREATE TABLE releases (product smallint PRIMARY KEY CHECK (product BETWEEN 0 AND 255),"
                 " upgrade_version integer NOT NULL CHECK (upgrade_version BETWEEN 0 AND 65535),"
                 " example_version integer NOT NULL DEFAULT 0 CHECK (example_version BETWEEN 0 AND 65535),"
                 " update_mode smallint NOT NULL DEFAULT 0 CHECK (update_mode BETWEEN 0 AND 255),"
                 " ftp_address inet NOT NULL CHECK (family(ftp_address) = 4 AND masklen(ftp_address) = 32),"
                 " ftp_port integer NOT NULL DEFAULT 21 CHECK (ftp_port BETWEEN 1 AND 65535),"
                 " published_at timestamptz NOT NULL DEFAULT now());"
                 "INSERT INTO releases (product, upgrade_version, ftp_address) VALUES (16, 515, '192.0.2.9');",
                 database)

    server = servers(database=uri).start()
    assert set(offers(server.port, range(0, 101)).values()) == {515}  # at 100 %, as before
    columns = postgres.sql("SELECT count(*) FROM information_schema.columns WHERE table_name = 'releases'"
                           " AND column_name IN ('rollout_percent', 'testers', 'fallback_upgrade_version')", database)
    assert columns == [["3"]]

    # A second server and a publish find the columns there and change nothing more.
    second = servers(database=uri, subdir="second").start()
    publish(uri, "--product", "16", "--upgrade-version", "516", "--ftp-address", "192.0.2.10",
            "--rollout-percent", "0", "--testers", str(TESTER))
    for instance in (server, second):
        wait_until(lambda: offered(instance.port, TESTER) == 516, "release 516 for its tester")
        assert set(offers(instance.port, range(0, 101)).values()) == {515}
        assert re.search(r"releases read from the database", instance.new_log())
        assert instance.stop() == 0
