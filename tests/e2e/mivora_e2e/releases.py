"""Upgrade packages signed with mivora-release, as the maker publishes them, and what a test may
find of one in the launcher's Patch folder."""
import pathlib
import shutil
import subprocess

from .common import PROCESS_TIMEOUT, UPGRADER

MANIFEST_FILES = ("Upgrade.manifest", "Upgrade.manifest.sig")
DELTA_INDEX_FILES = ("Upgrade.deltas", "Upgrade.deltas.sig")
CERTIFICATE = "Upgrade.cert"


def folder_files(folder):
    """{name: bytes} of the files of a folder (none when it does not exist)."""
    folder = pathlib.Path(folder)
    if not folder.is_dir():
        return {}
    return {path.name: path.read_bytes() for path in sorted(folder.iterdir()) if path.is_file()}


class ReleaseMaker:
    """Signs upgrade folders with the test key that the win64 launcher trusts (its root), or with a
    release key that root certified."""

    def __init__(self, tool, private_key, upgrader_exe):
        self.tool = pathlib.Path(tool)
        self.private_key = pathlib.Path(private_key)
        self.upgrader_exe = pathlib.Path(upgrader_exe)

    def run(self, *args):
        result = subprocess.run([str(self.tool), *map(str, args)], stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=PROCESS_TIMEOUT)
        if result.returncode != 0:
            raise AssertionError(f"mivora-release {args[0]} failed ({result.returncode}): "
                                 + result.stderr.decode(errors="replace"))
        return result.stdout.decode()

    def release_key(self, folder):
        """A new key pair in `folder` (private.pem, public.pem), as a maker makes a release key."""
        self.run("keygen", folder)
        return pathlib.Path(folder)

    def certify(self, out, release_key_folder, serial, not_before, not_after, product="MIVORA", roots=None):
        """Writes a certificate for the release key in `release_key_folder`, signed by `roots`
        (private key paths; by default the launcher's root, the test key)."""
        root_args = []
        for root in roots or [self.private_key]:
            root_args += ["--root", root]
        self.run("certify", *root_args, "--release-key", pathlib.Path(release_key_folder) / "public.pem",
                 "--serial", serial, "--not-before", not_before, "--not-after", not_after,
                 "--product", product, "--out", out)
        return pathlib.Path(out)

    def sign(self, folder, version, key=None, certificate=None, previous=()):
        """Signs with the root, or with the private key `key` and its `certificate`; with deltas
        against each folder of `previous`."""
        extra = ["--certificate", certificate] if certificate else []
        for older in previous:
            extra += ["--previous", older]
        self.run("sign", "--key", key or self.private_key, *extra, "--version", version, folder)

    def make(self, folder, version, extra_files=None, key=None, certificate=None, previous=()):
        """Fills `folder` with an upgrade signed for `version`: the upgrader (the recording test
        program), a text file and a data file unless extra_files names others ({name: bytes}).
        Signed by the root, or by `key` with its `certificate`. Returns the signed files,
        {name: bytes}."""
        folder = pathlib.Path(folder)
        folder.mkdir(parents=True, exist_ok=True)
        shutil.copy2(self.upgrader_exe, folder / UPGRADER)
        if extra_files is None:
            extra_files = {"ReadMe.txt": f"Mivora upgrade {version}\n".encode(),
                           "Data.bin": bytes(range(256)) * 40}
        for name, data in extra_files.items():
            (folder / name).write_bytes(data)
        self.sign(folder, version, key=key, certificate=certificate, previous=previous)
        return folder_files(folder)


def package_files(served):
    """The files of a served folder ({name: bytes}) that a download puts in Patch: the deltas and
    their index stay on the server."""
    return {name: data for name, data in served.items()
            if name not in DELTA_INDEX_FILES and not name.endswith(".bsdiff")}


def unverified_files(patch, signed_for_announced):
    """Names of the files in Patch that are not byte for byte a file of the package signed for the
    announced version ({name: bytes}; empty when there is none)."""
    return sorted(name for name, data in folder_files(patch).items()
                  if signed_for_announced.get(name) != data)
