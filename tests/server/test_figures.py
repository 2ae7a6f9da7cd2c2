"""Adoption figures, `mivora-updated stats`, /metrics and the status page, against the real binary."""
import os
import pathlib
import re
import sqlite3
import struct
import subprocess
import time
import zlib

import pytest

from postgres_harness import free_port
from test_rollout import rolled_out, rollout_place
from update_server_harness import (BINARY, IO_TIMEOUT, PRODUCT, granted_identifier, poll_request, register_request,
                                   release)

FIGURES = {"figures_interval_s": 1}


# The longest any test here takes from its first exchange to its last check, with room to spare.
LONGEST_TEST_S = 90


@pytest.fixture(autouse=True)
def one_utc_day():
    """The figures count each installation once per UTC day, and these tests expect one day's counts:
    a test that would run across midnight starts just after it instead."""
    left = 86400 - time.time() % 86400
    if left < LONGEST_TEST_S:
        time.sleep(left + 1)


def run_stats(server, *extra):
    result = subprocess.run([str(BINARY), "stats", "--config", str(server.config_path), *extra],
                            capture_output=True, text=True, timeout=60)
    return result.returncode, result.stdout, result.stderr


def wait_for_metric(server, series, at_least):
    deadline = time.monotonic() + IO_TIMEOUT
    while time.monotonic() < deadline:
        if server.metrics().get(series, 0) >= at_least:
            return
        time.sleep(0.05)
    raise AssertionError(f"{series} stayed below {at_least}: {server.metrics()}")


def populate(server, installations):
    """Registers each (os_code, upgrade_version) installation and polls with its version; the identifiers."""
    identifiers = []
    for os_code, upgrade in installations:
        identifier = granted_identifier(server.exchange(register_request(os_code=os_code)))
        assert server.exchange(poll_request(identifier=identifier, upgrade=upgrade))[1] == 0x51
        identifiers.append(identifier)
    return identifiers


def row(text, *cells):
    """True when a line of `text` holds exactly these cells, apart from the alignment."""
    wanted = [str(c) for c in cells]
    return any(line.split() == wanted for line in text.splitlines())


# Six installations: four on Windows 7 (10), two on Windows 10 (16); three on upgrade 2, three on 3.
INSTALLATIONS = [(10, 2), (10, 2), (10, 3), (10, 3), (16, 2), (16, 3)]


def test_polls_show_up_in_stats_and_on_the_page(servers):
    admin = f"127.0.0.1:{free_port()}"
    server = servers([release(upgrade=3)], config={**FIGURES, "admin_listen": admin}).start()
    populate(server, INSTALLATIONS)
    # Made-up identifiers are answered but never counted: 0, and one that was never granted.
    for made_up in (0, 4000000000):
        assert server.exchange(poll_request(identifier=made_up, upgrade=9))[1] == 0x51
    wait_for_metric(server, "mivora_figures_written_total", 7)

    # The file is held by the running server: stats asks its admin listener.
    status, text, errors = run_stats(server)
    assert status == 0, errors
    assert row(text, "all", 6, 6, 6), text
    assert row(text, 16, 2, 3, 3, 3) and row(text, 16, 3, 3, 3, 3), text
    assert not row(text, 16, 9, 1, 1, 1), "a made-up identifier was counted:\n" + text
    assert row(text, "Windows", 7, 10, 4, 4, 4) and row(text, "Windows", 10, "or", "later", 16, 2, 2, 2), text
    # The whole release is rolled out: all six are offered, three report it.
    assert row(text, 16, 3, "100%", 0, 6, 6, 3), text

    status, headers, page = server.admin_get("/")
    assert status == 200 and headers["Content-Type"].startswith("text/html")
    assert "<script" not in page
    assert re.search(r"<td>all installations</td><td class=\"n\">6</td>", page), page
    assert ">upgrade 3</text>" in page and ">upgrade 2</text>" in page
    assert server.stop() == 0

    # Stopped: stats reads the file itself, and finds what was written before the stop.
    status, again, errors = run_stats(server)
    assert status == 0, errors
    assert row(again, "all", 6, 6, 6) and row(again, 16, 3, "100%", 0, 6, 6, 3), again


def test_the_last_figures_are_written_at_a_clean_stop(servers):
    server = servers([release()], config={"figures_interval_s": 3600}).start()
    populate(server, INSTALLATIONS[:2])
    assert server.metrics()["mivora_figures_pending_installations"] == 2
    assert server.stop() == 0
    status, text, errors = run_stats(server)
    assert status == 0, errors
    assert row(text, "all", 2, 2, 2), text


