"""Runs docs/maker.md: every ```sh block, in order, where its "run:" marker says, with the replacements its
header comment lists, and checks after some steps what they should have achieved. The guide's header
comment is the description of this test for its readers; keep the two in step.

The maker blocks run in a copy of the source tree kept in build/maker-guide/src (synchronised with
the work tree at each run, so its own build folders only rebuild what changed), the server blocks in
a fresh Debian 12 tree (debian_tree.py)."""
import contextlib
import os
import pathlib
import re
import secrets
import shutil
import socket
import subprocess
import sys
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[0] / "server"))
sys.path.insert(0, str(HERE.parents[0] / "ftp"))
import ftpservers  # noqa: E402
from update_server_harness import granted_identifier, poll_request, read_to_end, register_request  # noqa: E402

import debian_tree  # noqa: E402
from mivora_packages import REPO, launcher_zip, project_version, server_deb  # noqa: E402

GUIDE = REPO / "docs" / "maker.md"
SOURCE_COPY = REPO / "build" / "maker-guide" / "src"
UNIT = "mivora-updated.service"
ACK_REPLY = bytes([0xA8, 0x61, 28]) + bytes(28) + bytes([(0x61 + 28) & 0xFF])
SYSTEMCTL = re.compile(r"systemctl (enable --now|start|reload|restart|stop) mivora-updated")


def guide_blocks(text):
    """[(section number, place, code)] of the ```sh blocks, each with the "run:" marker above it."""
    blocks, section = [], None
    lines = text.splitlines()
    for index, line in enumerate(lines):
        heading = re.match(r"## (\d+)\. ", line)
        if heading:
            section = int(heading.group(1))
        if line.strip() != "```sh":
            continue
        marker = re.fullmatch(r"<!-- run: (maker|server) -->", lines[index - 1].strip()) if index else None
        assert marker, f"docs/maker.md line {index + 1}: a ```sh block without a run: maker/server marker above it"
        end = lines.index("```", index + 1)
        blocks.append((section, marker.group(1), "\n".join(lines[index + 1:end]) + "\n"))
    return blocks


def sync_source_copy():
    """The copy holds exactly the work tree's files (committed or not, less what git ignores), with
    unchanged files left untouched, plus its own build folder."""
    listed = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"], cwd=REPO,
                            check=True, capture_output=True).stdout.decode().split("\0")
    wanted = {name for name in listed if name and (REPO / name).is_file()}
    SOURCE_COPY.mkdir(parents=True, exist_ok=True)
    for path in sorted(SOURCE_COPY.rglob("*"), reverse=True):
        relative = path.relative_to(SOURCE_COPY).as_posix()
        if relative == "build" or relative.startswith("build/"):
            continue
        if path.is_dir() and not path.is_symlink():
            if not any(path.iterdir()):
                path.rmdir()
        elif relative not in wanted:
            path.unlink()
    for name in wanted:
        source, target = REPO / name, SOURCE_COPY / name
        if target.is_file() and target.read_bytes() == source.read_bytes():
            continue
        target.parent.mkdir(parents=True, exist_ok=True)
        # A fresh time stamp, so that the copy's build sees the file as changed.
        shutil.copy(source, target)


def exchange(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=debian_tree.IO_TIMEOUT) as connection:
        connection.sendall(request)
        return read_to_end(connection)


