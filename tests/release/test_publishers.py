"""mivora-release and Authenticode: Upgrade.publishers made and shown, and sign and verify refusing a folder whose
executable images a launcher under the rule would refuse to start.

The executables are real PE images built by MinGW and signed by Debian's osslsigncode at build time (the host
build's wire/authenticode_fixtures): a publisher's and another's RSA code-signing certificates, and an EC one.
"""

import hashlib
import shutil

import pytest

from test_mivora_release import HOST_BUILD, assert_fails, keys, run_openssl, run_tool, text  # noqa: F401 (keys: a fixture)

FIXTURES = HOST_BUILD / "wire" / "authenticode_fixtures"
PUBLISHERS = "Upgrade.publishers"
VERSION = 7


def fixture(name):
    path = FIXTURES / name
    if not path.exists():
        pytest.fail(f"{path} is missing: build the host preset first (cmake --build --preset host)")
    return path


@pytest.fixture
def root(keys):
    """The launcher's root (the maker's key) and a key that is no root."""
    return {"root": keys["maker"], "stranger": keys["other"]}


def make_publishers(root, out, owner="root", certificates=("publisher.pem",), serial=3):
    args = ["publishers", "--root", root[owner] / "private.pem", "--serial", serial, "--out", out]
    for name in certificates:
        args += ["--publisher", fixture(name)]
    return run_tool(*args)


@pytest.fixture
def folder(tmp_path):
    """An upgrade folder: the publisher's signed upgrader and a data file."""
    made = tmp_path / "Upgrader"
    made.mkdir()
    shutil.copyfile(fixture("publisher64.exe"), made / "Upgrader.exe")
    (made / "readme.txt").write_bytes(b"a data file: the rule does not cover it\n")
    return made


def test_publishers_writes_the_pins_that_show_prints(tmp_path, root):
    out = tmp_path / PUBLISHERS
    result = make_publishers(root, out, certificates=("publisher.pem", "other.pem"))
    assert result.returncode == 0, text(result.stderr)
    assert text(result.stdout) == f"wrote {out}: serial 3, product MIVORA, 2 publisher keys, signed by 1 root key\n"
    spki = {name: hashlib.sha256(fixture(f"{name}.spki.der").read_bytes()).hexdigest() for name in ("publisher", "other")}
    lines = out.read_text().splitlines()
    assert lines[:3] == ["mivora-upgrade-publishers 1", "product MIVORA", "serial 3"]
    assert lines[3:5] == [f"pin {pin}" for pin in sorted(spki.values())]
    assert len(lines) == 6 and lines[5].startswith("root-signature ") and len(lines[5]) == 15 + 768
    # The roots sign the body; openssl alone checks it.
    body = tmp_path / "body"
    body.write_text("\n".join(lines[:5]) + "\n")
    signature = tmp_path / "signature"
    signature.write_bytes(bytes.fromhex(lines[5][15:]))
    checked = run_openssl("dgst", "-sha256", "-verify", root["root"] / "public.pem", "-signature", signature, body)
    assert checked.returncode == 0, text(checked.stderr)

    shown = run_tool("show", out)
    assert shown.returncode == 0, text(shown.stderr)
    for pin in spki.values():
        assert f"  publisher:    {pin}\n" in text(shown.stdout)
    assert "  serial:       3\n" in text(shown.stdout)


PUBLISHERS_REFUSALS = [
    ("an EC key", {"certificates": ("ec.pem",)}, 1, "is not over an RSA key"),
    ("a key file, not a certificate", {"certificates": ("publisher.key",)}, 1, "holds no PEM certificate"),
    ("serial 0", {"serial": 0}, 2, "--serial must be a whole number from 1"),
    ("no publisher", {"certificates": ()}, 2, "--publisher is missing"),
]


@pytest.mark.parametrize("changes, status, message", [c[1:] for c in PUBLISHERS_REFUSALS],
                         ids=[c[0] for c in PUBLISHERS_REFUSALS])
def test_publishers_refuses_and_writes_nothing(tmp_path, root, changes, status, message):
    out = tmp_path / PUBLISHERS
    assert_fails(make_publishers(root, out, **changes), message, status)
    assert not out.exists()


def test_publishers_never_overwrites(tmp_path, root):
    out = tmp_path / PUBLISHERS
    out.write_text("kept\n")
    assert_fails(make_publishers(root, out), "never overwritten")
    assert out.read_text() == "kept\n"


def cut_signature(path):
    data = path.read_bytes()
    path.write_bytes(data[:-100])


def flip(path, offset=0x500):
    data = bytearray(path.read_bytes())
    data[offset] ^= 1
    path.write_bytes(bytes(data))


