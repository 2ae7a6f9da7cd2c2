"""mivora-release end to end: key pairs, signed upgrade folders, and every way a folder fails to verify.

The binary comes from the host build: $MIVORA_HOST_BUILD/tools/release/mivora-release (default
<repo>/build/host). The `openssl` command line checks the tool's signatures independently.
"""

import hashlib
import os
import pathlib
import shutil
import stat
import subprocess

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
HOST_BUILD = pathlib.Path(os.environ.get("MIVORA_HOST_BUILD") or REPO / "build" / "host")
TOOL = HOST_BUILD / "tools" / "release" / "mivora-release"

MANIFEST = "Upgrade.manifest"
SIGNATURE = "Upgrade.manifest.sig"
VERSION = 7

# Upgrader.exe is big enough to cross the tool's 64 KiB read size; the other names use the
# punctuation a plain name may hold, and one file is empty.
PACKAGE_FILES = {
    "Upgrader.exe": bytes(range(256)) * 800 + b"tail",
    "Data_file-2.bin": b"\x00\x01\x02 some data",
    "notes(ko)+v7.txt": "업데이트".encode("utf-8"),
    "empty.cfg": b"",
}


def run_tool(*args):
    if not TOOL.exists():
        pytest.fail(f"{TOOL} is missing: build the host preset first (cmake --build --preset host)")
    return subprocess.run(
        [str(TOOL), *map(str, args)], stdin=subprocess.DEVNULL, capture_output=True, timeout=120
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
    assert text(result.stdout) == f"verified {package}: version {VERSION}, {len(PACKAGE_FILES)} files\n"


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
    ("missing key file", None, {"key": "nowhere"}, "cannot read"),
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
        None: keys["maker"] / "public.pem",
    }[options.get("key")]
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
    ("subdirectory", lambda f: (f / "Patch").mkdir(), None, '"Patch" is a subdirectory'),
    ("symbolic link", lambda f: (f / "link.dll").symlink_to(f / "empty.cfg"), None, '"link.dll" is not a regular file'),
    ("name Windows cannot store", lambda f: write_file(f / "a:b.txt"), None, "name contains ':'"),
    ("names differing only in case", lambda f: write_file(f / "upgrader.EXE"), None, "differ only in letter case"),
    ("the manifest's name in other case", lambda f: write_file(f / "upgrade.manifest"), None,
     "name is kept for the manifest"),
    ("missing key file", None, "nowhere", "cannot read"),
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
    }.get(key_kind)
    if key_kind == "garbage":
        key.write_bytes(b"this is not a key\n")
    elif key_kind == "rsa2048":
        key = make_2048_key(tmp_path, public=False)
    elif key_kind == "encrypted":
        key = make_encrypted_key(tmp_path, keys)
    if mutate:
        mutate(package)
    assert_fails(run_tool("sign", "--key", key, "--version", 8, package), message)
    if package.exists():
        assert {name: (package / name).read_bytes() for name in before} == before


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
    (["verify", "--key", "KEY", "--key", "KEY", "--version", "7", "FOLDER"], "--key given twice"),
    (["verify", "--key", "KEY", "--version"], "--version needs a value"),
    (["sign", "--force", "--key", "KEY", "--version", "7", "FOLDER"], "unknown option --force"),
    (["sign", "--key", "KEY", "--version", "seven", "FOLDER"], 'not "seven"'),
    (["sign", "--key", "KEY", "--version", "65536", "FOLDER"], 'not "65536"'),
    (["sign", "--key", "KEY", "--version", "-1", "FOLDER"], 'not "-1"'),
    (["sign", "--key", "KEY", "--version", "", "FOLDER"], 'not ""'),
]


@pytest.mark.parametrize("args,message", USAGE_ERRORS, ids=[" ".join(a) or "nothing" for a, _ in USAGE_ERRORS])
def test_bad_usage_exits_2_with_the_usage(package, keys, args, message):
    # Real paths for the placeholders, so that only the command line itself can be at fault.
    real = {"KEY": str(keys["maker"] / "private.pem"), "FOLDER": str(package)}
    result = run_tool(*[real.get(a, a) for a in args])
    assert_fails(result, message, status=2)
    assert "usage: mivora-release keygen DIR" in text(result.stderr)
    assert (package / MANIFEST).read_bytes() == expected_manifest(PACKAGE_FILES, VERSION)
