"""Outcome reports carried by polls: counted per product, upgrade version and outcome on both stores, and
shown in /metrics, `stats` and the status page, against the real binary."""
import html
import os
import re
import subprocess

import pytest

from postgres_harness import free_port
from test_figures import FIGURES, run_stats, screenshot_status_page, wait_for_metric
from test_rollout import rolled_out
from update_server_harness import BINARY, PRODUCT, poll_request, release

# The names the launcher's codes are counted under; 0 reports nothing.
NAMES = {1: "upgraded", 2: "declined", 3: "downloaded", 4: "ftp_login_failed", 5: "download_failed",
         6: "refused_signature", 7: "refused_file", 8: "local_file_error", 9: "upgrader_not_started"}


def series(product, version, outcome):
    return f'mivora_upgrade_outcomes_total{{product="{product}",version="{version}",outcome="{outcome}"}}'


def report(server, times, code, version, product=PRODUCT, identifier=7):
    for _ in range(times):
        reply = server.exchange(poll_request(product=product, identifier=identifier, upgrade=version,
                                             outcome=(code, version)))
        assert len(reply) == 32, reply.hex()


def share(part, whole):
    return f"{100 * part / whole:.1f}"


def send_reports(server):
    """Each known code about the release (code n sent n times, plus 20 more upgrades), an unknown code,
    one about the fallback, one about a version never offered, a poll that reports nothing, and one report
    from an installation without an identifier yet. The expected series."""
    for code in NAMES:
        report(server, code, code, 8)
    report(server, 20, 1, 8, identifier=0)
    report(server, 2, 42, 8)
    report(server, 2, 7, 7)  # the fallback release was offered too
    report(server, 3, 5, 6)  # 6 was never offered
    report(server, 1, 0, 8)  # nothing to report
    report(server, 1, 4, 3, product=17)
    expected = {series(PRODUCT, 8, name): code for code, name in NAMES.items()}
    expected[series(PRODUCT, 8, "upgraded")] += 20
    expected[series(PRODUCT, 8, "other")] = 2
    expected[series(PRODUCT, 7, "refused_file")] = 2
    expected[series(PRODUCT, "other", "download_failed")] = 3
    expected[series(17, 3, "ftp_login_failed")] = 1
    return expected


def check_stats(text, expected):
    """Every series as a row of the table, with its share of its release's reports."""
    totals = {}
    for name, count in expected.items():
        labels = dict(re.findall(r'(\w+)="([^"]*)"', name))
        key = (labels["product"], labels["version"])
        totals[key] = totals.get(key, 0) + count
    for name, count in expected.items():
        labels = dict(re.findall(r'(\w+)="([^"]*)"', name))
        total = totals[(labels["product"], labels["version"])]
        cells = [labels["product"], labels["version"], labels["outcome"], str(count), share(count, total), "%"]
        assert any(line.split() == cells for line in text.splitlines()), f"{cells}\n{text}"
    return totals


def test_reports_are_counted_per_release_and_outcome_on_sqlite(servers):
    # stats asks the running server's admin listener, at an address it can name.
    server = servers([rolled_out(upgrade=8, percent=50, fallback=7), release(product=17, upgrade=3)],
                     config={**FIGURES, "admin_listen": f"127.0.0.1:{free_port()}"}).start()
    expected = send_reports(server)
    # The release moves on: a late report about 8 still counts under 8, which this server offered.
    server.reload([release(upgrade=9)])
    report(server, 1, 1, 8)
    expected[series(PRODUCT, 8, "upgraded")] += 1

    wait_for_metric(server, series(PRODUCT, 8, "upgraded"), expected[series(PRODUCT, 8, "upgraded")])
    # Counted when handed to the writer; stats and the page read what the database has stored since.
    wait_for_metric(server, "mivora_upgrade_outcomes_written_total", sum(expected.values()))
    counted = {name: value for name, value in server.metrics().items()
               if name.startswith("mivora_upgrade_outcomes_total")}
    assert counted == expected
    assert server.metrics()["mivora_upgrade_outcomes_dropped_total"] == 0

    status, text, errors = run_stats(server)
    assert status == 0, errors
    totals = check_stats(text, expected)
    # Of 8's reports, the commonest failure is upgrader_not_started (9 of them).
    sentence = f"{share(9, totals[('16', '8')])} % of {totals[('16', '8')]} reports: the upgrader could not be started"
    assert re.search(r"^16\s+8\s+" + re.escape(sentence) + "$", text, re.M), text
    assert re.search(r"^16\s+other\s+100\.0 % of 3 reports: the download did not complete$", text, re.M), text

    status, _, page = server.admin_get("/")
    assert status == 200
    assert f'<h3>Product 16, upgrade 8</h3>\n<p class="failure">{html.escape(sentence)}</p>' in page, page
    assert "<h3>Product 16, versions never offered</h3>" in page
    assert server.stop() == 0

    # Stopped: stats reads the file itself, and finds the same counts.
    status, again, errors = run_stats(server)
    assert status == 0, errors
    check_stats(again, expected)


