"""What an operator's database can hold or do that the update server must live with: release rows it
cannot serve, a status page read that cannot finish, a publish whose commit is cut off. The real binary
on a real PostgreSQL cluster, all on loopback."""
import re
import subprocess
import threading
import time

from update_server_harness import ACK_REPLY, BINARY, poll_request, release_reply

# Bounds a wait for something that must happen; never a measure of speed.
WAIT = 30.0

# Every CHECK of `releases` dropped: what a table made by hand from a schema without them admits.
DROP_RELEASE_CHECKS = """DO $$ DECLARE c record; BEGIN
  FOR c IN SELECT conname FROM pg_constraint WHERE conrelid = 'releases'::regclass AND contype = 'c' LOOP
    EXECUTE format('ALTER TABLE releases DROP CONSTRAINT %I', c.conname);
  END LOOP; END $$"""


def database_name(uri):
    return uri.rsplit("/", 1)[1]


def wait_until(condition, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError(f"{what} within {timeout} s")


def test_a_release_row_the_server_cannot_read_is_skipped_and_the_rest_served(servers, postgres):
    uri = postgres.new_database()
    db = database_name(uri)
    server = servers(database=uri)
    server.start()  # makes the schema
    assert server.stop() == 0
    postgres.sql(DROP_RELEASE_CHECKS, db)
    postgres.sql("INSERT INTO releases (product, upgrade_version, ftp_address) VALUES"
                 " (16, 5, '10.0.0.1'), (17, 5, '2001:db8::1')", db)
    postgres.sql("INSERT INTO releases (product, upgrade_version, ftp_address, rollout_percent)"
                 " VALUES (18, 5, '10.0.0.1', -1)", db)

    # At start: the two bad rows are logged, each once, and the good one is served.
    server.start()
    assert re.search(r"1 release\(s\)", server.new_log()), server.new_log()
    assert server.exchange(poll_request(product=16)) == release_reply(0, "10.0.0.1", 21, 0, 5)
    for product in (17, 18):
        assert server.exchange(poll_request(product=product)) == ACK_REPLY
    server.wait_for_log(r"release skipped: the release of product 17: column ftp_address holds \"2001:db8::1\"")
    server.wait_for_log(r"release skipped: the release of product 18: column rollout_percent holds \"-1\"")

    # Later, on the watcher's thread: a new bad row is logged and skipped, and the watcher goes on to
    # serve a change published after it.
    postgres.sql("INSERT INTO releases (product, upgrade_version, example_version, ftp_address)"
                 " VALUES (19, 5, 70000, '10.0.0.1'); NOTIFY mivora_releases", db)
    server.wait_for_log(r"release skipped: the release of product 19: column example_version holds \"70000\"")
    postgres.sql("UPDATE releases SET upgrade_version = 6 WHERE product = 16; NOTIFY mivora_releases", db)
    wait_until(lambda: server.exchange(poll_request(product=16)) == release_reply(0, "10.0.0.1", 21, 0, 6),
               "the change read after a bad row")
    # Read again twice more: the bad rows are not logged again.
    postgres.sql("NOTIFY mivora_releases", db)
    postgres.sql("UPDATE releases SET upgrade_version = 7 WHERE product = 16; NOTIFY mivora_releases", db)
    wait_until(lambda: server.exchange(poll_request(product=16)) == release_reply(0, "10.0.0.1", 21, 0, 7),
               "a second change read after a bad row")

    log = server.new_log()
    assert "release watcher stopped" not in log and "fatal" not in log, log
    for product in (17, 18, 19):
        assert len(re.findall(rf"release skipped: the release of product {product}:", log)) == 1, log
    assert server.stop() == 0
