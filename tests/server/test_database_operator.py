"""What an operator's database can hold or do that the update server must live with: release rows it
cannot serve, a status page read that cannot finish, a publish whose commit is cut off. The real binary
on a real PostgreSQL cluster, all on loopback."""
import re
import signal
import subprocess
import threading
import time

import pytest

from update_server_harness import ACK_REPLY, BINARY, granted_identifier, poll_request, register_request, release_reply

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


class TableLock:
    """A psql session of the superuser that holds a lock on a table until closed."""

    def __init__(self, postgres, database, table, mode):
        self._postgres, self._database, self._table, self._mode = postgres, database, table, mode
        self._session = None

    def __enter__(self):
        self._session = subprocess.Popen(
            ["psql", "-h", str(self._postgres.root), "-p", str(self._postgres.port), "-U", "postgres", "-d",
             self._database, "-X", "-q", "-v", "ON_ERROR_STOP=1"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
        self._session.stdin.write(f"BEGIN; LOCK TABLE {self._table} IN {self._mode} MODE;\n")
        self._session.stdin.flush()
        wait_until(lambda: self._postgres.sql(
            "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation"
            f" WHERE c.relname = '{self._table}' AND l.granted AND l.pid <> pg_backend_pid()",
            self._database) == [["1"]], f"the lock on {self._table}")
        return self

    def __exit__(self, *exc):
        self._session.stdin.close()
        try:
            self._session.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self._session.kill()
            self._session.wait()


def page_in_background(server, path):
    """GET path on a thread of its own; the thread's result is (status, body) or the exception."""
    result = {}

    def get():
        try:
            status, _, body = server.admin_get(path)
            result["answer"] = (status, body)
        except Exception as error:  # noqa: BLE001 (handed to the test, which reports it)
            result["answer"] = error

    thread = threading.Thread(target=get, daemon=True)
    thread.start()
    return thread, result


def test_a_locked_installations_table_holds_up_neither_metrics_nor_polls_nor_a_stop(servers, postgres):
    uri = postgres.new_database()
    db = database_name(uri)
    server = servers(database=uri, config={"figures": True})
    server.start()
    postgres.sql("INSERT INTO releases (product, upgrade_version, ftp_address) VALUES (16, 5, '10.0.0.1')", db)
    offer = release_reply(0, "10.0.0.1", 21, 0, 5)
    assert server.stop() == 0
    server.start()
    assert server.exchange(poll_request(product=16)) == offer

    with TableLock(postgres, db, "installations", "ACCESS EXCLUSIVE"):
        # The page waits on the lock; /metrics and polls are answered meanwhile.
        page, result = page_in_background(server, "/")
        wait_until(lambda: postgres.sql("SELECT count(*) FROM pg_locks WHERE NOT granted", db) != [["0"]],
                   "the page's read waiting on the lock")
        assert server.metrics(), "an empty /metrics"
        assert server.exchange(poll_request(product=16)) == offer
        assert page.is_alive(), "the page was answered while its read waited on the lock"

        # The page's read is bounded, and the page says why it has no figures.
        page.join(timeout=WAIT)
        assert not page.is_alive(), "no answer to the page"
        status, body = result["answer"]
        assert status == 200
        assert "The figures cannot be read: the database did not answer in time" in body, body

        # A stop while a page's read waits on the lock ends within seconds.
        page, result = page_in_background(server, "/stats")
        wait_until(lambda: postgres.sql("SELECT count(*) FROM pg_locks WHERE NOT granted", db) != [["0"]],
                   "the second page's read waiting on the lock")
        started = time.monotonic()
        server.signal(signal.SIGTERM)
        assert server.process.wait(timeout=WAIT) == 0, server.new_log()
        stopped_in = time.monotonic() - started
        print(f"stopped {stopped_in:.1f} s after SIGTERM while a page's read waited on the lock")
        assert stopped_in < 15, f"the stop took {stopped_in:.1f} s"
        page.join(timeout=WAIT)


def test_a_publish_cut_off_during_its_commit_says_the_outcome_is_unknown(postgres):
    uri = postgres.new_database()
    db = database_name(uri)
    first = subprocess.run([str(BINARY), "publish", "--database", uri, "--product", "16", "--upgrade-version", "5",
                            "--ftp-address", "10.0.0.1"], capture_output=True, text=True, timeout=WAIT)
    assert first.returncode == 0, first.stderr
    # A deferred trigger runs in the commit: it holds the commit long enough for the test to end the
    # connection in the middle of it.
    postgres.sql("CREATE FUNCTION slow_commit() RETURNS trigger LANGUAGE plpgsql AS"
                 " $$ BEGIN PERFORM pg_sleep(60); RETURN NULL; END $$;"
                 " CREATE CONSTRAINT TRIGGER slow_commit AFTER INSERT OR UPDATE OR DELETE ON releases"
                 " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION slow_commit()", db)
    publish = subprocess.Popen([str(BINARY), "publish", "--database", uri, "--product", "16", "--upgrade-version", "6",
                                "--ftp-address", "10.0.0.1"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        in_commit = f"SELECT pid FROM pg_stat_activity WHERE datname = '{db}' AND state = 'active' AND query = 'COMMIT'"
        wait_until(lambda: postgres.sql(in_commit, db) != [], "the publish in its commit")
        postgres.sql(f"SELECT pg_terminate_backend(pid) FROM ({in_commit}) AS committing", db)
        out, err = publish.communicate(timeout=WAIT)
    finally:
        if publish.poll() is None:
            publish.kill()
            publish.wait()
    assert publish.returncode == 3, out + err
    assert "the outcome is UNKNOWN" in err and "publishing failed" not in err, err
    assert "SELECT product, upgrade_version, ftp_address, rollout_percent, published_at FROM releases" \
           " WHERE product = 16;" in err, err


def test_the_password_comes_from_a_private_password_file_not_the_uri(servers, postgres, tmp_path):
    """What the packaged unit does (PGPASSFILE naming its private copy of /etc/mivora-updated/pgpass),
    with the server run directly: the URI in the config holds no password."""
    uri = postgres.new_database()
    db = database_name(uri)
    password = uri.split("@", 1)[0].rsplit(":", 1)[1]
    without_password = uri.replace(f":{password}@", "@")
    secret = tmp_path / "pgpass"
    secret.write_text("")
    secret.chmod(0o400)
    server = servers(database=without_password)
    with pytest.raises(AssertionError, match=r"cannot start: .*password"):
        server.start(env={"PGPASSFILE": str(secret)})
    server.kill()
    secret.chmod(0o600)
    secret.write_text(f"127.0.0.1:{postgres.port}:{db}:mivora:{password}\n")
    secret.chmod(0o400)
    server.start(env={"PGPASSFILE": str(secret)})
    assert password not in server.config_path.read_text()
    granted = granted_identifier(server.exchange(register_request()))
    assert postgres.sql("SELECT identifier FROM grants", db) == [[str(granted)]]
    assert server.stop() == 0
