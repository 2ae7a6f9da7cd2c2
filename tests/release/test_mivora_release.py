"""mivora-release end to end: key pairs, signed upgrade folders, and every way a folder fails to verify.

The binary comes from the host build: $MIVORA_HOST_BUILD/tools/release/mivora-release (default
<repo>/build/host). The `openssl` command line checks the tool's signatures independently.
"""

import datetime
import hashlib
import os
import pathlib
import resource
import shutil
import signal
import socket
import stat
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
HOST_BUILD = pathlib.Path(os.environ.get("MIVORA_HOST_BUILD") or REPO / "build" / "host")
TOOL = HOST_BUILD / "tools" / "release" / "mivora-release"

MANIFEST = "Upgrade.manifest"
SIGNATURE = "Upgrade.manifest.sig"
VERSION = 7
# Every run ends within moments; one that outlives this hangs (on a pipe, say) and fails its test.
# A guard against waiting forever, not a measure of speed.
RUN_TIMEOUT_SECONDS = 60

# Upgrader.exe is big enough to cross the tool's 64 KiB read size; the other names use the
# punctuation a plain name may hold, and one file is empty.
PACKAGE_FILES = {
    "Upgrader.exe": bytes(range(256)) * 800 + b"tail",
    "Data_file-2.bin": b"\x00\x01\x02 some data",
    "notes(ko)+v7.txt": "업데이트".encode("utf-8"),
    "empty.cfg": b"",
}


def run_tool(*args, preexec_fn=None, cwd=None):
    if not TOOL.exists():
        pytest.fail(f"{TOOL} is missing: build the host preset first (cmake --build --preset host)")
    return subprocess.run(
        [str(TOOL), *map(str, args)], stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_TIMEOUT_SECONDS,
        preexec_fn=preexec_fn, cwd=cwd,
    )


def run_openssl(*args):
    if shutil.which("openssl") is None:
        pytest.fail("the openssl command is missing (apt-get install -y openssl)")
    return subprocess.run(["openssl", *map(str, args)], stdin=subprocess.DEVNULL, capture_output=True, timeout=120)


def text(stream):
    return stream.decode("utf-8", errors="replace")


def assert_fails(result, fragment, status=1):
    err = text(result.stderr)
    assert result.returncode == status, f"exit {result.returncode}, stderr: {err}"
    assert fragment in err, f"{fragment!r} not in stderr: {err}"
    assert result.stdout == b"", f"a failure printed to stdout: {text(result.stdout)}"
    if status != 2:
        lines = err.splitlines()
        assert lines and all(line.startswith("mivora-release: ") for line in lines), err


@pytest.fixture(scope="session")
def keys(tmp_path_factory):
    """Two key pairs made by the tool: the maker's and somebody else's."""
    made = {}
    for owner in ("maker", "other"):
        folder = tmp_path_factory.mktemp("keys") / owner
        result = run_tool("keygen", folder)
        assert result.returncode == 0, text(result.stderr)
        made[owner] = folder
    return made


@pytest.fixture
def package(tmp_path, keys):
    """An upgrade folder signed with the maker's key for VERSION."""
    folder = tmp_path / "Upgrader"
    folder.mkdir()
    for name, data in PACKAGE_FILES.items():
        (folder / name).write_bytes(data)
    result = run_tool("sign", "--key", keys["maker"] / "private.pem", "--version", VERSION, folder)
    assert result.returncode == 0, text(result.stderr)
    return folder


def expected_manifest(files, version):
    lines = ["mivora-upgrade-manifest 1", f"version {version}"]
    for name in sorted(files, key=lambda n: n.encode("utf-8")):
        data = files[name]
        lines.append(f"file {len(data)} {hashlib.sha256(data).hexdigest()} {name}")
    return ("\n".join(lines) + "\n").encode("utf-8")


# --- keygen ---------------------------------------------------------------------------------


def test_keygen_writes_a_matching_rsa3072_pair_with_a_private_file_only_its_owner_reads(keys):
    private, public = keys["maker"] / "private.pem", keys["maker"] / "public.pem"
    assert stat.S_IMODE(private.stat().st_mode) == 0o600
    assert stat.S_IMODE(keys["maker"].stat().st_mode) == 0o700
    assert public.read_bytes().startswith(b"-----BEGIN PUBLIC KEY-----\n")

    shown = run_openssl("pkey", "-pubin", "-in", public, "-noout", "-text")
    assert shown.returncode == 0, text(shown.stderr)
    assert "Public-Key: (3072 bit)" in text(shown.stdout)
    derived = run_openssl("pkey", "-in", private, "-pubout")
    assert derived.returncode == 0, text(derived.stderr)
    assert derived.stdout == public.read_bytes()
    assert keys["maker"].joinpath("public.pem").read_bytes() != keys["other"].joinpath("public.pem").read_bytes()


@pytest.mark.parametrize("existing", ["private.pem", "public.pem"])
def test_keygen_never_overwrites_a_key(tmp_path, existing):
    (tmp_path / existing).write_bytes(b"precious")
    result = run_tool("keygen", tmp_path)
    assert_fails(result, "already exists")
    assert (tmp_path / existing).read_bytes() == b"precious"
    assert sorted(p.name for p in tmp_path.iterdir()) == [existing]


def test_keygen_into_a_folder_whose_parent_is_missing_fails(tmp_path):
    assert_fails(run_tool("keygen", tmp_path / "no" / "such"), "cannot create folder")


# --- sign and verify ------------------------------------------------------------------------


def test_sign_writes_the_manifest_and_verify_accepts_the_folder(package, keys):
    assert (package / MANIFEST).read_bytes() == expected_manifest(PACKAGE_FILES, VERSION)
    assert len((package / SIGNATURE).read_bytes()) == 384

    result = run_tool("verify", "--version", VERSION, "--key", keys["maker"] / "public.pem", package)
    assert result.returncode == 0, text(result.stderr)
    assert text(result.stdout) == f"verified {package}: version {VERSION}, {len(PACKAGE_FILES)} files, signed by a root key\n"


def test_openssl_verifies_the_signature_independently(package, keys):
    result = run_openssl(
        "dgst", "-sha256", "-verify", keys["maker"] / "public.pem",
        "-signature", package / SIGNATURE, package / MANIFEST,
    )
    assert result.returncode == 0, text(result.stderr)
    assert text(result.stdout).strip() == "Verified OK"
    # The same bytes must fail under somebody else's key, or the check above proves nothing.
    other = run_openssl(
        "dgst", "-sha256", "-verify", keys["other"] / "public.pem",
        "-signature", package / SIGNATURE, package / MANIFEST,
    )
    assert other.returncode != 0


def test_signing_again_replaces_the_manifest_and_its_signature(package, keys):
    (package / "added.dll").write_bytes(b"new in version 8")
    result = run_tool("sign", "--key", keys["maker"] / "private.pem", "--version", 8, package)
    assert result.returncode == 0, text(result.stderr)
    assert (package / MANIFEST).read_bytes() == expected_manifest(
        {**PACKAGE_FILES, "added.dll": b"new in version 8"}, 8
    )
    public = keys["maker"] / "public.pem"
    assert run_tool("verify", "--key", public, "--version", 8, package).returncode == 0
    assert_fails(run_tool("verify", "--key", public, "--version", VERSION, package), "not 7")


def flip_byte(path, offset=1000):
    data = bytearray(path.read_bytes())
    data[offset] ^= 0x01
    path.write_bytes(bytes(data))


def write_file(path, data=b"planted"):
    path.write_bytes(data)


def make_2048_key(folder, public):
    private = folder / "rsa2048.pem"
    assert run_openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", private).returncode == 0
    if not public:
        return private
    out = folder / "rsa2048.pub.pem"
    assert run_openssl("pkey", "-in", private, "-pubout", "-out", out).returncode == 0
    return out