def test_figures_off_records_nothing(servers):
    server = servers([release()], config={"figures": False}).start()
    populate(server, INSTALLATIONS)
    metrics = server.metrics()
    assert metrics["mivora_figures_enabled"] == 0
    assert "mivora_figures_pending_installations" not in metrics
    assert server.stop() == 0
    status, text, errors = run_stats(server)
    assert status == 0, errors
    assert row(text, "all", 0, 0, 0), text


def test_metrics_move_with_real_exchanges(servers):
    server = servers([release()], deadline_ms=200, config=FIGURES).start()
    before = server.metrics()
    assert before["mivora_releases_loaded"] == 1
    assert abs(before["mivora_releases_last_reload_timestamp_seconds"] - time.time()) < 60
    populate(server, INSTALLATIONS[:2])
    assert server.exchange(poll_request(product=99)) != b""
    assert server.exchange(bytes(32)) == b""
    # A client that sends half a request is held, then dropped at the deadline.
    idle = server.connect()
    idle.sendall(poll_request()[:10])
    server.wait_for_log(r"no whole request within 200 ms")
    idle.close()
    server.wait_for_log(r"cmd=0x00 malformed")
    after = server.metrics()

    def grew(series):
        return after[series] - before.get(series, 0)

    assert grew('mivora_exchanges_total{command="register",outcome="granted"}') == 2
    assert grew('mivora_exchanges_total{command="poll",outcome="release-offered"}') == 2
    assert grew('mivora_exchanges_total{command="poll",outcome="no-release"}') == 1
    assert grew('mivora_exchanges_total{command="other",outcome="malformed"}') == 1
    assert grew("mivora_grants_total") == 2
    assert grew("mivora_requests_dropped_by_deadline_total") == 1
    assert after["mivora_open_connections"] == 0
    assert grew("mivora_grant_commit_seconds_count") >= 1
    assert after['mivora_grant_commit_seconds_bucket{le="+Inf"}'] == after["mivora_grant_commit_seconds_count"]
    assert after["mivora_grant_commit_seconds_sum"] > 0

    # A reload is seen in the release gauges.
    server.reload([release(), release(product=17)])
    assert server.metrics()["mivora_releases_loaded"] == 2

    # Only GET, only the known paths, only well-formed requests.
    assert server.admin_get("/metrics", method="POST")[0] == 405
    assert server.admin_get("/nothing")[0] == 404
    with server.connect_admin() as raw:
        raw.sendall(b"GET /metrics HTTP/9\r\n\r\n")
        assert raw.recv(100).startswith(b"HTTP/1.1 400 ")
    assert server.stop() == 0


def test_admin_listener_can_be_turned_off(servers):
    server = servers([release()], config={"admin_listen": ""}).start()
    assert server.admin_port is None
    assert "admin listener" not in server.new_log()
    assert server.exchange(poll_request())[1] == 0x51
    assert server.stop() == 0
    # The command line wins over the file, also to turn it off.
    server = servers([release()], subdir="second").start(["--admin-listen", ""])
    assert server.admin_port is None
    assert server.stop() == 0


def test_postgres_figures_from_two_instances(servers, postgres):
    uri = postgres.new_database()
    subprocess.run([str(BINARY), "publish", "--database", uri, "--product", "16", "--upgrade-version", "3",
                    "--ftp-address", "192.0.2.10"], check=True, capture_output=True, timeout=60)
    first = servers(database=uri, subdir="first", config=FIGURES).start()
    second = servers(database=uri, subdir="second", config=FIGURES).start()
    identifiers = populate(first, INSTALLATIONS)
    # The same installations poll the other instance too: still six installations, each counted once a day.
    for identifier in identifiers:
        assert second.exchange(poll_request(identifier=identifier, upgrade=3))[1] == 0x51
    assert second.exchange(poll_request(identifier=123456789, upgrade=7))[1] == 0x51
    wait_for_metric(first, "mivora_figures_written_total", 6)
    wait_for_metric(second, "mivora_figures_written_total", 7)

    status, text, errors = run_stats(first, "--database", uri)
    assert status == 0, errors
    assert row(text, "all", 6, 6, 6), text
    # Everyone's latest report is upgrade 3 now.
    assert row(text, 16, 3, 6, 6, 6) and not row(text, 16, 7, 1, 1, 1), text
    assert row(text, 16, 3, "100%", 0, 6, 6, 6), text
    days = postgres.sql("SELECT upgrade_version, installations FROM adoption_days ORDER BY 1", uri.rsplit("/", 1)[1])
    assert [tuple(map(int, d)) for d in days if int(d[1]) != 0] == [(3, 6)], days
    assert '>upgrade 3</text>' in second.admin_get("/")[2]
    assert first.stop() == 0
    assert second.stop() == 0


