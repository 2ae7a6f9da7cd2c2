"""The field's word, checked: a register hands the installation its secret, every poll it sends carries a
mark only it can make, and a ramp's guardrail counts one vote per installation, weighed across networks.
Each attack below is sent by one client against the real server; clients bind to 127.a.b.c to be many
networks."""
import os
import sqlite3
import stat
import subprocess
from concurrent.futures import ThreadPoolExecutor

from test_figures import FIGURES, wait_for_metric
from test_postgres_store import WAIT, wait_until
from test_rollout import rollout_place
from update_server_harness import (BINARY, PRODUCT, granted_identifier, granted_secret, installation_secret,
                                   network_source, poll_request, register_request, release)

UPGRADE = 8
UPGRADED, REFUSED_SIGNATURE, REFUSED_FILE = 1, 6, 7
HALTED = f'mivora_rollout_halted{{product="{PRODUCT}"}}'
ATTACKER = "127.66.0.1"


def ramping(steps="10,30,60,100", min_reports=50):
    entry = release(upgrade=UPGRADE, mode=0)
    entry.update({"ramp": steps, "step": "120s", "halt_above": "3%", "halt_min_reports": min_reports})
    return entry


def offered(identifier, percent):
    return rollout_place(identifier, PRODUCT, UPGRADE) < percent * 100


def register(server, source=None):
    """A new installation as the launcher makes one: (identifier, secret, key epoch)."""
    reply = server.exchange(register_request(), source=source)
    identifier = granted_identifier(reply)
    secret, epoch = granted_secret(reply)
    return identifier, secret, epoch