# Each case changes the signed folder (or the command) in one way; the message must name it.
VERIFY_FAILURES = [
    ("tampered file", lambda f: flip_byte(f / "Upgrader.exe"), {}, '"Upgrader.exe" does not match its SHA-256'),
    ("truncated file", lambda f: write_file(f / "Data_file-2.bin", b"\x00"), {},
     '"Data_file-2.bin" is 1 bytes; the manifest says %d' % len(PACKAGE_FILES["Data_file-2.bin"])),
    ("extra file", lambda f: write_file(f / "version.dll"), {}, '"version.dll" is not listed in the manifest'),
    ("extra file differing only in case", lambda f: write_file(f / "upgrader.exe"), {}, '"upgrader.exe" is not listed'),
    ("extra subdirectory", lambda f: (f / "sub").mkdir(), {}, '"sub" is a subdirectory'),
    ("missing file", lambda f: (f / "Data_file-2.bin").unlink(), {}, '"Data_file-2.bin" is missing'),
    ("missing Upgrader.exe", lambda f: (f / "Upgrader.exe").unlink(), {}, '"Upgrader.exe" is missing'),
    ("replayed older package", None, {"version": 8}, "the manifest is for version 7, not 8 (an older package replayed?)"),
    ("newer package than announced", None, {"version": 6}, "the manifest is for version 7, not 6"),
    ("another maker's key", None, {"key": "other"}, "signature check failed"),
    ("tampered manifest", lambda f: write_file(f / MANIFEST, (f / MANIFEST).read_bytes().replace(b"version 7", b"version 8")),
     {"version": 8}, "signature check failed"),
    ("tampered signature", lambda f: flip_byte(f / SIGNATURE, 100), {}, "signature check failed"),
    ("short signature", lambda f: write_file(f / SIGNATURE, (f / SIGNATURE).read_bytes()[:256]), {},
     "is 256 bytes; an RSA-3072 signature has 384"),
    ("missing signature", lambda f: (f / SIGNATURE).unlink(), {}, f"{SIGNATURE} is missing"),
    ("missing manifest", lambda f: (f / MANIFEST).unlink(), {}, f"{MANIFEST} is missing"),
    ("missing folder", lambda f: shutil.rmtree(f), {}, "does not exist"),
    ("folder that is a named pipe", lambda f: (shutil.rmtree(f), os.mkfifo(f)), {}, "is not a folder"),
    ("missing key file", None, {"key": "nowhere"}, "cannot read"),
    ("key that is a named pipe", None, {"key": "pipe"}, "pipe.pem is not a regular file (a named pipe)"),
    ("key file that is no key", None, {"key": "garbage"}, "is not a PEM public key"),
    ("private key given to verify", None, {"key": "private"}, "is a private key"),
    ("RSA-2048 key", None, {"key": "rsa2048"}, "is RSA-2048; packages are signed with RSA-3072"),
]


@pytest.mark.parametrize("mutate,options,message", [c[1:] for c in VERIFY_FAILURES], ids=[c[0] for c in VERIFY_FAILURES])
def test_verify_fails_with_a_message_that_names_the_fault(package, keys, tmp_path, mutate, options, message):
    key = {
        "other": keys["other"] / "public.pem",
        "nowhere": tmp_path / "nowhere.pem",
        "garbage": tmp_path / "garbage.pem",
        "private": keys["maker"] / "private.pem",
        "rsa2048": None,
        "pipe": tmp_path / "pipe.pem",
        None: keys["maker"] / "public.pem",
    }[options.get("key")]
    if options.get("key") == "pipe":
        os.mkfifo(key)
    if options.get("key") == "garbage":
        key.write_bytes(b"-----BEGIN PUBLIC KEY-----\nnot base64 at all\n-----END PUBLIC KEY-----\n")
    if options.get("key") == "rsa2048":
        key = make_2048_key(tmp_path, public=True)
    if mutate:
        mutate(package)
    result = run_tool("verify", "--key", key, "--version", options.get("version", VERSION), package)
    assert_fails(result, message)


def test_verify_reports_every_bad_file_not_only_the_first(package, keys):
    flip_byte(package / "Upgrader.exe")
    (package / "Data_file-2.bin").unlink()
    write_file(package / "planted.dll")
    result = run_tool("verify", "--key", keys["maker"] / "public.pem", "--version", VERSION, package)
    assert_fails(result, "does not verify")
    err = text(result.stderr)
    for fault in ('"Upgrader.exe" does not match', '"Data_file-2.bin" is missing', '"planted.dll" is not listed'):
        assert fault in err, err


def make_encrypted_key(folder, keys):
    out = folder / "encrypted.pem"
    made = run_openssl("pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", keys["maker"] / "private.pem",
                       "-out", out, "-passout", "pass:secret")
    assert made.returncode == 0, text(made.stderr)
    return out


SIGN_FAILURES = [
    ("no Upgrader.exe", lambda f: (f / "Upgrader.exe").unlink(), None, "has no Upgrader.exe"),
    ("missing folder", lambda f: shutil.rmtree(f), None, "does not exist"),
    ("folder that is a named pipe", lambda f: (shutil.rmtree(f), os.mkfifo(f)), None, "is not a folder"),
    ("subdirectory", lambda f: (f / "Patch").mkdir(), None, '"Patch" is a subdirectory'),
    ("symbolic link", lambda f: (f / "link.dll").symlink_to(f / "empty.cfg"), None, '"link.dll" is not a regular file'),
    ("name Windows cannot store", lambda f: write_file(f / "a:b.txt"), None, "name contains ':'"),
    ("names differing only in case", lambda f: write_file(f / "upgrader.EXE"), None, "differ only in letter case"),
    ("the manifest's name in other case", lambda f: write_file(f / "upgrade.manifest"), None,
     "name is kept for the manifest"),
    ("missing key file", None, "nowhere", "cannot read"),
    ("key that is a named pipe", None, "pipe", "pipe.pem is not a regular file (a named pipe)"),
    ("key file that is no key", None, "garbage", "is not a PEM private key"),
    ("public key given to sign", None, "public", "is a public key; signing needs the private key"),
    ("RSA-2048 key", None, "rsa2048", "is RSA-2048"),
    ("key with a passphrase and no terminal", None, "encrypted", "cannot decrypt"),
]


@pytest.mark.parametrize("mutate,key_kind,message", [c[1:] for c in SIGN_FAILURES], ids=[c[0] for c in SIGN_FAILURES])
def test_sign_refuses_and_leaves_the_old_signature_alone(package, keys, tmp_path, mutate, key_kind, message):
    before = {name: (package / name).read_bytes() for name in (MANIFEST, SIGNATURE)}
    key = {
        None: keys["maker"] / "private.pem",
        "nowhere": tmp_path / "nowhere.pem",
        "garbage": tmp_path / "garbage.pem",
        "public": keys["maker"] / "public.pem",
        "pipe": tmp_path / "pipe.pem",
    }.get(key_kind)
    if key_kind == "pipe":
        os.mkfifo(key)
    elif key_kind == "garbage":
        key.write_bytes(b"this is not a key\n")
    elif key_kind == "rsa2048":
        key = make_2048_key(tmp_path, public=False)
    elif key_kind == "encrypted":
        key = make_encrypted_key(tmp_path, keys)
    if mutate:
        mutate(package)
    assert_fails(run_tool("sign", "--key", key, "--version", 8, package), message)
    if package.is_dir():
        assert {name: (package / name).read_bytes() for name in before} == before


# --- links and special files ----------------------------------------------------------------


def snapshot(root):
    """Every entry under root with its type and its link target or bytes, links not followed."""
    state = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = pathlib.Path(dirpath, name)
            mode = path.lstat().st_mode
            if stat.S_ISLNK(mode):
                state[str(path)] = ("link", os.readlink(path))
            elif stat.S_ISREG(mode):
                state[str(path)] = ("file", path.read_bytes())
            else:
                state[str(path)] = (stat.S_IFMT(mode), None)
    return state


def make_socket(path):
    # A socket's path must fit in 108 bytes; pytest's temporary folders can be longer than that.
    cwd = os.getcwd()
    os.chdir(path.parent)
    try:
        with socket.socket(socket.AF_UNIX) as sock:
            sock.bind(path.name)
    finally:
        os.chdir(cwd)


def make_device(path):
    try:
        os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))  # what /dev/null is
    except PermissionError:
        pytest.skip("making a device file needs CAP_MKNOD")


def link_outside(path, outside):
    """A link to a regular file outside the folder with the bytes the manifest lists for the name, if any:
    read through the link, the file would match."""
    target = outside / ("copy-of-" + path.name)
    target.write_bytes(PACKAGE_FILES.get(path.name, b"planted"))
    path.symlink_to(target)


# name, how to put it at a path (given the path and a folder outside the package), the message part
SPECIAL_ENTRIES = [
    ("link to a file outside", link_outside, "is not a regular file (a symbolic link)"),
    ("link to a file beside it", lambda p, o: p.symlink_to("Upgrader.exe"), "is not a regular file (a symbolic link)"),
    ("dangling link", lambda p, o: p.symlink_to(o / "nothing-here"), "is not a regular file (a symbolic link)"),
    ("named pipe", lambda p, o: os.mkfifo(p), "is not a regular file (a named pipe)"),
    ("socket", lambda p, o: make_socket(p), "is not a regular file (a socket)"),
    ("device", lambda p, o: make_device(p), "is not a regular file (a device)"),
    ("subfolder", lambda p, o: p.mkdir(), "is a subdirectory"),
]


