"""The operator's Debian package of the update server (build/release/mivora-updated_<version>_<arch>.deb):
what it holds, what lintian and systemd-analyze say of it, and the package installed with apt into a
fresh Debian 12 tree, its server run the way its systemd unit runs it and asked over TCP like a
launcher would. The machine itself never gets the package installed."""
import gzip
import io
import json
import os
import pathlib
import re
import shlex
import shutil
import socket
import stat
import subprocess
import sys
import tarfile

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "server"))
from update_server_harness import (granted_identifier, poll_request, read_to_end, register_request,  # noqa: E402
                                   release_reply)

import debian_tree  # noqa: E402
import postgres_harness  # noqa: E402
from mivora_packages import REPO, json_with_comments, project_version, server_deb  # noqa: E402

UNIT = "mivora-updated.service"
CONFIG = "/etc/mivora-updated.json"
PASSWORD_FILE = "/etc/mivora-updated/pgpass"


def deb_field(deb, name):
    return subprocess.run(["dpkg-deb", "--field", str(deb), name], check=True, capture_output=True,
                          text=True).stdout.strip()


def deb_member(deb, path):
    """One file of the package's data, as bytes."""
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], check=True, capture_output=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        return tar.extractfile("." + path).read()


def deb_listing(deb):
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], check=True, capture_output=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        return {member.name.lstrip("."): member for member in tar.getmembers()}


def offer_of(release):
    """The reply that offers a release of the config file, its defaults filled in."""
    return release_reply(release.get("update_mode", 0), release["ftp_address"], release.get("ftp_port", 21),
                         release.get("example_version", 0), release["upgrade_version"])


def exchange(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=debian_tree.IO_TIMEOUT) as connection:
        connection.sendall(request)
        return read_to_end(connection)


@pytest.fixture(scope="module")
def deb():
    return server_deb()


def test_control_fields_and_dependencies(deb):
    assert deb_field(deb, "Package") == "mivora-updated"
    assert deb_field(deb, "Version") == project_version()
    depends = [alternative.split()[0] for alternative in deb_field(deb, "Depends").split(",")]
    # What dpkg-shlibdeps found for the two programs, and /bin/kill for the unit's reload.
    for needed in ("libc6", "libstdc++6", "libsqlite3-0", "libssl3", "libbz2-1.0", "procps"):
        assert needed in depends, f"{needed} missing from Depends: {depends}"
    # The release tool's sign --previous runs Debian's bsdiff.
    assert "bsdiff" in deb_field(deb, "Recommends").split(", "), deb_field(deb, "Recommends")
    assert not [name for name in depends if name.endswith("-dev")], depends
    conffiles = subprocess.run(["dpkg-deb", "--info", str(deb), "conffiles"], check=True, capture_output=True,
                               text=True).stdout.split()
    assert conffiles == [CONFIG]


def test_files_as_an_operator_expects_them(deb):
    listing = deb_listing(deb)
    for path in ("/usr/bin/mivora-updated", "/usr/bin/mivora-release"):
        assert listing[path].isfile() and listing[path].mode == 0o755, path
    for path in (CONFIG, f"/lib/systemd/system/{UNIT}", "/usr/share/doc/mivora-updated/copyright",
                 "/usr/share/doc/mivora-updated/changelog.gz"):
        assert listing[path].isfile() and listing[path].mode == 0o644, path
    assert all(member.uid == 0 and member.gid == 0 for member in listing.values())
    # The config is the example file the server's tests start a server with.
    assert deb_member(deb, CONFIG) == (REPO / "server" / "mivora-updated.example.json").read_bytes()
    # The changelog's newest entry is this version.
    changelog = gzip.decompress(deb_member(deb, "/usr/share/doc/mivora-updated/changelog.gz")).decode()
    assert changelog.startswith(f"mivora-updated ({project_version()}) ")


def test_programs_are_stripped_and_unsanitized(deb, tmp_path):
    for name in ("mivora-updated", "mivora-release"):
        program = tmp_path / name
        program.write_bytes(deb_member(deb, f"/usr/bin/{name}"))
        sections = subprocess.run(["readelf", "-S", "-W", str(program)], check=True, capture_output=True,
                                  text=True).stdout
        assert ".symtab" not in sections and ".debug_info" not in sections, f"{name} is not stripped"
        needed = subprocess.run(["readelf", "-d", str(program)], check=True, capture_output=True, text=True).stdout
        assert "NEEDED" in needed
        assert "libasan" not in needed and "libubsan" not in needed, f"{name} carries the sanitizers"