def test_reports_from_two_instances_add_up_on_postgres(servers, postgres):
    uri = postgres.new_database()
    subprocess.run([str(BINARY), "publish", "--database", uri, "--product", "16", "--upgrade-version", "8",
                    "--ftp-address", "192.0.2.10"], check=True, capture_output=True, timeout=60)
    first = servers(database=uri, subdir="first", config=FIGURES).start()
    second = servers(database=uri, subdir="second", config=FIGURES).start()
    report(first, 3, 7, 8)
    report(second, 2, 7, 8)
    report(second, 4, 1, 8)
    report(second, 1, 6, 5)  # never offered
    report(first, 1, 200, 8)  # a code newer than this server
    wait_for_metric(first, "mivora_upgrade_outcomes_written_total", 4)
    wait_for_metric(second, "mivora_upgrade_outcomes_written_total", 7)
    assert first.metrics()[series(PRODUCT, 8, "other")] == 1
    assert second.metrics()[series(PRODUCT, "other", "refused_signature")] == 1
    assert first.metrics()[series(PRODUCT, 8, "refused_file")] == 3
    assert second.metrics()[series(PRODUCT, 8, "refused_file")] == 2

    expected = {series(PRODUCT, 8, "refused_file"): 5, series(PRODUCT, 8, "upgraded"): 4,
                series(PRODUCT, 8, "other"): 1, series(PRODUCT, "other", "refused_signature"): 1}
    status, text, errors = run_stats(first, "--database", uri)
    assert status == 0, errors
    check_stats(text, expected)
    assert re.search(r"^16\s+8\s+50\.0 % of 10 reports: a file did not match the manifest$", text, re.M), text
    rows = postgres.sql("SELECT product, upgrade_version, outcome, reports FROM upgrade_outcomes ORDER BY 1, 2, 3",
                        uri.rsplit("/", 1)[1])
    assert [tuple(map(int, r)) for r in rows] == [(16, -1, 6, 1), (16, 8, 1, 4), (16, 8, 7, 5), (16, 8, 255, 1)]
    assert "50.0 % of 10 reports: a file did not match the manifest" in second.admin_get("/")[2]
    assert first.stop() == 0
    assert second.stop() == 0


def test_a_failing_release_in_chromium(servers, tmp_path):
    chromium = "/usr/bin/chromium"
    if not os.path.exists(chromium):
        pytest.fail("chromium is not installed (scripts/install-deps)")
    server = servers([release(upgrade=8)], config=FIGURES).start()
    # 412 reports about 8: 30 refused files, a few other troubles, the rest upgraded.
    for code, times in ((1, 366), (2, 9), (7, 30), (5, 4), (8, 3)):
        report(server, times, code, 8)
    report(server, 2, 1, 7)
    wait_for_metric(server, "mivora_upgrade_outcomes_written_total", 414)
    assert server.metrics()[series(PRODUCT, 8, "upgraded")] == 366
    assert server.metrics()[series(PRODUCT, "other", "upgraded")] == 2

    status, _, page = server.admin_get("/")
    assert status == 200
    assert "7.3 % of 412 reports: a file did not match the manifest" in page, page

    screenshot_status_page(chromium, server, tmp_path, os.environ.get("MIVORA_OUTCOMES_PAGE_PNG"))
    assert server.stop() == 0