def register_offered(server, count, percent, source=None):
    """Registers until `count` installations are offered the ramp at `percent`; those."""
    found = []
    with ThreadPoolExecutor(max_workers=8) as pool:
        while len(found) < count:
            batch = pool.map(lambda _: register(server, source), range(8 * (count - len(found)) * 100 // percent))
            found += [i for i in batch if offered(i[0], percent)]
    return found[:count]


def marked_report(installation, code):
    identifier, secret, epoch = installation
    return poll_request(identifier=identifier, upgrade=UPGRADE - 1, outcome=(code, UPGRADE), secret=secret,
                        epoch=epoch)


def send(server, request, source=ATTACKER):
    reply = server.exchange(request, source=source)
    # Answered as any poll is, forged or not: the user always gets the offer.
    assert len(reply) == 32 and reply[0] == 0xA8, reply.hex()


def votes(server):
    """The stored votes on the ramping release: {(verified, voter): outcome}. The running server holds its
    file alone: read once it has stopped (a clean stop writes what it holds)."""
    with sqlite3.connect(f"file:{server.database}?mode=ro", uri=True, timeout=WAIT) as db:
        rows = db.execute("SELECT verified, voter, outcome FROM ramp_votes WHERE product = ? AND upgrade_version = ?",
                          (PRODUCT, UPGRADE)).fetchall()
    return {(verified, voter): outcome for verified, voter, outcome in rows}


def stored_installations(server):
    with sqlite3.connect(f"file:{server.database}?mode=ro", uri=True, timeout=WAIT) as db:
        return {row[0] for row in db.execute("SELECT identifier FROM installations")}


def judged_text(server, text):
    """Waits until the status page shows the guardrail's verdict in these words; the page."""
    def shown():
        status, _, page = server.admin_get("/")
        return status == 200 and text in page
    wait_until(shown, f"the verdict {text!r}")
    return server.admin_get("/")[2]


def test_the_register_hands_out_a_secret_made_from_the_key_the_server_keeps_to_itself(servers):
    server = servers([ramping()], config=FIGURES).start()
    key_file = os.fspath(server.database) + ".fleet-key"
    assert stat.S_IMODE(os.stat(key_file).st_mode) == 0o600
    epoch, key = server.fleet_key()
    assert epoch == 1 and len(key) == 32
    identifiers = set()
    for _ in range(3):
        identifier, secret, got_epoch = register(server)
        assert secret == installation_secret(key, identifier) and got_epoch == epoch
        identifiers.add(identifier)
    assert len(identifiers) == 3
    # Neither the key nor a secret is ever logged.
    assert key.hex() not in server.log() and secret.hex() not in server.log()
    # The key outlives a restart: secrets handed out stay good.
    assert server.stop() == 0
    server.start()
    assert server.fleet_key() == (epoch, key)
    # A key file others may read, or one that is not a key, is refused at start.
    assert server.stop() == 0
    os.chmod(key_file, 0o640)
    result = subprocess.run([str(BINARY), "--config", str(server.config_path)], capture_output=True, text=True,
                            timeout=WAIT)
    assert result.returncode == 1 and "may be read by others (mode 640)" in result.stderr, result.stderr
    os.chmod(key_file, 0o600)
    with open(key_file, "w") as file:
        file.write("0 " + key.hex() + "\n")
    result = subprocess.run([str(BINARY), "--config", str(server.config_path)], capture_output=True, text=True,
                            timeout=WAIT)
    assert result.returncode == 1 and "is not one line" in result.stderr, result.stderr
    assert key.hex() not in result.stderr


def test_forged_reports_move_nothing(servers):
    server = servers([ramping()], config=FIGURES).start()
    genuine = register_offered(server, 1, 10, source=ATTACKER)[0]
    made_up = [i for i in range(10 ** 6, 2 * 10 ** 6) if offered(i, 10)][:200]
    attacks = [
        ("never granted, 50 identifiers",
         [poll_request(identifier=i, upgrade=7, outcome=(REFUSED_SIGNATURE, UPGRADE)) for i in made_up[:50]]),
        ("one made-up identifier 50 times",
         [poll_request(identifier=made_up[50], upgrade=7, outcome=(REFUSED_SIGNATURE, UPGRADE))] * 50),
        ("identifier 0", [poll_request(identifier=0, upgrade=7, outcome=(REFUSED_SIGNATURE, UPGRADE))] * 50),
        ("an unknown outcome code",
         [poll_request(identifier=i, upgrade=7, outcome=(200, UPGRADE)) for i in made_up[100:150]]),
        ("a wrong mark", [poll_request(identifier=i, upgrade=7, outcome=(REFUSED_SIGNATURE, UPGRADE),
                                       secret=os.urandom(16)) for i in made_up[150:200]]),
        ("a replayed mark", [marked_report(genuine, REFUSED_SIGNATURE)] * 50),
    ]
    for what, requests in attacks:
        for request in requests:
            send(server, request)
    assert server.metrics()["mivora_polls_mark_refused_total"] == 50
    # 300 failures, and what counts: the genuine installation's one vote, and the one vote of the attacker's
    # network for everything sent without a mark (its latest report: the unknown code, counted as `other`).
    page = judged_text(server, "unjudged so far: 2 of the 50 installations needed")
    assert "halted at" not in page
    assert server.metrics()[HALTED] == 0
    assert server.stop() == 0
    network = (127 << 16) | (66 << 8)
    assert votes(server) == {(1, genuine[0]): REFUSED_SIGNATURE, (0, network): 255}


def test_fifty_self_registered_identifiers_from_one_network_cannot_halt_a_ramp(servers):
    server = servers([ramping()], config=FIGURES).start()
    own = register_offered(server, 50, 10, source=ATTACKER)
    for installation in own:
        send(server, marked_report(installation, REFUSED_SIGNATURE))
    page = judged_text(server, "100.0 % of 50 installations failed, from 1 network;")
    assert "halted at" not in page and server.metrics()[HALTED] == 0
    # The same failures from enough networks do halt it: four more, each from a network of its own.
    for n, installation in enumerate(register_offered(server, 4, 10)):
        send(server, marked_report(installation, REFUSED_SIGNATURE), source=network_source(n))
    wait_until(lambda: server.metrics().get(HALTED) == 1, "the halt")
    assert "halted at 10 %: 100.0 % of 54 installations failed, from 5 networks" in server.log()
    assert server.stop() == 0


def test_a_thousand_forged_successes_do_not_hide_a_real_failure_from_forty_networks(servers):
    server = servers([ramping("50,100")], config=FIGURES).start()
    for installation in register_offered(server, 1000, 50, source=ATTACKER):
        send(server, marked_report(installation, UPGRADED))
    judged_text(server, "0.0 % of 1000 installations failed, from 0 networks")
    # The real release fails one in five: 50 installations on 40 networks, 10 of them failing, each on a
    # network of its own. Counted as reports, 10 in 1,050 would be 1 % and pass.
    real = register_offered(server, 50, 50)
    for n, installation in enumerate(real):
        network = n if n < 40 else n - 40
        send(server, marked_report(installation, REFUSED_FILE if n < 10 else UPGRADED), source=network_source(network))
    wait_until(lambda: server.metrics().get(HALTED) == 1, "the halt within the step")
    assert "halted at 50 %: 18.2 % of 1050 installations failed, from 10 networks; most often: a file did not " \
           "match the manifest; limit 3 %" in server.log()
    assert server.stop() == 0


def test_a_replayed_failure_does_not_undo_a_success(servers):
    # Judged from one installation on, so that the page tells its vote.
    server = servers([ramping(min_reports=1)], config=FIGURES).start()
    first, second, third = register_offered(server, 3, 10)
    failure = marked_report(first, REFUSED_FILE)
    send(server, failure)
    judged_text(server, "100.0 % of 1 installation failed, from 1 network")
    send(server, marked_report(first, UPGRADED))
    judged_text(server, "0.0 % of 1 installation failed, from 0 networks")
    # Replayed once the success is stored, and within one interval after a success: neither undoes it. A
    # failure is not final: the third's later success replaces it.
    send(server, failure)
    send(server, marked_report(second, UPGRADED))
    send(server, marked_report(second, REFUSED_FILE))
    send(server, marked_report(third, REFUSED_FILE))
    send(server, marked_report(third, UPGRADED))
    judged_text(server, "0.0 % of 3 installations failed, from 0 networks")
    assert server.stop() == 0
    assert votes(server) == {(1, first[0]): UPGRADED, (1, second[0]): UPGRADED, (1, third[0]): UPGRADED}


def test_made_up_sightings_store_nothing(servers):
    # An interval longer than the test: the pending table is seen before any hand-over empties it.
    server = servers([ramping()], config={"figures_interval_s": 3600}).start()
    pending = "mivora_figures_pending_installations"
    for identifier in range(10 ** 6, 10 ** 6 + 1000):
        send(server, poll_request(identifier=identifier, secret=os.urandom(16)))
    assert server.metrics()["mivora_polls_mark_refused_total"] == 1000
    assert server.metrics()[pending] == 0
    identifier, secret, epoch = register(server)
    send(server, poll_request(identifier=identifier, secret=secret, epoch=epoch))
    assert server.metrics()[pending] == 1
    # Without a mark (a launcher made before secrets), made-up identifiers are held, in a bounded table of
    # their own, but never stored.
    for made_up in range(2 * 10 ** 6, 2 * 10 ** 6 + 1000):
        send(server, poll_request(identifier=made_up))
    wait_for_metric(server, pending, 1001)
    assert server.stop() == 0
    assert stored_installations(server) == {identifier}
