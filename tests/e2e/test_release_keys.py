"""Release keys: the launcher's built-in key (the test key) is the root; it certifies release keys
(Upgrade.cert in the upgrade folder), and the launcher takes a package signed by a certified release
key only while the certificate is valid by the machine's clock and its serial is not below the highest
this installation accepted (CERT_SERIAL in MIVORA.ini). A folder signed directly by the root still
upgrades."""
import datetime

import pytest

from mivora_e2e.common import NO_SECRET, UPGRADER
from mivora_e2e.outcomes import assert_ended_cleanly, only_start
from mivora_e2e.releases import CERTIFICATE, folder_files
from mivora_e2e.servers import release_entry

QUESTION_TITLE = "Launcher"
PROMPT = 0x10
ANNOUNCED = 7


def utc(days_from_now):
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=days_from_now)
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


@pytest.fixture(scope="session")
def release_keys(release_maker, tmp_path_factory):
    """Two release keys the root certified: "leaked" under serial 1 and "new" under serial 2, each
    valid from yesterday for 90 days, and for each an expired and a not-yet-valid certificate."""
    folder = tmp_path_factory.mktemp("release-keys")
    keys = {}
    for name, serial in (("leaked", 1), ("new", 2)):
        key = release_maker.release_key(folder / name)
        keys[name] = {
            "key": key / "private.pem",
            "serial": serial,
            "cert": release_maker.certify(folder / f"{name}.cert", key, serial, utc(-1), utc(90)),
            "expired": release_maker.certify(folder / f"{name}-expired.cert", key, serial, utc(-100), utc(-10)),
            "future": release_maker.certify(folder / f"{name}-future.cert", key, serial, utc(10), utc(100)),
            "other-product": release_maker.certify(folder / f"{name}-other.cert", key, serial, utc(-1), utc(90),
                                                   product="KORVEL"),
        }
    # A root the launcher does not carry, certifying the new key.
    stranger = release_maker.release_key(folder / "stranger-root")
    keys["new"]["stranger"] = release_maker.certify(folder / "stranger.cert", folder / "new", 2, utc(-1), utc(90),
                                                    roots=[stranger / "private.pem"])
    return keys


class Installation:
    """A launcher's folder whose update server announces ANNOUNCED in prompt mode on one FTP server."""

    def __init__(self, app, start_launcher, processes, update_server, ftp, mode=PROMPT, **settings):
        self.app, self.start_launcher, self.processes = app, start_launcher, processes
        self.server = update_server(releases=[release_entry(ANNOUNCED, mode, ftp)])
        self.ftp = ftp
        app.write_settings({"CLIENT_VERSION": "1.0.0.1", "UPGRADE_VERSION": "5", "UID": "77", "SECRET": NO_SECRET,
                            "UPDATE_SERVER": self.server.address, **settings})

    def run(self):
        """Runs the launcher to its end, answering its question Yes; returns the boxes' titles."""
        run = self.start_launcher(self.app)
        titles = run.answer_boxes_until_exit(lambda title: "Return")
        assert_ended_cleanly(run, self.processes)
        only_start(self.app, self.processes)
        return titles

    def settings(self, key):
        return self.app.read_settings().get("MIVORA", key)

    def forget_the_runs(self, **changes):
        """Clears the start records and sets settings, keeping the rest (CERT_SERIAL above all)."""
        (self.app.main_program.parent / (self.app.main_program.name + ".started.json")).unlink(missing_ok=True)
        values = dict(self.app.read_settings().section("MIVORA"))
        values.update({key.lower(): value for key, value in changes.items()})
        self.app.write_settings({key.upper(): value for key, value in values.items()})


    def announce(self, mode):
        assert self.server.reload({"releases": [release_entry(ANNOUNCED, mode, self.ftp)]}) == "reloaded"


@pytest.fixture
def installation(app, start_launcher, processes, update_server, ftp_server):
    def make(**settings):
        return Installation(app, start_launcher, processes, update_server, ftp_server(), **settings)
    return make


def certificate_in_place(kind):
    """Signs the folder with the new key while its certificate is good, then puts the `kind`
    certificate of the same key and serial in its place (one that has run out, say: a folder left
    on the server after its certificate's window)."""
    def publish(maker, keys, folder):
        new = keys["new"]
        signed = maker.make(folder, ANNOUNCED, key=new["key"], certificate=new["cert"])
        (folder / CERTIFICATE).write_bytes(new[kind].read_bytes())
        return dict(signed, **{CERTIFICATE: new[kind].read_bytes()})
    return publish


