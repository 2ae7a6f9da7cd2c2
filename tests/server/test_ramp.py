"""Rollouts that ramp by themselves: the share offered follows the steps on every instance, a burst of
failure reports halts the ramp, the halt outlives a restart, and the maker resumes it; against the real
binary on PostgreSQL (two instances) and on SQLite. Steps last a few seconds."""
import os
import stat
import subprocess
import time
from pathlib import Path

import pytest

from postgres_harness import free_port
from test_figures import FIGURES, screenshot_status_page
from test_postgres_store import WAIT, publish, wait_until
from test_outcomes import report
from test_rollout import offered, rolled_out, rollout_place
from update_server_harness import (BINARY, PRODUCT, installation_secret, network_source, poll_request,
                                   write_fleet_key)

STEP_S = 4
HALTED = f'mivora_rollout_halted{{product="{PRODUCT}"}}'
UPGRADED, REFUSED_FILE, DOWNLOAD_FAILED = 1, 7, 5


def entrant(upgrade, percent, below=0):
    """An installation that the ramp reaches exactly at `percent` (its place is below it, not below the
    step before)."""
    return min((i for i in range(1, 100000) if below * 100 <= rollout_place(i, PRODUCT, upgrade) < percent * 100),
               key=lambda i: rollout_place(i, PRODUCT, upgrade))


def offered_installations(upgrade, percent, count, skip=0):
    """`count` identifiers the ramp offers `upgrade` to at `percent`, after the first `skip` of them."""
    found = (i for i in range(1, 10 ** 6) if rollout_place(i, PRODUCT, upgrade) < percent * 100)
    return [i for _, i in zip(range(skip + count), found)][skip:]


def send_reports(server, upgrade, failed, upgraded, key, percent=10, codes=None):
    """Marked reports, one per installation the ramp offers `upgrade` to, each from a network of its own: the
    guardrail counts one vote per installation and weighs networks. `key` is the fleet key (epoch, bytes).
    `codes` gives (code, count) pairs instead of `failed` refused_file and `upgraded` upgraded."""
    epoch, fleet_key = key
    codes = codes or ((REFUSED_FILE, failed), (UPGRADED, upgraded))
    installations = iter(offered_installations(upgrade, percent, sum(times for _, times in codes)))
    network = 0
    for code, times in codes:
        for _ in range(times):
            identifier = next(installations)
            request = poll_request(identifier=identifier, upgrade=upgrade - 1, outcome=(code, upgrade),
                                   secret=installation_secret(fleet_key, identifier), epoch=epoch)
            reply = server.exchange(request, source=network_source(network))
            assert len(reply) == 32, reply.hex()
            network += 1


def ramp_start(postgres, uri, column="published_at"):
    """When the ramp's steps count from, to the second as the servers read it."""
    rows = postgres.sql(f"SELECT floor(extract(epoch FROM {column})) FROM releases WHERE product = 16",
                        uri.rsplit("/", 1)[1])
    return float(rows[0][0])


def assert_reached_at(reached, due):
    """Never before its time; after it, within the polls' own delay."""
    assert due <= reached <= due + 1.5, (due, reached)


def first_offered(instances, identifier, upgrade, timeout):
    """When `identifier` was first offered `upgrade` by every instance (polled every 50 ms)."""
    deadline = time.monotonic() + timeout
    pending = set(range(len(instances)))
    while pending and time.monotonic() < deadline:
        for index in list(pending):
            if offered(instances[index].port, identifier) == upgrade:
                pending.discard(index)
        time.sleep(0.05)
    assert not pending, f"installation {identifier} not offered {upgrade} within {timeout} s"
    return time.time()