class Guide:
    """The state of one run of the guide: the maker's folders, the FTP server, the server's tree."""

    def __init__(self, tmp_path, ftp, tree, password):
        self.home = tmp_path / "home"
        self.home.mkdir()
        self.ftp = ftp
        self.tree = tree
        self.password = password
        self.service = debian_tree.UnitService(tree, UNIT, tmp_path / "mivora-updated.log")
        self.identifier = None
        self.output = {}  # section number -> what its maker blocks printed
        self.replacements = [
            ("ftp://ftp.example.com", f"ftp://127.0.0.1:{ftp.port}"),
            ('"ftp_address": "192.0.2.10", "ftp_port": 21', f'"ftp_address": "127.0.0.1", "ftp_port": {ftp.port}'),
            ('"listen_address": "0.0.0.0"', '"listen_address": "127.0.0.1"'),
            ('"listen_port": 53000', '"listen_port": 0'),
        ]
        self.used = set()

    def replace(self, code):
        for old, new in self.replacements:
            if old in code:
                self.used.add(old)
                code = code.replace(old, new)
        return code

    def run_maker(self, code):
        env = {"PATH": os.environ["PATH"], "HOME": str(self.home), "LANG": "C.UTF-8", "FTP_PASSWORD": self.password}
        result = subprocess.run(["bash", "-euo", "pipefail", "-c", code], cwd=SOURCE_COPY, env=env,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True)
        assert result.returncode == 0, f"maker block failed ({result.returncode}):\n{code}\n{result.stdout[-4000:]}\n{result.stderr[-4000:]}"
        return result.stdout

    def run_server(self, code):
        """Runs the block's lines in the tree as root, in /root, except systemctl lines, which the test
        carries out from the unit file."""
        segment = []

        def flush():
            if segment:
                script = "cd /root\n" + "\n".join(segment) + "\n"
                # apt asks before it installs dependencies; an operator answers yes.
                env = {**debian_tree.CHROOT_ENV, "APT_CONFIG": "/root/assume-yes.conf"}
                # Package scripts may want /proc; nothing else here does.
                needs_proc = re.search(r"\b(apt-get|apt|dpkg)\b", script)
                with self.tree.proc_mounted() if needs_proc else contextlib.nullcontext():
                    result = self.tree.run(script, check=False, env=env)
                assert result.returncode == 0, f"server lines failed:\n{script}\n{result.stdout[-4000:]}\n{result.stderr[-4000:]}"
                segment.clear()

        for line in code.splitlines():
            command = SYSTEMCTL.fullmatch(line.strip())
            if not command:
                assert not line.lstrip().startswith("systemctl"), f"the test cannot carry out: {line}"
                segment.append(line)
                continue
            flush()
            verb = command.group(1)
            if verb in ("enable --now", "start"):
                self.service.start()
            elif verb == "reload":
                answer = self.service.reload()
                assert answer.startswith("reloaded /etc/mivora-updated.json"), answer
            elif verb == "restart":
                assert self.service.stop() == 0
                self.service.start()
            else:
                assert self.service.stop() == 0
        flush()


