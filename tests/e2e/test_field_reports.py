"""What the maker learns of an update attempt on a user's machine: Launcher.log names the cause, and
MIVORA.ini keeps the attempt's outcome until the next start's poll has carried it to a server that
answered. The first start runs against the real mivora-updated and FTP server; the second against a
scripted update server that keeps the poll's bytes."""
import re

import pytest

from mivora_e2e.common import NO_SECRET, UPGRADER
from mivora_e2e.outcomes import assert_ended_cleanly, only_start
from mivora_e2e.poll_recorder import PollRecorder
from mivora_e2e.servers import release_entry

QUESTION_TITLE = "Launcher"
PROMPT = 0x10
ANNOUNCED = 7
LOG = "Launcher.log"
PASSWORD = "Pw-7q2Zx"  # the account's real password
WRONG_PASSWORD = "Wr0ng-Kx9"


def signed(maker, folder):
    maker.make(folder, ANNOUNCED)


def tampered(maker, folder):
    """One byte of the upgrader changed after signing: same size, other SHA-256."""
    maker.make(folder, ANNOUNCED)
    path = folder / UPGRADER
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0x01
    path.write_bytes(bytes(data))


def missing_file(maker, folder):
    """A signed package of which the server lacks one listed file."""
    maker.make(folder, ANNOUNCED)
    (folder / "Data.bin").unlink()


CASES = [
    # fill, update mode, answer, FTP users, settings, outcome code, outcome name, a log line naming the cause
    pytest.param(tampered, PROMPT, None, [], {}, 7, "refused_file",
                 r" package-check refused: \w+: not as the manifest lists them, or missing: Upgrader\.exe$",
                 id="tampered", marks=pytest.mark.release_layer),
    pytest.param(signed, PROMPT, "n", [], {}, 2, "declined", r" question answered: no$", id="declined"),
    pytest.param(signed, PROMPT, "Return", [], {}, 1, "upgraded", r" upgrader started: parameter 16$", id="upgraded"),
    pytest.param(missing_file, PROMPT, None, [], {}, 5, "download_failed",
                 r" download failed: file Data\.bin: error \d+.*the server said: 550 ", id="missing-file"),
    pytest.param(signed, PROMPT, None, [("mivora", PASSWORD)],
                 {"FTP_USER": "mivora", "FTP_PASSWORD": WRONG_PASSWORD}, 4, "ftp_login_failed",
                 r" ftp-login failed: user mivora at 127\.0\.0\.1:\d+: error 120\d\d.*530 ", id="wrong-ftp-password"),
    pytest.param(signed, 0, None, [], {}, 3, "downloaded",
                 r" package-check passed: upgrade version 7, signed by a root key$", id="quiet-download"),
]


@pytest.mark.parametrize("fill, update_mode, answer, users, settings, code, name, cause", CASES)
def test_each_attempt_is_logged_recorded_and_reported_once(app, start_launcher, processes, update_server, ftp_server,
                                                           release_maker, fill, update_mode, answer, users, settings,
                                                           code, name, cause):
    ftp = ftp_server(users=users)
    fill(release_maker, ftp.root / "Upgrader")
    server = update_server(releases=[release_entry(ANNOUNCED, update_mode, ftp)])
    base = {"CLIENT_VERSION": "1.0.0.1", "UPGRADE_VERSION": "5", "UID": "77", "SECRET": NO_SECRET, **settings}
    app.write_settings({**base, "UPDATE_SERVER": server.address})

    def run():
        launcher = start_launcher(app)
        titles = launcher.answer_boxes_until_exit(
            lambda title: (answer or "n") if title == QUESTION_TITLE else "Return")
        assert_ended_cleanly(launcher, processes)
        only_start(app, processes)
        app.forget_starts()
        return titles

    titles = run()

    assert titles == ([QUESTION_TITLE] if answer else []), f"message boxes: {titles}"
    log = (app.path / LOG).read_bytes().decode("utf-8")
    lines = log.splitlines()
    stamp = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \S+ ")
    assert log.endswith("\r\n") and all(stamp.match(line) for line in lines), log
    assert any(re.search(cause, line) for line in lines), f"no line matches {cause!r}:\n{log}"
    assert any(line.endswith(f" outcome {name}: upgrade version 7, FTP mirror {ftp.host}, reported in the next poll")
               for line in lines), log
    assert PASSWORD not in log and WRONG_PASSWORD not in log
    recorded = app.read_settings()
    record = (recorded.get("MIVORA", "LAST_OUTCOME"), recorded.get("MIVORA", "LAST_OUTCOME_VERSION"),
              recorded.get("MIVORA", "LAST_OUTCOME_MIRROR"))
    assert record == (str(code), "7", ftp.host), recorded.text

    # The next start reports it: bytes 16 to 18 of its poll, to a server that answers.
    recorder = PollRecorder()
    try:
        app.write_settings({**base, "UPGRADE_VERSION": recorded.get("MIVORA", "UPGRADE_VERSION"),
                            "LAST_OUTCOME": str(code), "LAST_OUTCOME_VERSION": "7", "LAST_OUTCOME_MIRROR": ftp.host,
                            "UPDATE_SERVER": recorder.address})
        assert run() == []
        poll = recorder.wait_for_poll()
    finally:
        recorder.close()
    assert (poll[16], poll[17], poll[18]) == (code, 0, ANNOUNCED), poll.hex()
    # Bytes 19 to 22: the mirror the attempt used; byte 23: a start's poll is not moving on.
    assert (poll[19:23], poll[23]) == (bytes(int(part) for part in ftp.host.split(".")), 0), poll.hex()
    assert sum(poll[1:31]) & 0xFF == poll[31], poll.hex()
    after = app.read_settings()
    assert (after.get("MIVORA", "LAST_OUTCOME"), after.get("MIVORA", "LAST_OUTCOME_MIRROR")) == ("0", "0"), after.text
    log = (app.path / LOG).read_bytes().decode("utf-8")
    assert f"delivered the report {name} for upgrade version 7" in log, log
