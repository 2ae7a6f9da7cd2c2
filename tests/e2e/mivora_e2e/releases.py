"""Upgrade packages signed with mivora-release, as the maker publishes them, and what a test may
find of one in the launcher's Patch folder."""
import pathlib
import shutil
import subprocess

from .common import PROCESS_TIMEOUT, UPGRADER

MANIFEST_FILES = ("Upgrade.manifest", "Upgrade.manifest.sig")


def folder_files(folder):
    """{name: bytes} of the files of a folder (none when it does not exist)."""
    folder = pathlib.Path(folder)
    if not folder.is_dir():
        return {}
    return {path.name: path.read_bytes() for path in sorted(folder.iterdir()) if path.is_file()}


class ReleaseMaker:
    """Signs upgrade folders with the test key that the win64 launcher trusts."""

    def __init__(self, tool, private_key, upgrader_exe):
        self.tool = pathlib.Path(tool)
        self.private_key = pathlib.Path(private_key)
        self.upgrader_exe = pathlib.Path(upgrader_exe)

    def sign(self, folder, version):
        result = subprocess.run([str(self.tool), "sign", "--key", str(self.private_key), "--version",
                                 str(version), str(folder)], stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=PROCESS_TIMEOUT)
        if result.returncode != 0:
            raise AssertionError(f"mivora-release sign failed ({result.returncode}): "
                                 + result.stderr.decode(errors="replace"))

    def make(self, folder, version, extra_files=None):
        """Fills `folder` with an upgrade signed for `version`: the upgrader (the recording test
        program), a text file and a data file unless extra_files names others ({name: bytes}).
        Returns the signed files, {name: bytes}."""
        folder = pathlib.Path(folder)
        folder.mkdir(parents=True, exist_ok=True)
        shutil.copy2(self.upgrader_exe, folder / UPGRADER)
        if extra_files is None:
            extra_files = {"ReadMe.txt": f"Mivora upgrade {version}\n".encode(),
                           "Data.bin": bytes(range(256)) * 40}
        for name, data in extra_files.items():
            (folder / name).write_bytes(data)
        self.sign(folder, version)
        return folder_files(folder)


def unverified_files(patch, signed_for_announced):
    """Names of the files in Patch that are not byte for byte a file of the package signed for the
    announced version ({name: bytes}; empty when there is none)."""
    return sorted(name for name, data in folder_files(patch).items()
                  if signed_for_announced.get(name) != data)