def check_after(section, guide):
    """What each step must have achieved, beyond its commands succeeding."""
    keys = guide.home / "mivora-keys"
    if section == 1:
        server_deb(SOURCE_COPY / "build" / "release")
    elif section == 2:
        assert (keys / "private.pem").is_file() and (keys / "public.pem").is_file()
    elif section == 3:
        with zipfile.ZipFile(launcher_zip(SOURCE_COPY / "build" / "win32")) as z:
            launcher = z.read(f"mivora-launcher-{project_version()}-win32/Launcher.exe")
        # The key's PEM text is a resource of the launcher, the server name a UTF-16 string.
        for line in (keys / "public.pem").read_text().splitlines():
            assert line.encode() in launcher, f"the launcher lacks this line of the key: {line}"
        assert "updates.example.com".encode("utf-16-le") in launcher
    elif section == 4:
        port = guide.service.port
        identifier = granted_identifier(exchange(port, register_request()))
        # Nothing published yet: "nothing new".
        assert exchange(port, poll_request(identifier=identifier, upgrade=0)) == ACK_REPLY
        guide.identifier = identifier
    elif section == 5:
        assert (SOURCE_COPY / "Upgrader" / "Upgrade.manifest.sig").is_file()
    elif section == 6:
        uploaded = sorted(p.name for p in (pathlib.Path(guide.ftp.root) / "Upgrader").iterdir())
        assert uploaded == sorted(p.name for p in (SOURCE_COPY / "Upgrader").iterdir())
        assert "stale.bin" not in uploaded
        # What the launchers will fetch, fetched anonymously and verified with the public key.
        assert "verified Upgrader-check: version 1, 2 files" in guide.output[6], guide.output[6]
    elif section in (7, 8):
        reply = exchange(guide.service.port, poll_request(identifier=guide.identifier, upgrade=0))
        assert reply[0:2] == bytes([0xA8, 0x51]), reply.hex()
        assert reply[4] == (0 if section == 7 else 16)  # update mode: quiet download, then ask
        assert reply[5:9] == bytes([127, 0, 0, 1]) and int.from_bytes(reply[9:11], "big") == guide.ftp.port
        assert int.from_bytes(reply[18:20], "big") == 1
    elif section == 9:
        # The folder ends signed by the second release key, whose certificate it carries.
        certificate = (SOURCE_COPY / "Upgrader" / "Upgrade.cert").read_bytes()
        assert certificate == (guide.home / "mivora-release-2" / "release.cert").read_bytes()
        assert b"\nserial 2\n" in certificate
        # A leak is answered with a version above any published, or installations never learn the serial.
        assert b"\nversion 3\n" in (SOURCE_COPY / "Upgrader" / "Upgrade.manifest").read_bytes()
        assert "signed by release key certificate serial 1, product MIVORA" in guide.output[9], guide.output[9]
        assert "signed by release key certificate serial 2, product MIVORA" in guide.output[9], guide.output[9]


def test_the_makers_guide_runs_from_nothing_to_a_published_upgrade(tmp_path):
    blocks = guide_blocks(GUIDE.read_text())
    places = {place for _, place, _ in blocks}
    assert places == {"maker", "server"}, places
    sync_source_copy()
    for leftover in ("Upgrader", "Upgrader-check"):
        shutil.rmtree(SOURCE_COPY / leftover, ignore_errors=True)
    # The maker's upgrade folder, which the guide asks for in prose.
    upgrade = SOURCE_COPY / "Upgrader"
    upgrade.mkdir()
    (upgrade / "Upgrader.exe").write_bytes(b"MZ" + os.urandom(70000))
    (upgrade / "ReadMe.txt").write_text("Mivora upgrade 1\r\n")

    ftp_root = tmp_path / "ftp"
    # A file of an earlier upgrade on the FTP server, which the upload must remove.
    (ftp_root / "Upgrader").mkdir(parents=True)
    (ftp_root / "Upgrader" / "stale.bin").write_bytes(b"old")
    sections_checked = []
    password = secrets.token_hex(8)
    with debian_tree.fresh_tree("maker-guide") as tree, \
            ftpservers.start_pyftpdlib(str(ftp_root), writers=[("maker", password)]) as ftp:
        tree.path("/root/assume-yes.conf").write_text('APT::Get::Assume-Yes "true";\n')
        guide = Guide(tmp_path, ftp, tree, password)
        try:
            for index, (section, place, code) in enumerate(blocks):
                code = guide.replace(code)
                if place == "maker":
                    guide.output[section] = guide.output.get(section, "") + guide.run_maker(code)
                else:
                    if "apt-get install" in code:
                        # The .deb the maker blocks built, copied to the server as the guide says.
                        shutil.copy(server_deb(SOURCE_COPY / "build" / "release"), tree.path("/root"))
                        tree.apt_ready()
                    guide.run_server(code)
                    if "apt-get install" in code:
                        tree.keep_apt_archives()
                last_of_section = index + 1 == len(blocks) or blocks[index + 1][0] != section
                if last_of_section:
                    check_after(section, guide)
                    sections_checked.append(section)
            assert guide.service.stop() == 0
        finally:
            guide.service.kill()
    assert sections_checked == list(range(1, 10)), sections_checked
    assert guide.used == {old for old, _ in guide.replacements}, "a replacement no longer matches the guide"
