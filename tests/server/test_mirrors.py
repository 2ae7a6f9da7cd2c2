"""A release's several FTP servers and the signed folder they must hold, as the maker publishes them: the
real mivora-updated, its config file and a real PostgreSQL cluster on loopback."""
import hashlib
import subprocess

from update_server_harness import BINARY

WAIT = 30.0


def run_publish(uri, *arguments):
    return subprocess.run([str(BINARY), "publish", "--database", uri, *arguments], capture_output=True, text=True,
                          timeout=WAIT)


def signed_folder(path, version, signature=b"s" * 384, extra=None):
    """A folder as the release tool leaves it: the manifest's exact canonical text and a signature."""
    path.mkdir()
    manifest = f"mivora-upgrade-manifest 1\nversion {version}\nfile 3 {'0' * 64} Upgrader.exe\n".encode()
    (path / "Upgrade.manifest").write_bytes(manifest)
    (path / "Upgrade.manifest.sig").write_bytes(signature)
    for name, data in (extra or {}).items():
        (path / name).write_bytes(data)
    return path


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def rows(postgres, uri, sql):
    return postgres.sql(sql, uri.rsplit("/", 1)[1])


def test_publish_stores_each_versions_mirrors_and_folder_and_keeps_the_fallbacks(postgres, tmp_path):
    uri = postgres.new_database()
    old = signed_folder(tmp_path / "six", 6)
    published = run_publish(uri, "--product", "16", "--upgrade-version", "6", "--folder", str(old), "--mirror",
                            "192.0.2.20", "--mirror", "192.0.2.21:2121=4")
    assert published.returncode == 0, published.stderr
    assert "ftp 192.0.2.20:21=1,192.0.2.21:2121=4, checked against its manifest" in published.stdout

    new = signed_folder(tmp_path / "seven", 7, signature=b"t" * 384,
                        extra={"Upgrade.cert": b"certificate", "Upgrade.deltas": b"d", "Upgrade.deltas.sig": b"ds"})
    published = run_publish(uri, "--product", "16", "--upgrade-version", "7", "--rollout-percent", "10", "--folder",
                            str(new), "--mirror", "192.0.2.10", "--mirror", "192.0.2.11:2121=3", "--mirror",
                            "198.51.100.7=2")
    assert published.returncode == 0, published.stderr
    assert "the others are offered upgrade 6" in published.stdout
    assert rows(postgres, uri, "SELECT upgrade_version, position, host(ftp_address), ftp_port, weight"
                               " FROM release_mirrors ORDER BY upgrade_version, position") == [
        ["6", "0", "192.0.2.20", "21", "1"], ["6", "1", "192.0.2.21", "2121", "4"],
        ["7", "0", "192.0.2.10", "21", "1"], ["7", "1", "192.0.2.11", "2121", "3"],
        ["7", "2", "198.51.100.7", "21", "2"]]
    manifest7 = (new / "Upgrade.manifest").read_bytes()
    assert rows(postgres, uri, "SELECT upgrade_version, manifest_sha256, signature_sha256, certificate_sha256,"
                               " deltas_sha256, deltas_signature_sha256 FROM release_folders"
                               " ORDER BY upgrade_version") == [
        ["6", sha256((old / "Upgrade.manifest").read_bytes()), sha256(b"s" * 384), "", "", ""],
        ["7", sha256(manifest7), sha256(b"t" * 384), sha256(b"certificate"), sha256(b"d"), sha256(b"ds")]]
    # A server that knows only one FTP server reads the first mirror where it always did.
    assert rows(postgres, uri, "SELECT host(ftp_address), ftp_port, host(fallback_ftp_address), fallback_ftp_port"
                               " FROM releases") == [["192.0.2.10", "21", "192.0.2.20", "21"]]

    # Publishing 7 again replaces its mirrors; 8 over a 7 at 10 % keeps 6 as the fallback and drops
    # nothing of it, and what neither offers any more goes.
    assert run_publish(uri, "--product", "16", "--upgrade-version", "7", "--rollout-percent", "100", "--mirror",
                       "192.0.2.12").returncode == 0
    assert rows(postgres, uri, "SELECT upgrade_version, host(ftp_address) FROM release_mirrors"
                               " ORDER BY upgrade_version, position") == [
        ["6", "192.0.2.20"], ["6", "192.0.2.21"], ["7", "192.0.2.12"]]
    assert rows(postgres, uri, "SELECT upgrade_version FROM release_folders ORDER BY 1") == [["6"]]
    assert run_publish(uri, "--product", "16", "--upgrade-version", "8", "--rollout-percent", "5",
                       "--ftp-address", "192.0.2.30").returncode == 0
    # 7 was at 100 % when 8 came: it is the fallback now, and 6 is gone.
    assert rows(postgres, uri, "SELECT upgrade_version, host(ftp_address) FROM release_mirrors"
                               " ORDER BY upgrade_version, position") == [["7", "192.0.2.12"], ["8", "192.0.2.30"]]

    assert run_publish(uri, "--product", "16", "--withdraw").returncode == 0
    assert rows(postgres, uri, "SELECT count(*) FROM release_mirrors") == [["0"]]