ACCEPTED_CASES = [
    pytest.param(certificate_in_place("cert"), {}, "2", id="fresh-installation", marks=pytest.mark.release_layer),
    # The clock is behind a certificate this installation already took (issued in 20 days' time by
    # its not-before): the launcher judges at that time, so a certificate valid from in 10 days still
    # counts and a clock set back cannot lock the installation out.
    pytest.param(certificate_in_place("future"), {"CERT_SERIAL": "2", "CERT_NOT_BEFORE": utc(20)}, "2",
                 id="clock-behind-the-newest-certificate"),
    # A higher serial than ever seen raises the floor.
    pytest.param(certificate_in_place("cert"), {"CERT_SERIAL": "1"}, "2", id="serial-raised"),
]


@pytest.mark.parametrize("publish, settings, serial_after", ACCEPTED_CASES)
def test_a_package_signed_by_a_certified_release_key_goes_through(installation, release_maker, release_keys,
                                                                  publish, settings, serial_after):
    home = installation(**settings)
    signed = publish(release_maker, release_keys, home.ftp.root / "Upgrader")
    assert CERTIFICATE in signed

    titles = home.run()

    assert titles == [QUESTION_TITLE], f"message boxes: {titles}"
    assert home.app.patch_files() == signed, "Patch does not hold the package as signed"
    assert [s["args"] for s in home.app.upgrader_starts()] == [["16"]]
    assert home.settings("UPGRADE_VERSION") == str(ANNOUNCED)
    assert home.settings("CERT_SERIAL") == serial_after
    not_before = signed[CERTIFICATE].decode().split("not-before ")[1].split("\n")[0]
    assert home.settings("CERT_NOT_BEFORE") == max(not_before, settings.get("CERT_NOT_BEFORE", ""))


def test_after_serial_2_a_package_under_the_leaked_serial_1_key_is_refused(installation, release_maker,
                                                                           release_keys):
    home = installation()
    new, leaked = release_keys["new"], release_keys["leaked"]
    release_maker.make(home.ftp.root / "Upgrader", ANNOUNCED, key=new["key"], certificate=new["cert"])
    assert home.run() == [QUESTION_TITLE]
    assert home.settings("CERT_SERIAL") == "2"

    # Whoever holds the leaked key serves a package under its own, still unexpired certificate.
    for path in (home.ftp.root / "Upgrader").iterdir():
        path.unlink()
    release_maker.make(home.ftp.root / "Upgrader", ANNOUNCED, key=leaked["key"], certificate=leaked["cert"],
                       extra_files={"Evil.dll": b"not from the maker"})
    home.forget_the_runs(UPGRADE_VERSION="5")

    titles = home.run()

    assert titles == [], f"message boxes: {titles}"
    assert home.app.upgrader_starts() == [], "an upgrader was started"
    assert UPGRADER not in home.app.patch_files()
    assert "Evil.dll" not in home.app.patch_files()
    assert home.settings("UPGRADE_VERSION") == "5"
    assert home.settings("CERT_SERIAL") == "2"


def signed_by_another_release_key(maker, keys, folder):
    """The new key's certificate beside a manifest the leaked key signed."""
    maker.make(folder, ANNOUNCED, key=keys["leaked"]["key"], certificate=keys["leaked"]["cert"])
    (folder / CERTIFICATE).write_bytes(keys["new"]["cert"].read_bytes())
    return {}


REFUSED_CASES = [
    pytest.param(certificate_in_place("expired"), {}, id="expired"),
    pytest.param(certificate_in_place("future"), {}, id="not-yet-valid"),
    pytest.param(certificate_in_place("other-product"), {}, id="other-product"),
    pytest.param(certificate_in_place("stranger"), {}, id="certified-by-an-unknown-root"),
    pytest.param(signed_by_another_release_key, {}, id="release-key-does-not-match"),
    # The clock is behind a certificate this installation took, issued in 200 days' time: judged at
    # that time, the new key's certificate (90 days from yesterday) has run out, whatever the clock.
    pytest.param(certificate_in_place("cert"), {"CERT_SERIAL": "2", "CERT_NOT_BEFORE": utc(200)},
                 id="expired-before-the-newest-certificate"),
    # A floor that cannot be read is no floor of 0: a revoked key would pass under it.
    pytest.param(certificate_in_place("cert"), {"CERT_SERIAL": "4294967296"}, id="serial-floor-out-of-range"),
    pytest.param(certificate_in_place("cert"), {"CERT_SERIAL": "two"}, id="serial-floor-garbage"),
]