@pytest.mark.parametrize("make,message", [c[1:] for c in SPECIAL_ENTRIES], ids=[c[0] for c in SPECIAL_ENTRIES])
@pytest.mark.parametrize("command", ["sign", "verify"])
def test_a_package_file_that_is_no_regular_file_is_refused_by_name(package, keys, tmp_path, command, make, message):
    outside = tmp_path / "outside"
    outside.mkdir()
    # verify meets it in place of a listed file, sign as a file about to be listed.
    name = "Data_file-2.bin" if command == "verify" else "extra.dll"
    path = package / name
    path.unlink(missing_ok=True)
    make(path, outside)
    before = snapshot(tmp_path)
    key = keys["maker"] / ("private.pem" if command == "sign" else "public.pem")
    result = run_tool(command, "--key", key, "--version", VERSION, package)
    assert_fails(result, f'"{name}" {message}')
    assert snapshot(tmp_path) == before


def link_to_another_signed_folder(folder, tmp_path, keys):
    """Manifest and signature are links to those of a signed copy of the folder: followed, they verify."""
    other = tmp_path / "other"
    shutil.copytree(folder, other)
    signed = run_tool("sign", "--key", keys["maker"] / "private.pem", "--version", VERSION, other)
    assert signed.returncode == 0, text(signed.stderr)
    for name in (MANIFEST, SIGNATURE):
        (folder / name).unlink()
        (folder / name).symlink_to(other / name)


def replace_with(name, make):
    def replace(folder, tmp_path, keys):
        (folder / name).unlink()
        make(folder / name, tmp_path)
    return replace


# Faults at the manifest's and the signature's own names: name, command, fault, message part.
PACKAGE_FILE_FAULTS = [
    ("sign: dangling manifest link", "sign",
     replace_with(MANIFEST, lambda p, t: p.symlink_to(t / "elsewhere" / "planted.manifest")),
     f"{MANIFEST} is not a regular file (a symbolic link)"),
    ("sign: manifest is a named pipe", "sign", replace_with(MANIFEST, lambda p, t: os.mkfifo(p)),
     f"{MANIFEST} is not a regular file (a named pipe)"),
    ("sign: signature is a named pipe", "sign", replace_with(SIGNATURE, lambda p, t: os.mkfifo(p)),
     f"{SIGNATURE} is not a regular file (a named pipe)"),
    ("sign: signature is a folder", "sign", replace_with(SIGNATURE, lambda p, t: p.mkdir()),
     f"{SIGNATURE} is not a regular file (a folder)"),
    ("verify: both linked to another signed folder", "verify", link_to_another_signed_folder,
     f"{MANIFEST} is not a regular file (a symbolic link)"),
    ("verify: manifest is a named pipe", "verify", replace_with(MANIFEST, lambda p, t: os.mkfifo(p)),
     f"{MANIFEST} is not a regular file (a named pipe)"),
    ("verify: signature is a named pipe", "verify", replace_with(SIGNATURE, lambda p, t: os.mkfifo(p)),
     f"{SIGNATURE} is not a regular file (a named pipe)"),
    ("verify: signature is a socket", "verify", replace_with(SIGNATURE, lambda p, t: make_socket(p)),
     f"{SIGNATURE} is not a regular file (a socket)"),
]


@pytest.mark.parametrize("command,fault,message", [c[1:] for c in PACKAGE_FILE_FAULTS],
                         ids=[c[0] for c in PACKAGE_FILE_FAULTS])
def test_a_manifest_or_signature_that_is_no_regular_file_is_refused_and_nothing_changes(
        package, keys, tmp_path, command, fault, message):
    (tmp_path / "elsewhere").mkdir()
    fault(package, tmp_path, keys)
    before = snapshot(tmp_path)
    key = keys["maker"] / ("private.pem" if command == "sign" else "public.pem")
    result = run_tool(command, "--key", key, "--version", VERSION, package)
    assert_fails(result, message)
    # Nothing written anywhere: not through a link, not at its target, no temporary file left.
    assert snapshot(tmp_path) == before
    assert not (tmp_path / "elsewhere" / "planted.manifest").exists()


def test_sign_never_writes_through_a_signature_linked_to_the_private_key(package, keys, tmp_path):
    key_folder = tmp_path / "keys"
    key_folder.mkdir()
    key = key_folder / "private.pem"
    shutil.copyfile(keys["maker"] / "private.pem", key)
    secret = key.read_bytes()
    (package / SIGNATURE).unlink()
    (package / SIGNATURE).symlink_to(pathlib.Path("..") / "keys" / "private.pem")

    result = run_tool("sign", "--key", key, "--version", VERSION, package)
    assert_fails(result, f"{SIGNATURE} is not a regular file (a symbolic link)")
    assert key.read_bytes() == secret
    assert os.readlink(package / SIGNATURE) == os.path.join("..", "keys", "private.pem")

    # Once the link is gone, the same key signs the folder and is still the same key.
    (package / SIGNATURE).unlink()
    assert run_tool("sign", "--key", key, "--version", VERSION, package).returncode == 0
    assert key.read_bytes() == secret
    assert run_tool("verify", "--key", keys["maker"] / "public.pem", "--version", VERSION, package).returncode == 0


@pytest.mark.parametrize("name", [MANIFEST, SIGNATURE])
def test_sign_replaces_a_hard_linked_manifest_or_signature_instead_of_writing_into_it(package, keys, tmp_path, name):
    # A hard link is a regular file, so sign takes it; but the bytes behind the other name (here a
    # copy of the private key) must stay what they were.
    key = tmp_path / "private.pem"
    shutil.copyfile(keys["maker"] / "private.pem", key)
    secret = key.read_bytes()
    (package / name).unlink()
    os.link(key, package / name)

    result = run_tool("sign", "--key", key, "--version", 8, package)
    assert result.returncode == 0, text(result.stderr)
    assert key.read_bytes() == secret
    assert (package / name).stat().st_nlink == 1
    assert stat.S_IMODE((package / name).stat().st_mode) == 0o644
    assert (package / MANIFEST).read_bytes() == expected_manifest(PACKAGE_FILES, 8)
    assert run_tool("verify", "--key", keys["maker"] / "public.pem", "--version", 8, package).returncode == 0


def test_a_folder_given_as_a_link_is_followed_once_and_its_files_are_signed_in_place(package, keys, tmp_path):
    link = tmp_path / "current"
    link.symlink_to(package, target_is_directory=True)
    (package / MANIFEST).unlink()
    (package / SIGNATURE).unlink()

    signed = run_tool("sign", "--key", keys["maker"] / "private.pem", "--version", VERSION, link)
    assert signed.returncode == 0, text(signed.stderr)
    assert link.is_symlink()
    assert (package / MANIFEST).read_bytes() == expected_manifest(PACKAGE_FILES, VERSION)
    verified = run_tool("verify", "--key", keys["maker"] / "public.pem", "--version", VERSION, link)
    assert verified.returncode == 0, text(verified.stderr)


def limit_file_size(ignore_the_signal):
    """For preexec_fn: writes past 64 bytes fail. With SIGXFSZ ignored, write() reports EFBIG; without,
    the kernel kills the writer mid-write, as a crash or a power cut would."""
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (64, 64))
        if ignore_the_signal:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    return apply


def test_a_sign_whose_write_fails_keeps_the_old_files_and_leaves_no_temporary_file(package, keys):
    (package / "added.dll").write_bytes(b"new in version 8")
    before = snapshot(package)
    result = run_tool("sign", "--key", keys["maker"] / "private.pem", "--version", 8, package,
                      preexec_fn=limit_file_size(ignore_the_signal=True))
    assert_fails(result, "File too large")
    assert snapshot(package) == before
    assert (package / MANIFEST).read_bytes() == expected_manifest(PACKAGE_FILES, VERSION)