def test_manual_pages_name_every_option_the_programs_take(deb, tmp_path):
    for name in ("mivora-updated", "mivora-release"):
        program = tmp_path / name
        program.write_bytes(deb_member(deb, f"/usr/bin/{name}"))
        program.chmod(0o755)
        # Without arguments the release tool prints its usage (status 2); the server has --help.
        run = subprocess.run([str(program), "--help"] if name == "mivora-updated" else [str(program)],
                             capture_output=True, text=True)
        usage = run.stdout + run.stderr
        assert "usage: " + name in usage, usage
        page = gzip.decompress(deb_member(deb, f"/usr/share/man/man1/{name}.1.gz")).decode()
        words = set(re.findall(r"--[a-z-]+", usage))
        if name == "mivora-release":
            words |= set(re.findall(r"mivora-release (\w+)", usage))
        assert words, usage
        for word in words:
            assert word.replace("-", "\\-") in page, f"{name}.1 does not mention {word}"


def test_unit_keeps_the_database_in_its_state_directory(deb):
    unit = debian_tree.unit_settings(deb_member(deb, f"/lib/systemd/system/{UNIT}").decode())
    service = {key: values[-1] for (section, key), values in unit.items() if section == "Service"}
    config = json_with_comments(deb_member(deb, CONFIG).decode())
    command = shlex.split(service["ExecStart"])
    assert command[0] == "/usr/bin/mivora-updated" and command[command.index("--config") + 1] == CONFIG
    assert os.path.dirname(config["database"]) == "/var/lib/" + service["StateDirectory"]
    assert service["DynamicUser"] == "yes"
    assert service["ProtectSystem"] == "strict"
    assert service["ProtectHome"] == "yes" and service["PrivateTmp"] == "yes"
    assert service["NoNewPrivileges"] == "yes"
    assert service["Restart"] == "on-failure"
    assert service["ExecReload"] == "/bin/kill -HUP $MAINPID"
    # The server holds 10 000 idle clients in bench/server; each is a descriptor.
    assert int(service["LimitNOFILE"]) > 10000


def systemd_seconds(value):
    """A systemd time span ("5s", "2min", "120") in seconds."""
    number, unit = re.fullmatch(r"(\d+)\s*(ms|s|sec|min|m|h)?", value).groups()
    return int(number) * {"ms": 0.001, None: 1, "s": 1, "sec": 1, "min": 60, "m": 60, "h": 3600}[unit]


def test_unit_that_cannot_start_ends_failed_instead_of_restarting_forever(deb):
    unit = debian_tree.unit_settings(deb_member(deb, f"/lib/systemd/system/{UNIT}").decode())
    service = {key: values[-1] for (section, key), values in unit.items() if section == "Service"}
    start_limit = {key: values[-1] for (section, key), values in unit.items() if section == "Unit"}
    # systemd reads the start limit in [Unit] only; in [Service] it is ignored with a warning.
    assert ("Service", "StartLimitIntervalSec") not in unit and ("Service", "StartLimitBurst") not in unit
    burst = int(start_limit["StartLimitBurst"])
    interval = systemd_seconds(start_limit["StartLimitIntervalSec"])
    restart_every = systemd_seconds(service["RestartSec"])
    assert service["Restart"] == "on-failure" and interval > 0 and burst >= 2
    # A start that fails at once is tried again every RestartSec: the burst is used up within the
    # interval, and the unit stays failed rather than being restarted every few seconds forever.
    assert burst * restart_every < interval


def test_lintian_finds_no_errors(deb):
    result = subprocess.run(["lintian", "--allow-root", "--tag-display-limit", "0", "--fail-on", "error", str(deb)],
                            capture_output=True, text=True)
    tags = [line for line in result.stdout.splitlines() if re.match(r"[EWIPXON]: ", line)]
    print("lintian:\n" + "\n".join(tags))
    assert not [line for line in tags if line.startswith("E: ")], "\n".join(tags)
    # 0: it examined the package and found no error; 1 would be errors, 2 lintian failing to run.
    assert result.returncode == 0, result.stdout + result.stderr