@pytest.mark.parametrize("publish, settings", REFUSED_CASES)
def test_a_package_whose_certificate_the_launcher_refuses_starts_nothing(installation, release_maker, release_keys,
                                                                       publish, settings):
    home = installation(**settings)
    publish(release_maker, release_keys, home.ftp.root / "Upgrader")

    titles = home.run()

    assert titles == [], f"message boxes: {titles}"
    assert home.app.upgrader_starts() == []
    assert UPGRADER not in home.app.patch_files()
    assert home.settings("UPGRADE_VERSION") == "5"
    assert home.settings("CERT_SERIAL") == settings.get("CERT_SERIAL")


ROOT_SIGNED_CASES = [
    pytest.param({}, id="fresh-installation"),
    # Never locked out: whatever certificates it took and whatever its clock says, a folder the root
    # signed itself upgrades.
    pytest.param({"CERT_SERIAL": "4000000000", "CERT_NOT_BEFORE": "9999-01-01T00:00:00Z"}, id="after-certificates"),
    pytest.param({"CERT_SERIAL": "4294967296"}, id="serial-floor-unreadable"),
]


@pytest.mark.parametrize("settings", ROOT_SIGNED_CASES)
def test_a_folder_signed_by_the_root_itself_still_upgrades(installation, release_maker, settings):
    home = installation(**settings)
    signed = release_maker.make(home.ftp.root / "Upgrader", ANNOUNCED)
    assert CERTIFICATE not in signed

    titles = home.run()

    assert titles == [QUESTION_TITLE], f"message boxes: {titles}"
    assert home.app.patch_files() == signed
    assert [s["args"] for s in home.app.upgrader_starts()] == [["16"]]
    assert home.settings("UPGRADE_VERSION") == str(ANNOUNCED)
    # A root's own signature names no serial: the floor stays as it was.
    assert home.settings("CERT_SERIAL") == settings.get("CERT_SERIAL")


def test_a_package_fetched_in_a_quiet_run_stays_runnable_after_its_certificate_runs_out(installation, release_maker,
                                                                                       release_keys):
    home = installation(mode=0)
    new = release_keys["new"]
    signed = release_maker.make(home.ftp.root / "Upgrader", ANNOUNCED, key=new["key"], certificate=new["cert"])
    assert home.run() == [], "a quiet run asked"
    assert home.settings("UPGRADE_VERSION") == str(ANNOUNCED)
    assert home.app.upgrader_starts() == []
    fetched = len(home.ftp.retrieved())

    # Later the certificate has run out. The clock cannot be moved under the test; the installation's
    # not-before floor stands in for it, since the launcher judges at the later of the two.
    home.forget_the_runs(CERT_NOT_BEFORE=utc(200))
    home.announce(PROMPT)
    titles = home.run()

    assert titles == [QUESTION_TITLE], f"message boxes: {titles}"
    assert [s["args"] for s in home.app.upgrader_starts()] == [["16"]]
    assert home.app.patch_files() == signed
    assert len(home.ftp.retrieved()) == fetched, "the recorded package was fetched again"
    assert home.settings("UPGRADE_VERSION") == str(ANNOUNCED)


def test_a_recorded_package_refused_at_prompt_time_is_fetched_again(installation, release_maker, release_keys):
    home = installation(mode=0)
    new = release_keys["new"]
    signed = release_maker.make(home.ftp.root / "Upgrader", ANNOUNCED, key=new["key"], certificate=new["cert"])
    assert home.run() == []
    assert home.settings("UPGRADE_VERSION") == str(ANNOUNCED)

    # The recorded package no longer checks out (here a file of it was changed).
    (home.app.patch / UPGRADER).write_bytes(b"MZ changed after the download")
    home.forget_the_runs()
    home.announce(PROMPT)
    assert home.run() == [], "a package that does not check out was asked about"
    assert home.app.upgrader_starts() == []
    assert home.settings("UPGRADE_VERSION") == "0", "the refused package is still recorded"

    home.forget_the_runs()
    titles = home.run()

    assert titles == [QUESTION_TITLE], f"message boxes: {titles}"
    assert home.app.patch_files() == signed
    assert [s["args"] for s in home.app.upgrader_starts()] == [["16"]]
    assert home.settings("UPGRADE_VERSION") == str(ANNOUNCED)