def test_a_sign_killed_while_writing_keeps_the_old_manifest_and_the_leftover_is_reported(package, keys):
    (package / "added.dll").write_bytes(b"new in version 8")
    killed = run_tool("sign", "--key", keys["maker"] / "private.pem", "--version", 8, package,
                      preexec_fn=limit_file_size(ignore_the_signal=False))
    assert killed.returncode == -signal.SIGXFSZ, text(killed.stderr)
    assert (package / MANIFEST).read_bytes() == expected_manifest(PACKAGE_FILES, VERSION)
    public = keys["maker"] / "public.pem"
    leftovers = [p for p in package.iterdir() if p.name not in PACKAGE_FILES and p.name not in
                 (MANIFEST, SIGNATURE, "added.dll")]
    assert len(leftovers) == 1, leftovers
    leftover = leftovers[0].name
    assert leftover.startswith("."), leftover

    # The half-written file is never taken for a package file, and is named so that it can go.
    report = f'"{leftover}" is left over from an interrupted sign; delete it'
    assert_fails(run_tool("sign", "--key", keys["maker"] / "private.pem", "--version", 8, package), report)
    assert_fails(run_tool("verify", "--key", public, "--version", VERSION, package), report)
    (package / leftover).unlink()
    assert run_tool("sign", "--key", keys["maker"] / "private.pem", "--version", 8, package).returncode == 0
    assert run_tool("verify", "--key", public, "--version", 8, package).returncode == 0


# --- names and sizes the launcher cannot fetch ----------------------------------------------

FOUR_GIB = 4 * 1024 ** 3

# name, size (None: a few bytes), the message for it. The 4 GiB file is sparse: it costs no disk,
# and the tool must refuse it by its size alone, before hashing it.
UNFETCHABLE_FILES = [
    ("blank in the name", "Data file.bin", None,
     'file "Data file.bin": name contains a blank (FTP listings split names at blanks)'),
    ("name not ASCII", "\ud55c\uae00.txt", None,
     'file "\ud55c\uae00.txt": name is not ASCII (FTP carries names in the ANSI code page)'),
    ("control character in the name", "tab\there.txt", None,
     'file "tab\\x09here.txt": name contains a control character'),
    ("4 GiB file", "big.bin", FOUR_GIB,
     f'file "big.bin": size {FOUR_GIB} is 4 GiB or more (the launcher counts a file\'s bytes in 32 bits)'),
]


def add_unfetchable(folder, name, size):
    path = folder / name
    path.write_bytes(b"payload")
    if size is not None:
        os.truncate(path, size)


def signed_files(folder):
    return {name: (folder / name).read_bytes() for name in (MANIFEST, SIGNATURE)}


@pytest.mark.parametrize("name,size,message", [c[1:] for c in UNFETCHABLE_FILES], ids=[c[0] for c in UNFETCHABLE_FILES])
@pytest.mark.parametrize("command", ["sign", "verify"])
def test_a_file_the_launcher_cannot_fetch_is_refused_naming_the_file_and_the_rule(package, keys, command, name, size,
                                                                                  message):
    add_unfetchable(package, name, size)
    before = signed_files(package)
    key = keys["maker"] / ("private.pem" if command == "sign" else "public.pem")
    result = run_tool(command, "--key", key, "--version", VERSION, package)
    assert_fails(result, message)
    assert signed_files(package) == before


@pytest.mark.parametrize("command", ["sign", "verify"])
def test_every_file_the_launcher_cannot_fetch_gets_its_own_line(package, keys, command):
    for _, name, size, _ in UNFETCHABLE_FILES:
        add_unfetchable(package, name, size)
    (package / "link.dll").symlink_to("Upgrader.exe")
    before = signed_files(package)
    key = keys["maker"] / ("private.pem" if command == "sign" else "public.pem")
    result = run_tool(command, "--key", key, "--version", VERSION, package)
    last = f"cannot sign {package}" if command == "sign" else f"{package} does not verify"
    assert_fails(result, last)
    lines = text(result.stderr).splitlines()
    expected = [message for _, _, _, message in UNFETCHABLE_FILES] + ['"link.dll" is not a regular file']
    for message in expected:
        assert sum(message in line for line in lines) == 1, (message, lines)
    # One line per faulty file and the closing line: the sound files are not blamed.
    assert len(lines) == len(expected) + 1, lines
    assert lines[-1] == f"mivora-release: {last}"
    assert signed_files(package) == before


def manifest_listing(entries, version):
    """Manifest text for (name, size, data) entries, in the format the tool writes, whatever the names."""
    lines = ["mivora-upgrade-manifest 1", f"version {version}"]
    for name, size, data in sorted(entries, key=lambda e: e[0].encode("utf-8")):
        lines.append(f"file {size} {hashlib.sha256(data).hexdigest()} {name}")
    return ("\n".join(lines) + "\n").encode("utf-8")


@pytest.mark.parametrize("name,size,message", [c[1:] for c in UNFETCHABLE_FILES if "\t" not in c[1]],
                         ids=[c[0] for c in UNFETCHABLE_FILES if "\t" not in c[1]])
def test_verify_refuses_a_signed_manifest_that_lists_a_file_the_launcher_cannot_fetch(package, keys, name, size,
                                                                                    message):
    # As an older release tool signed them: the signature is good, the listing is not.
    add_unfetchable(package, name, size)
    upgrader = PACKAGE_FILES["Upgrader.exe"]
    listed = [("Upgrader.exe", len(upgrader), upgrader), (name, size or len(b"payload"), b"payload")]
    (package / MANIFEST).write_bytes(manifest_listing(listed, VERSION))
    for other in PACKAGE_FILES:
        if other != "Upgrader.exe":
            (package / other).unlink()
    signed = run_openssl("dgst", "-sha256", "-sign", keys["maker"] / "private.pem",
                         "-out", package / SIGNATURE, package / MANIFEST)
    assert signed.returncode == 0, text(signed.stderr)

    result = run_tool("verify", "--key", keys["maker"] / "public.pem", "--version", VERSION, package)
    assert_fails(result, f"{MANIFEST} is malformed: {message}")


# --- command line ---------------------------------------------------------------------------

USAGE_ERRORS = [
    ([], "no command given"),
    (["publish"], 'unknown command "publish"'),
    (["keygen"], "keygen takes exactly one folder"),
    (["keygen", "a", "b"], "keygen takes exactly one folder"),
    (["sign", "--version", "7", "FOLDER"], "--key is missing"),
    (["verify", "--key", "KEY", "FOLDER"], "--version is missing"),
    (["verify", "--key", "KEY", "--version", "7"], "the folder is missing"),
    (["verify", "--key", "KEY", "--version", "7", "FOLDER", "FOLDER"], "more than one folder"),
    (["sign", "--key", "KEY", "--key", "KEY", "--version", "7", "FOLDER"], "--key given twice"),
    (["verify", "--key", "KEY", "--version"], "--version needs a value"),
    (["sign", "--force", "--key", "KEY", "--version", "7", "FOLDER"], "unknown option --force"),
    (["sign", "--key", "KEY", "--version", "seven", "FOLDER"], 'not "seven"'),
    (["sign", "--key", "KEY", "--version", "65536", "FOLDER"], 'not "65536"'),
    (["sign", "--key", "KEY", "--version", "-1", "FOLDER"], 'not "-1"'),
    (["sign", "--key", "KEY", "--version", "", "FOLDER"], 'not ""'),
    # A word starting with '-' is never taken for a file or folder name.
    (["keygen", "-k"], 'keygen takes a folder, not "-k"'),
    (["keygen", "-"], 'keygen takes a folder, not "-"'),
    (["verify", "--key", "KEY", "--version", "7", "-"], "unknown option -"),
    (["sign", "--key", "-KEY", "--version", "7", "FOLDER"], 'needs a file name, not "-KEY"'),
    (["sign", "--key", "--version", "7", "FOLDER"], "--key needs a value"),
]


@pytest.mark.parametrize("args,message", USAGE_ERRORS, ids=[" ".join(a) or "nothing" for a, _ in USAGE_ERRORS])
def test_bad_usage_exits_2_with_the_usage(package, keys, args, message):
    # Real paths for the placeholders, so that only the command line itself can be at fault.
    real = {"KEY": str(keys["maker"] / "private.pem"), "FOLDER": str(package)}
    result = run_tool(*[real.get(a, a) for a in args])
    assert_fails(result, message, status=2)
    assert "usage: mivora-release keygen DIR" in text(result.stderr)
    assert (package / MANIFEST).read_bytes() == expected_manifest(PACKAGE_FILES, VERSION)


# --- release keys: certify, sign --certificate, verify with roots, show ------------------------

CERTIFICATE = "Upgrade.cert"


def utc(days_from_now):
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=days_from_now)
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