def png_size_and_colours(data):
    """Width, height and the number of distinct pixel rows' bytes, from a PNG's IHDR and IDAT."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat, width, height = 8, b"", 0, 0
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        chunk = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height = struct.unpack(">II", chunk[:8])
        elif kind == b"IDAT":
            idat += chunk
        at += 12 + length
    raw = zlib.decompress(idat)
    return width, height, len(set(raw))


def screenshot_status_page(chromium, server, tmp_path, keep=None):
    """Headless Chromium draws the server's status page; it must hold a real picture. `keep`: where to
    save the PNG too."""
    shot = tmp_path / "status-page.png"
    result = subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                             f"--user-data-dir={tmp_path / 'chromium'}", f"--screenshot={shot}",
                             "--window-size=1000,1100", f"http://127.0.0.1:{server.admin_port}/"],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    width, height, distinct = png_size_and_colours(shot.read_bytes())
    assert (width, height) == (1000, 1100)
    # A blank page compresses to a handful of byte values; text, tables and a coloured chart to many.
    assert distinct > 50, distinct
    if keep:
        pathlib.Path(keep).write_bytes(shot.read_bytes())


def test_status_page_in_chromium(servers, tmp_path):
    chromium = "/usr/bin/chromium"
    if not os.path.exists(chromium):
        pytest.fail("chromium is not installed (scripts/install-deps)")
    server = servers([release(upgrade=5), release(product=17, upgrade=2)], config=FIGURES).start()
    populate(server, [(10, 3), (16, 4)])
    assert server.stop() == 0
    # Thirty days of history, as earlier days of this server would have left it.
    today = int(time.time()) // 86400
    db = sqlite3.connect(server.database)
    try:
        for back in range(1, 30):
            day = today - back
            share = min(1.0, max(0.0, (22 - back) / 14))
            total = 900 + 10 * back
            db.execute("INSERT INTO adoption_days VALUES (?, 16, 5, ?)", (day, int(total * share)))
            db.execute("INSERT INTO adoption_days VALUES (?, 16, 4, ?)", (day, int(total * (1 - share) * 0.8)))
            db.execute("INSERT INTO adoption_days VALUES (?, 16, 3, ?)", (day, int(total * (1 - share) * 0.2)))
        db.commit()
    finally:
        db.close()  # the server holds the file alone
    server.start()
    populate(server, [(10, 5), (16, 5), (14, 4), (10, 3)])
    wait_for_metric(server, "mivora_figures_written_total", 4)

    screenshot_status_page(chromium, server, tmp_path, os.environ.get("MIVORA_STATUS_PAGE_PNG"))
    assert server.stop() == 0


def test_a_partial_rollout_in_stats_and_metrics(servers):
    """A release at 30 % with a tester: the offered installations and those that took it are counted in
    stats, and the polls outside the rollout in /metrics as fallback offers."""
    server = servers([rolled_out(upgrade=3, percent=30, fallback=2)], config=FIGURES).start()
    identifiers = populate(server, [(10, 2)] * 40)
    tester = identifiers[-1]
    server.reload([rolled_out(upgrade=3, percent=30, testers=[tester], fallback=2)])
    offered = {i for i in identifiers if rollout_place(i, PRODUCT, 3) < 3000 or i == tester}
    assert 0 < len(offered) < len(identifiers)
    before = server.metrics()
    took = 0
    for identifier in identifiers:
        reply = server.exchange(poll_request(identifier=identifier, upgrade=2))
        assert int.from_bytes(reply[18:20], "big") == (3 if identifier in offered else 2)
        # Half of those offered report the new version by their next poll.
        if identifier in offered and took < len(offered) // 2:
            server.exchange(poll_request(identifier=identifier, upgrade=3))
            took += 1
    after = server.metrics()
    outside = 'mivora_exchanges_total{command="poll",outcome="fallback-offered"}'
    assert after[outside] - before.get(outside, 0) == len(identifiers) - len(offered)
    assert server.stop() == 0

    status, text, errors = run_stats(server)
    assert status == 0, errors
    assert row(text, PRODUCT, 3, "30%", 1, 40, len(offered), took), text
    # Every installation's last poll counts, also those answered with the fallback release.
    assert row(text, PRODUCT, 2, 40 - took, 40 - took, 40 - took) and row(text, PRODUCT, 3, took, took, took), text
