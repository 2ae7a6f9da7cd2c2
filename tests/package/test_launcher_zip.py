"""The maker's release archive of the launcher (build/win32/mivora-launcher-<version>-win32.zip): the four
files in one folder, checksums that hold, the Launcher.exe that the win32 build made, and a sample
MIVORA.ini that documents every key the launcher reads."""
import hashlib
import re
import zipfile

import pytest

from mivora_packages import REPO, launcher_zip, project_version

BUILD = REPO / "build" / "win32"
FILES = {"Launcher.exe", "MIVORA.ini", "README.txt", "SHA256SUMS"}


@pytest.fixture(scope="module")
def archive():
    path = launcher_zip(BUILD)
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None
        folder = f"mivora-launcher-{project_version()}-win32/"
        names = [info.filename for info in z.infolist() if not info.is_dir()]
        assert all(name.startswith(folder) for name in names), names
        return {name[len(folder):]: z.read(name) for name in names}


def keys_the_launcher_reads():
    """The MIVORA.ini keys named in the launcher's settings calls."""
    keys = set()
    for source in (REPO / "update").glob("*_win.cpp"):
        keys |= set(re.findall(r'(?:Read|Write)Setting\(L"([A-Z_]+)"', source.read_text()))
    assert {"UPDATE_SERVER", "UID"} <= keys, keys  # the scan itself works
    return keys


def cache_value(name):
    match = re.search(rf"^{name}:[A-Z]+=(.*)$", (BUILD / "CMakeCache.txt").read_text(), re.M)
    return match.group(1) if match else None


def test_holds_exactly_the_four_files(archive):
    assert set(archive) == FILES


def test_checksums_hold(archive):
    lines = archive["SHA256SUMS"].decode("ascii").splitlines()
    listed = {}
    for line in lines:
        digest, name = re.fullmatch(r"([0-9a-f]{64})  (\S+)", line).groups()
        listed[name] = digest
    assert set(listed) == FILES - {"SHA256SUMS"}
    for name, digest in listed.items():
        assert hashlib.sha256(archive[name]).hexdigest() == digest, name


def test_the_launcher_is_the_one_the_win32_build_made(archive):
    built = (BUILD / "app" / "Launcher.exe").read_bytes()
    assert archive["Launcher.exe"] == built
    assert built[:2] == b"MZ"


def test_sample_settings_file_documents_every_key_and_sets_none(archive):
    raw = archive["MIVORA.ini"]
    text = raw.decode("ascii")
    assert "\r\n" in text and "\n" not in text.replace("\r\n", ""), "Windows line ends throughout"
    lines = text.split("\r\n")
    # As shipped it only opens the section: every key is a comment until the maker takes the ';' away.
    assert [line for line in lines if line.strip() and not line.startswith(";")] == ["[MIVORA]"]
    documented = {}
    for index, line in enumerate(lines):
        match = re.fullmatch(r";([A-Z_]+)=.*", line)
        if match:
            documented[match.group(1)] = index
    assert set(documented) == keys_the_launcher_reads()
    # Each key comes after its own explanation: comment lines of prose right above it.
    for key, index in documented.items():
        above = lines[index - 1]
        assert above.startswith("; ") and not re.fullmatch(r";[A-Z_]+=.*", above), key


def test_readme_says_where_it_goes_and_what_it_was_built_with(archive):
    text = archive["README.txt"].decode("ascii")
    assert "TenvikMivoraRun.exe" in text and "same folder" in text
    assert f"update server  {cache_value('MIVORA_UPDATE_SERVER')} " in text
    key = cache_value("MIVORA_PUBLIC_KEY")
    if key:
        digest = hashlib.sha256(open(key, "rb").read()).hexdigest()
        assert f"SHA-256 of the PEM file: {digest}" in text
    else:
        assert "NONE: this launcher never starts an upgrader" in text