@pytest.fixture(scope="session")
def release_keys(tmp_path_factory, keys):
    """The maker's key as root 1, another root, and two release keys."""
    made = {"root": keys["maker"], "root2": keys["other"]}
    for owner in ("release", "release2"):
        folder = tmp_path_factory.mktemp("keys") / owner
        result = run_tool("keygen", folder)
        assert result.returncode == 0, text(result.stderr)
        made[owner] = folder
    return made


WINDOW = (utc(-1), utc(90))


def certify(keys, out, roots=("root",), release="release", serial=2, window=WINDOW, product=None):
    args = ["certify"]
    for root in roots:
        args += ["--root", keys[root] / "private.pem"]
    args += ["--release-key", keys[release] / "public.pem", "--serial", serial,
             "--not-before", window[0], "--not-after", window[1], "--out", out]
    if product:
        args += ["--product", product]
    return run_tool(*args)


@pytest.fixture
def certified(tmp_path, release_keys):
    """A folder signed by the release key with a certificate the root signed (serial 2)."""
    cert = tmp_path / "release.cert"
    result = certify(release_keys, cert)
    assert result.returncode == 0, text(result.stderr)
    folder = tmp_path / "Upgrader"
    folder.mkdir()
    for name, data in PACKAGE_FILES.items():
        (folder / name).write_bytes(data)
    result = run_tool("sign", "--key", release_keys["release"] / "private.pem", "--certificate", cert,
                      "--version", VERSION, folder)
    assert result.returncode == 0, text(result.stderr)
    return folder, cert


def verify_args(keys, folder, roots=("root",), *extra):
    args = ["verify"]
    for root in roots:
        args += ["--key", keys[root] / "public.pem"]
    return [*args, *extra, "--version", VERSION, folder]


def test_certify_writes_a_certificate_that_show_describes(tmp_path, release_keys):
    cert = tmp_path / "release.cert"
    result = certify(release_keys, cert, roots=("root", "root2"), serial=7, product="MIVORA")
    assert result.returncode == 0, text(result.stderr)
    assert f"serial 7, product MIVORA, valid {WINDOW[0]} to {WINDOW[1]}" in text(result.stdout)
    lines = cert.read_text().splitlines()
    assert lines[:5] == ["mivora-release-certificate 1", "product MIVORA", "serial 7",
                         f"not-before {WINDOW[0]}", f"not-after {WINDOW[1]}"]
    der = run_openssl("pkey", "-pubin", "-in", release_keys["release"] / "public.pem", "-outform", "DER").stdout
    assert lines[5] == "key " + der.hex()
    signatures = [line.split(" ")[1] for line in lines[6:]]
    assert len(signatures) == 2 and signatures == sorted(signatures)
    assert all(line.startswith("root-signature ") for line in lines[6:])
    # Each root's signature is an ordinary RSA-SHA256 signature over the first six lines.
    body = tmp_path / "body"
    body.write_text("\n".join(lines[:6]) + "\n")
    verified_by = []
    for root in ("root", "root2"):
        for index, signature in enumerate(signatures):
            sig_file = tmp_path / f"sig{index}"
            sig_file.write_bytes(bytes.fromhex(signature))
            if run_openssl("dgst", "-sha256", "-verify", release_keys[root] / "public.pem",
                           "-signature", sig_file, body).returncode == 0:
                verified_by.append(root)
    assert sorted(verified_by) == ["root", "root2"]

    shown = run_tool("show", cert)
    assert shown.returncode == 0, text(shown.stderr)
    for fact in ("serial:       7", f"not before:   {WINDOW[0]}", f"not after:    {WINDOW[1]}", "product:      MIVORA",
                 "root signatures: 2", "within its window"):
        assert fact in text(shown.stdout)


CERTIFY_REFUSALS = [
    # id, changes to the certify call, exit status, message
    pytest.param({"window": (WINDOW[1], WINDOW[0])}, 1, "--not-after must come after --not-before", id="backwards"),
    pytest.param({"window": (WINDOW[0], WINDOW[0])}, 1, "--not-after must come after --not-before", id="empty"),
    pytest.param({"window": ("2026-02-30T00:00:00Z", WINDOW[1])}, 2, "--not-before must be a UTC time",
                 id="no-such-day"),
    pytest.param({"window": ("2026-01-01", WINDOW[1])}, 2, "--not-before must be a UTC time", id="date-only"),
    pytest.param({"serial": 0}, 2, "--serial must be a whole number from 1", id="serial-0"),
    pytest.param({"serial": 4294967296}, 2, "--serial must be a whole number from 1", id="serial-too-large"),
    # Revoking means certifying a higher serial: the top of the range is left for that.
    pytest.param({"serial": 4294967295}, 2, "kept so that this key can always be revoked", id="serial-at-the-top"),
    pytest.param({"serial": 2147483648}, 2, "kept so that this key can always be revoked", id="serial-upper-half"),
    pytest.param({"product": "MI VORA"}, 2, "--product must be", id="product-with-a-blank"),
    pytest.param({"roots": ("release",)}, 1, "is the release key itself", id="root-is-the-release-key"),
    pytest.param({"roots": ("root", "root")}, 1, "given twice as --root", id="same-root-twice"),
]


@pytest.mark.parametrize("changes, status, message", CERTIFY_REFUSALS)
def test_certify_refuses_and_writes_nothing(tmp_path, release_keys, changes, status, message):
    cert = tmp_path / "release.cert"
    assert_fails(certify(release_keys, cert, **changes), message, status=status)
    assert not cert.exists()


def test_certify_never_overwrites_a_certificate_nor_signs_with_a_public_key(tmp_path, release_keys):
    cert = tmp_path / "release.cert"
    cert.write_text("earlier")
    assert_fails(certify(release_keys, cert), "already exists")
    assert cert.read_text() == "earlier"
    result = run_tool("certify", "--root", release_keys["root"] / "public.pem", "--release-key",
                      release_keys["release"] / "public.pem", "--serial", 1, "--not-before", WINDOW[0],
                      "--not-after", WINDOW[1], "--out", tmp_path / "other.cert")
    assert_fails(result, "is a public key")


def test_a_certified_folder_verifies_and_names_the_certificate(certified, release_keys):
    folder, cert = certified
    assert (folder / CERTIFICATE).read_bytes() == cert.read_bytes()
    assert CERTIFICATE.encode() not in (folder / MANIFEST).read_bytes(), "the certificate is listed"
    result = run_tool(*verify_args(release_keys, folder))
    assert result.returncode == 0, text(result.stderr)
    assert f"release key certificate serial 2, product MIVORA, valid {WINDOW[0]} to {WINDOW[1]}" in text(result.stdout)
    # The release key's own signature is plain RSA-SHA256 over the manifest.
    public = tmp_path_of(folder) / "release.pub.pem"
    public.write_bytes((release_keys["release"] / "public.pem").read_bytes())
    assert run_openssl("dgst", "-sha256", "-verify", public, "-signature", folder / SIGNATURE,
                       folder / MANIFEST).returncode == 0


def tmp_path_of(folder):
    return pathlib.Path(folder).parent


VERIFY_CASES = [
    # id, roots, extra options, None when it verifies, else the message
    pytest.param(("root",), [], None, id="one-root"),
    pytest.param(("root2", "root"), [], None, id="second-of-two-roots-k1"),
    pytest.param(("root", "root2"), ["--threshold", "2"], "signed by 1 of the 2 root keys given; 2 must sign it",
                 id="one-signature-short"),
    pytest.param(("root2",), [], "signed by 0 of the 1 root keys given", id="wrong-root"),
    pytest.param(("root",), ["--at", utc(91)], "the certificate expired at", id="expired-at"),
    pytest.param(("root",), ["--at", utc(-2)], "is not valid before", id="not-yet-valid-at"),
    pytest.param(("root",), ["--at", WINDOW[0]], None, id="first-second"),
    pytest.param(("root",), ["--min-serial", "3"], "below the highest serial accepted, 3", id="revoked"),
    pytest.param(("root",), ["--min-serial", "2"], None, id="serial-equal"),
    pytest.param(("root",), ["--product", "KORVEL"], 'for product "MIVORA", not "KORVEL"', id="other-product"),
    # An installation's CERT_NOT_BEFORE ahead of the clock: judged at that time, as the launcher does.
    pytest.param(("root",), ["--min-not-before", utc(91)], "the certificate expired at", id="not-before-floor-ahead"),
    pytest.param(("root",), ["--min-not-before", utc(31), "--at", utc(-2)], None, id="not-before-floor-over-at"),
    # One root listed twice is one root: it cannot make up a threshold of 2.
    pytest.param(("root", "root"), [], "is given twice as --key", id="same-root-twice"),
    pytest.param(("root", "root"), ["--threshold", "2"], "is given twice as --key", id="same-root-twice-k2"),
]