def test_a_ramp_on_two_postgresql_instances_climbs_halts_keeps_its_halt_and_resumes(servers, postgres, tmp_path):
    uri = postgres.new_database()
    # The fleet's key, the same file for both, as the operator hands it to every server.
    key_file = tmp_path / "fleet-key"
    key = (1, write_fleet_key(key_file))
    fleet = {**FIGURES, "fleet_key_file": str(key_file)}
    first = servers(database=uri, config=fleet).start()
    second = servers(database=uri, config=fleet, subdir="second").start()
    both = (first, second)
    publish(uri, "--product", "16", "--upgrade-version", "515", "--ftp-address", "192.0.2.9")
    wait_until(lambda: all(offered(s.port, 1) == 515 for s in both), "release 515 for everyone")

    # A good release: its few failures stay under the limit, and it climbs to 100 % on both.
    out = publish(uri, "--product", "16", "--upgrade-version", "516", "--ftp-address", "192.0.2.10", "--ramp",
                  "10,30,100", "--step", f"{STEP_S}s", "--halt-above", "5%", "--halt-min-reports", "40")
    assert ("ramp {10,30,100} every 4 s, halting above 5 % of at least 40 installations, failing in at least 5 "
            "networks, each weighing at most 5)") in out, out
    start = ramp_start(postgres, uri)
    at10, at30, outside = entrant(516, 10), entrant(516, 30, below=10), entrant(516, 100, below=30)
    wait_until(lambda: all(offered(s.port, at10) == 516 for s in both), "the first step")
    assert all(offered(s.port, at30) == 515 and offered(s.port, outside) == 515 for s in both)
    send_reports(first, 516, failed=1, upgraded=40, key=key)
    reached30 = first_offered(both, at30, 516, WAIT)
    reached100 = first_offered(both, outside, 516, WAIT)
    # Each step when its time has passed, on both instances (the polls take a moment).
    assert_reached_at(reached30, start + STEP_S)
    assert_reached_at(reached100, start + 2 * STEP_S)
    assert all(offered(s.port, 0) == 516 for s in both)
    assert all(s.metrics()[HALTED] == 0 for s in both)

    # A bad release: a burst of failures halts it at its first step, on both instances, within a step.
    publish(uri, "--product", "16", "--upgrade-version", "517", "--ftp-address", "192.0.2.11", "--ramp",
            "10,30,60,100", "--step", f"{STEP_S}s", "--halt-above", "5%", "--halt-min-reports", "40")
    at10, at30 = entrant(517, 10), entrant(517, 30, below=10)
    wait_until(lambda: all(offered(s.port, at10) == 517 for s in both), "release 517 at its first step")
    burst = time.monotonic()
    send_reports(first, 517, failed=10, upgraded=30, key=key)
    wait_until(lambda: all(s.metrics().get(HALTED) == 1 for s in both), "the halt on both", timeout=STEP_S)
    assert time.monotonic() - burst < STEP_S
    reason = "halted at 10 %: 25.0 % of 40 installations failed, from 10 networks; most often: "
    halted_by = [s for s in both if reason in s.log()]
    assert len(halted_by) == 1, "one instance writes the halt and logs it"
    for s in both:
        status, _, page = s.admin_get("/")
        assert status == 200 and reason in page and "limit 5 %" in page, page
    # The share stays: those offered keep it, nobody new gets it, the others keep the last full release.
    time.sleep(2 * STEP_S)
    for s in both:
        assert offered(s.port, at10) == 517 and offered(s.port, at30) == 516 and offered(s.port, 0) == 516

    # A restart keeps the halt.
    assert second.stop() == 0
    second.start()
    assert offered(second.port, at30) == 516 and offered(second.port, at10) == 517
    assert second.metrics()[HALTED] == 1

    # Resumed: the step starts anew, the earlier reports are set aside, and it climbs on.
    out = publish(uri, "--product", "16", "--resume")
    assert "resumed at 10 %" in out and "40 earlier ones set aside" in out, out
    resumed = ramp_start(postgres, uri, "resumed_at")
    wait_until(lambda: all(s.metrics().get(HALTED) == 0 for s in both), "the resume on both")
    reached30 = first_offered(both, at30, 517, WAIT)
    assert_reached_at(reached30, resumed + STEP_S)

    # By hand: halted where it is, and a share given by hand ends the ramp.
    out = publish(uri, "--product", "16", "--halt")
    assert "halted at 30 % by the maker" in out, out
    wait_until(lambda: all(s.metrics().get(HALTED) == 1 for s in both), "the maker's halt on both")
    refused = subprocess.run([str(BINARY), "publish", "--database", uri, "--product", "16", "--halt"],
                             capture_output=True, text=True, timeout=WAIT)
    assert refused.returncode == 1 and "is halted already: halted at 30 % by the maker" in refused.stderr
    publish(uri, "--product", "16", "--rollout-percent", "100")
    wait_until(lambda: all(HALTED not in s.metrics() and offered(s.port, 0) == 517 for s in both), "the ramp ended")
    for s in both:
        assert s.stop() == 0


def publish_by_config(server, *arguments):
    return subprocess.run([str(BINARY), "publish", "--config", str(server.config_path), "--product", "16",
                           *arguments], capture_output=True, text=True, timeout=WAIT)