def test_installed_with_apt_into_debian_12_and_serving(deb, tmp_path):
    with debian_tree.fresh_tree("server-package") as tree:
        # apt resolves the dependencies from Debian's archive, as on an operator's machine.
        shutil.copy(deb, tree.path("/root") / deb.name)
        tree.apt_install(f"/root/{deb.name}")
        status = tree.run(["dpkg-query", "-W", "-f=${Status} ${Version}", "mivora-updated"]).stdout
        assert status == f"install ok installed {project_version()}"
        assert CONFIG in tree.run(["dpkg-query", "-W", "-f=${Conffiles}", "mivora-updated"]).stdout

        # The unit, checked against the system it is installed in.
        verify = subprocess.run(["systemd-analyze", "verify", f"--root={tree.root}", UNIT], capture_output=True,
                                text=True)
        assert verify.returncode == 0 and not verify.stdout.strip() and not verify.stderr.strip(), \
            verify.stdout + verify.stderr

        service = debian_tree.UnitService(tree, UNIT, tmp_path / "mivora-updated.log")
        config = json_with_comments(tree.path(CONFIG).read_text())
        published = config["releases"][0]
        try:
            # Loopback only, on a port the kernel picks: the tree shares this machine's network.
            service.start(["--listen", "127.0.0.1", "--port", "0"])
            pid = service.process.pid
            user_id = int(tree.run(["id", "-u", service.setting("User", service.name)]).stdout)
            assert user_id != 0 and os.stat(f"/proc/{pid}").st_uid == user_id

            first = granted_identifier(exchange(service.port, register_request(product=published["product"])))
            assert exchange(service.port, poll_request(product=published["product"], identifier=first)) \
                == offer_of(published)
            database = tree.path(config["database"])
            assert database.is_file() and database.stat().st_uid == user_id

            # Publishing as the server's README says: a new file renamed over the old, then a reload.
            newer = dict(published, upgrade_version=published["upgrade_version"] + 1)
            tree.path(CONFIG + ".new").write_text(json.dumps(dict(config, releases=[newer])))
            tree.run(["mv", CONFIG + ".new", CONFIG])
            assert service.reload().startswith(f"reloaded {CONFIG}: 1 release(s)")
            assert exchange(service.port, poll_request(product=published["product"], identifier=first)) \
                == offer_of(newer)
            assert service.stop() == 0

            # Started again, it counts on from what it stored in the state directory.
            service.start(["--listen", "127.0.0.1", "--port", "0"])
            second = granted_identifier(exchange(service.port, register_request(product=published["product"])))
            assert second > first
            assert service.stop() == 0
        finally:
            service.kill()
        print(service.log_path.read_text())


def test_the_postgres_password_reaches_the_server_from_a_root_only_file(deb, tmp_path):
    with postgres_harness.running_cluster() as cluster, debian_tree.fresh_tree("server-password") as tree:
        shutil.copy(deb, tree.path("/root") / deb.name)
        tree.apt_install(f"/root/{deb.name}")
        secret = tree.path(PASSWORD_FILE)
        for path, mode in ((secret.parent, 0o700), (secret, 0o600)):
            assert path.stat().st_uid == 0 and stat.S_IMODE(path.stat().st_mode) == mode, path
        assert secret.read_text() == ""

        # The config names the database without a password: the file has it.
        uri = cluster.new_database()
        database = uri.rsplit("/", 1)[1]
        without_password = uri.replace(f":{postgres_harness.ROLE_PASSWORD}@", "@")
        assert postgres_harness.ROLE_PASSWORD not in without_password
        config = json_with_comments(tree.path(CONFIG).read_text())
        tree.path(CONFIG).write_text(json.dumps(dict(config, database=without_password)))

        service = debian_tree.UnitService(tree, UNIT, tmp_path / "mivora-updated.log")
        try:
            with pytest.raises(AssertionError, match=r"cannot start: .*password"):
                service.start(["--listen", "127.0.0.1", "--port", "0"])
            service.kill()

            secret.write_text(f"127.0.0.1:{cluster.port}:{database}:{postgres_harness.ROLE}:"
                              f"{postgres_harness.ROLE_PASSWORD}\n")
            service.start(["--listen", "127.0.0.1", "--port", "0"])
            granted = granted_identifier(exchange(service.port, register_request(product=16)))
            assert cluster.sql("SELECT identifier FROM grants", database) == [[str(granted)]]
            # The password is neither in what the unit sets nor in the server's environment; its copy
            # is the server's user's alone.
            assert postgres_harness.ROLE_PASSWORD not in service.unit_path.read_text()
            environment = pathlib.Path(f"/proc/{service.process.pid}/environ").read_bytes()
            assert postgres_harness.ROLE_PASSWORD.encode() not in environment
            assert b"PGPASSFILE=/run/credentials/mivora-updated.service/pgpass" in environment.split(b"\0")
            copy = tree.path("/run/credentials/mivora-updated.service/pgpass")
            user_id = int(tree.run(["id", "-u", service.setting("User", service.name)]).stdout)
            assert copy.stat().st_uid == user_id and stat.S_IMODE(copy.stat().st_mode) == 0o400
            assert service.stop() == 0
        finally:
            service.kill()
        print(service.log_path.read_text())