@pytest.mark.parametrize("roots, extra, message", VERIFY_CASES)
def test_verify_judges_the_certificate_as_the_launcher(certified, release_keys, roots, extra, message):
    folder, _ = certified
    result = run_tool(*verify_args(release_keys, folder, roots, *extra))
    if message is None:
        assert result.returncode == 0, text(result.stderr)
        assert "verified" in text(result.stdout)
    else:
        assert_fails(result, message)


def test_verify_with_two_roots_and_threshold_2_takes_a_certificate_both_signed(tmp_path, release_keys, certified):
    folder, _ = certified
    both = tmp_path / "both.cert"
    assert certify(release_keys, both, roots=("root", "root2")).returncode == 0
    (folder / CERTIFICATE).write_bytes(both.read_bytes())
    result = run_tool(*verify_args(release_keys, folder, ("root", "root2"), "--threshold", "2"))
    assert result.returncode == 0, text(result.stderr)


def test_a_root_signed_folder_needs_threshold_1(package, keys):
    result = run_tool("verify", "--key", keys["maker"] / "public.pem", "--key", keys["other"] / "public.pem",
                      "--threshold", "2", "--version", VERSION, package)
    assert_fails(result, "accepts no package signed by one root")
    result = run_tool("verify", "--key", keys["other"] / "public.pem", "--key", keys["maker"] / "public.pem",
                      "--version", VERSION, package)
    assert result.returncode == 0, text(result.stderr)
    assert "signed by a root key" in text(result.stdout)


def test_verify_refuses_a_certificate_for_another_release_key(tmp_path, release_keys, certified):
    folder, _ = certified
    other = tmp_path / "other.cert"
    assert certify(release_keys, other, release="release2").returncode == 0
    (folder / CERTIFICATE).write_bytes(other.read_bytes())
    assert_fails(run_tool(*verify_args(release_keys, folder)), "not signed with the certificate's release key")


@pytest.mark.parametrize("mutate, message, show_message", [
    pytest.param(lambda data: data[:-1], "is malformed: truncated", "not a release key certificate: truncated",
                 id="truncated"),
    pytest.param(lambda data: data + b"extra\n", "is malformed: expected the root-signature line",
                 "not a release key certificate: expected the root-signature line", id="trailing"),
    pytest.param(lambda data: data.replace(b"serial 2", b"serial 9"), "signed by 0 of the 1", None,
                 id="serial-changed"),
    pytest.param(lambda data: data * 8, "larger than 12288 bytes", "larger than 12288 bytes", id="oversized"),
])
def test_verify_and_show_refuse_a_damaged_certificate(certified, release_keys, mutate, message, show_message):
    folder, _ = certified
    path = folder / CERTIFICATE
    path.write_bytes(mutate(path.read_bytes()))
    assert_fails(run_tool(*verify_args(release_keys, folder)), message)
    shown = run_tool("show", path)
    if show_message is None:
        # Show reads the words; whether roots signed them is verify's question.
        assert shown.returncode == 0 and "serial:       9" in text(shown.stdout)
    else:
        assert_fails(shown, show_message)


SIGN_REFUSALS = [
    # id, certificate made by, release key that signs, message
    pytest.param({}, "release2", "is not the release key that", id="key-mismatch"),
    pytest.param({"window": (utc(-100), utc(-10))}, "release", "expired at", id="expired"),
    pytest.param({"window": (utc(10), utc(100))}, "release", "is not valid before", id="not-yet-valid"),
    pytest.param({"product": "KORVEL"}, "release", 'is for product "KORVEL", not "MIVORA"', id="other-product"),
]


@pytest.mark.parametrize("changes, signer, message", SIGN_REFUSALS)
def test_sign_refuses_a_certificate_the_launcher_would_refuse(package, tmp_path, release_keys, changes, signer,
                                                             message):
    cert = tmp_path / "release.cert"
    assert certify(release_keys, cert, **changes).returncode == 0
    before = signed_files(package)
    result = run_tool("sign", "--key", release_keys[signer] / "private.pem", "--certificate", cert,
                      "--version", VERSION, package)
    assert_fails(result, message)
    assert signed_files(package) == before
    assert not (package / CERTIFICATE).exists()


def test_signing_with_the_root_refuses_a_folder_that_holds_a_certificate(certified, release_keys):
    folder, _ = certified
    before = signed_files(folder)
    result = run_tool("sign", "--key", release_keys["root"] / "private.pem", "--version", VERSION, folder)
    assert_fails(result, "sign with its release key and --certificate, or remove it")
    assert signed_files(folder) == before
    (folder / CERTIFICATE).unlink()
    result = run_tool("sign", "--key", release_keys["root"] / "private.pem", "--version", VERSION, folder)
    assert result.returncode == 0, text(result.stderr)


RELEASE_KEY_USAGE_ERRORS = [
    (["verify", "--key", "KEY", "--threshold", "2", "--version", "7", "FOLDER"], 'not "2"'),
    (["verify", "--key", "KEY", "--threshold", "0", "--version", "7", "FOLDER"], 'not "0"'),
    (["verify", "--key", "KEY", "--at", "yesterday", "--version", "7", "FOLDER"], "--at must be a UTC time"),
    (["verify", "--key", "KEY", "--min-serial", "-1", "--version", "7", "FOLDER"], "--min-serial must be"),
    (["sign", "--key", "KEY", "--certificate", "A", "--certificate", "B", "--version", "7", "FOLDER"],
     "--certificate given twice"),
    (["certify", "--release-key", "KEY", "--serial", "1", "--not-before", "2026-01-01T00:00:00Z",
      "--not-after", "2026-02-01T00:00:00Z", "--out", "X"], "--root is missing"),
    (["show"], "show takes exactly one file"),
]


@pytest.mark.parametrize("args,message", RELEASE_KEY_USAGE_ERRORS, ids=[" ".join(a) for a, _ in RELEASE_KEY_USAGE_ERRORS])
def test_bad_release_key_usage_exits_2(package, keys, args, message):
    real = {"KEY": str(keys["maker"] / "public.pem"), "FOLDER": str(package)}
    result = run_tool(*[real.get(a, a) for a in args])
    assert_fails(result, message, status=2)


def test_sign_takes_the_product_its_launchers_are_built_for(package, tmp_path, release_keys):
    cert = tmp_path / "korvel.cert"
    assert certify(release_keys, cert, product="KORVEL").returncode == 0
    result = run_tool("sign", "--key", release_keys["release"] / "private.pem", "--certificate", cert,
                      "--product", "KORVEL", "--version", VERSION, package)
    assert result.returncode == 0, text(result.stderr)
    result = run_tool(*verify_args(release_keys, package, ("root",), "--product", "KORVEL"))
    assert result.returncode == 0, text(result.stderr)


@pytest.mark.parametrize("command", ["keygen", "certify", "sign", "verify", "show"])
@pytest.mark.parametrize("word", ["--help", "-h"])
def test_each_command_has_its_own_help_and_writes_nothing(tmp_path, command, word):
    result = run_tool(command, word, cwd=tmp_path)
    assert result.returncode == 0, text(result.stderr)
    assert text(result.stdout).startswith(f"usage: mivora-release {command} ")
    assert text(result.stderr) == ""
    assert list(tmp_path.iterdir()) == [], "help wrote something"


# --- deltas (sign --previous, verify --previous) ------------------------------------------------

DELTAS = "Upgrade.deltas"
DELTAS_SIGNATURE = "Upgrade.deltas.sig"


def pseudo_random(size, seed):
    """Bytes that compress badly, so that a delta is judged by what changed, not by compression."""
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(f"{seed}:{counter}".encode()).digest()
        counter += 1
    return bytes(out[:size])


def changed(data, at, new):
    return data[:at] + new + data[at + len(new):]