def test_a_ramp_from_the_config_file_keeps_its_start_and_halt_in_the_sqlite_file(servers):
    entry = rolled_out(517, 0, fallback=516)
    del entry["rollout_percent"]
    entry.update({"ramp": "10,30,60,100", "step": f"{STEP_S}s", "halt_above": "5%", "halt_min_reports": 40})
    # A port of its own, which the publish command finds in the config.
    server = servers([entry], config={**FIGURES, "admin_listen": f"127.0.0.1:{free_port()}"})
    before = int(time.time())
    server.start()
    started = time.time()
    at10, at30 = entrant(517, 10), entrant(517, 30, below=10)
    at60, outside = entrant(517, 60, below=30), entrant(517, 100, below=60)
    assert offered(server.port, at10) == 517 and offered(server.port, at30) == 516
    reached30 = first_offered([server], at30, 517, WAIT)
    # The ramp starts when the server first sees the release: between these two moments.
    assert before + STEP_S <= reached30 <= started + STEP_S + 1.5, (before, started, reached30)
    # A restart keeps the ramp's start: it does not begin again at 10 %.
    assert server.stop() == 0
    server.start()
    assert offered(server.port, at30) == 517

    # A burst of failures halts it at 30 %, within the step.
    burst = time.monotonic()
    send_reports(server, 517, failed=10, upgraded=30, key=server.fleet_key(), percent=30)
    wait_until(lambda: server.metrics().get(HALTED) == 1, "the halt", timeout=STEP_S)
    assert time.monotonic() - burst < STEP_S
    server.wait_for_log(r"rollout of product 16, upgrade 517 halted at 30 %: 25\.0 % of 40 installations failed, "
                        r"from 10 networks; most often: .*; limit 5 %")
    time.sleep(STEP_S + 1)
    assert offered(server.port, at60) == 516 and offered(server.port, at30) == 517
    # Kept over a reload and a restart.
    assert server.reload([entry]) == "reloaded"
    assert server.metrics()[HALTED] == 1
    assert server.stop() == 0
    server.start()
    assert server.metrics()[HALTED] == 1 and offered(server.port, at60) == 516

    before = int(time.time())
    resumed = publish_by_config(server, "--resume")
    assert resumed.returncode == 0, resumed.stderr
    assert "resumed at 30 %" in resumed.stdout and "40 earlier ones set aside" in resumed.stdout, resumed.stdout
    resumed_at = time.time()
    reached60 = first_offered([server], at60, 517, WAIT)
    assert before + STEP_S <= reached60 <= resumed_at + STEP_S + 1.5, (before, resumed_at, reached60)

    # Only the ramps' paths take a POST, and only with the token of this run, which the server keeps
    # beside its database for its own user alone; a product without a ramp is refused.
    token_file = Path(str(server.database) + ".admin-token")
    assert stat.S_IMODE(token_file.stat().st_mode) == 0o600
    token = token_file.read_text().strip()
    for headers in ({}, {"Authorization": "Bearer " + "0" * len(token)}, {"Authorization": token}):
        status, _, body = server.admin_get("/ramps/16/halt", method="POST", headers=headers)
        assert status == 401 and "admin token" in body, (headers, status, body)
    assert server.metrics()[HALTED] == 0
    assert server.admin_get("/ramps/17/halt", method="POST", headers={"Authorization": "Bearer " + token})[0] == 409
    assert server.admin_get("/metrics", method="POST")[0] == 405
    halted = publish_by_config(server, "--halt")
    assert halted.returncode == 0 and "halted at 60 % by the maker" in halted.stdout, halted.stdout + halted.stderr
    assert server.metrics()[HALTED] == 1
    again = publish_by_config(server, "--halt")
    assert again.returncode == 1 and "is halted already: halted at 60 % by the maker" in again.stderr, again.stderr
    assert publish_by_config(server, "--resume").returncode == 0
    first_offered([server], outside, 517, WAIT)
    assert offered(server.port, 0) == 517 and server.metrics()[HALTED] == 0
    assert server.stop() == 0


def test_a_halted_release_in_chromium(servers, tmp_path):
    chromium = "/usr/bin/chromium"
    if not os.path.exists(chromium):
        pytest.fail("chromium is not installed (scripts/install-deps)")
    entry = rolled_out(8, 0, fallback=7)
    del entry["rollout_percent"]
    entry.update({"ramp": "5,20,50,100", "step": "24h", "halt_above": "3%", "halt_min_reports": 400})
    server = servers([entry], config=FIGURES).start()
    # The release before fared well; 412 reports about this one, 30 of them failures.
    for code, times in ((UPGRADED, 396), (REFUSED_FILE, 2), (DOWNLOAD_FAILED, 2)):
        report(server, times, code, 7)
    send_reports(server, 8, 0, 0, key=server.fleet_key(), percent=5,
                 codes=((UPGRADED, 366), (2, 16), (REFUSED_FILE, 22), (DOWNLOAD_FAILED, 5), (8, 3)))
    wait_until(lambda: server.metrics().get(HALTED) == 1, "the halt")
    status, _, page = server.admin_get("/")
    assert status == 200
    assert ("halted at 5 %: 7.3 % of 412 installations failed, from 30 networks; most often: a file did not match "
            "the manifest; limit 3 %") in page, page
    assert "the previous release (upgrade 7): 1.0 % of 400 reports failed" in page, page
    screenshot_status_page(chromium, server, tmp_path, os.environ.get("MIVORA_RAMP_PAGE_PNG"))
    assert server.stop() == 0
