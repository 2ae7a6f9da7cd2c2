"""The launcher's roots as build settings: MIVORA_PUBLIC_KEY is the first root, MIVORA_ROOT_KEYS adds
more, MIVORA_ROOT_THRESHOLD says how many must sign a release key's certificate. Configures a scratch
build of the 64-bit launcher (configure only, nothing is compiled) and reads what it generated."""
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
TOOLCHAIN = ROOT / "cmake" / "mingw-w64-x86_64.cmake"
CONFIGURE_TIMEOUT = 600  # a guard against a hang, not a measure


def make_public_key(folder, name):
    private, public = folder / f"{name}.pem", folder / f"{name}.pub.pem"
    subprocess.run(["openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:3072",
                    "-out", private], check=True)
    subprocess.run(["openssl", "pkey", "-in", private, "-pubout", "-out", public], check=True)
    return public


@pytest.fixture(scope="module")
def scratch(tmp_path_factory):
    folder = tmp_path_factory.mktemp("root-keys")
    made = {"build": folder / "build", "first": make_public_key(folder, "first"),
            "second": make_public_key(folder, "second")}
    # The first root again under another name and with other line breaks: the same key.
    made["first-again"] = folder / "first-again.pub.pem"
    made["first-again"].write_text(made["first"].read_text().replace("\n", "\r\n"))
    made["seven-more"] = ";".join(str(make_public_key(folder, f"more{i}")) for i in range(7))
    return made


def configure(build, **settings):
    args = ["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", f"--toolchain={TOOLCHAIN}", "-DMIVORA_TESTS=OFF"]
    args += [f"-D{name}={value}" for name, value in settings.items()]
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=CONFIGURE_TIMEOUT)


def test_every_root_is_built_in_first_one_first_with_the_threshold(scratch):
    result = configure(scratch["build"], MIVORA_PUBLIC_KEY=scratch["first"], MIVORA_ROOT_KEYS=scratch["second"],
                       MIVORA_ROOT_THRESHOLD=2)
    assert result.returncode == 0, result.stderr
    embedded = (scratch["build"] / "generated" / "res" / "public_key.pem").read_text()
    first, second = scratch["first"].read_text(), scratch["second"].read_text()
    assert embedded.index(first) < embedded.index(second)
    assert embedded.count("-----BEGIN PUBLIC KEY-----") == 2
    settings = (scratch["build"] / "generated" / "update" / "build_settings.h").read_text()
    assert "#define MIVORA_ROOT_THRESHOLD 2\n" in settings
    assert '#define MIVORA_PRODUCT_NAME L"MIVORA"\n' in settings


def test_the_product_name_is_a_build_setting(scratch):
    result = configure(scratch["build"], MIVORA_PUBLIC_KEY=scratch["first"], MIVORA_ROOT_KEYS="",
                       MIVORA_ROOT_THRESHOLD=1, MIVORA_PRODUCT_NAME="KORVEL")
    assert result.returncode == 0, result.stderr
    settings = (scratch["build"] / "generated" / "update" / "build_settings.h").read_text()
    assert '#define MIVORA_PRODUCT_NAME L"KORVEL"\n' in settings


@pytest.mark.parametrize("settings, message", [
    pytest.param({"MIVORA_ROOT_THRESHOLD": 3}, "asks for more roots than the 2 given", id="more-than-the-roots"),
    pytest.param({"MIVORA_ROOT_THRESHOLD": 0}, "must be a whole number from 1 to 8", id="zero"),
    pytest.param({"MIVORA_ROOT_THRESHOLD": "two"}, "must be a whole number from 1 to 8", id="not-a-number"),
    # Nine roots, but a certificate carries at most eight signatures.
    pytest.param({"MIVORA_ROOT_KEYS": "SECOND;SEVEN_MORE", "MIVORA_ROOT_THRESHOLD": 9},
                 "must be a whole number from 1 to 8", id="nine-of-nine"),
    pytest.param({"MIVORA_ROOT_KEYS": "FIRST_AGAIN", "MIVORA_ROOT_THRESHOLD": 2}, "MIVORA_ROOT_KEYS repeats a root",
                 id="first-root-repeated"),
    pytest.param({"MIVORA_ROOT_KEYS": "SECOND;SECOND", "MIVORA_ROOT_THRESHOLD": 1}, "MIVORA_ROOT_KEYS repeats a root",
                 id="second-root-repeated"),
    pytest.param({"MIVORA_PRODUCT_NAME": "MI VORA"}, "MIVORA_PRODUCT_NAME must be", id="product-with-a-blank"),
    pytest.param({"MIVORA_PRODUCT_NAME": "P" * 33}, "MIVORA_PRODUCT_NAME must be", id="product-too-long"),
    pytest.param({"MIVORA_ROOT_KEYS": "/nonexistent/root.pem", "MIVORA_ROOT_THRESHOLD": 1},
                 "MIVORA_ROOT_KEYS names a missing file", id="missing-root-file"),
])
def test_settings_a_launcher_cannot_keep_are_refused(scratch, settings, message):
    base = {"MIVORA_PUBLIC_KEY": scratch["first"], "MIVORA_ROOT_KEYS": scratch["second"], "MIVORA_PRODUCT_NAME": "MIVORA"}
    names = {"SECOND": str(scratch["second"]), "SEVEN_MORE": scratch["seven-more"],
             "FIRST_AGAIN": str(scratch["first-again"])}
    settings = {key: ";".join(names.get(part, part) for part in str(value).split(";")) if key == "MIVORA_ROOT_KEYS"
                else value for key, value in settings.items()}
    result = configure(scratch["build"], **{**base, **settings})
    assert result.returncode != 0
    assert message in result.stderr, result.stderr