def test_publish_refuses_two_mirrors_on_one_address_and_a_folder_of_another_version(postgres, tmp_path):
    uri = postgres.new_database()
    folder = signed_folder(tmp_path / "six", 6)
    assert run_publish(uri, "--product", "17", "--upgrade-version", "1", "--ftp-address", "192.0.2.40").returncode == 0
    cases = [
        (["--upgrade-version", "6", "--mirror", "192.0.2.10", "--mirror", "192.0.2.10:2121"],
         "two mirrors on 192.0.2.10"),
        (["--upgrade-version", "7", "--mirror", "192.0.2.10", "--folder", str(folder)], "is upgrade 6, not 7"),
        (["--upgrade-version", "6", "--mirror", "192.0.2.10", "--folder", str(tmp_path / "missing")],
         "Upgrade.manifest is missing"),
    ]
    for arguments, message in cases:
        refused = run_publish(uri, "--product", "16", *arguments)
        assert refused.returncode == 2, (arguments, refused.stdout, refused.stderr)
        assert message in refused.stderr, (arguments, refused.stderr)
    # Nothing was written.
    assert rows(postgres, uri, "SELECT product FROM releases") == [["17"]]
    assert rows(postgres, uri, "SELECT product, host(ftp_address) FROM release_mirrors") == [["17", "192.0.2.40"]]


def test_the_status_page_lists_the_mirrors_and_says_which_releases_go_unchecked(servers, postgres, tmp_path):
    uri = postgres.new_database()
    folder = signed_folder(tmp_path / "seven", 7)
    assert run_publish(uri, "--product", "16", "--upgrade-version", "7", "--folder", str(folder), "--mirror",
                       "192.0.2.10", "--mirror", "192.0.2.11:2121=3").returncode == 0
    assert run_publish(uri, "--product", "17", "--upgrade-version", "2", "--ftp-address", "192.0.2.40").returncode == 0
    server = servers(database=uri).start()
    status, _, page = server.admin_get("/")
    assert status == 200
    assert "<td>192.0.2.10:21 (weight 1), 192.0.2.11:2121 (weight 3)</td>" in page
    assert "Product 17, upgrade 2: unchecked: published without its signed folder's hashes" in page
    assert "Product 16, upgrade 7: unchecked" not in page
    assert server.stop() == 0


def test_the_config_file_names_mirrors_and_hashes_and_refuses_one_address_twice(servers):
    digest = "a" * 64
    server = servers(releases=[{
        "product": 16, "upgrade_version": 7, "manifest_sha256": digest, "signature_sha256": "b" * 64,
        "mirrors": [{"ftp_address": "192.0.2.10"}, {"ftp_address": "192.0.2.11", "ftp_port": 2121, "weight": 3}]}])
    server.start()
    status, _, page = server.admin_get("/")
    assert status == 200
    assert "<td>192.0.2.10:21 (weight 1), 192.0.2.11:2121 (weight 3)</td>" in page
    assert "unchecked" not in page
    assert server.stop() == 0

    twice = servers(subdir="twice", releases=[{
        "product": 16, "upgrade_version": 7,
        "mirrors": [{"ftp_address": "192.0.2.10"}, {"ftp_address": "192.0.2.10", "ftp_port": 2121}]}])
    result = subprocess.run([str(BINARY), "--config", str(twice.config_path)], capture_output=True, text=True,
                            timeout=WAIT)
    assert result.returncode == 1, result.stderr
    assert "config.releases[0].mirrors: two mirrors on 192.0.2.10" in result.stderr