# Each as a thief of the release key would make the folder; the rule comes from the folder's file or --publisher.
FOLDER_FAULTS = [
    ("an unsigned upgrader", lambda f: shutil.copyfile(fixture("app64.exe"), f / "Upgrader.exe"),
     'file "Upgrader.exe": not signed'),
    ("another key's upgrader", lambda f: shutil.copyfile(fixture("other64.exe"), f / "Upgrader.exe"),
     'file "Upgrader.exe": signed by key '),
    ("a byte changed after signing", lambda f: flip(f / "Upgrader.exe"),
     'file "Upgrader.exe": changed after it was signed'),
    ("a cut signature", lambda f: cut_signature(f / "Upgrader.exe"),
     'file "Upgrader.exe": its signature is cut short'),
    ("an unsigned DLL beside a good upgrader", lambda f: shutil.copyfile(fixture("app32.exe"), f / "helper.dll"),
     'file "helper.dll": not signed'),
    ("a DOS program under a data name", lambda f: (f / "data.bin").write_bytes(b"MZ" + bytes(100)),
     'file "data.bin": not a PE image that can be signed'),
]


@pytest.mark.parametrize("source", ["folder", "option"])
@pytest.mark.parametrize("fault, message", [c[1:] for c in FOLDER_FAULTS], ids=[c[0] for c in FOLDER_FAULTS])
def test_sign_refuses_an_executable_the_rule_does_not_cover(tmp_path, root, folder, source, fault, message):
    options = []
    if source == "folder":
        assert make_publishers(root, folder / PUBLISHERS).returncode == 0
    else:
        options = ["--publisher", fixture("publisher.pem")]
    fault(folder)
    result = run_tool("sign", "--key", root["root"] / "private.pem", *options, "--version", VERSION, folder)
    assert_fails(result, message)
    assert f"cannot sign {folder}" in text(result.stderr)
    assert not (folder / "Upgrade.manifest").exists()


def test_a_good_folder_signs_and_verifies_under_its_publishers_file(tmp_path, root, folder):
    shutil.copyfile(fixture("publisher32.exe"), folder / "helper.dll")
    assert make_publishers(root, folder / PUBLISHERS).returncode == 0
    signed = run_tool("sign", "--key", root["root"] / "private.pem", "--version", VERSION, folder)
    assert signed.returncode == 0, text(signed.stderr)
    assert "2 executables signed by a publisher named in Upgrade.publishers (serial 3)" in text(signed.stdout)
    # A head file like the certificate: never listed, so a launcher built before it fetches nothing new.
    assert PUBLISHERS not in (folder / "Upgrade.manifest").read_text()
    verified = run_tool("verify", "--key", root["root"] / "public.pem", "--version", VERSION, folder)
    assert verified.returncode == 0, text(verified.stderr)
    assert text(verified.stdout).endswith(
        "signed by a root key, 2 executables signed by a publisher named in Upgrade.publishers (serial 3)\n")


VERIFY_FAULTS = [
    # A thief signs with the release key and no rule, then the maker's file is put back in.
    ("another key's upgrader", "root", lambda f: shutil.copyfile(fixture("other64.exe"), f / "Upgrader.exe"),
     'file "Upgrader.exe": signed by key '),
    ("a byte changed after signing", "root", lambda f: flip(f / "Upgrader.exe"), "changed after it was signed"),
    ("a publishers file no root signed", "stranger", lambda f: None, "signed by 0 of the 1 roots"),
]


@pytest.mark.parametrize("signer, fault, message", [c[1:] for c in VERIFY_FAULTS], ids=[c[0] for c in VERIFY_FAULTS])
def test_verify_refuses_what_a_launcher_under_the_rule_would(tmp_path, root, folder, signer, fault, message):
    fault(folder)
    assert run_tool("sign", "--key", root["root"] / "private.pem", "--version", VERSION, folder).returncode == 0
    assert make_publishers(root, folder / PUBLISHERS, owner=signer).returncode == 0
    result = run_tool("verify", "--key", root["root"] / "public.pem", "--version", VERSION, folder)
    assert_fails(result, message)


def test_verify_with_built_in_pins_and_no_file(tmp_path, root, folder):
    assert run_tool("sign", "--key", root["root"] / "private.pem", "--version", VERSION, folder).returncode == 0
    verify = ["verify", "--key", root["root"] / "public.pem", "--version", VERSION]
    good = run_tool(*verify, "--publisher", fixture("publisher.pem"), folder)
    assert good.returncode == 0, text(good.stderr)
    assert "1 executable signed by a publisher named in --publisher" in text(good.stdout)
    assert_fails(run_tool(*verify, "--publisher", fixture("other.pem"), folder),
                 'file "Upgrader.exe": signed by key ')