GAME_V1 = pseudo_random(300_000, "game")
GAME_V2 = changed(GAME_V1, 1000, b"two")
GAME_V3 = changed(GAME_V2, 200_000, b"three") + b"an appended tail"
# The released folders installations may hold (v1, v2) and the new one (v3): Game.dll changes a
# little each time; Upgrader.exe never; Big.bin is replaced whole (no delta is worth it); empty.cfg
# stays empty, and grows in v3; only v3 has new.txt.
RELEASES = {
    "v1": {"Game.dll": GAME_V1, "Upgrader.exe": b"upgrader" * 100, "Big.bin": pseudo_random(50_000, "big1"),
           "empty.cfg": b""},
    "v2": {"Game.dll": GAME_V2, "Upgrader.exe": b"upgrader" * 100, "Big.bin": pseudo_random(50_000, "big2"),
           "empty.cfg": b""},
    "v3": {"Game.dll": GAME_V3, "Upgrader.exe": b"upgrader" * 100, "Big.bin": pseudo_random(50_000, "big3"),
           "empty.cfg": b"grown", "new.txt": b"only in v3"},
}


def make_releases(root):
    folders = {}
    for release, files in RELEASES.items():
        folder = root / release
        folder.mkdir()
        for name, data in files.items():
            (folder / name).write_bytes(data)
        folders[release] = folder
    return folders


def delta_name(target, base):
    return f"{target}.{hashlib.sha256(base).hexdigest()[:16]}.bsdiff"


def sign_with_previous(keys, folders, *previous, key="maker", extra=()):
    args = ["sign", "--key", keys[key] / "private.pem", *extra, "--version", VERSION]
    for release in previous:
        args += ["--previous", folders[release]]
    return run_tool(*args, folders["v3"])


def index_lines(folder):
    return (folder / DELTAS).read_text().splitlines()


@pytest.fixture
def releases(tmp_path, keys):
    """v1, v2 and v3, with v3 signed with deltas from both."""
    folders = make_releases(tmp_path)
    result = sign_with_previous(keys, folders, "v1", "v2")
    assert result.returncode == 0, text(result.stderr)
    return folders, text(result.stdout)


def test_sign_with_previous_makes_a_delta_per_changed_file_and_says_what_it_saved(releases, keys):
    folders, out = releases
    v3 = folders["v3"]
    made = {delta_name("Game.dll", RELEASES[r]["Game.dll"]): RELEASES[r]["Game.dll"] for r in ("v1", "v2")}
    # The manifest is what a sign without deltas writes: a launcher of today reads nothing new.
    assert (v3 / MANIFEST).read_bytes() == expected_manifest(RELEASES["v3"], VERSION)
    for name in made:
        assert name.encode() not in (v3 / MANIFEST).read_bytes()
    # One line per file and previous folder, saying what was made or why nothing was.
    for release in ("v1", "v2"):
        base = RELEASES[release]["Game.dll"]
        size = (v3 / delta_name("Game.dll", base)).stat().st_size
        assert (f'"Game.dll" from {folders[release]}/Game.dll: delta {delta_name("Game.dll", base)}, {size} bytes '
                f"instead of {len(GAME_V3)}, saves {len(GAME_V3) - size}\n") in out
        assert f'"Upgrader.exe" from {folders[release]}/Upgrader.exe: unchanged, nothing to fetch\n' in out
        assert f'"Big.bin" from {folders[release]}/Big.bin: no delta, it would be more than 50 %' in out
    assert f'"empty.cfg" from {folders["v1"]}/empty.cfg: no delta, an empty file is fetched whole\n' in out
    # Identical bases in two folders make one delta, told once.
    assert out.count('"empty.cfg" from') == 1
    assert "new.txt" not in out
    total = sum((v3 / name).stat().st_size for name in made)
    assert out.endswith(f"signed {v3}: version {VERSION}, 5 files, 2 deltas ({total} bytes)\n")

    # The list: sorted by target then base SHA-256, each delta's size and SHA-256 as on disk.
    expected = [f"delta Game.dll {len(base)} {hashlib.sha256(base).hexdigest()} {(v3 / name).stat().st_size} "
                f"{hashlib.sha256((v3 / name).read_bytes()).hexdigest()} {name}"
                for name, base in sorted(made.items(), key=lambda item: hashlib.sha256(item[1]).digest())]
    assert index_lines(v3) == ["mivora-upgrade-deltas 1", f"version {VERSION}", *expected]
    # Each delta is small, and Debian's own bspatch rebuilds the new file from it: the format is bsdiff's.
    for name, base in made.items():
        assert (v3 / name).stat().st_size < len(GAME_V3) // 50
        rebuilt = v3.parent / "rebuilt"
        (v3.parent / "base").write_bytes(base)
        patch = subprocess.run(["bspatch", v3.parent / "base", rebuilt, v3 / name], capture_output=True, timeout=60)
        assert patch.returncode == 0, text(patch.stderr)
        assert rebuilt.read_bytes() == GAME_V3
    # The list is signed as the manifest is: plain RSA-SHA256 by the same key.
    assert run_openssl("dgst", "-sha256", "-verify", keys["maker"] / "public.pem", "-signature",
                       v3 / DELTAS_SIGNATURE, v3 / DELTAS).returncode == 0


def test_verify_checks_the_deltas_and_applies_each_to_the_previous_folders(releases, keys):
    folders, _ = releases
    public = keys["maker"] / "public.pem"
    result = run_tool("verify", "--key", public, "--version", VERSION, "--previous", folders["v1"], "--previous",
                      folders["v2"], folders["v3"])
    assert result.returncode == 0, text(result.stderr)
    assert text(result.stdout) == (f"verified {folders['v3']}: version {VERSION}, 5 files, 2 deltas "
                                   "(2 applied to a previous folder), signed by a root key\n")
    # A previous folder that holds no base applies nothing, and that is no fault.
    result = run_tool("verify", "--key", public, "--version", VERSION, "--previous", folders["v3"], folders["v3"])
    assert result.returncode == 0, text(result.stderr)
    assert "2 deltas (0 applied to a previous folder)" in text(result.stdout)


def resign_index(folder, keys):
    result = run_openssl("dgst", "-sha256", "-sign", keys["maker"] / "private.pem", "-out",
                         folder / DELTAS_SIGNATURE, folder / DELTAS)
    assert result.returncode == 0, text(result.stderr)


def v1_delta(folders):
    return folders["v3"] / delta_name("Game.dll", GAME_V1)


def delta_making(content):
    """Replaces v1's delta with a well-formed one that makes `content`, listed and signed anew."""
    def mutate(folders, keys):
        junk = folders["v3"].parent / "junk"
        junk.write_bytes(content)
        patch = subprocess.run(["bsdiff", folders["v1"] / "Game.dll", junk, v1_delta(folders)], capture_output=True)
        assert patch.returncode == 0, text(patch.stderr)
        data = v1_delta(folders).read_bytes()
        lines = index_lines(folders["v3"])
        for i, line in enumerate(lines):
            if line.endswith(" " + v1_delta(folders).name):
                fields = line.split(" ")
                fields[4], fields[5] = str(len(data)), hashlib.sha256(data).hexdigest()
                lines[i] = " ".join(fields)
        (folders["v3"] / DELTAS).write_text("\n".join(lines) + "\n")
        resign_index(folders["v3"], keys)
    return mutate


@pytest.mark.parametrize("mutate, message", [
    (lambda f, k: flip_byte(v1_delta(f), 40), "does not match its SHA-256 in the delta index"),
    (lambda f, k: v1_delta(f).write_bytes(v1_delta(f).read_bytes()[:-1]), "bytes; the delta index says"),
    (lambda f, k: v1_delta(f).unlink(), "missing"),
    (lambda f, k: (f["v3"] / DELTAS).write_text((f["v3"] / DELTAS).read_text().replace("version 7", "version 8")),
     "was not signed with the manifest's key, or was changed after signing"),
    (lambda f, k: (f["v3"] / DELTAS_SIGNATURE).unlink(), "has no signature beside it"),
    (lambda f, k: (f["v3"] / DELTAS).unlink(), "signs no Upgrade.deltas"),
    (lambda f, k: ((f["v3"] / DELTAS).write_text("mivora-upgrade-deltas 1\nversion 8\n"), resign_index(f["v3"], k)),
     "is not the manifest's 7"),
    (lambda f, k: (f["v3"] / "stray.0123456789abcdef.bsdiff").write_bytes(b"x"),
     'file "stray.0123456789abcdef.bsdiff" is not listed in the manifest'),
    (delta_making(changed(GAME_V3, 5, b"!")), "does not make the manifest's \"Game.dll\""),
    (delta_making(GAME_V3 + b"longer"), "the apply fails: wrong size"),
])
def test_verify_refuses_a_delta_or_list_the_launcher_could_not_use(releases, keys, mutate, message):
    folders, _ = releases
    mutate(folders, keys)
    result = run_tool("verify", "--key", keys["maker"] / "public.pem", "--version", VERSION, "--previous",
                      folders["v1"], folders["v3"])
    assert_fails(result, message)


def test_signing_again_replaces_the_deltas_and_drops_the_stale_ones(releases, keys):
    folders, _ = releases
    v3 = folders["v3"]
    result = sign_with_previous(keys, folders, "v2")
    assert result.returncode == 0, text(result.stderr)
    assert not (v3 / delta_name("Game.dll", GAME_V1)).exists()
    assert (v3 / delta_name("Game.dll", GAME_V2)).exists()
    assert [line.split(" ")[-1] for line in index_lines(v3)[2:]] == [delta_name("Game.dll", GAME_V2)]
    # Without --previous, no deltas and no list are left at all.
    result = sign_with_previous(keys, folders)
    assert result.returncode == 0, text(result.stderr)
    assert sorted(p.name for p in v3.iterdir()) == sorted([*RELEASES["v3"], MANIFEST, SIGNATURE])
    assert run_tool("verify", "--key", keys["maker"] / "public.pem", "--version", VERSION, v3).returncode == 0


def test_sign_removes_only_files_named_as_deltas_whatever_an_earlier_list_says(releases, keys):
    folders, _ = releases
    v3 = folders["v3"]
    # A list edited by hand to name a file of the package as a delta.
    lines = index_lines(v3)
    lines.append(f"delta new.txt 1 {'f' * 64} 1 {'f' * 64} readme-copy.txt")
    (v3 / DELTAS).write_text("\n".join(lines) + "\n")
    (v3 / "readme-copy.txt").write_bytes(b"a file of the package")
    result = sign_with_previous(keys, folders)
    assert result.returncode == 0, text(result.stderr)
    assert (v3 / "readme-copy.txt").read_bytes() == b"a file of the package"
    assert b" readme-copy.txt\n" in (v3 / MANIFEST).read_bytes()
    assert not list(v3.glob("*.bsdiff")) and not (v3 / DELTAS).exists()


@pytest.mark.parametrize("plant, message", [
    (lambda v3: (v3 / "old.0123456789abcdef.bsdiff").write_bytes(b"x"),
     'file "old.0123456789abcdef.bsdiff" is named as a delta, but no Upgrade.deltas lists it'),
    (lambda v3: (v3 / DELTAS).write_text("not an index\n"), "is not a delta index"),
])
def test_sign_refuses_deltas_it_cannot_account_for(tmp_path, keys, plant, message):
    folders = make_releases(tmp_path)
    plant(folders["v3"])
    assert_fails(sign_with_previous(keys, folders, "v1"), message)
    assert not (folders["v3"] / MANIFEST).exists()


def test_sign_with_previous_needs_bsdiff_and_says_where_to_get_it(tmp_path, keys):
    folders = make_releases(tmp_path)
    empty = tmp_path / "no-programs"
    empty.mkdir()
    args = ["sign", "--key", keys["maker"] / "private.pem", "--version", VERSION, "--previous", folders["v1"],
            folders["v3"]]
    result = subprocess.run([str(TOOL), *map(str, args)], stdin=subprocess.DEVNULL, capture_output=True,
                            env={**os.environ, "PATH": str(empty)}, timeout=RUN_TIMEOUT_SECONDS)
    assert_fails(result, "bsdiff is not on PATH")
    assert not (folders["v3"] / MANIFEST).exists()


def test_a_certified_sign_signs_the_deltas_with_the_release_key(tmp_path, release_keys):
    folders = make_releases(tmp_path)
    cert = tmp_path / "release.cert"
    assert certify(release_keys, cert).returncode == 0
    result = sign_with_previous(release_keys, folders, "v2", key="release", extra=("--certificate", cert))
    assert result.returncode == 0, text(result.stderr)
    result = run_tool(*verify_args(release_keys, folders["v3"], ("root",), "--previous", folders["v2"]))
    assert result.returncode == 0, text(result.stderr)
    assert "1 delta (1 applied to a previous folder), signed by release key certificate" in text(result.stdout)
    # The root's signature over the list would not do: it must be the manifest's signer.
    result = run_openssl("dgst", "-sha256", "-sign", release_keys["root"] / "private.pem", "-out",
                         folders["v3"] / DELTAS_SIGNATURE, folders["v3"] / DELTAS)
    assert result.returncode == 0
    assert_fails(run_tool(*verify_args(release_keys, folders["v3"])), "was not signed with the manifest's key")


def sign_v3_from_v1(keys, folders, path_value, cwd):
    args = ["sign", "--key", keys["maker"] / "private.pem", "--version", VERSION, "--previous", folders["v1"],
            folders["v3"]]
    return subprocess.run([str(TOOL), *map(str, args)], stdin=subprocess.DEVNULL, capture_output=True,
                          env={**os.environ, "PATH": path_value}, cwd=cwd, timeout=RUN_TIMEOUT_SECONDS)


def plant_program(path, body):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(body)
    path.chmod(0o755)


@pytest.mark.parametrize("planted, path_value, finds_real", [
    ("bsdiff", ".:/usr/bin", True),
    ("bin/bsdiff", "bin:/usr/bin", True),
    ("bsdiff", ".", False),
])
def test_sign_never_runs_a_bsdiff_found_through_a_relative_path_entry(tmp_path, keys, planted, path_value,
                                                                      finds_real):
    (tmp_path / "releases").mkdir()
    folders = make_releases(tmp_path / "releases")
    where = tmp_path / "maker"
    ran = tmp_path / "planted-bsdiff-ran"
    plant_program(where / planted, f"#!/bin/sh\ntouch {ran}\nexit 1\n")
    result = sign_v3_from_v1(keys, folders, path_value, where)
    assert not ran.exists(), "a bsdiff found through a relative PATH entry ran"
    if finds_real:
        assert result.returncode == 0, text(result.stderr)
        assert f"delta {delta_name('Game.dll', GAME_V1)}" in text(result.stdout)
    else:
        assert_fails(result, "bsdiff is not on PATH (only its absolute folders are searched)")
        assert not (folders["v3"] / MANIFEST).exists()


# Each fake bsdiff stands in an absolute folder of PATH and writes a patch that is not the one asked for
# (WRONG is a scratch file of the test's own; the base and target come as /dev/fd/N, so kept open).
WRONG_BSDIFFS = [
    # A real BSDIFF40 patch of the right size that makes other bytes: only applying it shows that.
    ("import subprocess, sys\n"
     "data = bytearray(open(sys.argv[2], 'rb').read())\n"
     "data[len(data) // 2] ^= 0xFF\n"
     "open(WRONG, 'wb').write(data)\n"
     "sys.exit(subprocess.run(['/usr/bin/bsdiff', sys.argv[1], WRONG, sys.argv[3]], close_fds=False).returncode)\n",
     "Game.dll", 'does not make the folder\'s "Game.dll"'),
    # A patch that makes a longer file.
    ("import subprocess, sys\n"
     "open(WRONG, 'wb').write(open(sys.argv[2], 'rb').read() + b'longer')\n"
     "sys.exit(subprocess.run(['/usr/bin/bsdiff', sys.argv[1], WRONG, sys.argv[3]], close_fds=False).returncode)\n",
     "Game.dll", "the apply fails: wrong size"),
    # Not a patch at all: small enough to keep for any file, so the first changed file (by name) fails.
    ("import sys\nopen(sys.argv[3], 'wb').write(b'not a patch')\n", "Big.bin", "the apply fails: bad header"),
]


@pytest.mark.parametrize("script, target, message", WRONG_BSDIFFS, ids=["other-bytes", "longer", "no-patch"])
def test_sign_applies_each_delta_and_signs_nothing_when_bsdiff_wrote_a_wrong_patch(tmp_path, keys, script, target,
                                                                                   message):
    (tmp_path / "releases").mkdir()
    folders = make_releases(tmp_path / "releases")
    programs = tmp_path / "programs"
    plant_program(programs / "bsdiff", f"#!{shutil.which('python3')}\nWRONG = {str(tmp_path / 'wrong')!r}\n{script}")
    result = sign_v3_from_v1(keys, folders, f"{programs}:/usr/bin", tmp_path)
    assert_fails(result, message)
    assert f"{programs}/bsdiff wrote a wrong patch" in text(result.stderr)
    assert f'"{target}" from {folders["v1"]}/{target}: ' in text(result.stderr)
    assert not (folders["v3"] / MANIFEST).exists()
    assert not (folders["v3"] / DELTAS).exists()
    assert not list(folders["v3"].glob("*.bsdiff"))
